/*
 * Resamples a reflectance spectrum to 1 nm steps, measures how far two 100 nm windows lie below
 * the mean of the whole range, and turns the two relative depths into a clamped percentage.
 */
#include "library/water_content_estimator.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/errors.h"
#include "numerics/interpolation.h"
#include "numerics/number_text.h"

namespace bl {

namespace {

constexpr double kLo = 1400.0;
constexpr double kHi = 2000.0;

// Mean of the defined values of grid[i] for wavelengths a..b (1 nm grid from kLo).
double band_mean(const std::vector<double>& grid, int a, int b) {
  double sum = 0.0;
  int n = 0;
  for (int nm = a; nm <= b; ++nm) {
    const double v = grid[static_cast<std::size_t>(nm - static_cast<int>(kLo))];
    if (std::isfinite(v)) {
      sum += v;
      ++n;
    }
  }
  // A window without a finite value gives NaN, which travels through the depths to the final
  // isfinite check and throws there.
  return n ? sum / n : std::nan("");
}

}  // namespace

WaterEstimate estimate_water_content(std::span<const double> wl, std::span<const double> reflectance) {
  if (wl.empty() || wl.size() != reflectance.size()) {
    throw InvalidArgument("波长与反射率数组长度不一致或为空");
  }
  // Written as a negation so that a NaN at either end is refused too.
  if (!(wl.front() <= kLo && wl.back() >= kHi)) {
    throw InvalidArgument("需要覆盖 " + format_fixed(kLo, 0) + "–" + format_fixed(kHi, 0) +
                          "nm 波段，当前波长范围 " + format_fixed(wl.front(), 1) + "–" +
                          format_fixed(wl.back(), 1) + "nm");
  }
  // 601 points, both ends included, so an index is the wavelength minus 1400.
  std::vector<double> grid_wl(static_cast<std::size_t>(kHi - kLo) + 1);
  for (std::size_t i = 0; i < grid_wl.size(); ++i) grid_wl[i] = kLo + static_cast<double>(i);
  const std::vector<double> grid = interp_clamped(grid_wl, wl, reflectance);

  double baseline = band_mean(grid, static_cast<int>(kLo), static_cast<int>(kHi));
  if (!(baseline >= 1e-6)) baseline = 1.0;  // also when nothing is defined
  const double adi1 = 1.0 - band_mean(grid, 1400, 1500) / baseline;
  const double adi2 = 1.0 - band_mean(grid, 1900, 2000) / baseline;
  // With a baseline of 0.5 and window means of 0.4 and 0.3 the depths are 0.2 and 0.4, giving 5 +
  // 6 + 10 = 21.
  const double water = 5.0 + 30.0 * adi1 + 25.0 * adi2;
  if (!std::isfinite(water)) throw InvalidArgument("反射率在 1400–2000nm 内没有有效数据，无法估算含水率");
  return WaterEstimate{std::clamp(water, 0.0, 100.0), 1.5};
}

}  // namespace bl
