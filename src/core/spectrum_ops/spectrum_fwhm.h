// Full width at half maximum of the strongest peak inside a wavelength
// interval, for callers outside the user interface (plug-ins, the CLI).
#pragma once

#include <span>

namespace bl {

struct FwhmResult {
  double center_nm = 0.0;  ///< midpoint of the two half-height crossings
  double fwhm_nm = 0.0;
  double peak_value = 0.0;
};

/// The strongest sample with start_nm <= wl <= end_nm is the peak; the
/// half-height crossings on both flanks are interpolated linearly between
/// samples (a sample exactly at half height ends the walk there). NaN
/// samples are never the peak and never a crossing. Throws InvalidArgument
/// with the user-facing message when the arrays differ in length, the axis
/// is not ascending inside the interval, fewer than 3 samples fall inside it,
/// the peak is not above 0, or a flank leaves the interval above half height.
FwhmResult calc_fwhm(std::span<const double> wl, std::span<const double> irr, double start_nm, double end_nm);

}  // namespace bl
