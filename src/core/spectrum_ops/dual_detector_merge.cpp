// The silicon detector is noisy towards its long-wavelength end, so it is
// smoothed harder there, in three stretches, and the seams between stretches
// are smoothed again; the InGaAs part is a thermal fit scaled so that its
// start meets the silicon level over 1050 nm … si_cutoff.
#include "spectrum_ops/dual_detector_merge.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "common/errors.h"
#include "numerics/filters.h"
#include "numerics/interpolation.h"
#include "numerics/length_check.h"

namespace bl {
namespace {

size_t first_at_least(std::span<const double> wl, double v) {
  return static_cast<size_t>(std::lower_bound(wl.begin(), wl.end(), v) - wl.begin());
}

void smooth_stretch(std::vector<double>& y, size_t from, size_t to, int window, int order) {
  const std::span<const double> part(y.data() + from, to - from);
  const std::vector<double> s = savgol_filter(part, window, order);
  std::copy(s.begin(), s.end(), y.begin() + static_cast<long>(from));
}

int odd_window(size_t length, int cap) {
  const auto odd = static_cast<int>(length % 2 == 1 ? length : length - 1);
  return std::min(cap, odd);
}

double param_number(const FitResult& fit, const std::string& name) {
  for (const auto& [key, value] : fit.params) {
    if (key != name) continue;
    if (const auto* text = std::get_if<std::string>(&value)) return std::stod(*text);
    return std::get<double>(value);
  }
  throw Error("热辐射拟合结果缺少参数 " + name);
}

}  // namespace

DualDetectorMerge merge_dual_detector(std::span<const double> wl_si, std::span<const double> irr_si,
                                      std::span<const double> wl_inga, std::span<const double> irr_inga,
                                      double si_cutoff, double inga_start, double planck_weight,
                                      double output_step) {
  check_same_length(wl_si.size(), irr_si.size());
  check_same_length(wl_inga.size(), irr_inga.size());
  if (!(output_step > 0.0) || !std::isfinite(output_step)) throw InvalidArgument("输出步长必须为正数");

  std::vector<double> si(irr_si.begin(), irr_si.end());
  const size_t n = si.size();
  const size_t i800 = first_at_least(wl_si, 800.0);
  const size_t i950 = first_at_least(wl_si, 950.0);
  const size_t i1050 = first_at_least(wl_si, 1050.0);
  if (i950 - i800 >= 11) smooth_stretch(si, i800, i950, 11, 3);
  if (i1050 - i950 >= 21) smooth_stretch(si, i950, i1050, 21, 3);
  if (i1050 < n) {
    const int w = odd_window(n - i1050, 41);
    if (w >= 5) smooth_stretch(si, i1050, n, w, 3);
  }
  for (size_t i : {i800, i950, i1050}) {
    const size_t a = i >= 8 ? i - 8 : 0;
    const size_t b = std::min(n, i + 8);
    if (b <= a) continue;
    // A quadratic needs at least three samples; a shorter stretch at the
    // very end of the data has no seam to smooth.
    const int w = odd_window(b - a, 15);
    if (w >= 3) smooth_stretch(si, a, b, w, 2);
  }

  std::vector<double> si_wl, si_val, in_wl, in_val;
  for (size_t i = 0; i < n; ++i) {
    if (wl_si[i] >= 200.0 && wl_si[i] <= si_cutoff) si_wl.push_back(wl_si[i]), si_val.push_back(si[i]);
  }
  for (size_t i = 0; i < wl_inga.size(); ++i) {
    if (wl_inga[i] >= inga_start && wl_inga[i] <= 2500.0)
      in_wl.push_back(wl_inga[i]), in_val.push_back(irr_inga[i]);
  }

  DualDetectorMerge out;
  out.inga_fit = fit_thermal(in_wl, in_val, planck_weight);

  double si_sum = 0.0;
  size_t si_count = 0;
  for (size_t i = 0; i < si_wl.size(); ++i) {
    if (si_wl[i] >= 1050.0 && si_wl[i] <= si_cutoff) si_sum += si_val[i], ++si_count;
  }
  // Without silicon samples there the scale is undefined, and a NaN scale
  // would silently blank the whole InGaAs range of the result.
  if (si_count == 0) {
    throw Error("硅探测器在 1050 nm 到 " + std::to_string(static_cast<int>(si_cutoff)) +
                " nm 之间没有数据，无法确定 InGaAs 部分的缩放");
  }
  const double si_ref = si_sum / static_cast<double>(si_count);
  const double A = param_number(out.inga_fit, "A");
  const double C2 = param_number(out.inga_fit, "C₂ (μm)");
  double inga_sum = 0.0;
  size_t inga_count = 0;
  for (double w : in_wl) {
    if (w >= inga_start && w <= 1200.0) inga_sum += planck_model(w * 0.001, A, C2), ++inga_count;
  }
  const double inga_ref = inga_count ? inga_sum / static_cast<double>(inga_count) : 1.0;
  const double scale = inga_ref != 0.0 ? si_ref / inga_ref : 1.0;

  std::vector<std::pair<double, double>> joined;
  joined.reserve(si_wl.size() + in_wl.size());
  for (size_t i = 0; i < si_wl.size(); ++i) joined.emplace_back(si_wl[i], si_val[i]);
  for (size_t i = 0; i < in_wl.size(); ++i) joined.emplace_back(in_wl[i], out.inga_fit.irr_fit[i] * scale);
  std::stable_sort(joined.begin(), joined.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> jx(joined.size()), jy(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) jx[i] = joined[i].first, jy[i] = joined[i].second;

  for (size_t k = 0;; ++k) {
    const double g = 200.0 + static_cast<double>(k) * output_step;
    if (!(g < 2501.0)) break;
    out.wl.push_back(g);
  }
  out.values = interp_linear(out.wl, jx, jy);
  return out;
}

}  // namespace bl
