#include "raman/raman_ops.h"

#include <cmath>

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

double population_std(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / static_cast<double>(v.size()));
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

  std::vector<size_t> window;
  std::vector<double> background;
  for (size_t i = 0; i < n; ++i) {
    const double s = shift_cm[i];
    if (s >= low && s <= high) {
      window.push_back(i);
    } else if (s >= low - 100.0 && s <= high + 100.0) {
      background.push_back(intensity[i]);
    }
  }
  if (window.size() < 5) return std::nullopt;

  // Highest window sample, first one on ties.
  size_t best = window.front();
  for (size_t i : window) {
    if (intensity[i] > intensity[best]) best = i;
  }
  const double peak_value = intensity[best];

  double noise = 1.0;
  if (background.size() >= 5) {
    noise = population_std(background);
  } else if (n > 5) {
    noise = population_std(std::vector<double>(intensity.begin(), intensity.begin() + static_cast<long>(n)));
  }
  if (!(noise >= 1e-12) || !(peak_value / noise >= 3.0)) return std::nullopt;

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

double compute_calibration_offset(double found_cm, double reference_cm) { return reference_cm - found_cm; }

std::vector<double> apply_offset(std::span<const double> shift_cm, double offset_cm) {
  std::vector<double> out(shift_cm.begin(), shift_cm.end());
  for (double& v : out) v += offset_cm;
  return out;
}

}  // namespace bl
