// VIS + NIR stitching. Every method joins the measured channels (the NIR one
// scaled); a fitted Planck curve only serves as a shape reference in method C.
#include "spectrum_ops/spectral_stitching.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/errors.h"
#include "numerics/filters.h"
#include "numerics/interpolation.h"
#include "numerics/number_text.h"
#include "numerics/peak_detection.h"
#include "numerics/statistics.h"
#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_ops/source_classification.h"
#include "spectrum_ops/spectrum_fitting_module.h"
#include "spectrum_ops/spectrum_smooth.h"

namespace bl {

// The total compared here is already rounded to one decimal by calc_quality, so a raw 84.96 is
// stored as 85.0 and earns an A.
std::string QualityScore::grade() const {
  if (quality_total >= 85.0) return "A";
  if (quality_total >= 70.0) return "B";
  return "C";
}

namespace stitching {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Guards against a grid that would not fit in memory (a tiny or bad step).
constexpr double kMaxGridPoints = 10'000'000.0;

// Rounds as Python's round(v, digits) does: to the nearest decimal of the
// exact binary value, ties to even.
double round_to(double v, int digits) {
  // A scale factor can arrive as NaN from method D; it is passed through unrounded instead of
  // going through text.
  if (!std::isfinite(v)) return v;
  const std::string text = format_fixed(v, digits);
  // r starts as v because from_chars leaves its target untouched on a parse failure, so the worst
  // case is an unrounded value.
  double r = v;
  std::from_chars(text.data(), text.data() + text.size(), r);
  return r;
}

double finite_or_zero(double v) {
  return std::isfinite(v) ? v : 0.0;
}

// Index range [first, last) of the ascending axis inside [lo, hi].
std::pair<size_t, size_t> index_range(std::span<const double> wl, double lo, double hi) {
  // The second search starts at a, so hi below lo gives an empty range rather than a reversed one.
  // Callers rely on this when they compute b - a in unsigned arithmetic.
  const auto a = std::lower_bound(wl.begin(), wl.end(), lo);
  const auto b = std::upper_bound(a, wl.end(), hi);
  return {static_cast<size_t>(a - wl.begin()), static_cast<size_t>(b - wl.begin())};
}

// The median keeps a few gaps or irregular steps from distorting the nm-to-sample conversion. It
// needs at least two wavelengths to have a step to work on; the caller guarantees twelve.
double median_step(std::span<const double> wl) {
  std::vector<double> d;
  d.reserve(wl.size());
  for (size_t i = 1; i < wl.size(); ++i) d.push_back(wl[i] - wl[i - 1]);
  return median(d);
}

// Widths are in samples, not nm, since the filter never sees the wavelengths. Line sources get
// narrower kernels than continuous ones, and an unknown type is treated like "led".
double nir_sigma_base(std::string_view t) {
  if (t == "continuous") return 2.8;
  if (t == "xenon") return 1.4;
  if (t == "mercury") return 0.9;
  if (t == "led") return 2.0;
  if (t == "laser") return 0.6;
  return 2.0;
}

// Each width is smaller than its counterpart in nir_sigma_base, because this second pass runs on
// NIR data that were already smoothed before the join.
double output_band_sigma(std::string_view t) {
  if (t == "continuous") return 1.6;
  if (t == "xenon") return 0.8;
  if (t == "mercury") return 0.5;
  if (t == "led") return 1.2;
  if (t == "laser") return 0.4;
  return 1.2;
}

// Works on a copy, so the unscaled NIR channel stays available when stitch_spectrum tries the next
// method with a different scale.
std::vector<double> scaled(std::span<const double> y, double s) {
  std::vector<double> out(y.begin(), y.end());
  for (double& v : out) v *= s;
  return out;
}

// Median of finite ratios, limited to [0.3, 3.0]; 1.0 when it is unusable.
double clamp_scale(double med) {
  // This test must come before the clamp: a zero or negative median would otherwise become 0.3 and
  // look like a measured gain. A median of 4.2 becomes 3.0, one of -0.5 becomes 1.0.
  if (!std::isfinite(med) || med <= 0.0) return 1.0;
  return std::clamp(med, 0.3, 3.0);
}

// Skips NaN only; an infinite sample still reaches the sum. With nothing to average the result is
// NaN, which the caller has to handle.
double nan_mean(std::span<const double> x) {
  double sum = 0.0;
  size_t n = 0;
  for (double v : x) {
    if (!std::isnan(v)) {
      sum += v;
      ++n;
    }
  }
  return n ? sum / static_cast<double>(n) : kNaN;
}

// The methods call front() and back() and run binary searches on the axes without checking again,
// so they depend on what is enforced here. The error is raised before the method loop and
// therefore reaches the caller of stitch_spectrum.
void check_channel(const StitchChannel& ch, const char* name) {
  if (ch.wavelengths.size() != ch.intensities.size()) {
    throw InvalidArgument(std::string(name) + " 通道的波长（" + std::to_string(ch.wavelengths.size()) +
                          " 点）与强度（" + std::to_string(ch.intensities.size()) + " 点）长度不一致");
  }
  if (ch.wavelengths.empty()) throw InvalidArgument(std::string(name) + " 通道没有数据");
  for (size_t i = 0; i < ch.wavelengths.size(); ++i) {
    // The negated comparison rejects equal neighbours as well as descending ones; duplicates would
    // give zero-length intervals in the interpolation.
    if (!std::isfinite(ch.wavelengths[i]) || (i > 0 && !(ch.wavelengths[i] > ch.wavelengths[i - 1]))) {
      throw InvalidArgument(std::string(name) + " 通道的波长不是严格递增的有限数值");
    }
  }
  // With fewer than two measured values there is nothing to scale or join;
  // the methods would still return a spectrum and a grade, built from nothing.
  const auto finite =
      std::count_if(ch.intensities.begin(), ch.intensities.end(), [](double v) { return std::isfinite(v); });
  if (finite < 2) {
    throw InvalidArgument(std::string(name) + " 通道的有效强度点少于 2 个（" + std::to_string(finite) +
                          " 个），无法拼接");
  }
}

}  // namespace

// Finds peaks on a despiked copy, so single-sample spikes are less likely to count as lines, then
// mixes the raw samples back into the smoothed curve around each narrow peak. keep_ratio is the
// raw share. Short or mismatched input returns the smoothed curve unchanged.
std::vector<double> preserve_narrow_peaks(std::span<const double> wl, std::span<const double> raw,
                                          std::span<const double> smoothed, double keep_ratio,
                                          double max_peak_width_nm) {
  std::vector<double> out(smoothed.begin(), smoothed.end());
  const size_t n = raw.size();
  if (n < 12 || wl.size() != n || smoothed.size() != n) return out;
  const double dw_med = median_step(wl);
  // The floor also catches a NaN step, since the comparison is then false, and keeps the divisions
  // by dw below finite.
  const double dw = dw_med > 1e-9 ? dw_med : 1e-9;
  const std::vector<double> d = despike_signal(raw, 3);
  double d_max = -std::numeric_limits<double>::infinity();
  for (double v : d)
    if (v > d_max) d_max = v;
  const double p80 = percentile(d, 80.0);
  if (!std::isfinite(p80) || !std::isfinite(d_max)) return out;
  // A peak has to stand out against both the general level and the strongest line. With p80 = 100
  // and d_max = 1000 the limits are 4 and 15, so 15 applies.
  const double threshold = std::max(0.04 * p80, 0.015 * d_max);

  PeakDetectOptions opt;
  // Distances are converted from nm to samples: at a 0.5 nm step, 1.5 nm becomes 3 samples. The
  // minimum of 1 covers steps coarser than 1.5 nm.
  opt.distance = std::max(1.0, std::floor(1.5 / dw));
  opt.prominence_min = threshold;
  opt.width_min = 0.0;  // asks for the widths at half prominence; filters nothing
  const PeakDetectResult pk = find_peaks(d, opt);
  if (pk.peaks.empty()) return out;

  // The full maximum width is used on each side of the peak, so 10 nm at a 0.5 nm step restores 20
  // samples to the left and 20 to the right.
  const auto half = static_cast<std::ptrdiff_t>(std::max(1.0, std::floor(max_peak_width_nm / dw)));
  const auto len = static_cast<std::ptrdiff_t>(n);
  for (size_t i = 0; i < pk.peaks.size(); ++i) {
    // Widths come in samples and are converted to nm here. Broad peaks stay smoothed, and the
    // negated form also skips a NaN width.
    if (!(pk.widths[i] * dw <= max_peak_width_nm)) continue;
    const std::ptrdiff_t p = pk.peaks[i];
    for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, p - half); j <= std::min(len - 1, p + half); ++j) {
      const auto k = static_cast<size_t>(j);
      // The mix builds on out, so where the windows of two peaks overlap the raw share grows: with
      // keep_ratio 0.78 the smoothed part falls to 0.22 * 0.22, about 0.05.
      out[k] = out[k] * (1.0 - keep_ratio) + raw[k] * keep_ratio;
    }
  }
  for (double& v : out) v = std::max(v, 0.0);  // NaN stays NaN
  return out;
}

