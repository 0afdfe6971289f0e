/*
 * Turns a wavelength grid and its intensities into what a peak search needs (mean step, spacings
 * in samples, a smoothed copy, a noise level), thins the peaks found, and closes a fit with
 * residuals and statistics. The functions share no state: the step from mean_step goes into
 * spacing_samples, and finish runs last, on the complete curve.
 */
#include "spectrum_ops/source_fit_support.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/errors.h"
#include "numerics/filters.h"
#include "numerics/statistics.h"

namespace bl::source_fit {

double mean_step(std::span<const double> wl) {
  if (wl.size() < 2) throw InvalidArgument("拟合至少需要两个数据点");
  const double dw = (wl.back() - wl.front()) / static_cast<double>(wl.size() - 1);
  // The negated comparison also catches a NaN step, which dw <= 0.0 would let through.
  if (!(dw > 0.0) || !std::isfinite(dw)) throw InvalidArgument("波长必须升序且跨度为正");
  return dw;
}

int spacing_samples(double nm, double dw) {
  const double s = std::floor(nm / dw);
  if (!(s >= 1.0)) return 1;
  // The cap keeps the cast within int when the step is tiny against nm.
  return s > 1e9 ? 1000000000 : static_cast<int>(s);
}

std::vector<double> smooth_nonneg(std::span<const double> y, int window, int order) {
  std::vector<double> s = savgol_filter(y, window, order);
  for (double& v : s) v = std::max(v, 0.0);
  return s;
}

std::vector<int> keep_strongest(const std::vector<int>& peaks, const std::vector<double>& score,
                                size_t keep) {
  if (peaks.size() <= keep) return peaks;
  std::vector<size_t> order(peaks.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] < score[b]; });
  std::vector<int> out;
  // The sort is ascending and stable, so the tail holds the largest scores and, among equal ones,
  // the later peaks.
  for (size_t i = order.size() - keep; i < order.size(); ++i) out.push_back(peaks[order[i]]);
  std::sort(out.begin(), out.end());
  return out;
}

double robust_noise(std::span<const double> y) {
  std::vector<double> d;
  d.reserve(y.size());
  for (size_t i = 1; i < y.size(); ++i) {
    const double v = y[i] - y[i - 1];
    if (std::isfinite(v)) d.push_back(v);
  }
  if (d.size() < 4) return 0.0;
  const double m = median(d);
  for (double& v : d) v = std::fabs(v - m);
  const double mad = median(d);
  // 1.4826 turns the median deviation of Gaussian noise into σ; a difference of two independent
  // samples spreads √2 wider than one sample, hence the division.
  return std::isfinite(mad) ? 1.482602218505602 * mad / std::sqrt(2.0) : 0.0;
}

int argmax(std::span<const double> y) {
  return static_cast<int>(std::max_element(y.begin(), y.end()) - y.begin());
}

void finish(FitResult& r, std::span<const double> wl, std::span<const double> irr, std::vector<double> fit) {
  r.wl.assign(wl.begin(), wl.end());
  r.irr_raw.assign(irr.begin(), irr.end());
  r.irr_fit = std::move(fit);
  const size_t n = irr.size();
  r.residuals.resize(n);
  double mean_y = 0.0, mean_r = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // The curve must have at least as many samples as irr.
    r.residuals[i] = irr[i] - r.irr_fit[i];
    mean_y += irr[i];
    mean_r += r.residuals[i];
  }
  if (n == 0) return;
  mean_y /= static_cast<double>(n);
  mean_r /= static_cast<double>(n);
  double ss_res = 0.0, ss_tot = 0.0, var = 0.0;
  for (size_t i = 0; i < n; ++i) {
    ss_res += r.residuals[i] * r.residuals[i];
    ss_tot += (irr[i] - mean_y) * (irr[i] - mean_y);
    var += (r.residuals[i] - mean_r) * (r.residuals[i] - mean_r);
  }
  r.R2 = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
  r.noise_std = std::sqrt(var / static_cast<double>(n));
}

}  // namespace bl::source_fit
