// Light-source classification: peak statistics of a normalised spectrum and one
// decision chain, fed either by the VIS channel or by a stitched spectrum.
#include "spectrum_ops/source_classification.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "numerics/interpolation.h"
#include "numerics/length_check.h"
#include "numerics/peak_detection.h"
#include "numerics/statistics.h"

namespace bl {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Largest value ignoring NaN; -inf when there is none.
double nan_max(std::span<const double> x) {
  double m = -std::numeric_limits<double>::infinity();
  for (double v : x)
    if (v > m) m = v;
  return m;
}

void check_lengths(std::span<const double> wl, std::span<const double> irr) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
}

constexpr double LED_MIN_CONTINUITY = 0.2;

// A peak must stand this many local noise deviations above its bases.
constexpr double PEAK_NOISE_FACTOR = 5.0;
// Half width, in samples, of the stretch the local noise is taken from.
constexpr std::ptrdiff_t NOISE_HALF_SPAN = 50;

// Robust noise deviation of s around sample `at`: the median absolute
// deviation of the first differences over ±NOISE_HALF_SPAN samples, scaled to
// σ. Local, because a calibrated spectrum is far noisier where the detector
// is weak (the UV and the silicon cut-off) than in the middle. Taken on the
// spectrum before despiking and clipping: a running median repeats values and
// clipping makes runs of zeros, and both hide the noise from this measure.
double local_noise(std::span<const double> s, std::ptrdiff_t at) {
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, at - NOISE_HALF_SPAN);
  const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(n - 1, at + NOISE_HALF_SPAN);
  std::vector<double> d;
  for (std::ptrdiff_t i = lo; i < hi; ++i) {
    const double v = s[static_cast<size_t>(i + 1)] - s[static_cast<size_t>(i)];
    if (std::isfinite(v)) d.push_back(v);
  }
  if (d.size() < 4) return 0.0;
  const double m = median(d);
  for (double& v : d) v = std::fabs(v - m);
  const double mad = median(d);
  return std::isfinite(mad) ? 1.482602218505602 * mad / std::sqrt(2.0) : 0.0;
}

// Keeps the peaks whose prominence reaches PEAK_NOISE_FACTOR local noise
// deviations; the fixed 4 % floor alone lets the noise of a dim or weakly
// calibrated spectrum count as a row of narrow lines.
void drop_noise_peaks(std::span<const double> noise_ref, PeakDetectResult& r) {
  PeakDetectResult kept;
  for (size_t k = 0; k < r.peaks.size(); ++k) {
    if (!(r.prominences[k] >= PEAK_NOISE_FACTOR * local_noise(noise_ref, r.peaks[k]))) continue;
    kept.peaks.push_back(r.peaks[k]);
    kept.peak_heights.push_back(r.peak_heights[k]);
    kept.prominences.push_back(r.prominences[k]);
    kept.widths.push_back(r.widths[k]);
  }
  r = std::move(kept);
}

}  // namespace

std::string normalize_source_type(std::string_view source_type) {
  const std::string t = lower(source_type);
  if (t == "broadband" || t == "continuous" || t == "xenon") return "broadband";
  if (t == "line" || t == "mercury" || t == "laser") return "line";
  if (t == "led") return "led";
  return "broadband";
}

StitchConfig apply_source_preset(const StitchConfig& config, std::string_view source_type) {
  const SourcePreset* row = &SOURCE_PRESETS.front();
  for (const auto& p : SOURCE_PRESETS)
    if (p.source_type == source_type) row = &p;
  StitchConfig out = config;
  out.source_type = std::string(row->source_type);
  out.smooth_strength = row->smooth_strength;
  out.overlap_min_nm = row->overlap_min_nm;
  out.overlap_max_nm = row->overlap_max_nm;
  out.blend_width_nm = row->blend_width_nm;
  return out;
}

std::vector<double> despike_signal(std::span<const double> y, int kernel) {
  const int k = std::max(kernel | 1, 3);
  const int half = k / 2;
  const auto n = static_cast<std::ptrdiff_t>(y.size());
  std::vector<double> out(y.size());
  std::vector<double> win(static_cast<size_t>(k));
  // NaN sorts last so the comparison stays a strict weak ordering.
  const auto less = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    for (int j = -half; j <= half; ++j) {
      const std::ptrdiff_t src = std::clamp<std::ptrdiff_t>(i + j, 0, n - 1);
      win[static_cast<size_t>(j + half)] = y[static_cast<size_t>(src)];
    }
    std::nth_element(win.begin(), win.begin() + half, win.end(), less);
    out[static_cast<size_t>(i)] = win[static_cast<size_t>(half)];
  }
  return out;
}

