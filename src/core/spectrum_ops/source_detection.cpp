// The source classifier and the dispatching fit entry.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/errors.h"
#include "numerics/length_check.h"
#include "spectrum_ops/source_fit_support.h"
#include "spectrum_ops/source_fitting.h"

namespace bl {

using namespace source_fit;

std::string auto_detect_source(std::span<const double> wl, std::span<const double> irr) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
  std::vector<double> S = smooth_nonneg(irr, 7, 3);
  const double dw = mean_step(wl);
  const double smax = *std::max_element(S.begin(), S.end());
  for (double& v : S) v /= smax + 1e-12;
  const double narrow = std::floor(8.0 / dw);

  PeakDetectOptions sharp_opt;
  sharp_opt.height_min = 0.05;
  sharp_opt.distance = spacing_samples(2.0, dw);
  sharp_opt.prominence_min = 0.05;
  sharp_opt.width_min = 0.0;
  sharp_opt.width_max = narrow;
  const size_t sharp = find_peaks(S, sharp_opt).peaks.size();

  PeakDetectOptions broad_opt;
  broad_opt.height_min = 0.05;
  broad_opt.distance = spacing_samples(30.0, dw);
  broad_opt.prominence_min = 0.05;
  broad_opt.width_min = narrow;
  const std::vector<int> broad = find_peaks(S, broad_opt).peaks;

  const auto above = std::count_if(S.begin(), S.end(), [](double v) { return v > 0.02; });
  const double continuity = static_cast<double>(above) / static_cast<double>(S.size());
  spdlog::info("光源识别: 尖峰 {} 个，宽峰 {} 个，连续度 {:.2f}", sharp, broad.size(), continuity);

  std::string type;
  if (sharp >= 3 && continuity < 0.7) {
    type = "discharge";
  } else if (sharp >= 2 && !broad.empty()) {
    type = "mixed";
  } else if (broad.size() == 1 && continuity > 0.5) {
    // A thermal continuum peaks early and keeps much of its level towards the
    // red; an LED band falls away on both sides. A peak on the first sample
    // has nothing before it to compare with: led.
    const auto idx = static_cast<size_t>(broad[0]);
    type = "led";
    if (idx > 0 && static_cast<double>(idx) < 0.4 * static_cast<double>(S.size())) {
      const double before = std::accumulate(S.begin(), S.begin() + static_cast<long>(idx), 0.0) /
                            static_cast<double>(idx);
      const double after = std::accumulate(S.begin() + static_cast<long>(idx), S.end(), 0.0) /
                           static_cast<double>(S.size() - idx);
      if (after > 0.3 * before) type = "thermal";
    }
  } else if (continuity > 0.8 && sharp < 2) {
    type = "thermal";
  } else if (!broad.empty()) {
    type = "fluorescence";
  } else {
    type = "thermal";
  }
  spdlog::info("光源识别结果: {}", type);
  return type;
}

namespace {

// Refuses the options that the chosen fit does not take, naming them.
void refuse_foreign_options(const SourceFitOptions& o, const std::string& type) {
  std::vector<std::string> foreign;
  const auto check = [&](bool present, const char* name, std::initializer_list<const char*> takers) {
    if (!present) return;
    for (const char* t : takers) {
      if (type == t) return;
    }
    foreign.emplace_back(name);
  };
  check(o.n_peaks.has_value(), "n_peaks", {"discharge", "led"});
  check(o.min_peak_height.has_value(), "min_peak_height", {"discharge"});
  check(o.min_peak_distance_nm.has_value(), "min_peak_distance_nm", {"discharge"});
  check(o.lineshape.has_value(), "lineshape", {"discharge"});
  check(o.allow_asymmetric.has_value(), "allow_asymmetric", {"led"});
  check(o.n_bands.has_value(), "n_bands", {"fluorescence"});
  check(o.model.has_value(), "model", {"fluorescence"});
  check(o.bg_type.has_value(), "bg_type", {"mixed"});
  check(o.n_lines.has_value(), "n_lines", {"mixed"});
  check(o.planck_weight.has_value(), "planck_weight", {"thermal"});
  check(o.seg_width.has_value(), "seg_width", {"thermal"});
  if (foreign.empty()) return;
  std::string names;
  for (const auto& f : foreign) names += (names.empty() ? "" : ", ") + f;
  throw InvalidArgument("光源类型 " + type + " 的拟合不接受选项: " + names);
}

}  // namespace

FitResult fit_spectrum(std::span<const double> wl, std::span<const double> irr, std::string_view source_type,
                       const SourceFitOptions& o) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
  std::vector<size_t> order(wl.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return wl[a] < wl[b]; });
  std::vector<double> w(wl.size()), y(wl.size());
  for (size_t i = 0; i < order.size(); ++i) {
    w[i] = wl[order[i]];
    y[i] = irr[order[i]];
  }

  std::string type(source_type);
  if (type == "auto") {
    type = auto_detect_source(w, y);
    spdlog::info("自动识别光源类型: {}", type);
  }
  static const char* const TYPES[] = {"thermal", "discharge", "led", "fluorescence", "mixed"};
  if (std::find(std::begin(TYPES), std::end(TYPES), type) == std::end(TYPES)) {
    throw InvalidArgument("未知光源类型: " + type +
                          "，可选: ['thermal', 'discharge', 'led', 'fluorescence', 'mixed']");
  }
  refuse_foreign_options(o, type);
  if (type == "thermal") return fit_thermal(w, y, o.planck_weight.value_or(0.8), o.seg_width.value_or(80.0));
  if (type == "discharge") {
    return fit_discharge(w, y, o.n_peaks, o.min_peak_height, o.min_peak_distance_nm.value_or(2.0),
                         o.lineshape.value_or("voigt"));
  }
  if (type == "led") return fit_led(w, y, o.n_peaks.value_or(1), o.allow_asymmetric.value_or(true));
  if (type == "fluorescence") return fit_fluorescence(w, y, o.n_bands.value_or(1), o.model.value_or("lognormal"));
  return fit_mixed(w, y, o.bg_type.value_or("thermal"), o.n_lines);
}

}  // namespace bl
