// brightlane-cli raman: shift conversion, silicon calibration, carbon analysis
// and the Raman feature library, on spectrum CSV files (first spectrum used).
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>

#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "raman/identification/carbon_quality.h"
#include "raman/identification/raman_library.h"
#include "raman/identification/raman_matcher.h"
#include "raman/raman_ops.h"
#include "raman/raman_session.h"
#include "raman_measure.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace {

using blcli::fail;
using blcli::first_spectrum;
using blcli::has_flag;
using blcli::opt_value;
using blcli::opt_values;
using blcli::positionals;

// Each raman subcommand has its own handler, which checks its operands, calls into the bl library
// and prints one JSON value on stdout. run_raman() strips the subcommand name, picks the handler
// and turns whatever it throws into a failure exit code, so handlers can throw for bad values and
// return usage_error() for a wrong shape. The measure subcommand is handed on to
// run_raman_measure(). The option lists here serve twice: handlers pass VALUE_OPTS to
// positionals(), and the Registrar at the end gets them merged with those of measure.
const char* USAGE =
    "用法：\n"
    "  brightlane-cli raman shift FILE.csv --laser NM --out FILE.csv\n"
    "  brightlane-cli raman calibrate SI.csv --laser NM\n"
    "  brightlane-cli raman analyze FILE.csv [--no-preprocess]\n" BL_RAMAN_MEASURE_USAGE
    "  brightlane-cli raman library list [--root DIR]\n"
    "  brightlane-cli raman library add FILE.csv --name NAME --laser NM [--category C] [--tag T]... "
    "[--reference R] [--notes N] [--root DIR]\n"
    "  brightlane-cli raman library delete ID [--root DIR]\n"
    "  brightlane-cli raman library rename ID NEW_NAME [--root DIR]\n"
    "  brightlane-cli raman library weight ID WEIGHT [--root DIR]\n"
    "  brightlane-cli raman library match FILE.csv [--top N] [--laser NM] [--tol NM] [--root DIR]\n"
    "calibrate、analyze 和 library match 分析前删除 NaN 数据点（视为未测量，在 stderr 报告）。\n";

// Options that are followed by a value. A handler that reads a new value option needs it listed
// here, otherwise its value would be counted among the operands and the pos.size() checks would
// refuse the command.
const std::vector<std::string> VALUE_OPTS{"--laser", "--out",       "--root",  "--name", "--category",
                                          "--tag",   "--reference", "--notes", "--top",  "--tol"};

// The options of every raman subcommand, measure's included.
std::vector<std::string> all_value_opts() {
  // Both lists contain --laser, --out, --root and --top, so only names not yet present are
  // appended: 10 here plus 17 from measure gives 23 entries, not 27.
  std::vector<std::string> v = VALUE_OPTS;
  for (const auto& o : blcli::raman_measure_value_opts())
    if (std::find(v.begin(), v.end(), o) == v.end()) v.push_back(o);
  return v;
}

// --no-preprocess belongs to analyze; the other flags come from measure.
std::vector<std::string> all_flags() {
  std::vector<std::string> v{"--no-preprocess"};
  for (const auto& f : blcli::raman_measure_flags()) v.push_back(f);
  return v;
}

// An option that is absent and one given with an empty value both count as missing, and this is
// tested before the number is parsed so that the message names the real problem.
double required_number(const std::vector<std::string>& args, const std::string& opt) {
  const std::string text = opt_value(args, opt);
  if (text.empty()) throw bl::InvalidArgument("缺少选项 " + opt);
  return blcli::number_arg(text, opt);
}

// Names and tags can hold bytes that are not valid UTF-8. The replace handler substitutes them,
// where the default handler would throw and lose the whole output.
void print(const bl::Json& j) {
  blcli::write_stdout(j.dump(2, ' ', false, bl::Json::error_handler_t::replace));
}

// A missing value becomes null, so the key stays in the output and readers can rely on it.
bl::Json opt_json(const std::optional<double>& v) {
  return v ? bl::Json(*v) : bl::Json(nullptr);
}

// The one shape of an entry, shared by list, add, rename and weight.
bl::Json entry_json(const bl::LibraryEntry& e) {
  return bl::Json{
      {"id", e.id},         {"name", e.name},         {"category", e.category}, {"laser_nm", e.laser_nm},
      {"weight", e.weight}, {"y_offset", e.y_offset}, {"tags", e.tags},         {"added_at", e.added_at}};
}

