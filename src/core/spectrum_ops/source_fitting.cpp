// Discharge, LED, fluorescence and mixed fits. Each picks its start values
// from peaks of a smoothed copy, fits a sum of profiles with bounded least
// squares and falls back as its kind of source allows when the search fails.
#include "spectrum_ops/source_fitting.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "numerics/filters.h"
#include "numerics/length_check.h"
#include "numerics/number_text.h"
#include "numerics/polynomial.h"
#include "numerics/statistics.h"
#include "spectrum_ops/line_profiles.h"
#include "spectrum_ops/source_fit_support.h"

namespace bl {

using namespace source_fit;

namespace {

constexpr double SQRT_2PI = 2.5066282746310002;

std::string positions_text(std::span<const double> wl, const std::vector<int>& peaks) {
  std::string s = "[";
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (i) s += ", ";
    s += format_fixed(wl[static_cast<size_t>(peaks[i])], 1);
  }
  return s + "]";
}

// Python's str.capitalize(): first letter upper case, the rest lower case.
std::string capitalized(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and stay as they are. The unsigned
    // char above matters too: toupper and tolower are undefined for negative values other than
    // EOF.
    if (c < 0x80) out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Outcome of one least-squares search: the parameters when it converged,
// otherwise the reason (also logged).
struct FitAttempt {
  // Empty means the search failed; the callers test this, not the text in failure, to choose their
  // fallback.
  std::optional<std::vector<double>> params;
  std::string failure;
};

// Both ways to fail, a search that ends without converging and a thrown Error, come back as a
// FitAttempt without params, so the caller can go on with its fallback. Exceptions of other types
// pass through.
FitAttempt try_fit(const LsqProblem& problem, const char* what) {
  FitAttempt a;
  try {
    LsqResult r = bounded_least_squares(problem);
    if (r.converged) {
      a.params = std::move(r.params);
      return a;
    }
    a.failure = r.message;
  } catch (const Error& e) {
    a.failure = e.what();
  }
  spdlog::info("{}拟合失败: {}", what, a.failure);
  return a;
}

// Marks a result that stands on a fallback instead of a converged fit; the
// note comes after the model's own, so readers of the usual text still find it.
void mark_not_converged(FitResult& r, const std::string& what) {
  // Appends to the notes, so it must run after the model has assigned its own text; an assignment
  // afterwards would wipe the reason.
  r.converged = false;
  r.notes += "；" + what;
}

// A line must stand this many noise deviations above its bases. Six, not
// the classifier's five: over a few hundred samples the most prominent
// maximum of smoothed noise alone comes close to five.
constexpr double LINE_NOISE_FACTOR = 6.0;

// A saturated line (two or more samples at the input's maximum, gaps up to
// the peak spacing) is one line at the middle of its run: the smoothing
// filter rings at the corners of a flat top and would make a line of each.
// Returns whether any run was merged.
bool merge_saturated_runs(std::span<const double> irr, int distance, std::vector<int>& peaks) {
  const double top = *std::max_element(irr.begin(), irr.end());
  std::vector<std::pair<int, int>> runs;
  for (int i = 0; i < static_cast<int>(irr.size()); ++i) {
    // Written as a negation so that a NaN sample, for which the comparison is false, is skipped
    // and does not start a run.
    if (!(irr[static_cast<size_t>(i)] >= top)) continue;
    // With distance 4, maxima at samples 10, 11 and 14 form one run from 10 to 14. Peaks from 8 to
    // 16 are then erased and a single one is put at 12.
    if (!runs.empty() && i - runs.back().second <= distance) {
      runs.back().second = i;
    } else {
      runs.emplace_back(i, i);
    }
  }
  constexpr int RING = 2;  // half window of the smoothing filter
  bool merged = false;
  for (const auto& [a, b] : runs) {
    // A single sample at the maximum is an ordinary peak top, so the peaks found around it stay.
    if (b == a) continue;
    const int lo = a - RING, hi = b + RING;  // clang 14 lambdas cannot capture structured bindings
    std::erase_if(peaks, [lo, hi](int p) { return p >= lo && p <= hi; });
    peaks.push_back((a + b) / 2);
    merged = true;
  }
  // The merged peaks were appended at the end; sorting restores the ascending order that the
  // search delivers and that the prominence calculation is given.
  if (merged) std::sort(peaks.begin(), peaks.end());
  return merged;
}

void require_positive_count(int n, const char* name) {
  if (n < 1) throw InvalidArgument(std::string(name) + " 必须至少为 1，当前为 " + std::to_string(n));
}

}  // namespace

// Works in two layers: a polynomial background is fitted beside the lines and subtracted, then the
// line profiles are fitted to the remainder and the background is added back. An absent n_peaks
// and n_peaks = 0 both keep every line found.
FitResult fit_discharge(std::span<const double> wl, std::span<const double> irr, std::optional<int> n_peaks,
                        std::optional<double> min_peak_height, double min_peak_distance_nm,
                        std::string_view lineshape) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
  if (n_peaks && *n_peaks < 0) throw InvalidArgument("n_peaks 不能为负");
  const std::vector<double> S = smooth_nonneg(irr, 5, 2);
  const double dw = mean_step(wl);
  const size_t n = wl.size();