std::vector<double> smooth_nir_for_stitch(std::span<const double> wl, std::span<const double> y,
                                          std::string_view source_type, double strength) {
  if (y.size() < 8) return {y.begin(), y.end()};
  // Strength 1 gives the full base width and 0 still leaves 60 % of it. For "continuous" at
  // strength 0.5 the width is 2.8 * 0.8 = 2.24 samples.
  const double sigma = nir_sigma_base(source_type) * (0.6 + 0.4 * strength);
  std::vector<double> out = gaussian_filter1d(y, sigma, EdgeMode::Nearest, 4.0);
  if (source_type == "xenon") out = preserve_narrow_peaks(wl, y, out, 0.78, 10.0);
  if (source_type == "mercury") out = preserve_narrow_peaks(wl, y, out, 0.85, 10.0);
  // The mask depends on the sample count alone. It is applied last so that samples outside it get
  // their input values back, undoing both the smoothing and the peak mixing.
  const std::vector<bool> mask = build_nir_irr_mask(static_cast<int>(y.size()));
  for (size_t i = 0; i < y.size(); ++i)
    if (!mask[i]) out[i] = y[i];
  return out;
}

std::vector<double> smooth_nir_output_band(std::span<const double> wl, std::span<const double> y,
                                           double handoff, std::string_view source_type) {
  std::vector<double> out(y.begin(), y.end());
  // Starts 8 nm past the junction, so a handoff at 1100 nm leaves everything below 1108 nm as it
  // was, and the blended zone near the junction is not smoothed again.
  const auto first = static_cast<size_t>(std::lower_bound(wl.begin(), wl.end(), handoff + 8.0) - wl.begin());
  if (wl.size() - first < 12 || y.size() != wl.size()) return out;
  const std::span<const double> band_wl = wl.subspan(first);
  // Only the band is handed to the filter, so no sample from before the start can bleed into it.
  const std::span<const double> band = y.subspan(first);
  std::vector<double> sm = gaussian_filter1d(band, output_band_sigma(source_type), EdgeMode::Nearest, 4.0);
  if (source_type == "xenon" || source_type == "mercury") sm = preserve_narrow_peaks(band_wl, band, sm, 0.72);
  std::copy(sm.begin(), sm.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
  return out;
}

// Smooths the long-wave end of the VIS channel in two independent pieces, 950 to 1050 nm and
// everything above, with a wider window allowed in the second. Both read y rather than out, so no
// sample is filtered twice. Below 950 nm the data pass through unchanged.
std::vector<double> smooth_si_tail_for_stitch(std::span<const double> wl, std::span<const double> y) {
  std::vector<double> out(y.begin(), y.end());
  const auto i950 = static_cast<size_t>(std::lower_bound(wl.begin(), wl.end(), 950.0) - wl.begin());
  const auto i1050 = static_cast<size_t>(std::lower_bound(wl.begin(), wl.end(), 1050.0) - wl.begin());
  // Written as a sum so the unsigned difference cannot wrap, and so the 21-point window fits
  // inside the segment.
  if (i1050 >= i950 + 21) {
    const std::vector<double> seg = savgol_filter(y.subspan(i950, i1050 - i950), 21, 3);
    std::copy(seg.begin(), seg.end(), out.begin() + static_cast<std::ptrdiff_t>(i950));
  }
  const size_t tail = y.size() - std::min(i1050, y.size());
  // The window must be odd and no longer than the tail: 30 samples give 29, 100 give 41, and none
  // give 0. The minimum of 5 below leaves more points than the four coefficients of a cubic.
  const size_t window = std::min<size_t>(41, tail % 2 == 1 ? tail : tail - (tail > 0 ? 1 : 0));
  if (window >= 5) {
    const std::vector<double> seg = savgol_filter(y.subspan(i1050), static_cast<int>(window), 3);
    std::copy(seg.begin(), seg.end(), out.begin() + static_cast<std::ptrdiff_t>(i1050));
  }
  return out;
}

namespace {

// The plain scale estimate over VIS samples [a, b), given the NIR channel
// already interpolated at VIS samples [base, base + nir_at.size()).
double scale_over_window(std::span<const double> vis_y, std::span<const double> nir_at, size_t base, size_t a,
                         size_t b) {
  // Too few samples give the neutral gain 1.0 instead of an estimate. The caller must make sure
  // that nir_at covers the whole of [a, b).
  if (b - a < 8) return 1.0;
  std::vector<double> ratio;
  ratio.reserve(b - a);
  for (size_t i = a; i < b; ++i) {
    const double v = vis_y[i], nv = nir_at[i - base];
    // The ratio is VIS over NIR, so the result multiplies the NIR channel. Tiny NIR values are
    // dropped because they would produce huge ratios; a median then damps the remaining outliers.
    if (std::isfinite(v) && std::isfinite(nv) && nv > 1e-12) ratio.push_back(v / nv);
  }
  if (ratio.size() < 6) return 1.0;
  return clamp_scale(median(ratio));
}

}  // namespace

double estimate_scale(std::span<const double> vis_wl, std::span<const double> vis_y,
                      std::span<const double> nir_wl, std::span<const double> nir_y, double center,
                      double half_width) {
  const auto [a, b] = index_range(vis_wl, center - half_width, center + half_width);
  if (b - a < 8) return 1.0;
  const std::vector<double> nir_at = interp_linear(vis_wl.subspan(a, b - a), nir_wl, nir_y);
  return scale_over_window(vis_y, nir_at, a, a, b);
}

// Like estimate_scale, but each NIR sample is first weighted by the fitted curve's shape relative
// to its median in the window. The absolute level of the fit cancels out, so only its slope
// influences the scale.
double estimate_scale_planck_ref(std::span<const double> vis_wl, std::span<const double> vis_y,
                                 std::span<const double> nir_wl, std::span<const double> nir_y,
                                 std::span<const double> env_wl, std::span<const double> env_val,
                                 double center, double half_width) {
  const double lo = center - half_width, hi = center + half_width;
  const auto [a, b] = index_range(vis_wl, lo, hi);
  if (b - a < 8) return 1.0;
  const std::span<const double> win = vis_wl.subspan(a, b - a);
  const std::vector<double> nir_at = interp_linear(win, nir_wl, nir_y);
  const std::vector<double> env_at = interp_linear(win, env_wl, env_val);
  const auto [na, nb] = index_range(nir_wl, lo, hi);
  double env_med = median(interp_linear(nir_wl.subspan(na, nb - na), env_wl, env_val));
  // When the envelope has no usable level inside the window, the median of the whole curve takes
  // over as the reference.
  if (!std::isfinite(env_med) || env_med <= 0.0) env_med = median(env_val);
  std::vector<double> ratio;
  ratio.reserve(b - a);
  for (size_t i = 0; i < win.size(); ++i) {
    // With an envelope of 1.2 over a median of 1.0 the shape is 1.2; a NIR value of 0.5 becomes
    // 0.6, and a VIS value of 0.9 gives the ratio 1.5. A NaN passes through the clamp and is
    // dropped by the finiteness test below.
    const double shape = std::clamp(env_at[i] / (env_med + 1e-12), 0.5, 2.0);
    const double ref = nir_at[i] * shape;
    const double v = vis_y[a + i];
    if (std::isfinite(v) && std::isfinite(ref) && ref > 1e-12) ratio.push_back(v / ref);
  }
  // Too few usable ratios, for instance when the envelope does not cover the window, fall back to
  // the plain estimate over the same window.
  if (ratio.size() < 6) return estimate_scale(vis_wl, vis_y, nir_wl, nir_y, center, half_width);
  return clamp_scale(median(ratio));
}

std::vector<double> output_grid(double vis_first, double nir_last, double step) {
  if (!(step > 0.0) || !std::isfinite(step)) throw InvalidArgument("拼接输出步长必须为正数");
  const double start = std::max(vis_first, 180.0);
  const double end = std::min(nir_last, 2600.0);
  // The extra half step makes the end point inclusive despite rounding: 400 to 1000 nm at 1 nm
  // gives ceil(600.5) = 601 points.
  const double count = std::ceil((end + step / 2.0 - start) / step);
  // The negated test returns an empty grid for a reversed range and also for NaN. This and the
  // size limit must precede the cast to size_t.
  if (!(count > 0.0)) return {};
  if (count > kMaxGridPoints) throw InvalidArgument("拼接输出步长过小，输出点数过多");
  std::vector<double> grid(static_cast<size_t>(count));
  // Each point is computed from its index, so rounding errors do not add up along the grid.
  for (size_t k = 0; k < grid.size(); ++k) grid[k] = start + static_cast<double>(k) * step;
  // The half-step allowance of the loop bound may add a point past the last
  // NIR wavelength, where nothing is measured: the value there would be NaN
  // and the output smoothing would carry it several samples back.
  while (!grid.empty() && grid.back() > nir_last) grid.pop_back();
  return grid;
}

// Smooths only the samples within half of the junction and fades between original and smoothed
// values at both borders, so that the smoothing itself adds no step there.
std::vector<double> smooth_junction_band(std::span<const double> wl, std::span<const double> y,
                                         double stitch_nm, double half) {
  std::vector<double> out(y.begin(), y.end());
  const double lo = stitch_nm - half, hi = stitch_nm + half;
  const auto [a, b] = index_range(wl, lo, hi);
  if (b - a < 5) return out;
  const std::vector<double> sm =
      gaussian_filter1d(y.subspan(a, b - a), std::max(1.2, half / 10.0), EdgeMode::Nearest, 4.0);
  // For a 40 nm blend, half is 20, the kernel is 2.0 samples wide and the fade takes 4 nm. A zero
  // half-width never gets here to divide by zero, since a strictly ascending axis then has at most
  // one sample in the band.
  const double edge = std::min(4.0, 0.25 * half);
  for (size_t i = a; i < b; ++i) {
    const double d_left = wl[i] - lo, d_right = hi - wl[i];
    const double s = sm[i - a];
    if (d_left < edge) {
      const double t = d_left / edge;
      out[i] = y[i] * (1.0 - t) + s * t;
    } else if (d_right < edge) {
      const double t = d_right / edge;
      out[i] = y[i] * (1.0 - t) + s * t;
    } else {
      out[i] = s;
    }
  }
  return out;
}

// Root mean square of the relative sample-to-sample changes around the junction; a lower value
// means a smoother join. Since it compares neighbours, it depends on the output step. A NaN in the
// band makes the result NaN.
double junction_cost(std::span<const double> wl, std::span<const double> y, double stitch_nm, double half) {
  const auto [a, b] = index_range(wl, stitch_nm - half, stitch_nm + half);
  // A cost of 1.0 for a band that is too short to judge brings the continuity score in
  // calc_quality down to 0.
  if (b - a < 5) return 1.0;
  double sum = 0.0;
  for (size_t k = a; k + 1 < b; ++k) {
    const double r = (y[k + 1] - y[k]) / (std::abs(y[k]) + 1e-9);
    sum += r * r;
  }
  return std::sqrt(sum / static_cast<double>(b - a - 1));
}

// The common last step of all four methods. It resamples both channels to one grid, crossfades
// them around stitch_nm, smooths the junction and rates it. The NIR data must already be scaled;
// scale is only recorded in the result.
MethodResult assemble_blend(std::span<const double> vis_wl, std::span<const double> vis_y,
                            std::span<const double> nir_wl, std::span<const double> nir_y_scaled,
                            double blend_width_nm, double output_step_nm, double stitch_nm, double scale) {
  if (vis_wl.empty() || nir_wl.empty()) throw InvalidArgument("拼接通道没有数据");
  const double half = blend_width_nm / 2.0;
  const double lo = stitch_nm - half, hi = stitch_nm + half;
  MethodResult r;
  r.wl = output_grid(vis_wl.front(), nir_wl.back(), output_step_nm);
  const std::vector<double> v = interp_linear(r.wl, vis_wl, vis_y);
  const std::vector<double> n = interp_linear(r.wl, nir_wl, nir_y_scaled);
  r.y.resize(r.wl.size());
  for (size_t i = 0; i < r.wl.size(); ++i) {
    const double lam = r.wl[i];
    double w_vis;
    // Both outer cases are tested first, so a zero blend width makes a hard switch and never
    // reaches the division. For a 40 nm blend at 1080 nm, the VIS weight at 1070 nm is 0.5 * (1 +
    // cos(pi / 4)), about 0.85.
    if (lam <= lo) {
      w_vis = 1.0;
    } else if (lam >= hi) {
      w_vis = 0.0;
    } else {
      w_vis = 0.5 * (1.0 + std::cos(std::numbers::pi * (lam - lo) / blend_width_nm));
    }
    // Where only one channel has a value it is taken whole, whatever the weight; mixing in a NaN
    // would erase it. If both are missing the sample stays NaN.
    if (std::isnan(v[i])) {
      r.y[i] = n[i];
    } else if (std::isnan(n[i])) {
      r.y[i] = v[i];
    } else {
      r.y[i] = w_vis * v[i] + (1.0 - w_vis) * n[i];
    }
  }
  r.y = smooth_junction_band(r.wl, r.y, stitch_nm, half);
  // Measured after the smoothing, so the cost describes the joined curve that is returned.
  r.stitch_cost = junction_cost(r.wl, r.y, stitch_nm, half);
  r.stitch_nm = stitch_nm;
  r.scale = scale;
  return r;
}

// Scans the overlap for the wavelength where the scaled NIR channel agrees best with VIS in both
// level and slope. The scale is estimated afresh for each candidate, and the winner's is returned
// with it.
JunctionSearch search_best_stitch(std::span<const double> vis_wl, std::span<const double> vis_y,
                                  std::span<const double> nir_wl, std::span<const double> nir_y,
                                  const StitchConfig& config) {
  JunctionSearch res;
  // The 8 nm margin keeps candidates away from the channel ends. An overlap of 980 to 1100 nm
  // covered by both channels is scanned from 988 to 1092 nm, which makes 105 candidates.
  res.scan_min = std::max({config.overlap_min_nm, vis_wl.front(), nir_wl.front()}) + 8.0;
  res.scan_max = std::min({config.overlap_max_nm, vis_wl.back(), nir_wl.back()}) - 8.0;
  if (!(res.scan_max > res.scan_min)) {
    res.stitch_nm = (config.overlap_min_nm + config.overlap_max_nm) / 2.0;
    res.scale = estimate_scale(vis_wl, vis_y, nir_wl, nir_y, res.stitch_nm, 25.0);
    // The large cost marks a result that was not searched for; in method A it drives the
    // continuity score to 0.
    res.cost = 1000000.0;
    return res;
  }
  // Candidates are 1 nm apart; an absurd overlap from a broken axis must not
  // allocate without bound.
  if (res.scan_max - res.scan_min > 1.0e6) throw InvalidArgument("拼接重叠区过宽");
  std::vector<double> cand;
  for (double c = res.scan_min; c < res.scan_max + 0.5; c = res.scan_min + static_cast<double>(cand.size()))
    cand.push_back(c);
  res.n_candidates = static_cast<int>(cand.size());
  const std::vector<double> V = interp_linear(cand, vis_wl, vis_y);
  const std::vector<double> Nraw = interp_linear(cand, nir_wl, nir_y);

  // Every candidate's scale window reads the NIR channel at VIS wavelengths;
  // interpolate those once for the whole scan instead of once per candidate.
  const auto [a0, b0] = index_range(vis_wl, res.scan_min - 25.0, res.scan_max + 26.0);
  const std::vector<double> nir_at_vis = interp_linear(vis_wl.subspan(a0, b0 - a0), nir_wl, nir_y);

  // These values stand if no candidate qualifies: the middle of the range, no scaling and an
  // infinite cost.
  res.stitch_nm = (res.scan_min + res.scan_max) / 2.0;
  res.cost = std::numeric_limits<double>::infinity();
  res.scale = 1.0;
  const auto nc = static_cast<std::ptrdiff_t>(cand.size());
  for (std::ptrdiff_t i = 0; i < nc; ++i) {
    const double c = cand[static_cast<size_t>(i)];
    // Skipped positions are only barred from being the junction; their samples still count when
    // neighbouring candidates are compared.
    if (config.exclude_water_abs && c >= 930.0 && c <= 950.0) continue;
    const auto [a, b] = index_range(vis_wl, c - 25.0, c + 25.0);
    const double s = scale_over_window(vis_y, nir_at_vis, a0, a, b);
    const auto N = [&](std::ptrdiff_t k) { return Nraw[static_cast<size_t>(k)] * s; };
    const auto Vk = [&](std::ptrdiff_t k) { return V[static_cast<size_t>(k)]; };
    double sum = 0.0;
    int valid = 0;
    // Compares up to five candidates, thus 5 nm, on each side. Differences are taken relative to
    // VIS, which is why only positive VIS values count.
    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(0, i - 5); k <= std::min(nc - 1, i + 5); ++k) {
      const double v = Vk(k), nv = N(k);
      if (std::isfinite(v) && std::isfinite(nv) && v > 0.0) {
        const double r = (v - nv) / v;
        sum += r * r;
        ++valid;
      }
    }
    if (valid < 2) continue;
    const double rel_rmse = std::sqrt(sum / valid);
    double mismatch = 0.0;
    if (i > 0 && i < nc - 1) {
      // Compares the VIS slope leading into the candidate with the NIR slope leading out of it,
      // the two that would meet at the join. Slopes of -0.02 and -0.01 give a mismatch of 0.01 /
      // 0.03, about 0.33.
      const double dv = std::isnan(Vk(i - 1)) ? 0.0 : Vk(i) - Vk(i - 1);
      const double dn = std::isnan(N(i + 1)) ? 0.0 : N(i + 1) - N(i);
      mismatch = std::abs(dv - dn) / (std::abs(dv) + std::abs(dn) + 1e-9);
    }
    const double cost = 0.75 * rel_rmse + 0.25 * mismatch;
    // The strict comparison keeps the shortest wavelength on a tie and never accepts a NaN cost.
    if (cost < res.cost) {
      res.cost = cost;
      res.stitch_nm = c;
      res.scale = s;
    }
  }
  return res;
}

