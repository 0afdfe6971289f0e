/*
 * Turns an options record and two file paths into one processed CSV file plus a summary of the
 * work. process_options_from_json validates the record into a ProcessOptions,
 * process_spectrum_file runs the stages on the loaded spectra and overwrites their intensities in
 * place, and to_json converts the resulting summary. A stage that runs appends its text to
 * processing_steps, so a skipped one shows only by its absence. Stage order matters: the ratio is
 * computed with a zero dark and relies on the dark stage before it, and saving comes last.
 */
#include "external_api.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/errors.h"
#include "spectrum_ops/spectrum_background.h"
#include "spectrum_ops/spectrum_calc.h"
#include "spectrum_ops/spectrum_io.h"
#include "spectrum_ops/spectrum_smooth.h"

namespace bl {

namespace {

QString qpath(const std::string& path) {
  return QString::fromStdString(path);
}

// A folder or an empty path gives false, which is how process_spectrum_file treats an option left
// blank as absent.
bool is_file(const std::string& path) {
  return !path.empty() && QFileInfo(qpath(path)).isFile();
}

std::string base_name(const std::string& path) {
  return QFileInfo(qpath(path)).fileName().toStdString();
}

std::string option_text(const Json& value, const char* key) {
  if (value.is_null()) return {};
  if (!value.is_string()) throw InvalidArgument(std::string("选项 ") + key + " 必须是文本");
  return value.get<std::string>();
}

// Accepts 2, 2.0, "2" and "+2" alike and gives 0 for null. 2.5, "2x", an empty text and true all
// end at the final throw.
int parse_smooth_level(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_number_integer()) {
    const auto v = value.get<long long>();
    // Out-of-range levels smooth nothing; clamp instead of overflowing int.
    return static_cast<int>(std::clamp<long long>(v, -1, 4));
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Infinity equals its own floor, so isfinite is tested too. The clamp comes before the cast
    // because converting a double outside int's range is undefined.
    if (std::isfinite(v) && v == std::floor(v)) return static_cast<int>(std::clamp(v, -1.0, 4.0));
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    int level = 0;
    const auto* first = text.data();
    const auto* last = text.data() + text.size();
    // std::from_chars reads a minus sign but not a plus sign, so a plus is stepped over here.
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, level);
    if (ec == std::errc() && end == last && first != last) return level;
  }
  throw InvalidArgument("smooth_level 必须是整数：" + value.dump());
}

// The mode's data type, unit and file measurement type.
struct RatioMode {
  const char* name;
  const char* unit;
  const char* measurement_type;
};
constexpr RatioMode kModes[] = {
    {"reflectance", "Reflectance [%]", "Reflectance"},
    {"transmittance", "Transmittance [%]", "Transmittance"},
    {"absorbance", "Absorbance", "Absorbance"},
};

const RatioMode* find_mode(const std::string& name) {
  for (const auto& m : kModes) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

std::vector<double> ratio_values(const RatioMode& mode, const std::vector<double>& sample,
                                 const std::vector<double>& reference) {
  // The caller has already taken any dark off the sample, so a real dark here would be subtracted
  // twice.
  const std::vector<double> zeros(sample.size(), 0.0);
  const std::string name = mode.name;
  std::vector<double> out = name == "reflectance" ? calc_reflectance(sample, zeros, reference)
                                                  : calc_transmittance(sample, zeros, reference);
  // Absorbance needs the fraction, so it returns before the percent scaling: a transmittance of
  // 0.1 gives 1, whereas 10 would give -1.
  if (name == "absorbance") return calc_absorbance(out);
  // The formulas give fractions; the file's unit says percent, so the values
  // must be percent too (a 50 % reflectance read as 0.5 % would be wrong).
  for (double& v : out) v *= 100.0;
  return out;
}

}  // namespace

