// brightlane-cli chemo: absolute calibration of a spectrum file and PCA,
// k-means and MLR on batch spectra CSV files. Results are JSON on stdout
// (with --report, also the analysis's text report under "report"); messages
// go to stderr. Every option is checked before any file is read.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <optional>
#include <set>

#include "analysis/line_analytics.h"
#include "analysis/line_analytics_files.h"
#include "analysis/line_analytics_report.h"
#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace {

using blcli::fail;

// Arguments become an Options object, which selects one of three handlers; the handler loads its
// files, runs one bl:: analysis and prints one JSON object. run_chemo() drives this in two stages:
// a UsageError from parse() is shown with the usage text, a failure in a handler as its message
// alone. The batch commands share find_target(), which turns a column name into a sample index,
// and row_of(), which turns that index into a matrix row once short spectra have been dropped.
const char* const kUsage =
    "用法：\n"
    "  brightlane-cli chemo calibrate FILE.csv --cal CAL [--integration MS]\n"
    "  brightlane-cli chemo pca BATCH.csv [--components N] [--target NAME] [--report]\n"
    "  brightlane-cli chemo kmeans BATCH.csv [--clusters K] [--seed S] [--target NAME] [--report]\n"
    "  brightlane-cli chemo mlr BATCH.csv --property PROPS.csv --target NAME [--report]\n"
    "calibrate 使用 FILE.csv 的第一条谱线；CAL 为 .csv/.txt 校正表或 .json/.irr 文件。\n"
    "不给 --integration 时按谱线文件记录的积分时间换算（无记录则不除），--integration 0 表示不除积分时间。\n"
    "--target 按列名选择 BATCH.csv 中的待分析谱线（pca、kmeans 默认第一列）；\n"
    "mlr 中除 --target 外的每一列为训练谱，PROPS.csv 按列的顺序给出它们的性质值。\n"
    "默认值：--components 2，--clusters 3，--seed 42。";

// Filled by parse() and only read afterwards. The initial values are the defaults the usage text
// promises, and an empty target stands for the first column in pca and kmeans.
struct Options {
  std::string sub;
  std::string file;
  std::string cal, property, target;
  // Three states matter: no value means the time recorded with the spectrum, zero means no
  // division, and a positive value is used as given.
  std::optional<double> integration;
  int components = 2, clusters = 3;
  std::uint64_t seed = 42;
  bool report = false;
};

// Sets a badly written command line apart from other bl::InvalidArgument errors, since run_chemo()
// adds the usage text for this type alone.
struct UsageError : bl::InvalidArgument {
  using bl::InvalidArgument::InvalidArgument;
};

// Reads the text twice: number_arg() for its wording when the text is no number, then from_chars()
// for the integer itself. The second reading is returned, so a seed such as 9007199254740993 keeps
// its last digit, which a double would lose.
template <class T>
T integer_arg(const std::string& text, const std::string& opt, T min_value) {
  double d = 0.0;
  try {
    d = blcli::number_arg(text, opt);  // not a number: the same words as everywhere
  } catch (const bl::InvalidArgument& e) {
    // Changed to UsageError so that run_chemo() catches it and adds the usage text.
    throw UsageError(e.what());
  }
  T v{};
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  // from_chars() has to consume the whole text: in "2.5" it stops at the point, so r.ptr differs
  // from end. A number too large for T sets r.ec, and 0 for --components falls below min_value.
  if (r.ec != std::errc() || r.ptr != end || v < min_value || double(v) != d)
    throw UsageError("选项 " + opt + " 须为不小于 " + std::to_string(min_value) + " 的整数：" + text);
  return v;
}