MethodResult stitch_a_overlap(std::span<const double> vis_wl, std::span<const double> vis_y,
                              std::span<const double> nir_wl, std::span<const double> nir_y,
                              const StitchConfig& config) {
  const JunctionSearch js = search_best_stitch(vis_wl, vis_y, nir_wl, nir_y, config);
  MethodResult r = assemble_blend(vis_wl, vis_y, nir_wl, scaled(nir_y, js.scale), config.blend_width_nm,
                                  config.output_step_nm, js.stitch_nm, js.scale);
  const double from_search = 0.5 * js.cost;
  // The poorer of the two ratings counts, so a smooth blend cannot hide channels that disagree. A
  // search cost of 0.1 limits continuity to 75. NaN is handled separately because the result of
  // std::max would depend on the argument order.
  r.stitch_cost =
      (std::isnan(r.stitch_cost) || std::isnan(from_search)) ? kNaN : std::max(r.stitch_cost, from_search);
  return r;
}

MethodResult stitch_b_partition(std::span<const double> vis_wl, std::span<const double> vis_y,
                                std::span<const double> nir_wl, std::span<const double> nir_y,
                                const StitchConfig& config) {
  const double si_cut = std::min(1100.0, vis_wl.back() - 5.0);
  const double nir_start = std::max(1108.0, nir_wl.front() + 5.0);
  const double scale = estimate_scale(vis_wl, vis_y, nir_wl, nir_y, 1080.0, 30.0);
  const double lo = std::max(1090.0, si_cut - 10.0);
  const double hi = std::min(1100.0, nir_start + 2.0);
  // For a VIS channel ending at 1100 nm and a NIR channel starting at 900 nm, lo is 1090 and hi
  // 1100, so the junction is at 1095 nm and the blend is widened from 10 to 18 nm.
  const double junction = (lo + hi) / 2.0;
  const double blend = std::max(hi - lo, 18.0);
  return assemble_blend(vis_wl, vis_y, nir_wl, scaled(nir_y, scale), blend, config.output_step_nm, junction,
                        scale);
}

