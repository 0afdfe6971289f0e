// The source classifier and the dispatching fit entry.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/errors.h"
#include "numerics/length_check.h"
#include "spectrum_ops/source_fit_support.h"
#include "spectrum_ops/source_fitting.h"

namespace bl {

using namespace source_fit;

namespace {

// A peak counts only when its prominence also reaches this many noise
// deviations: on a noisy spectrum the fixed 5 % floor alone lets the noise
// pass as sharp lines (a noisy LED band became a discharge lamp).
constexpr double PEAK_NOISE_FACTOR = 5.0;
// The line-free envelope must vary by this share of the maximum before the
// spectrum has a continuum: a pedestal or a drift of a few percent under
// discharge lines is not one, a lamp under metal lines is.
constexpr double CONTINUUM_MIN_SPAN = 0.1;
// Single-colour LED bands are 10-50 nm wide (the blue pump of a white LED
// too), phosphor and dye fluorescence bands 70 nm and more; a band counts as
// a band only when it stands out by a quarter of the maximum, because the
// flat top of a lamp curve makes a narrow, shallow noise peak.
constexpr double LED_MAX_FWHM_NM = 60.0;
constexpr double LED_MIN_PROMINENCE = 0.25;

struct SourceFeatures {
  size_t sharp = 0;
  std::vector<int> broad;
  bool led_band = false;  // a broad peak shaped like an LED emitter
  bool continuum = false;
  bool thermal_shape = false;  // the one broad peak as a lamp curve peaks
  bool band_shape = false;     // the one broad peak falls away on both sides
  double continuity = 0.0;
};

// Medians of consecutive blocks of `block` samples (a short last block joins
// the one before it), NaN left out: the envelope of a spectrum without
// lines narrower than half a block. Blocks rather than a running window
// keep it linear in the number of samples.
std::vector<double> block_medians(std::span<const double> y, size_t block) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < y.size(); i += block) starts.push_back(i);
  if (starts.size() > 1 && y.size() - starts.back() < block / 2) starts.pop_back();
  std::vector<double> out, win;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : y.size();
    win.clear();
    for (size_t j = starts[k]; j < end; ++j) {
      if (!std::isnan(y[j])) win.push_back(y[j]);
    }
    if (win.empty()) continue;
    std::nth_element(win.begin(), win.begin() + static_cast<long>(win.size() / 2), win.end());
    out.push_back(win[win.size() / 2]);
  }
  return out;
}

// A thermal continuum peaks early and keeps much of its level towards the
// red; a band falls away on both sides. A peak on the first sample has
// nothing before it to compare with.
bool thermal_shaped(std::span<const double> irr, size_t idx) {
  if (idx == 0 || static_cast<double>(idx) >= 0.4 * static_cast<double>(irr.size())) return false;
  const double before =
      std::accumulate(irr.begin(), irr.begin() + static_cast<long>(idx), 0.0) / static_cast<double>(idx);
  const double after = std::accumulate(irr.begin() + static_cast<long>(idx), irr.end(), 0.0) /
                       static_cast<double>(irr.size() - idx);
  return after > 0.3 * before;
}

SourceFeatures source_features(std::span<const double> wl, std::span<const double> irr) {
  std::vector<double> S = smooth_nonneg(irr, 7, 3);
  const double dw = mean_step(wl);
  const double smax = *std::max_element(S.begin(), S.end());
  for (double& v : S) v /= smax + 1e-12;
  const double narrow = std::floor(8.0 / dw);
  // The noise of the input in the units of S.
  const double noise = robust_noise(irr) / (smax + 1e-12);
  const double prominence = std::max(0.05, PEAK_NOISE_FACTOR * noise);

  SourceFeatures f;
  PeakDetectOptions sharp_opt;
  sharp_opt.height_min = 0.05;
  sharp_opt.distance = spacing_samples(2.0, dw);
  sharp_opt.prominence_min = prominence;
  sharp_opt.width_min = 0.0;
  sharp_opt.width_max = narrow;
  f.sharp = find_peaks(S, sharp_opt).peaks.size();

  PeakDetectOptions broad_opt;
  broad_opt.height_min = 0.05;
  broad_opt.distance = spacing_samples(30.0, dw);
  broad_opt.prominence_min = prominence;
  broad_opt.width_min = narrow;
  const PeakDetectResult broad = find_peaks(S, broad_opt);
  f.broad = broad.peaks;
  if (f.broad.size() == 1) {
    f.thermal_shape = thermal_shaped(S, static_cast<size_t>(f.broad[0]));
    f.band_shape = broad.prominences[0] >= LED_MIN_PROMINENCE;
  }
  for (size_t k = 0; k < broad.peaks.size(); ++k) {
    if (broad.widths[k] * dw <= LED_MAX_FWHM_NM && broad.prominences[k] >= LED_MIN_PROMINENCE)
      f.led_band = true;
  }

  // The envelope without the lines: medians of blocks four times the widest
  // sharp line. Taken on the input, not on S, whose maximum the smoothing
  // lowers for narrow lines and so raises a pedestal against it.
  const double top = *std::max_element(irr.begin(), irr.end());
  const std::vector<double> env = block_medians(irr, static_cast<size_t>(std::max(3.0, 4.0 * narrow)));
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : env) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  f.continuum = top > 0.0 && hi > lo && (hi - lo) / top >= CONTINUUM_MIN_SPAN;

  // Continuity counts what stands above the envelope's lowest level (a
  // pedestal or the dark offset is no emission) by more than the noise.
  const double floor = std::isfinite(lo) ? lo / (smax + 1e-12) : 0.0;
  const double margin = std::max(0.02, 2.0 * noise);
  const auto above = std::count_if(S.begin(), S.end(), [&](double v) { return v - floor > margin; });
  f.continuity = static_cast<double>(above) / static_cast<double>(S.size());
  return f;
}

std::string classify(const SourceFeatures& f) {
  const bool broad_part = !f.broad.empty() || f.continuum;
  // Sharp lines with nothing broad beside them are a discharge lamp,
  // whatever pedestal or drift they stand on; with a band or a continuum
  // they are a mixed spectrum.
  if (f.sharp >= 2) return broad_part ? "mixed" : "discharge";
  if (f.sharp == 1 && !broad_part) return "discharge";
  if (f.led_band) return "led";
  // One broad band over most of the axis: a lamp curve, or a broad (phosphor)
  // LED band. The top of a lamp curve that peaks late is no band.
  if (f.broad.size() == 1 && f.continuity > 0.5) {
    if (f.thermal_shape) return "thermal";
    if (f.band_shape) return "led";
  }
  if (f.continuity > 0.8) return "thermal";
  if (!f.broad.empty()) return "fluorescence";
  return "thermal";
}

}  // namespace

std::string auto_detect_source(std::span<const double> wl, std::span<const double> irr) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
  const SourceFeatures f = source_features(wl, irr);
  spdlog::info("光源识别: 尖峰 {} 个，宽峰 {} 个，连续度 {:.2f}{}{}", f.sharp, f.broad.size(), f.continuity,
               f.continuum ? "，有连续背景" : "", f.led_band ? "，有LED发射带" : "");
  const std::string type = classify(f);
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
  if (type == "fluorescence")
    return fit_fluorescence(w, y, o.n_bands.value_or(1), o.model.value_or("lognormal"));
  return fit_mixed(w, y, o.bg_type.value_or("thermal"), o.n_lines);
}

}  // namespace bl