ProcessOptions process_options_from_json(const Json& options) {
  ProcessOptions out;
  if (options.is_null()) return out;
  if (!options.is_object()) throw InvalidArgument("处理选项必须是 JSON 对象");
  for (const auto& [key, value] : options.items()) {
    if (key == "dark_path") {
      out.dark_path = option_text(value, "dark_path");
    } else if (key == "ref_path") {
      out.ref_path = option_text(value, "ref_path");
    } else if (key == "calc_mode") {
      out.calc_mode = option_text(value, "calc_mode");
    } else if (key == "smooth_level") {
      out.smooth_level = parse_smooth_level(value);
    } else {
      throw InvalidArgument("未知的处理选项：" + key);
    }
  }
  return out;
}

Json to_json(const ProcessSummary& s) {
  Json j = Json::object();
  j["input_file"] = s.input_file;
  j["output_file"] = s.output_file;
  j["spectra_count"] = s.spectra_count;
  j["wl_range"] = Json::array({s.wl_range.first, s.wl_range.second});
  j["processing_steps"] = s.processing_steps;
  j["elapsed_s"] = s.elapsed_s;
  return j;
}

ProcessSummary process_spectrum_file(const std::string& input_path, const std::string& output_path,
                                     const ProcessOptions& options) {
  QElapsedTimer timer;
  timer.start();
  if (!is_file(input_path)) throw Error("输入文件不存在：" + input_path);

  ProcessSummary summary;
  std::vector<SpectrumData> spectra = load_csv(input_path);
  summary.processing_steps.push_back("加载 " + std::to_string(spectra.size()) + " 条谱线");

  // Only the first spectrum of the dark file is used, and it is taken off every loaded spectrum.
  if (is_file(options.dark_path)) {
    const std::vector<double> dark = load_csv(options.dark_path).front().intensities;
    for (auto& s : spectra) s.intensities = subtract_dark(s.intensities, dark);
    summary.processing_steps.push_back("扣除暗背景");
  }

  // Both a known mode and an existing reference file are required; with either one missing,
  // data_type and y_unit stay as loaded.
  if (const RatioMode* mode = find_mode(options.calc_mode); mode && is_file(options.ref_path)) {
    const std::vector<double> reference = load_csv(options.ref_path).front().intensities;
    for (auto& s : spectra) {
      s.intensities = ratio_values(*mode, s.intensities, reference);
      s.data_type = mode->name;
      s.y_unit = mode->unit;
      // The file's device block names the measurement type; left at the
      // input's ("Origin"), the result would read back as counts.
      if (s.device_info) s.device_info->measurement_type = mode->measurement_type;
    }
    summary.processing_steps.push_back(std::string("计算 ") + mode->name);
  }

  if (options.smooth_level >= 1 && options.smooth_level <= 3) {
    for (auto& s : spectra)
      s.intensities = smooth_post_visual(s.wavelengths, s.intensities, options.smooth_level);
    summary.processing_steps.push_back("视觉平滑（级别" + std::to_string(options.smooth_level) + "）");
  }

  // absolutePath resolves a bare file name against the working directory, so "out.csv" yields a
  // folder that already exists and mkpath succeeds.
  const QString out_dir = QFileInfo(qpath(output_path)).absolutePath();
  if (!QDir().mkpath(out_dir)) throw Error("无法创建输出目录：" + out_dir.toStdString());
  save_csv(output_path, spectra);
  summary.processing_steps.push_back("保存到 " + base_name(output_path));

  summary.input_file = base_name(input_path);
  summary.output_file = base_name(output_path);
  summary.spectra_count = static_cast<int>(spectra.size());
  const auto& first = spectra.front().wavelengths;
  if (first.size() > 1) summary.wl_range = {first.front(), first.back()};
  // Nanoseconds become milliseconds, are rounded, then become seconds: 1234567890 ns is 1234.57
  // ms, rounds to 1235 and is reported as 1.235.
  summary.elapsed_s = std::round(static_cast<double>(timer.nsecsElapsed()) / 1e6) / 1000.0;
  return summary;
}

}  // namespace bl