MethodResult stitch_c_planck_ref(std::span<const double> vis_wl, std::span<const double> vis_y,
                                 std::span<const double> nir_wl, std::span<const double> nir_y,
                                 const StitchConfig& config) {
  const auto [a, b] = index_range(nir_wl, 900.0, 1400.0);
  // The throw is part of the control flow: stitch_spectrum catches it and moves on to the next
  // method.
  if (b - a < 30) throw Error("NIR 数据不足");
  const std::span<const double> sel_wl = nir_wl.subspan(a, b - a);
  const FitResult fit = fit_thermal(sel_wl, nir_y.subspan(a, b - a), 0.92);
  const double scale =
      estimate_scale_planck_ref(vis_wl, vis_y, nir_wl, nir_y, sel_wl, fit.irr_fit, 1080.0, 30.0);
  // Stays 15 nm inside the configured overlap: an upper limit of 1100 nm puts the junction at 1085
  // nm.
  const double junction = std::min(1095.0, config.overlap_max_nm - 15.0);
  return assemble_blend(vis_wl, vis_y, nir_wl, scaled(nir_y, scale), config.blend_width_nm,
                        config.output_step_nm, junction, scale);
}

// Takes the scale from the mean levels on either side of the junction, VIS from 1050 nm to si_cut
// and NIR from inga_start to 1200 nm, instead of comparing both channels at the same wavelengths.
// The smoothed VIS tail serves both the reference and the blend.
MethodResult stitch_d_dual_scale(std::span<const double> vis_wl, std::span<const double> vis_y,
                                 std::span<const double> nir_wl, std::span<const double> nir_y,
                                 const StitchConfig& config) {
  const double si_cut = std::min(1100.0, vis_wl.back() - 5.0);
  const double inga_start = std::max(1108.0, nir_wl.front() + 5.0);
  const std::vector<double> vis_s = smooth_si_tail_for_stitch(vis_wl, vis_y);
  const auto [sa, sb] = index_range(vis_wl, 1050.0, si_cut);
  const auto [na, nb] = index_range(nir_wl, inga_start, 1200.0);
  if (sb - sa < 5 || nb - na < 5) throw Error("分区参考区不足");
  const double si_ref = nan_mean(std::span<const double>(vis_s).subspan(sa, sb - sa));
  const double nir_ref = nan_mean(nir_y.subspan(na, nb - na));
  // A missing or vanishing NIR level gives the neutral scale 1.0, because a comparison with NaN is
  // false.
  double scale = nir_ref > 1e-12 ? si_ref / nir_ref : 1.0;
  scale = std::isnan(scale) ? scale : std::clamp(scale, 0.3, 3.0);
  const double junction = std::min(1100.0, si_cut + 3.0);
  const double blend = std::max(config.blend_width_nm, 32.0);
  return assemble_blend(vis_wl, vis_s, nir_wl, scaled(nir_y, scale), blend, config.output_step_nm, junction,
                        scale);
}