  // The height threshold alone lets noise on a dark background pass as a
  // forest of lines (the 60th percentile of a line spectrum is the noise
  // level itself): the prominence must also clear the noise floor.
  const double thr = (min_peak_height && *min_peak_height != 0.0) ? *min_peak_height : percentile(S, 60.0);
  PeakDetectOptions opt;
  opt.height_min = thr;
  opt.distance = spacing_samples(min_peak_distance_nm, dw);
  // With a threshold of 0.1 and a noise of 0.01 the two limits are 0.03 and 0.06, so the noise
  // decides; on a quiet spectrum the 30 % share of the threshold does.
  opt.prominence_min = std::max(0.3 * thr, LINE_NOISE_FACTOR * robust_noise(irr));
  const PeakDetectResult found = find_peaks(S, opt);
  std::vector<int> peaks = found.peaks;
  std::vector<double> prominence = found.prominences;
  if (merge_saturated_runs(irr, static_cast<int>(*opt.distance), peaks)) {
    // keep_strongest pairs peaks and scores by index, so the old prominences no longer fit once
    // peaks have been erased and added.
    prominence = peak_prominences(S, peaks).prominences;  // of the merged set, for n_peaks below
  }
  if (n_peaks && *n_peaks > 0 && peaks.size() > static_cast<size_t>(*n_peaks)) {
    peaks = keep_strongest(peaks, prominence, static_cast<size_t>(*n_peaks));
  }
  // The model needs at least one line: without a peak above the thresholds the highest smoothed
  // sample stands in.
  if (peaks.empty()) peaks = {argmax(S)};
  std::sort(peaks.begin(), peaks.end());
  spdlog::info("放电谱拟合: 检测到 {} 个峰 {}", peaks.size(), positions_text(wl, peaks));

  // Polynomial background through the samples away from every line.
  const int deg = std::min(3, std::max(1, static_cast<int>(peaks.size()) - 1));
  // At least five samples on each side are masked even on a coarse grid: a step of 0.5 nm gives 20
  // samples (10 nm), a step of 4 nm would give 2 and is raised to 5.
  const int hw = std::max(5, static_cast<int>(std::floor(10.0 / dw)));
  std::vector<bool> keep(n, true);
  for (int p : peaks) {
    for (int i = std::max(0, p - hw); i < std::min(static_cast<int>(n), p + hw); ++i)
      keep[static_cast<size_t>(i)] = false;
  }
  std::vector<double> bx, by;
  for (size_t i = 0; i < n; ++i) {
    if (keep[i]) bx.push_back(wl[i]), by.push_back(irr[i]);
  }
  std::vector<double> bg(n, 0.0);
  // A polynomial of degree deg has deg + 1 coefficients, so more samples than that must be left to
  // average over noise: five or more for a cubic. When the lines mask nearly everything, the
  // background stays zero.
  if (bx.size() > static_cast<size_t>(deg) + 1) {
    bg = polyfit_values(bx, by, deg, wl);
    for (double& v : bg) v = std::max(v, 0.0);
  }
  std::vector<double> net(n);
  // Clipped at 0 because the line heights are bounded below by 0; a dip under the background
  // carries no line.
  for (size_t i = 0; i < n; ++i) net[i] = std::max(irr[i] - bg[i], 0.0);

