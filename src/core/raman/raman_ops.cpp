#include "raman/raman_ops.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/errors.h"
#include "raman/raman_text.h"

namespace bl {
namespace {

constexpr double NM_PER_CM = 1e7;

void check_laser(double laser_nm) {
  if (!(laser_nm > 0.0)) {
    throw InvalidArgument("激光波长必须 > 0，收到 " + raman_detail::num_text(laser_nm) + " nm");
  }
}

constexpr double SI_MIN_HEIGHT_OVER_NOISE = 5.0;

double median_of(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
  const double hi = v[mid];
  if (v.size() % 2) return hi;
  return 0.5 * (hi + *std::max_element(v.begin(), v.begin() + static_cast<long>(mid)));
}

// Noise deviation of the samples `idx` (ascending indices): the median absolute
// deviation of the first differences between neighbouring samples, scaled to σ
// of white noise, so slopes and lines barely move it. When more than half of
// the differences are equal (quantised or synthetic data) that is 0 up to
// rounding, and the root mean square of the differences stands in.
double robust_noise(std::span<const double> y, const std::vector<size_t>& idx) {
  std::vector<double> diffs;
  for (size_t k = 1; k < idx.size(); ++k) {
    if (idx[k] == idx[k - 1] + 1 && std::isfinite(y[idx[k]]) && std::isfinite(y[idx[k - 1]])) {
      diffs.push_back(y[idx[k]] - y[idx[k - 1]]);
    }
  }
  if (diffs.size() < 2) return 0.0;
  const double m = median_of(diffs);
  std::vector<double> dev(diffs.size());
  for (size_t k = 0; k < diffs.size(); ++k) dev[k] = std::fabs(diffs[k] - m);
  const double mad = median_of(dev);
  double ss = 0.0;
  for (double d : dev) ss += d * d;
  const double rms = std::sqrt(ss / static_cast<double>(dev.size()));
  if (mad > 1e-3 * rms) return 1.482602218505602 * mad / std::sqrt(2.0);
  return rms / std::sqrt(2.0);
}

// Local baseline under the window at shift x: the straight line through the
// medians of the background below and above the window (one flank alone: its
// median; no flank: the window's median, which a narrow line hardly moves).
double local_baseline(std::span<const double> shift, std::span<const double> y,
                      const std::vector<size_t>& left, const std::vector<size_t>& right,
                      const std::vector<size_t>& window, double x) {
  const auto med = [&](const std::vector<size_t>& idx, bool of_shift) {
    std::vector<double> v;
    for (size_t i : idx) {
      if (std::isfinite(y[i])) v.push_back(of_shift ? shift[i] : y[i]);
    }
    return median_of(std::move(v));
  };
  const double yl = med(left, false), yr = med(right, false);
  if (std::isfinite(yl) && std::isfinite(yr)) {
    const double xl = med(left, true), xr = med(right, true);
    if (xr > xl) return yl + (yr - yl) * (x - xl) / (xr - xl);
    return 0.5 * (yl + yr);
  }
  if (std::isfinite(yl)) return yl;
  if (std::isfinite(yr)) return yr;
  return med(window, false);
}

}  // namespace

std::vector<double> wl_to_raman_shift(std::span<const double> wl_nm, double laser_nm) {
  check_laser(laser_nm);
  for (double w : wl_nm) {
    if (w <= 0.0) throw InvalidArgument("样品波长数组中含有 ≤ 0 的值，无法计算拉曼位移");
  }
  std::vector<double> out(wl_nm.size());
  const double inv_laser = 1.0 / laser_nm;
  for (size_t i = 0; i < wl_nm.size(); ++i) out[i] = (inv_laser - 1.0 / wl_nm[i]) * NM_PER_CM;
  return out;
}

std::vector<double> raman_shift_to_wl(std::span<const double> shift_cm, double laser_nm) {
  check_laser(laser_nm);
  std::vector<double> out(shift_cm.size());
  const double inv_laser = 1.0 / laser_nm;
  for (size_t i = 0; i < shift_cm.size(); ++i) {
    const double denom = inv_laser - shift_cm[i] / NM_PER_CM;
    out[i] = denom > 0.0 ? 1.0 / denom : std::nan("");
  }
  return out;
}

std::optional<double> find_si_peak(std::span<const double> shift_cm, std::span<const double> intensity,
                                   double low, double high) {
  const size_t n = std::min(shift_cm.size(), intensity.size());
  if (n == 0) return std::nullopt;

  std::vector<size_t> window, left, right;
  for (size_t i = 0; i < n; ++i) {
    const double s = shift_cm[i];
    if (s >= low && s <= high) {
      window.push_back(i);
    } else if (s >= low - 100.0 && s < low) {
      left.push_back(i);
    } else if (s > high && s <= high + 100.0) {
      right.push_back(i);
    }
  }
  if (window.size() < 5) return std::nullopt;

  // Highest window sample, first one on ties.
  size_t best = window.front();
  for (size_t i : window) {
    if (intensity[i] > intensity[best]) best = i;
  }
  const double peak_value = intensity[best];

  // The line has to stand out of its local baseline, not merely be bright:
  // fluorescence or a dark offset alone would otherwise pass, and the
  // calibration would move the axis to wherever the noise peaks. Noise comes
  // from the background beside the window (the whole spectrum when that is
  // too short).
  std::vector<size_t> background(left);
  background.insert(background.end(), right.begin(), right.end());
  std::vector<size_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = i;
  const double noise = robust_noise(intensity, background.size() >= 5 ? background : all);
  const double height = peak_value - local_baseline(shift_cm, intensity, left, right, window, shift_cm[best]);
  if (!(noise >= 1e-12) || !(height / noise >= SI_MIN_HEIGHT_OVER_NOISE)) return std::nullopt;

  // A window reaching beyond the axis is not searched with refinement: the
  // raw highest sample is the answer.
  if (low < shift_cm[0] || high > shift_cm[n - 1]) return shift_cm[best];

  if (best == 0 || best + 1 >= n) return shift_cm[best];
  const double ym = intensity[best - 1], y0 = intensity[best], yp = intensity[best + 1];
  const double denom = ym - 2.0 * y0 + yp;
  if (denom == 0.0) return shift_cm[best];
  const double delta = 0.5 * (ym - yp) / denom;
  return shift_cm[best] + delta * (shift_cm[best + 1] - shift_cm[best]);
}

double compute_calibration_offset(double found_cm, double reference_cm) {
  return reference_cm - found_cm;
}

std::vector<double> apply_offset(std::span<const double> shift_cm, double offset_cm) {
  std::vector<double> out(shift_cm.begin(), shift_cm.end());
  for (double& v : out) v += offset_cm;
  return out;
}

}  // namespace bl