// Uses first_spectrum(), not analysis_spectrum(), because this is a plain axis conversion: NaN
// points are not dropped as they are for calibrate, analyze and match.
int cmd_shift(const std::vector<std::string>& args) {
  const auto pos = positionals(args, VALUE_OPTS);
  const std::string out = opt_value(args, "--out");
  if (pos.size() != 1 || out.empty()) return blcli::usage_error(USAGE);
  const double laser = required_number(args, "--laser");
  bl::SpectrumData s = first_spectrum(pos[0]);
  const std::vector<double> shift = bl::wl_to_raman_shift(s.wavelengths, laser);
  // Copying the whole spectrum carries its other fields into the output file; only the x axis is
  // replaced.
  bl::SpectrumData result = s;
  result.wavelengths = shift;
  bl::save_csv(out, {result});
  // The limits are the first and last points of the axis, not a search for the extremes. An empty
  // spectrum has neither, hence the nulls.
  print(bl::Json{{"out", out},
                 {"points", shift.size()},
                 {"laser_nm", laser},
                 {"shift_min_cm", shift.empty() ? bl::Json(nullptr) : bl::Json(shift.front())},
                 {"shift_max_cm", shift.empty() ? bl::Json(nullptr) : bl::Json(shift.back())}});
  return 0;
}

// Runs the silicon step on a throwaway session. The laser is set and the background skipped first,
// in the same order as prepare() in the measure command.
int cmd_calibrate(const std::vector<std::string>& args) {
  const auto pos = positionals(args, VALUE_OPTS);
  if (pos.size() != 1) return blcli::usage_error(USAGE);
  const double laser = required_number(args, "--laser");
  const bl::SpectrumData s = blcli::analysis_spectrum(pos[0]);
  bl::RamanSession session;
  session.set_laser(laser, 100.0);
  session.skip_background();
  const auto found = session.calibrate_from_si(s.wavelengths, s.intensities);
  // No line standing above its baseline: no offset is taken (it stays zero).
  if (!found) std::cerr << "未检测到 Si 峰；可选择「跳过(零偏移)」或重新采集。" << std::endl;
  // Finding no line is not an error: the exit code stays 0, and a script has to look for a null
  // si_peak_cm.
  print(bl::Json{{"si_peak_cm", opt_json(found)}, {"offset_cm", session.get_config().calibration_offset}});
  return 0;
}

// Preprocessing is on by default; the flag is negated because it switches it off.
int cmd_analyze(const std::vector<std::string>& args) {
  const auto pos = positionals(args, VALUE_OPTS);
  if (pos.size() != 1) return blcli::usage_error(USAGE);
  const bl::SpectrumData s = blcli::analysis_spectrum(pos[0]);
  // The file's x axis is already Raman shift.
  const bl::CarbonQuality q =
      bl::analyze_carbon(s.wavelengths, s.intensities, !has_flag(args, "--no-preprocess"));
  bl::Json peaks = bl::Json::array();
  for (const auto& p : q.peaks) {
    peaks.push_back(bl::Json{{"name", p.name},
                             {"center_cm", p.center_cm},
                             {"intensity", p.intensity},
                             {"fwhm_cm", p.fwhm_cm},
                             {"found", p.found}});
  }
  // layers_estimate is written out here because opt_json() takes an optional double, and this way
  // the value keeps its own type.
  print(bl::Json{{"material", q.material},
                 {"peaks", peaks},
                 {"id_over_ig", opt_json(q.id_over_ig)},
                 {"i2d_over_ig", opt_json(q.i2d_over_ig)},
                 {"g_fwhm", opt_json(q.g_fwhm)},
                 {"layers_estimate", q.layers_estimate ? bl::Json(*q.layers_estimate) : bl::Json(nullptr)},
                 {"cnt_diameter_nm", opt_json(q.cnt_diameter_nm)},
                 {"grade", q.grade},
                 {"grade_reason", q.grade_reason}});
  return 0;
}