  const std::string shape = std::string(lineshape);
  // Any name other than lorentz and voigt selects the Gaussian whose width parameter is the full
  // width at half maximum.
  const LineProfile profile = shape == "lorentz" ? LineProfile::Lorentzian
                              : shape == "voigt" ? LineProfile::Voigt
                                                 : LineProfile::GaussianFwhm;
  // The three vectors run in parallel, one group per line: centre, Gaussian width, Lorentzian
  // width and height for Voigt, otherwise centre, width and height. The result table below reads
  // the parameters back with the same stride.
  std::vector<double> start, lo, hi;
  for (int p : peaks) {
    const double x0 = wl[static_cast<size_t>(p)];
    const double h = net[static_cast<size_t>(p)];
    if (profile == LineProfile::Voigt) {
      // Gaussian and Lorentzian widths that make a 1 nm wide line to start.
      start.insert(start.end(), {x0, 0.8, 0.35, h});
      lo.insert(lo.end(), {x0 - 5.0, 0.05, 0.0, 0.0});
      // The 1e-6 keeps the upper limit above the lower one when the net height is 0, which happens
      // where the background reaches the data; the range is then 0 to 1e-6.
      hi.insert(hi.end(), {x0 + 5.0, 50.0, 50.0, 5.0 * h + 1e-6});
    } else {
      start.insert(start.end(), {x0, 1.0, h});
      lo.insert(lo.end(), {x0 - 5.0, 0.05, 0.0});
      hi.insert(hi.end(), {x0 + 5.0, 50.0, 5.0 * h + 1e-6});
    }
  }
  // The start values stay in place when the search fails, so the curve and the table below can
  // still be built, and the note says where they come from.
  std::vector<double> params = start;
  FitAttempt fit = try_fit(profile_sum_problem(profile, wl, net, start, lo, hi, 20000), "放电谱谱线");
  if (fit.params) params = std::move(*fit.params);
  std::vector<double> curve = profile_sum(profile, wl, params);
  // The profiles were fitted to the net signal, so the background has to come back before the
  // curve is compared with the raw intensities.
  for (size_t i = 0; i < n; ++i) curve[i] += bg[i];

  FitResult r;
  r.model_name = "Discharge (" + capitalized(shape) + ", " + std::to_string(peaks.size()) + "峰)";
  const size_t k = static_cast<size_t>(profile_param_count(profile));
  for (size_t i = 0; i < peaks.size(); ++i) {
    const double* p = params.data() + i * k;
    const std::string key = "峰" + std::to_string(i + 1);
    r.params.emplace_back(key + "_λ₀(nm)", format_fixed(p[0], 3));
    if (profile == LineProfile::Voigt) {
      // The total width of a Voigt line follows from both parts, so it is computed here; the key
      // matches the one of the other shapes and can be read without knowing the profile.
      r.params.emplace_back(key + "_FWHM(nm)", format_fixed(voigt_fwhm(p[1], p[2]), 3));
      r.params.emplace_back(key + "_FWHM_G(nm)", format_fixed(p[1], 3));
      r.params.emplace_back(key + "_FWHM_L(nm)", format_fixed(p[2], 3));
      r.params.emplace_back(key + "_强度", format_fixed(p[3], 4));
    } else {
      r.params.emplace_back(key + "_FWHM(nm)", format_fixed(p[1], 3));
      r.params.emplace_back(key + "_强度", format_fixed(p[2], 4));
    }
  }
  r.notes = "谱线形状: " + shape + "，背景多项式阶数: " + std::to_string(deg);
  if (!fit.params) mark_not_converged(r, "谱线拟合未收敛（" + fit.failure + "），参数为初值");
  finish(r, wl, irr, std::move(curve));
  return r;
}