// Replaces the samples in the band by a straight line between two anchors outside it. Nothing
// changes if the band holds no samples or an anchor value is not finite.
std::vector<double> apply_water_band_bridge(std::span<const double> wl, std::span<const double> y,
                                            double band_lo, double band_hi, double anchor_margin) {
  std::vector<double> out(y.begin(), y.end());
  const auto [a, b] = index_range(wl, band_lo, band_hi);
  if (b <= a || y.size() != wl.size()) return out;
  const auto nearest = [&](double target) {
    size_t best = 0;
    for (size_t i = 1; i < wl.size(); ++i)
      if (std::abs(wl[i] - target) < std::abs(wl[best] - target)) best = i;
    return best;
  };
  const size_t il = nearest(band_lo - anchor_margin);
  const size_t ir = nearest(band_hi + anchor_margin);
  if (!std::isfinite(y[il]) || !std::isfinite(y[ir])) return out;
  // On a short or coarse axis both anchors can be the same sample; no line can be drawn then, and
  // its value fills the band.
  if (wl[ir] > wl[il]) {
    const double xs[2] = {wl[il], wl[ir]};
    const double ys[2] = {y[il], y[ir]};
    const std::vector<double> line = interp_clamped(wl.subspan(a, b - a), xs, ys);
    std::copy(line.begin(), line.end(), out.begin() + static_cast<std::ptrdiff_t>(a));
  } else {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(a), out.begin() + static_cast<std::ptrdiff_t>(b),
              y[il]);
  }
  return out;
}