// Parses and checks the whole command line; nothing is read yet.
Options parse(const std::vector<std::string>& args) {
  Options o;
  // Needs at least one argument; run_chemo() returns earlier when there are none.
  o.sub = args.at(0);
  std::set<std::string> allowed;
  if (o.sub == "calibrate")
    allowed = {"--cal", "--integration"};
  else if (o.sub == "pca")
    allowed = {"--components", "--target", "--report"};
  else if (o.sub == "kmeans")
    allowed = {"--clusters", "--seed", "--target", "--report"};
  else if (o.sub == "mlr")
    allowed = {"--property", "--target", "--report"};
  else
    throw UsageError("未知的子命令：" + o.sub);

  std::vector<std::string> pos;
  std::set<std::string> seen;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only a double dash marks an option, so a word such as -x counts as an input file.
    if (!a.starts_with("--")) {
      pos.push_back(a);
      continue;
    }
    if (!allowed.count(a)) throw UsageError("chemo " + o.sub + " 不支持选项 " + a);
    // insert() reports false for a name already in the set, so a repeated option is an error and
    // not a silent override.
    if (!seen.insert(a).second) throw UsageError("选项 " + a + " 重复");
    if (a == "--report") {
      o.report = true;
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError("选项 " + a + " 缺少取值");
    // Takes the next word whatever it looks like and moves i past it, so a value is not counted as
    // an input file. In "--target --report" the target's name is --report.
    const std::string& v = args[++i];
    if (a == "--cal")
      o.cal = v;
    else if (a == "--property")
      o.property = v;
    else if (a == "--target")
      o.target = v;
    else if (a == "--integration") {
      const double ms = blcli::number_arg(v, a);
      if (ms < 0) throw UsageError("选项 --integration 不能为负：" + v);
      o.integration = ms;
    } else if (a == "--components")
      o.components = integer_arg<int>(v, a, 1);
    else if (a == "--clusters")
      o.clusters = integer_arg<int>(v, a, 1);
    else if (a == "--seed")
      o.seed = integer_arg<std::uint64_t>(v, a, 0);
  }
  if (pos.size() != 1) throw UsageError("须给出且只给出一个输入文件");
  o.file = pos[0];
  // These tests look at the text, so an option given with an empty value counts as missing too.
  if (o.sub == "calibrate" && o.cal.empty()) throw UsageError("缺少选项 --cal");
  if (o.sub == "mlr" && o.property.empty()) throw UsageError("缺少选项 --property");
  if (o.sub == "mlr" && o.target.empty()) throw UsageError("缺少选项 --target");
  // find_target() reads an empty name as the first column, so an explicit empty --target is
  // refused here. The seen set tells it from an option left out.
  if (seen.count("--target") && o.target.empty()) throw UsageError("选项 --target 不能为空");
  return o;
}

// JSON has no NaN or infinity. Null in their place keeps every entry at its index, so the array
// still lines up with the wavelengths printed beside it.
bl::Json vec_json(const std::vector<double>& v) {
  bl::Json out = bl::Json::array();
  for (double x : v) out.push_back(std::isfinite(x) ? bl::Json(x) : bl::Json(nullptr));
  return out;
}

// Gives one inner array per matrix row, with non-finite entries as null so that all rows keep the
// same length.
bl::Json matrix_json(const Eigen::MatrixXd& m) {
  bl::Json out = bl::Json::array();
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    bl::Json row = bl::Json::array();
    for (Eigen::Index c = 0; c < m.cols(); ++c)
      row.push_back(std::isfinite(m(r, c)) ? bl::Json(m(r, c)) : bl::Json(nullptr));
    out.push_back(std::move(row));
  }
  return out;
}

void print(const bl::Json& j) {
  // The replace handler substitutes U+FFFD for invalid UTF-8 in a label or name, where the default
  // strict handler would throw.
  blcli::write_stdout(j.dump(2, ' ', false, bl::Json::error_handler_t::replace));
}

// Index of the column named `name`, the first column when `name` is empty.
size_t find_target(const std::vector<bl::AnalysisSample>& samples, const std::string& name) {
  if (name.empty()) return 0;
  // The match is exact, and among columns of the same name the first one wins.
  for (size_t i = 0; i < samples.size(); ++i)
    if (samples[i].name == name) return i;
  throw bl::InvalidArgument("批量文件中没有名为 " + name + " 的谱线");
}