// Tries Gaussians with separate left and right widths first and goes on to symmetric ones when
// that search fails or is not allowed. The model name tells which one the result holds. Unlike the
// other fits here it has no fallback after that: a failed symmetric search throws.
FitResult fit_led(std::span<const double> wl, std::span<const double> irr, int n_peaks,
                  bool allow_asymmetric) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
  require_positive_count(n_peaks, "n_peaks");
  const std::vector<double> S = smooth_nonneg(irr, 7, 3);
  const double dw = mean_step(wl);
  const double smax = *std::max_element(S.begin(), S.end());
  PeakDetectOptions opt;
  // S is not normalised, so the height and prominence limits are taken as shares of its maximum.
  opt.height_min = 0.05 * smax;
  opt.distance = spacing_samples(30.0, dw);
  opt.prominence_min = 0.03 * smax;
  std::vector<int> peaks = find_peaks(S, opt).peaks;
  if (peaks.empty()) peaks = {argmax(S)};
  if (peaks.size() > static_cast<size_t>(n_peaks)) {
    std::vector<double> height;
    for (int p : peaks) height.push_back(S[static_cast<size_t>(p)]);
    // Ranked by smoothed height, not by prominence as in the discharge fit, so a high shoulder
    // band wins over a lower isolated one.
    peaks = keep_strongest(peaks, height, static_cast<size_t>(n_peaks));
  }
  std::sort(peaks.begin(), peaks.end());
  spdlog::info("LED拟合: {} 个峰 {}", peaks.size(), positions_text(wl, peaks));

  FitResult r;
  std::optional<std::vector<double>> params;
  if (allow_asymmetric) {
    std::vector<double> start, lo, hi;
    for (int p : peaks) {
      const double x0 = wl[static_cast<size_t>(p)], h = S[static_cast<size_t>(p)];
      start.insert(start.end(), {x0, 30.0, 30.0, h});
      lo.insert(lo.end(), {x0 - 30.0, 5.0, 5.0, 0.0});
      // The height may grow to three times the smoothed value, which leaves room for what the
      // smoothing and overlapping bands hide; the small addend keeps the range open at height 0.
      hi.insert(hi.end(), {x0 + 30.0, 200.0, 200.0, 3.0 * h + 1e-6});
    }
    params =
        try_fit(profile_sum_problem(LineProfile::AsymmetricGauss, wl, irr, start, lo, hi, 20000), "非对称LED")
            .params;
    if (params) {
      r.model_name = "LED (非对称高斯×" + std::to_string(peaks.size()) + ")";
      for (size_t i = 0; i < peaks.size(); ++i) {
        const double* p = params->data() + i * 4;
        const std::string key = "峰" + std::to_string(i + 1);
        r.params.emplace_back(key + "_λ₀(nm)", format_fixed(p[0], 2));
        // 2.355 is 2√(2 ln 2), the ratio of full width at half maximum to standard deviation: the
        // start width of 30 nm would read 70.65 nm. Each side is given as the full width of a
        // symmetric band with that side's deviation.
        r.params.emplace_back(key + "_FWHM_L(nm)", format_fixed(2.355 * p[1], 2));
        r.params.emplace_back(key + "_FWHM_R(nm)", format_fixed(2.355 * p[2], 2));
        r.params.emplace_back(key + "_强度", format_fixed(p[3], 4));
      }
      r.notes = "白光LED建议 n_peaks=2~3";
      finish(r, wl, irr, profile_sum(LineProfile::AsymmetricGauss, wl, *params));
      return r;
    }
    spdlog::info("LED拟合: 非对称模型失败，改用对称高斯");
  }
  std::vector<double> start, lo, hi;
  for (int p : peaks) {
    const double x0 = wl[static_cast<size_t>(p)], h = S[static_cast<size_t>(p)];
    start.insert(start.end(), {x0, 30.0, h});
    lo.insert(lo.end(), {x0 - 30.0, 5.0, 0.0});
    hi.insert(hi.end(), {x0 + 30.0, 200.0, 3.0 * h + 1e-6});
  }
  // Called directly and not through try_fit: nothing simpler is left to try, so an Error from the
  // solver reaches the caller as it is.
  const LsqResult sym =
      bounded_least_squares(profile_sum_problem(LineProfile::Gaussian, wl, irr, start, lo, hi, 20000));
  if (!sym.converged) throw Error("LED对称高斯拟合失败：" + sym.message);
  r.model_name = "LED (对称高斯×" + std::to_string(peaks.size()) + ")";
  for (size_t i = 0; i < peaks.size(); ++i) {
    const double* p = sym.params.data() + i * 3;
    const std::string key = "峰" + std::to_string(i + 1);
    r.params.emplace_back(key + "_λ₀(nm)", format_fixed(p[0], 2));
    r.params.emplace_back(key + "_FWHM(nm)", format_fixed(2.355 * p[1], 2));
    r.params.emplace_back(key + "_强度", format_fixed(p[2], 4));
  }
  r.notes = "白光LED建议 n_peaks=2~3";
  finish(r, wl, irr, profile_sum(LineProfile::Gaussian, wl, sym.params));
  return r;
}