// Combines four scores from 0 to 100. A cost of 0.04 gives continuity 80, a scale of 1.2 gives
// stitch 80 and a step rms of 0.05 gives smoothness 90; with the fixed 90 for peaks the total is
// 28 + 20 + 22.5 + 13.5 = 84.0, grade B.
QualityScore calc_quality(std::span<const double> y, double stitch_nm, double scale, double stitch_cost,
                          const std::string& source_type, const std::string& method) {
  // A cost of 0.2 or more scores 0. So does NaN, because std::max(0.0, NaN) returns its first
  // argument.
  const double continuity = finite_or_zero(std::max(0.0, 100.0 * (1.0 - 5.0 * stitch_cost)));
  const double stitch = finite_or_zero(std::max(0.0, 100.0 - 100.0 * std::abs(scale - 1.0)));
  double smoothness = 80.0;
  if (y.size() > 2) {
    // Over the defined samples only: the gaps of channels without a common
    // range are reported as NaN and say nothing about how smooth the data are.
    double sum = 0.0;
    size_t pairs = 0;
    for (size_t k = 0; k + 1 < y.size(); ++k) {
      const double r = (y[k + 1] - y[k]) / (std::abs(y[k]) + 1e-9);
      if (!std::isfinite(r)) continue;
      sum += r * r;
      ++pairs;
    }
    // Without a single usable pair the rms is NaN and smoothness ends at 0, not at the default of
    // 80.
    const double rms = pairs > 0 ? std::sqrt(sum / static_cast<double>(pairs)) : std::nan("");
    smoothness = finite_or_zero(std::max(0.0, 100.0 - 200.0 * rms));
  }
  const double peak = 90.0;
  const double total = 0.35 * continuity + 0.25 * stitch + 0.25 * smoothness + 0.15 * peak;
  QualityScore q;
  q.quality_total = round_to(total, 1);
  q.quality_continuity = round_to(continuity, 1);
  q.quality_smoothness = round_to(smoothness, 1);
  q.quality_peak_fidelity = round_to(peak, 1);
  q.quality_stitch = round_to(stitch, 1);
  q.stitch_nm = stitch_nm;
  q.scale_factor = round_to(scale, 4);
  q.source_type_used = source_type;
  q.stitch_method = method;
  return q;
}