// Row of the matrix built from sample `source`, which must have survived.
int row_of(const bl::SpectraMatrix& mx, size_t source, const std::string& name) {
  // source_index[r] is the sample behind row r: if it holds {1, 2} because sample 0 was dropped,
  // sample 2 is found in row 1.
  for (size_t r = 0; r < mx.source_index.size(); ++r)
    if (mx.source_index[r] == static_cast<int>(source)) return static_cast<int>(r);
  throw bl::InvalidArgument("待分析谱线 " + name + " 的有效点不足 3 个");
}

int cmd_calibrate(const Options& o) {
  const bl::SpectrumData s = blcli::first_spectrum(o.file);
  const bl::AbsoluteCalData cal = bl::load_absolute_cal(o.cal);
  std::optional<double> t = o.integration;
  // A given --integration wins, 0 included. Otherwise only a positive recorded time is taken, and
  // t stays empty when there is none.
  if (!t && s.device_info && s.device_info->integration_time > 0) t = s.device_info->integration_time;
  const bl::CalibratedSpectrum c = bl::apply_absolute_calibration(s.wavelengths, s.intensities, cal, t);
  size_t ok = 0;
  // Counts the irradiance values that will appear as numbers and not as null.
  for (double v : c.irradiance) ok += std::isfinite(v) ? 1 : 0;
  // integration_time_ms is null both when no time was found and when --integration 0 was given.
  print(bl::Json{{"label", s.label},
                 {"y_unit", c.y_unit},
                 {"integration_time_ms", t && *t > 0 ? bl::Json(*t) : bl::Json(nullptr)},
                 {"points_valid", ok},
                 {"points_total", c.irradiance.size()},
                 {"cal_range_nm", bl::Json::array({cal.wavelengths.front(), cal.wavelengths.back()})},
                 {"cal_points", cal.wavelengths.size()},
                 {"wavelengths", vec_json(c.wavelengths)},
                 {"irradiance", vec_json(c.irradiance)}});
  return 0;
}

// Both analyses start from the same matrix, with the target's own wavelengths as the grid. Only
// the call on that matrix and the keys of its result differ.
int cmd_pca_or_kmeans(const Options& o) {
  const auto samples = bl::load_spectra_batch_csv(o.file);
  const size_t t = find_target(samples, o.target);
  const bl::SpectraMatrix mx = bl::build_spectra_matrix(samples, samples[t].wavelengths);
  const int row = row_of(mx, t, samples[t].name);
  bl::Json out = bl::Json::object();
  out["target"] = samples[t].name;
  // This is a row of the matrix, not a column of the file, so it can differ from t when samples
  // were dropped.
  out["target_index"] = row;
  if (o.sub == "pca") {
    const bl::PCAResult r = bl::run_pca(mx.matrix, mx.labels, mx.grid, o.components);
    out["sample_labels"] = r.sample_labels;
    out["explained_variance_ratio"] = vec_json(r.explained_variance_ratio);
    out["explained_variance_ratio_of_kept"] = vec_json(r.explained_variance_ratio_of_kept);
    out["scores"] = matrix_json(r.scores);
    out["components"] = matrix_json(r.components);
    out["wavelength_grid"] = vec_json(r.wavelength_grid);
    if (o.report) out["report"] = bl::format_pca_report(r, row);
  } else {
    const bl::ClusterResult r = bl::run_clustering(mx.matrix, mx.labels, mx.grid, row, o.clusters, o.seed);
    out["seed"] = o.seed;
    out["n_clusters"] = r.centroids.rows();
    out["sample_labels"] = r.sample_labels;
    out["labels"] = r.labels;
    out["target_cluster"] = r.target_cluster;
    out["centroids"] = matrix_json(r.centroids);
    out["wavelength_grid"] = vec_json(r.wavelength_grid);
    out["spectra_matrix"] = matrix_json(r.spectra_matrix);
    if (o.report) out["report"] = bl::format_cluster_report(r, row);
  }
  print(out);
  return 0;
}