// The bands are searched on a smoothed copy, but the profiles are fitted to the raw input without
// a background term, so a pedestal has to be taken up by the bands themselves.
FitResult fit_fluorescence(std::span<const double> wl, std::span<const double> irr, int n_bands,
                           std::string_view model) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
  // A model without bands would "fit" nothing and hand back the smoothed
  // input as if it were a fit.
  require_positive_count(n_bands, "n_bands");
  const std::vector<double> S = smooth_nonneg(irr, 9, 3);
  const double dw = mean_step(wl);
  const double smax = *std::max_element(S.begin(), S.end());
  PeakDetectOptions opt;
  opt.height_min = 0.05 * smax;
  // Of maxima closer together than 40 nm one is kept, so that structure on a wide band does not
  // become a band of its own.
  opt.distance = spacing_samples(40.0, dw);
  opt.prominence_min = 0.05 * smax;
  std::vector<int> peaks = find_peaks(S, opt).peaks;
  if (peaks.empty()) peaks = {argmax(S)};
  if (peaks.size() > static_cast<size_t>(n_bands)) {
    std::vector<double> height;
    for (int p : peaks) height.push_back(S[static_cast<size_t>(p)]);
    peaks = keep_strongest(peaks, height, static_cast<size_t>(n_bands));
  }
  std::sort(peaks.begin(), peaks.end());
  const std::string name(model);
  spdlog::info("荧光拟合: 模型 {}，{} 个发射带 {}", name, peaks.size(), positions_text(wl, peaks));

  // Any name other than lognormal and skew_gauss selects the generalised Gaussian.
  const LineProfile profile = name == "lognormal"    ? LineProfile::LogNormal
                              : name == "skew_gauss" ? LineProfile::SkewNormal
                                                     : LineProfile::GeneralisedGauss;
  std::vector<double> start, lo, hi;
  for (int p : peaks) {
    const double lam = wl[static_cast<size_t>(p)], h = S[static_cast<size_t>(p)];
    if (profile == LineProfile::LogNormal) {
      // The centre is a logarithm, so wavelengths must be positive. The limits of ±0.5 are
      // factors, not distances: around 500 nm they reach from about 303 to 824 nm.
      const double mu = std::log(lam);
      // The amplitude is an area, so it is solved from the profile at x = λ with s = 0.1 to start
      // at height h: for h = 2 at 500 nm it is 2 · 500 · 0.1 · 2.5066 ≈ 250.7.
      start.insert(start.end(), {mu, 0.1, h * lam * 0.1 * SQRT_2PI});
      lo.insert(lo.end(), {mu - 0.5, 0.01, 0.0});
      hi.insert(hi.end(), {mu + 0.5, 1.0, h * lam * 2.0 + 1e-6});
    } else if (profile == LineProfile::SkewNormal) {
      // The amplitude scales as height times width here too: it starts from the 30 nm start width
      // and is limited by the 200 nm upper width.
      start.insert(start.end(), {lam, 30.0, -2.0, h * 30.0});
      lo.insert(lo.end(), {lam - 50.0, 5.0, -10.0, 0.0});
      hi.insert(hi.end(), {lam + 50.0, 200.0, 10.0, h * 200.0 + 1e-6});
    } else {
      start.insert(start.end(), {lam, 30.0, 2.0, h});
      lo.insert(lo.end(), {lam - 50.0, 5.0, 0.5, 0.0});
      hi.insert(hi.end(), {lam + 50.0, 200.0, 8.0, h * 3.0 + 1e-6});
    }
  }
  std::vector<double> params = start;
  std::vector<double> curve;
  FitAttempt fit = try_fit(profile_sum_problem(profile, wl, irr, start, lo, hi, 30000), "荧光发射带");
  if (fit.params) {
    params = std::move(*fit.params);
    curve = profile_sum(profile, wl, params);
  } else {
    // This curve does not come from the parameters in the table, which stay at their start values;
    // residuals and R² then describe the smoothing, not a band model.
    curve = savgol_filter(irr, 11, 3);
  }

  FitResult r;
  r.model_name = "Fluorescence (" + name + "×" + std::to_string(peaks.size()) + ")";
  r.params.emplace_back("model", name);
  r.params.emplace_back("bands", std::to_string(peaks.size()));
  const size_t k = static_cast<size_t>(profile_param_count(profile));
  for (size_t i = 0; i < peaks.size(); ++i) {
    const double* p = params.data() + i * k;
    const std::string key = "带" + std::to_string(i + 1);
    if (profile == LineProfile::LogNormal) {
      // The band A ÷ (x s √2π) · exp(−½ ((ln x − μ) ÷ s)²) peaks at
      // exp(μ − s²); exp(μ) is its median, which lies s² (relative) to the red.
      r.params.emplace_back(key + "_峰值(nm)", format_fixed(std::exp(p[0] - p[1] * p[1]), 2));
      r.params.emplace_back(key + "_σ_ln", format_fixed(p[1], 4));
    } else {
      r.params.emplace_back(key + "_λ₀(nm)", format_fixed(p[0], 2));
    }
  }
  r.notes = "荧光发射带通常高能侧陡、长波侧拖尾，对数正态描述最佳";
  if (!fit.params)
    mark_not_converged(r, "发射带拟合未收敛（" + fit.failure + "），曲线为平滑后的数据，参数为初值");
  finish(r, wl, irr, std::move(curve));
  return r;
}

