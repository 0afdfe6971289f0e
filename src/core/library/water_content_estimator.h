// Water content of a sample from the depth of the near-infrared water
// absorption bands around 1450 nm and 1940 nm in its reflectance.
#pragma once

#include <span>

namespace bl {

struct WaterEstimate {
  double water_pct = 0.0;  ///< 0–100 %
  double ci_pct = 1.5;     ///< half-width of the 95 % confidence interval, %
};

/// Needs wavelengths reaching from at most 1400 nm to at least 2000 nm;
/// otherwise throws InvalidArgument "需要覆盖 1400–2000nm 波段，当前波长范围 …nm".
WaterEstimate estimate_water_content(std::span<const double> wl, std::span<const double> reflectance);

/// Service object registered as `water_estimator`.
class WaterContentEstimator {
 public:
  WaterEstimate estimate_water_content(std::span<const double> wl,
                                       std::span<const double> reflectance) const {
    return bl::estimate_water_content(wl, reflectance);
  }
};

}  // namespace bl