// The action is itself the first operand, so its own operands start at pos[1]. The library is
// opened before the action is looked at.
int cmd_library(const std::vector<std::string>& args) {
  const auto pos = positionals(args, VALUE_OPTS);
  if (pos.empty()) return blcli::usage_error(USAGE);
  const std::string action = pos[0];
  const std::string root = opt_value(args, "--root", bl::RamanLibrary::default_root());
  bl::RamanLibrary lib(root);
  // Checks the exact number of operands after the action: rename needs 2, so pos must hold 3. It
  // throws, which spares the callers a return, and run_raman() reports it.
  const auto need = [&](size_t n) {
    if (pos.size() != n + 1) throw bl::InvalidArgument(std::string("参数个数不对\n") + USAGE);
  };
  const auto not_found = [](const std::string& id) { return fail("拉曼库中没有条目：" + id); };

  if (action == "list") {
    need(0);
    // Starting from an explicit array makes an empty library print [] and not null.
    bl::Json out = bl::Json::array();
    for (const auto& e : lib.list_entries()) out.push_back(entry_json(e));
    print(out);
    return 0;
  }
  if (action == "add") {
    need(1);
    const std::string name = opt_value(args, "--name");
    if (name.empty()) throw bl::InvalidArgument("缺少选项 --name");
    const double laser = required_number(args, "--laser");
    const bl::SpectrumData s = first_spectrum(pos[1]);
    // Left unset when no --tag was given, which keeps "no tags stated" distinct from an empty
    // list.
    std::optional<std::vector<std::string>> tags;
    if (!opt_values(args, "--tag").empty()) tags = opt_values(args, "--tag");
    print(
        entry_json(lib.add_spectrum(name, laser, s.wavelengths, s.intensities, opt_value(args, "--category"),
                                    tags, opt_value(args, "--reference"), opt_value(args, "--notes"))));
    return 0;
  }
  if (action == "delete") {
    need(1);
    if (!lib.delete_entry(pos[1])) return not_found(pos[1]);
    print(bl::Json{{"deleted", pos[1]}});
    return 0;
  }
  if (action == "rename") {
    need(2);
    // The ID is looked up first, so that a false from rename() below can be reported as an empty
    // name and not as an unknown entry.
    if (!lib.get_entry(pos[1])) return not_found(pos[1]);
    if (!lib.rename(pos[1], pos[2])) return fail("新名称不能为空");
    // Reads the entry again to print it as it is after the change. The dereference relies on the
    // lookup above.
    print(entry_json(*lib.get_entry(pos[1])));
    return 0;
  }
  if (action == "weight") {
    need(2);
    const double w = blcli::number_arg(pos[2], "权重");
    if (!lib.set_weight(pos[1], w)) return not_found(pos[1]);
    print(entry_json(*lib.get_entry(pos[1])));
    return 0;
  }
  if (action == "match") {
    need(1);
    const bl::SpectrumData s = blcli::analysis_spectrum(pos[1]);
    const int top = opt_value(args, "--top").empty() ? 10 : static_cast<int>(required_number(args, "--top"));
    // Stays unset without --laser, so no wavelength is made up for the matcher. The defaults for
    // top (10) and tolerance (1.0) equal those measure uses.
    std::optional<double> laser;
    if (!opt_value(args, "--laser").empty()) laser = required_number(args, "--laser");
    const double tol = opt_value(args, "--tol").empty() ? 1.0 : required_number(args, "--tol");
    bl::Json out = bl::Json::array();
    for (const auto& m : bl::match_spectrum(s.wavelengths, s.intensities, lib, top, laser, tol)) {
      out.push_back(bl::Json{{"entry_id", m.entry_id},
                             {"name", m.name},
                             {"score", m.score},
                             {"weight", m.weight},
                             {"weighted", m.weighted},
                             {"laser_nm", m.laser_nm}});
    }
    print(out);
    return 0;
  }
  return blcli::usage_error(USAGE);
}

// Returns the exit code of the chosen handler. An empty argument list is refused before args[0] is
// read, and an unknown subcommand falls through to the usage text.
int run_raman(const std::vector<std::string>& args) {
  // Library and preprocessing warnings go to stderr so stdout stays pure JSON.
  spdlog::set_default_logger(spdlog::stderr_logger_st("raman-cli"));
  if (args.empty()) return blcli::usage_error(USAGE);
  const std::string sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    if (sub == "shift") return cmd_shift(rest);
    if (sub == "calibrate") return cmd_calibrate(rest);
    if (sub == "analyze") return cmd_analyze(rest);
    if (sub == "library") return cmd_library(rest);
    if (sub == "measure") return blcli::run_raman_measure(rest);
  } catch (const std::exception& e) {
    return fail(e);
  }
  return blcli::usage_error(USAGE);
}

// Registers the command during static initialization. VALUE_OPTS is defined above it in this file,
// so it is already built when all_value_opts() reads it.
blcli::Registrar reg("raman", "Raman shift, silicon calibration, carbon analysis and the Raman library",
                     {USAGE, all_value_opts(), all_flags()}, run_raman);

}  // namespace
