// Joins a silicon and an InGaAs irradiance spectrum into one curve on a
// regular grid, the InGaAs part replaced by its Planck fit scaled to meet the
// silicon detector.
#pragma once

#include <span>
#include <vector>

#include "spectrum_ops/spectrum_fitting_module.h"

namespace bl {

struct DualDetectorMerge {
  std::vector<double> wl;      ///< 200, 200 + output_step, … below 2501 nm
  std::vector<double> values;  ///< NaN outside the joined data
  FitResult inga_fit;          ///< thermal fit of the InGaAs part
};

/// Both inputs ascending. Throws bl::Error when the InGaAs thermal fit fails
/// or when the silicon spectrum has no samples between 1050 nm and si_cutoff
/// (nothing to scale the InGaAs part to).
DualDetectorMerge merge_dual_detector(std::span<const double> wl_si, std::span<const double> irr_si,
                                      std::span<const double> wl_inga, std::span<const double> irr_inga,
                                      double si_cutoff = 1102.0, double inga_start = 1108.0,
                                      double planck_weight = 0.8, double output_step = 1.0);

}  // namespace bl