SourcePeakStats source_peak_stats(std::span<const double> wl, std::span<const double> s,
                                  std::span<const double> noise_ref) {
  check_lengths(wl, s);
  if (noise_ref.size() != s.size()) noise_ref = s;
  SourcePeakStats st;
  std::vector<double> diffs;
  diffs.reserve(wl.size());
  for (size_t i = 1; i < wl.size(); ++i) diffs.push_back(wl[i] - wl[i - 1]);
  const double dw_med = median(diffs);
  const double dw = dw_med > 1e-9 ? dw_med : 1e-9;  // also catches NaN

  PeakDetectOptions opt;
  opt.height_min = 0.06;
  opt.distance = std::max(1.0, std::floor(2.0 / dw));
  opt.prominence_min = 0.04;
  opt.width_min = 0.0;  // asks for the widths at half prominence; filters nothing
  PeakDetectResult r = find_peaks(s, opt);
  drop_noise_peaks(noise_ref, r);
  st.peaks = r.peaks;
  for (double w : r.widths) {
    const double nm = w * dw;
    st.widths_nm.push_back(nm);
    if (nm < 8.0) ++st.n_narrow;
    if (nm >= 25.0) ++st.n_broad;
  }
  size_t above = 0;
  for (double v : s) above += v > 0.08;
  st.continuity = s.empty() ? 0.0 : static_cast<double>(above) / static_cast<double>(s.size());
  st.top = r.peak_heights.empty() ? 0.0 : *std::max_element(r.peak_heights.begin(), r.peak_heights.end());
  st.p90 = percentile(s, 90.0);
  st.dominance = st.top / (st.p90 + 1e-9);
  return st;
}

std::string classify_from_stats(const SourcePeakStats& st) {
  if (st.continuity >= 0.75) return "continuous";
  if (st.n_narrow >= 5 && st.continuity < 0.55) return "mercury";
  if (st.continuity >= 0.5 && st.n_narrow >= 2) return "xenon";
  if (st.n_narrow >= 1 && st.dominance > 4.0 && st.continuity < 0.35) return "laser";
  // A white LED lights 400–720 nm, about 40 % of a 350–1100 nm axis and a
  // third of a 200–1100 nm one: asking for 45 % left every LED continuous.
  if (st.n_broad >= 1 && st.continuity >= LED_MIN_CONTINUITY && st.peaks.size() <= 5) return "led";
  return "continuous";
}

std::string detect_source_type_from_vis(std::span<const double> wl, std::span<const double> irr) {
  check_lengths(wl, irr);
  if (irr.size() < 12) return "continuous";
  std::vector<double> s = despike_signal(irr, 5);
  for (double& v : s) v = std::max(v, 0.0);  // NaN stays NaN
  const double m = nan_max(s);
  if (!(m > 0.0)) return "continuous";
  for (double& v : s) v /= (m + 1e-12);
  std::vector<double> noise_ref(irr.begin(), irr.end());
  for (double& v : noise_ref) v /= (m + 1e-12);
  const SourcePeakStats st = source_peak_stats(wl, s, noise_ref);
  if (st.peaks.empty()) return "continuous";
  return classify_from_stats(st);
}

std::string detect_source_type_from_stitched(std::span<const double> wl, std::span<const double> irr) {
  check_lengths(wl, irr);
  if (irr.size() < 50) return "continuous";
  std::vector<double> clipped(irr.begin(), irr.end());
  for (double& v : clipped) v = std::max(v, 0.0);
  const std::vector<double> s = despike_signal(clipped, 5);
  const double m = nan_max(s);
  if (!(m > 0.0)) return "continuous";
  std::vector<double> norm(s);
  for (double& v : norm) v /= (m + 1e-12);
  std::vector<double> noise_ref(irr.begin(), irr.end());
  for (double& v : noise_ref) v /= (m + 1e-12);
  const SourcePeakStats st = source_peak_stats(wl, norm, noise_ref);

  // A source only the silicon detector sees (white LED) carries almost no
  // energy beyond 1100 nm, whatever its peak shapes.
  double e_vis = 0.0, e_nir = 0.0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (wl[i] <= 700.0) e_vis += s[i];
    if (wl[i] >= 1100.0) e_nir += s[i];
  }
  // A discharge lamp's lines also sit mostly below 700 nm: the line signature
  // of the decision chain comes first.
  const double ratio = e_vis / (e_nir + 1e-9);
  const bool line_lamp = st.n_narrow >= 5 && st.continuity < 0.55;
  if (e_vis > 0.0 && ratio > 15.0 && !line_lamp) return "led";
  return classify_from_stats(st);
}

}  // namespace bl
