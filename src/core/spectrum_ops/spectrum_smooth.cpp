// The two smoothing stages of the frame pipeline.
#include "spectrum_ops/spectrum_smooth.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "numerics/filters.h"

namespace bl {

namespace {

// The Gaussian of a smoothing before calibration; 0 for a copy, NaN for the
// Savitzky-Golay of "led".
double pre_calibration_sigma(std::size_t n, const std::string& source_type, double strength) {
  // NaN strength compares false everywhere; treat it as "no smoothing".
  const double s = std::isnan(strength) ? 0.0 : std::clamp(strength, 0.0, 1.0);
  // Strength 0 and short signals are settled before the type is looked at, so the "led" path can
  // count on at least 5 samples.
  if (s == 0.0 || n < 5) return 0.0;
  if (source_type == "broadband" || source_type == "line") return 0.5 + 4.5 * s;
  // NaN compares unequal to 0.0, so callers must test it with isnan before passing sigma to a
  // Gaussian.
  if (source_type == "led") return std::numeric_limits<double>::quiet_NaN();
  return 0.5 + 1.5 * s;
}

// The display smoothing's Gaussians of a level (1 ... 3), in the order they run.
std::span<const double> visual_sigmas(int level) {
  static constexpr double kSigmas[3][2] = {{3.0, 0.0}, {3.0, 12.0}, {5.0, 35.0}};
  // Level 1 passes only its first sigma; the 0.0 beside it is padding. The span stays valid
  // because the table is static.
  return {kSigmas[level - 1], level >= 2 ? 2u : 1u};
}

}  // namespace

std::vector<double> smooth_pre_calibration(std::span<const double> wl, std::span<const double> intensities,
                                           const std::string& source_type, double strength) {
  const double sigma = pre_calibration_sigma(intensities.size(), source_type, strength);
  if (sigma == 0.0) return {intensities.begin(), intensities.end()};
  if (!std::isnan(sigma)) return gaussian_filter1d(intensities, sigma, EdgeMode::Reflect);
  // A NaN strength cannot get here: it gave sigma 0 and returned above.
  const double s = std::clamp(strength, 0.0, 1.0);
  const auto n = static_cast<long long>(intensities.size());
  // With 100 samples and strength 0.5, max_window is 51, raw is 5 + 23 = 28, and the window
  // becomes the odd 27. Six samples give the minimum of 5.
  const long long max_window = std::max<long long>(5, std::min<long long>(51, 2 * (n / 4) + 1));
  const long long raw = 5 + static_cast<long long>(std::floor(static_cast<double>(max_window - 5) * s));
  long long window = raw % 2 == 1 ? raw : raw - 1;
  window = std::min(std::max<long long>(window, 5), n % 2 == 0 ? n - 1 : n);
  const int order = static_cast<int>(std::min<long long>(3, window - 1));
  try {
    return savgol_filter(intensities, static_cast<int>(window), order);
  } catch (const Error&) {
    return {intensities.begin(), intensities.end()};
  }
}

void smooth_pre_calibration_in_place(std::span<const double> wl, std::span<double> intensities,
                                     const std::string& source_type, double strength) {
  const double sigma = pre_calibration_sigma(intensities.size(), source_type, strength);
  if (sigma == 0.0) return;
  if (std::isnan(sigma)) {
    // The result is complete in its own vector before the input is overwritten.
    const std::vector<double> y = smooth_pre_calibration(wl, intensities, source_type, strength);
    std::copy(y.begin(), y.end(), intensities.begin());
    return;
  }
  // Input and output are the same span, so the filter has to support overlapping buffers.
  gaussian_filter1d_into(intensities, sigma, EdgeMode::Reflect, 4.0, intensities);
}

std::vector<double> smooth_post_visual(std::span<const double> wl, std::span<const double> intensities,
                                       int level) {
  std::vector<double> y(intensities.begin(), intensities.end());
  smooth_post_visual_in_place(wl, y, level);
  return y;
}

void smooth_post_visual_in_place(std::span<const double> wl, std::span<double> intensities, int level) {
  // This check must come before visual_sigmas, which indexes its table with level - 1 unchecked.
  if (level < 1 || level > 3 || intensities.size() < 5) return;
  median5_gaussians_in_place(intensities, visual_sigmas(level));
}

}  // namespace bl
