// The two smoothing stages of the frame pipeline.
#include "spectrum_ops/spectrum_smooth.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "numerics/filters.h"

namespace bl {

std::vector<double> smooth_pre_calibration(std::span<const double> wl, std::span<const double> intensities,
                                           const std::string& source_type, double strength) {
  const auto copy = [&] { return std::vector<double>(intensities.begin(), intensities.end()); };
  // NaN strength compares false everywhere; treat it as "no smoothing".
  const double s = std::isnan(strength) ? 0.0 : std::clamp(strength, 0.0, 1.0);
  const auto n = static_cast<long long>(intensities.size());
  if (s == 0.0 || n < 5) return copy();

  if (source_type == "broadband" || source_type == "line")
    return gaussian_filter1d(intensities, 0.5 + 4.5 * s, EdgeMode::Reflect);
  if (source_type == "led") {
    const long long max_window = std::max<long long>(5, std::min<long long>(51, 2 * (n / 4) + 1));
    const long long raw = 5 + static_cast<long long>(std::floor(static_cast<double>(max_window - 5) * s));
    long long window = raw % 2 == 1 ? raw : raw - 1;
    window = std::min(std::max<long long>(window, 5), n % 2 == 0 ? n - 1 : n);
    const int order = static_cast<int>(std::min<long long>(3, window - 1));
    try {
      return savgol_filter(intensities, static_cast<int>(window), order);
    } catch (const Error&) {
      return copy();
    }
  }
  return gaussian_filter1d(intensities, 0.5 + 1.5 * s, EdgeMode::Reflect);
}

std::vector<double> smooth_post_visual(std::span<const double> wl, std::span<const double> intensities,
                                       int level) {
  if (level < 1 || level > 3 || intensities.size() < 5) return {intensities.begin(), intensities.end()};
  static constexpr double kFirst[] = {3.0, 3.0, 5.0};
  static constexpr double kSecond[] = {0.0, 12.0, 35.0};
  std::vector<double> y = medfilt(intensities, 5);
  y = gaussian_filter1d(y, kFirst[level - 1], EdgeMode::Reflect);
  if (level >= 2) y = gaussian_filter1d(y, kSecond[level - 1], EdgeMode::Reflect);
  return y;
}

}  // namespace bl