// Separates in sequence, not jointly: a background over the whole spectrum, then lines on what
// rises above it, then the sum of both. Each stage has its own fallback, and the reasons collect
// in failure. An absent n_lines and n_lines = 0 both keep every line found.
FitResult fit_mixed(std::span<const double> wl, std::span<const double> irr, std::string_view bg_type,
                    std::optional<int> n_lines) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
  if (n_lines && *n_lines < 0) throw InvalidArgument("n_lines 不能为负");
  const size_t n = wl.size();
  const double dw = mean_step(wl);
  const std::string bg_name(bg_type);
  std::vector<double> bg;
  std::string failure;
  if (bg_name == "thermal") {
    // Only the curve is used; the parameters of the thermal fit do not appear in the result.
    bg = fit_thermal(wl, irr, 1.0).irr_fit;
  } else if (bg_name == "exponential") {
    const double x_min = wl.front(), x_max = wl.back();
    // Cannot be zero, because mean_step above has already refused such an axis. Dividing by it
    // maps wavelengths to 0 to 1, so the start rate of 1 suits a narrow and a wide spectrum alike.
    const double span = x_max - x_min;
    LsqProblem pb;
    pb.num_residuals = static_cast<int>(n);
    pb.start = {*std::max_element(irr.begin(), irr.end()), 1.0, *std::min_element(irr.begin(), irr.end())};
    pb.lower.assign(3, -std::numeric_limits<double>::infinity());
    pb.upper.assign(3, std::numeric_limits<double>::infinity());
    pb.max_evaluations = 5000;
    // Residuals are model minus data, and the derivatives are stored row by row, three per sample,
    // in the order amplitude, rate, offset. The derivatives are written only when the solver
    // passes a buffer for them.
    pb.evaluate = [&](const double* p, double* res, double* jac) {
      for (size_t i = 0; i < n; ++i) {
        const double t = (wl[i] - x_min) / span;
        const double e = std::exp(-p[1] * t);
        res[i] = p[0] * e + p[2] - irr[i];
        if (jac) {
          jac[i * 3] = e;
          jac[i * 3 + 1] = -p[0] * t * e;
          jac[i * 3 + 2] = 1.0;
        }
      }
      return true;
    };
    FitAttempt fit = try_fit(pb, "指数背景");
    if (fit.params) {
      const std::vector<double>& p = *fit.params;
      bg.resize(n);
      for (size_t i = 0; i < n; ++i) bg[i] = p[0] * std::exp(-p[1] * (wl[i] - x_min) / span) + p[2];
    } else {
      // A low percentile rather than the mean, because lines and bands pull the mean upwards.
      bg.assign(n, percentile(irr, 20.0));
      failure = "指数背景拟合未收敛（" + fit.failure + "），背景取 20% 分位数常数";
    }
  } else {
    // Any other name takes a cubic through all samples, the lines included.
    bg = polyfit_values(wl, irr, 3, wl);
  }
  // Must come before the net signal is formed: the same clipped background is added back at the
  // end, so both steps have to see the same values.
  for (double& v : bg) v = std::max(v, 0.0);
  std::vector<double> net(n);
  for (size_t i = 0; i < n; ++i) net[i] = std::max(irr[i] - bg[i], 0.0);
  const std::vector<double> N = savgol_filter(net, 5, 2);
  const double nmax = *std::max_element(N.begin(), N.end());

  PeakDetectOptions opt;
  // Both limits must be met: with a 70th percentile of 0.02 and a maximum of 1 the share of 0.05
  // decides, while on a crowded spectrum the percentile is the higher one.
  opt.height_min = std::max(percentile(N, 70.0), 0.05 * nmax);
  opt.distance = spacing_samples(2.0, dw);
  opt.prominence_min = 0.05 * nmax;
  const PeakDetectResult found = find_peaks(N, opt);
  std::vector<int> lines = found.peaks;
  if (n_lines && *n_lines > 0 && lines.size() > static_cast<size_t>(*n_lines)) {
    // The prominences still match the lines by index here, since nothing has changed the list
    // since the search.
    lines = keep_strongest(lines, found.prominences, static_cast<size_t>(*n_lines));
  }
  spdlog::info("混合谱拟合: 背景 {}，{} 条谱线 {}", bg_name, lines.size(), positions_text(wl, lines));

  std::vector<double> line_part(n, 0.0);
  // No highest sample stands in for a missing line here: without lines the background alone is a
  // valid result and line_part stays zero.
  if (!lines.empty()) {
    std::vector<double> start, lo, hi;
    for (int p : lines) {
      const double x0 = wl[static_cast<size_t>(p)], h = N[static_cast<size_t>(p)];
      start.insert(start.end(), {x0, 1.0, h});
      lo.insert(lo.end(), {x0 - 5.0, 0.1, 0.0});
      hi.insert(hi.end(), {x0 + 5.0, 30.0, 5.0 * h + 1e-6});
    }
    // A line on a negative smoothed value has no valid height range: the
    // solver refuses it and the fit counts as failed.
    const FitAttempt fit =
        try_fit(profile_sum_problem(LineProfile::Gaussian, wl, net, start, lo, hi, 20000), "混合谱谱线");
    line_part = fit.params ? profile_sum(LineProfile::Gaussian, wl, *fit.params) : N;
    if (!fit.params) {
      // The background may have failed before, so its reason is kept and this one is appended
      // after a separator.
      failure += (failure.empty() ? "" : "；") + std::string("谱线拟合未收敛（") + fit.failure +
                 "），谱线部分为平滑后的净信号";
    }
  }
  std::vector<double> curve(n);
  for (size_t i = 0; i < n; ++i) curve[i] = bg[i] + line_part[i];

  FitResult r;
  r.model_name = "Mixed (bg=" + bg_name + ", " + std::to_string(lines.size()) + "lines)";
  r.params.emplace_back("背景类型", bg_name);
  r.params.emplace_back("叠加谱线数", std::to_string(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    // These are the wavelengths of the samples where the lines were detected, not the fitted
    // centres.
    r.params.emplace_back("线" + std::to_string(i + 1) + "_λ(nm)",
                          format_fixed(wl[static_cast<size_t>(lines[i])], 2));
  }
  r.notes = "连续背景 + 叠加谱线分离";
  if (!failure.empty()) mark_not_converged(r, failure);
  finish(r, wl, irr, std::move(curve));
  return r;
}

}  // namespace bl