// Without a common range the level of the NIR part is a guess and the gap
// holds no data: a junction inside one channel looks smooth, so the score of
// such a pair is held down to grade C and the gap named.
void grade_overlap(std::span<const double> vis_wl, std::span<const double> nir_wl, QualityScore& q) {
  const double lo = std::max(vis_wl.front(), nir_wl.front());
  const double hi = std::min(vis_wl.back(), nir_wl.back());
  // For channels separated by a gap, hi - lo is negative and fails this test as well.
  if (hi - lo >= MIN_USABLE_OVERLAP_NM) return;
  char text[256];
  if (vis_wl.back() < nir_wl.front()) {
    std::snprintf(text, sizeof text,
                  "VIS（至 %.1f nm）与 NIR（自 %.1f nm）之间有 %.1f nm 的空缺，没有可用的重叠区："
                  "%.1f–%.1f nm 无数据，NIR 的强度未能与 VIS 对齐",
                  vis_wl.back(), nir_wl.front(), nir_wl.front() - vis_wl.back(), vis_wl.back(),
                  nir_wl.front());
  } else {
    std::snprintf(text, sizeof text,
                  "VIS 与 NIR 仅重叠 %.1f nm（%.1f–%.1f nm），少于 %.0f nm，没有可用的重叠区，NIR "
                  "的强度未能与 VIS 对齐",
                  hi - lo, lo, hi, MIN_USABLE_OVERLAP_NM);
  }
  q.note = text;
  q.quality_continuity = 0.0;
  q.quality_stitch = 0.0;
  // The continuity and stitch terms are dropped, so even perfect smoothness reaches only 25 + 13.5
  // = 38.5.
  const double total = 0.25 * q.quality_smoothness + 0.15 * q.quality_peak_fidelity;
  q.quality_total = round_to(std::min(total, 69.9), 1);
}

}  // namespace stitching

