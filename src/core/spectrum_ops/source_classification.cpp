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

SourcePeakStats source_peak_stats(std::span<const double> wl, std::span<const double> s) {
  check_lengths(wl, s);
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
  const PeakDetectResult r = find_peaks(s, opt);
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
  if (st.n_broad >= 1 && st.continuity >= 0.45 && st.peaks.size() <= 5) return "led";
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
  const SourcePeakStats st = source_peak_stats(wl, s);
  if (st.peaks.empty()) return "continuous";
  return classify_from_stats(st);
}

std::string detect_source_type_from_stitched(std::span<const double> wl,
                                             std::span<const double> irr) {
  check_lengths(wl, irr);
  if (irr.size() < 50) return "continuous";
  std::vector<double> clipped(irr.begin(), irr.end());
  for (double& v : clipped) v = std::max(v, 0.0);
  const std::vector<double> s = despike_signal(clipped, 5);
  const double m = nan_max(s);
  if (!(m > 0.0)) return "continuous";
  std::vector<double> norm(s);
  for (double& v : norm) v /= (m + 1e-12);
  const SourcePeakStats st = source_peak_stats(wl, norm);

  // A source only the silicon detector sees (white LED) carries almost no
  // energy beyond 1100 nm, whatever its peak shapes.
  double e_vis = 0.0, e_nir = 0.0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (wl[i] <= 700.0) e_vis += s[i];
    if (wl[i] >= 1100.0) e_nir += s[i];
  }
  const double ratio = e_vis / (e_nir + 1e-9);
  if (e_vis > 0.0 && ratio > 15.0) return "led";
  return classify_from_stats(st);
}

}  // namespace bl
