// brightlane-cli analyze: the analysis panel's tools on the first spectrum of
// a file, as JSON, so every result of the panel can be reproduced in a
// script: the static peak (with peak lines), the band width at a percentage,
// coordinate queries and the band integral.
#include <iostream>
#include <sstream>

#include "analysis/band_integrator.h"
#include "analysis/coord_query.h"
#include "analysis/peak_finder.h"
#include "analysis/peak_lines.h"
#include "analysis_json.h"
#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "stdout_writer.h"

namespace {

// Turns one line of arguments into one JSON object on stdout. run() settles the tool name and the
// file argument first, then loads the spectrum, works out the wavelength range and branches to the
// chosen bl:: analysis, whose result goes under its own key beside "tool". Peak lines and band
// width build on the peak found in the same call, so that search comes before them. Printing is
// the last step, so a failure on the way leaves no partial JSON.
constexpr const char* kUsage =
    "用法：brightlane-cli analyze FILE.csv --tool peak|fwhm|query|integrate [--from NM] [--to NM] "
    "[--at NM] [--value I] [--level PCT[,PCT...]]";

// Comma-separated percentages.
std::vector<double> levels(const std::string& text) {
  std::vector<double> out;
  std::stringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    // Blank pieces are skipped and spaces around a number are trimmed, so "50, ,80" gives 50 and
    // 80.
    if (piece.find_first_not_of(' ') == std::string::npos) continue;
    const auto a = piece.find_first_not_of(' '), b = piece.find_last_not_of(' ');
    out.push_back(blcli::number_arg(piece.substr(a, b - a + 1), "--level"));
  }
  // Text made only of commas and spaces ends up here. Callers can therefore rely on at least one
  // value, as pct.front() does.
  if (out.empty()) throw bl::InvalidArgument("参数 --level 不是数字：" + text);
  return out;
}

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--tool", "--from", "--to", "--at", "--value", "--level"});
  const std::string tool = blcli::opt_value(args, "--tool");
  // Tested outside the try, so a wrong tool name or file count gives the usage text before the
  // file is opened.
  if (pos.size() != 1 || (tool != "peak" && tool != "fwhm" && tool != "query" && tool != "integrate"))
    return blcli::usage_error(kUsage);
  try {
    const bl::SpectrumData s = blcli::analysis_spectrum(pos[0]);
    // front() and back() below need at least one point, and the tools take wl and y as pairs.
    if (s.wavelengths.empty() || s.wavelengths.size() != s.intensities.size())
      throw bl::Error("谱线没有数据点：" + pos[0]);
    const auto& wl = s.wavelengths;
    const auto& y = s.intensities;
    // The range as the panel reads it: an absent end is the spectrum's own.
    const std::string from_text = blcli::opt_value(args, "--from");
    const std::string to_text = blcli::opt_value(args, "--to");
    // The two ends are independent: on a spectrum from 400 to 700 nm, --from 500 alone gives 500
    // to 700.
    const double from = from_text.empty() ? wl.front() : blcli::number_arg(from_text, "--from");
    const double to = to_text.empty() ? wl.back() : blcli::number_arg(to_text, "--to");

    bl::Json out = bl::Json::object();
    out["tool"] = tool;
    // query does not use the range, so an inverted or zero-width one is refused only for the three
    // tools that do.
    if (tool == "peak" || tool == "fwhm" || tool == "integrate") {
      if (from >= to) throw bl::InvalidArgument("起始波长必须小于结束波长。");
    }
    if (tool == "peak" || tool == "fwhm") {
      const bl::PeakResult peak = bl::find_peak_static(wl, y, from, to);
      bl::Json pj = blcli::peak_json(peak);
      pj["center_wl"] = peak.center_wl();
      pj["peak_intensity"] = peak.peak_intensity();
      out["peak"] = pj;
      const std::string level_text = blcli::opt_value(args, "--level");
      // Without --level the peak tool leaves peak_lines out, whereas fwhm falls back to 50.
      if (tool == "peak" && !level_text.empty())
        out["peak_lines"] = blcli::peak_lines_json(bl::calc_peak_lines(wl, y, peak, levels(level_text)));
      if (tool == "fwhm") {
        const std::vector<double> pct = levels(level_text.empty() ? "50" : level_text);
        // band_width holds a single result, so "50,80" is refused rather than cut down to 50.
        if (pct.size() != 1) throw bl::InvalidArgument("--tool fwhm 只接受一个 --level 百分比");
        out["band_width"] =
            blcli::band_width_json(bl::calc_band_width_at_percentage(wl, y, peak, pct.front()));
      }
    } else if (tool == "integrate") {
      out["integration"] = blcli::integration_json(bl::integrate_band(wl, y, from, to, "auto"));
    } else {
      const std::string at = blcli::opt_value(args, "--at");
      const std::string value = blcli::opt_value(args, "--value");
      if (at.empty() && value.empty()) throw bl::InvalidArgument("--tool query 需要 --at NM 或 --value I");
      bl::Json q = bl::Json::object();
      // --at and --value may be given together; each adds its own pair of keys to the same object.
      if (!at.empty()) {
        const double x = blcli::number_arg(at, "--at");
        q["wl"] = x;
        q["intensity"] = bl::query_y_from_x(wl, y, x);
      }
      if (!value.empty()) {
        const double v = blcli::number_arg(value, "--value");
        q["target_intensity"] = v;
        q["wl_intersects"] = bl::query_x_from_y(wl, y, v);
      }
      out["query"] = q;
    }
    blcli::write_stdout(out.dump(2));
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

// The options that take a value are the same six that run() names to positionals(), so the two
// lists have to change together.
const blcli::Registrar reg("analyze",
                           "Run a tool of the analysis panel on the first spectrum of FILE.csv (JSON)",
                           {std::string(kUsage) + blcli::NAN_RULE_TEXT,
                            {"--tool", "--from", "--to", "--at", "--value", "--level"},
                            {}},
                           run);

}  // namespace