// Validates and smooths both channels, tries the methods in order, keeps the best-scoring result
// and then finishes its NIR part. The score is computed before the final smoothing and water
// bridge, so it rates the joined curve rather than the finished one.
StitchResult stitch_spectrum(const StitchChannel& vis, const StitchChannel& nir, const StitchConfig& config) {
  using namespace stitching;
  check_channel(vis, "VIS");
  check_channel(nir, "NIR");
  const std::span<const double> vis_wl = vis.wavelengths, nir_wl = nir.wavelengths;

  std::string resolved;
  StitchConfig work = config;
  std::string methods;
  if (config.use_lamp_shape_ref) {
    resolved = config.source_type == "auto" ? detect_source_type_from_vis(vis_wl, vis.intensities)
                                            : config.source_type;
    work = apply_source_preset(config, resolved);
    // The letters give the order of the attempts. Method A comes last because it is also the
    // fallback.
    methods = "CBDA";
  } else {
    // The live setting: fixed overlap, blend and smoothing, whatever was configured.
    work.source_type = "continuous";
    // Only these fields are overridden; the output step and the water band switch still come from
    // the caller's configuration.
    work.overlap_min_nm = 980.0;
    work.overlap_max_nm = 1100.0;
    work.blend_width_nm = 40.0;
    work.smooth_strength = 1.2;
    resolved = "continuous";
    methods = "A";
  }

  // The cap turns the fixed strength of 1.2 into 1.0, which means the full base width in
  // smooth_nir_for_stitch.
  const double s = std::min(work.smooth_strength, 1.0);
  const std::vector<double> vis_y =
      smooth_pre_calibration(vis_wl, vis.intensities, normalize_source_type(resolved), s);
  const std::vector<double> nir_y = smooth_nir_for_stitch(nir_wl, nir.intensities, resolved, s);

  const auto run = [&](char m) {
    switch (m) {
      case 'C':
        return stitch_c_planck_ref(vis_wl, vis_y, nir_wl, nir_y, work);
      case 'B':
        return stitch_b_partition(vis_wl, vis_y, nir_wl, nir_y, work);
      case 'D':
        return stitch_d_dual_scale(vis_wl, vis_y, nir_wl, nir_y, work);
      default:
        return stitch_a_overlap(vis_wl, vis_y, nir_wl, nir_y, work);
    }
  };

  bool have = false;
  MethodResult best;
  QualityScore best_q;
  for (char m : methods) {
    try {
      MethodResult r = run(m);
      QualityScore q = calc_quality(r.y, r.stitch_nm, r.scale, r.stitch_cost, resolved, std::string(1, m));
      // The strict comparison lets the earlier method win a tie.
      if (!have || q.quality_total > best_q.quality_total) {
        best = std::move(r);
        best_q = q;
        have = true;
      }
      // A continuity of 72 corresponds to a junction cost of 0.056. Reaching it ends the search,
      // but the result kept is still the one with the highest total, which may come from an
      // earlier method.
      if (q.quality_continuity >= 72.0 && m != 'A') break;
    } catch (const std::exception&) {
      // A method whose reference data are missing simply gives way to the next.
    }
  }
  // Reached only when each attempt threw. Running A again outside the try block lets its error
  // reach the caller.
  if (!have) {
    best = run('A');
    best_q = calc_quality(best.y, best.stitch_nm, best.scale, best.stitch_cost, resolved, "A");
  }

  StitchResult out;
  out.wl = std::move(best.wl);
  out.intensities = smooth_nir_output_band(out.wl, best.y, best.stitch_nm, resolved);
  // Bridging follows the smoothing so that the straight segment is not blurred by its
  // surroundings.
  if (work.exclude_water_abs) out.intensities = apply_water_band_bridge(out.wl, out.intensities);
  const auto label = SOURCE_TYPE_LABELS.find(resolved);
  best_q.source_label = label != SOURCE_TYPE_LABELS.end() ? label->second : resolved;
  // Applied after the choice of method, so the penalty for a missing overlap changes the reported
  // score but not which result was selected.
  grade_overlap(vis_wl, nir_wl, best_q);
  out.quality = best_q;
  return out;
}

}  // namespace bl
