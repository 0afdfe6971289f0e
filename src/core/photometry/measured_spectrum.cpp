// Integrals over the straight-line interpolant of the measured samples. Exact
// segment by segment, so a spectrum sampled finer than the 1-nm grid loses
// nothing of its narrow lines and one sampled coarser is not invented upon.
#include "photometry/measured_spectrum.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/errors.h"

namespace bl {

MeasuredSpectrum::MeasuredSpectrum(std::span<const double> wl, std::span<const double> values) {
  if (wl.size() != values.size()) throw InvalidArgument("波长与数值的点数不一致");
  std::vector<std::size_t> idx;
  idx.reserve(wl.size());
  for (std::size_t i = 0; i < wl.size(); ++i)
    if (std::isfinite(wl[i]) && std::isfinite(values[i])) idx.push_back(i);
  if (!std::is_sorted(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return wl[a] < wl[b]; }))
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return wl[a] < wl[b]; });
  wl_.reserve(idx.size());
  v_.reserve(idx.size());
  for (std::size_t i : idx) {
    wl_.push_back(wl[i]);
    v_.push_back(values[i]);
  }
  if (wl_.size() < 2) return;
  std::vector<double> steps(wl_.size() - 1);
  for (std::size_t i = 0; i + 1 < wl_.size(); ++i) steps[i] = wl_[i + 1] - wl_[i];
  std::vector<double> sorted = steps;
  const std::size_t n = sorted.size();
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
  double median = sorted[n / 2];
  if (n % 2 == 0) {
    const double lower = *std::max_element(sorted.begin(), sorted.begin() + n / 2);
    median = 0.5 * (median + lower);
  }
  const double limit = std::max(MEASURED_GAP_MIN_NM, 3.0 * median);
  gap_.resize(n);
  for (std::size_t i = 0; i < n; ++i) gap_[i] = steps[i] > limit;
}

// f(a, b, ya, yb) over every measured piece [a, b] of [lo, hi] with the
// interpolant's values at its ends.
template <class F>
double MeasuredSpectrum::over_segments(double lo, double hi, F&& f) const {
  double total = 0.0;
  if (wl_.size() < 2 || !(hi > lo)) return total;
  // The first segment that can reach lo.
  std::size_t i = std::upper_bound(wl_.begin(), wl_.end(), lo) - wl_.begin();
  i = i == 0 ? 0 : i - 1;
  for (; i + 1 < wl_.size() && wl_[i] < hi; ++i) {
    if (gap_[i]) continue;
    const double x0 = wl_[i], x1 = wl_[i + 1];
    const double a = std::max(x0, lo), b = std::min(x1, hi);
    if (!(b > a) || !(x1 > x0)) continue;
    const double slope = (v_[i + 1] - v_[i]) / (x1 - x0);
    total += f(a, b, v_[i] + slope * (a - x0), v_[i] + slope * (b - x0));
  }
  return total;
}

double MeasuredSpectrum::integral(double lo, double hi) const {
  return over_segments(lo, hi,
                       [](double a, double b, double ya, double yb) { return 0.5 * (ya + yb) * (b - a); });
}

double MeasuredSpectrum::integral_lambda(double lo, double hi) const {
  // Simpson's rule is exact for the quadratic (a + bλ)·λ.
  return over_segments(lo, hi, [](double a, double b, double ya, double yb) {
    const double m = 0.5 * (a + b);
    return (b - a) / 6.0 * (ya * a + 2.0 * (ya + yb) * m + yb * b);
  });
}

CieGrid MeasuredSpectrum::on_cie_grid() const {
  CieGrid g{};
  for (int k = 0; k < CIE_GRID_POINTS; ++k) {
    const double c = cie_grid_nm(k);
    g[k] = integral(c - 0.5, c + 0.5);
  }
  return g;
}

std::vector<std::pair<double, double>> MeasuredSpectrum::missing(double lo, double hi) const {
  std::vector<std::pair<double, double>> out;
  double pos = lo;
  for (std::size_t i = 0; i + 1 < wl_.size() && pos < hi; ++i) {
    if (gap_[i] || wl_[i + 1] <= pos) continue;
    if (wl_[i] > pos) out.emplace_back(pos, std::min(wl_[i], hi));
    pos = std::max(pos, wl_[i + 1]);
  }
  if (pos < hi) out.emplace_back(pos, hi);
  std::erase_if(out, [](const auto& r) { return r.second - r.first < 1.0; });
  return out;
}

}  // namespace bl