// Property values are paired with training spectra by position, not by name. The target is
// therefore left out first and appended last, so that training spectrum i keeps value i.
int cmd_mlr(const Options& o) {
  const auto samples = bl::load_spectra_batch_csv(o.file);
  const size_t t = find_target(samples, o.target);
  const auto [prop_names, values] = bl::load_mlr_property_csv(o.property);
  std::vector<bl::AnalysisSample> ordered;
  for (size_t i = 0; i < samples.size(); ++i)
    if (i != t) ordered.push_back(samples[i]);
  // Compared before the target is appended, so both counts cover training spectra alone: a batch
  // of 5 columns needs 4 values.
  if (values.size() != ordered.size())
    throw bl::InvalidArgument("性质数据条数(" + std::to_string(values.size()) + ")与训练谱列数(" +
                              std::to_string(ordered.size()) + ")不一致");
  if (ordered.empty()) throw bl::InvalidArgument("除待分析谱线外，至少需要 1 条训练谱线");
  ordered.push_back(samples[t]);
  // The grid comes from the first training spectrum here, not from the target as in pca and
  // kmeans.
  const bl::SpectraMatrix mx = bl::build_spectra_matrix(ordered, ordered.front().wavelengths);
  // Spectra too short for the grid drop out; their property values go with them.
  std::vector<double> y;
  // The target's index equals values.size(), so it gets 0.0 as a filler that keeps y as long as
  // the matrix has rows. With three values and source_index {0, 2, 3}, y becomes {v0, v2, 0.0}.
  for (int src : mx.source_index)
    y.push_back(static_cast<size_t>(src) < values.size() ? values[static_cast<size_t>(src)] : 0.0);
  const int row = row_of(mx, ordered.size() - 1, samples[t].name);
  const bl::MLRResult r = bl::run_mlr(mx.matrix, y, row, mx.labels, mx.grid);
  bl::Json out = bl::Json::object();
  out["target"] = samples[t].name;
  out["y_pred_target"] = std::isfinite(r.y_pred_target) ? bl::Json(r.y_pred_target) : bl::Json(nullptr);
  out["r2_train"] = r.r2_train;
  out["q2"] = std::isfinite(r.q2) ? bl::Json(r.q2) : bl::Json(nullptr);
  out["rmsecv"] = std::isfinite(r.rmsecv) ? bl::Json(r.rmsecv) : bl::Json(nullptr);
  out["y_pred_cv"] = vec_json(r.y_pred_cv);
  out["intercept"] = r.intercept;
  out["train_names"] = r.train_names;
  out["y_train"] = vec_json(r.y_train);
  out["y_pred_train"] = vec_json(r.y_pred_train);
  out["coefficients"] = vec_json(r.coefficients);
  out["wavelength_grid"] = vec_json(r.wavelength_grid);
  if (o.report) out["report"] = bl::format_mlr_report(r);
  print(out);
  return 0;
}

int run_chemo(const std::vector<std::string>& args) {
  // Decoder warnings go to stderr so stdout stays pure JSON.
  spdlog::set_default_logger(spdlog::stderr_logger_st("chemo-cli"));
  if (args.empty()) return blcli::usage_error(kUsage);
  // Help is looked for before parse(), so it also works on an incomplete command line.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cerr << kUsage << std::endl;
      return 0;
    }
  }
  Options o;
  try {
    o = parse(args);
  } catch (const UsageError& e) {
    return fail(std::string(e.what()) + "\n" + kUsage);
  }
  try {
    if (o.sub == "calibrate") return cmd_calibrate(o);
    if (o.sub == "mlr") return cmd_mlr(o);
    // parse() has refused every other name, so only pca and kmeans get here.
    return cmd_pca_or_kmeans(o);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Every option of every chemo subcommand; parse() then checks which one may
// take which.
const blcli::Registrar reg("chemo",
                           "Absolute calibration, PCA, k-means and MLR on spectrum and batch CSV files",
                           {kUsage,
                            {"--cal", "--integration", "--components", "--target", "--clusters", "--seed",
                             "--property"},
                            {"--report"}},
                           run_chemo);

}  // namespace
