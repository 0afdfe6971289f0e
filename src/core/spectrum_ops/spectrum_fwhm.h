// Full width at half maximum of the strongest peak inside a wavelength
// interval, for callers outside the user interface (plug-ins, the CLI).
#pragma once

#include <span>

namespace bl {

struct FwhmResult {
  double center_nm = 0.0;   ///< midpoint of the two half-height crossings above the baseline
  double fwhm_nm = 0.0;     ///< width at half the peak's height above the baseline
  double peak_value = 0.0;  ///< greatest sample of the interval (counted from zero)
  double baseline = 0.0;    ///< the interval's lowest sample, under the peak
  /// Width at half the peak value counted from zero, the measure of older
  /// releases; NaN when a flank leaves the interval above that height.
  double fwhm_from_zero_nm = 0.0;
};

/// The strongest sample with start_nm <= wl <= end_nm is the peak. Its width
/// is taken at half its height above the baseline, the interval's lowest
/// sample: counted from zero, a peak on a pedestal of a tenth of its height
/// comes out 5–9 % too wide. The half-height crossings on both flanks are
/// interpolated linearly between samples (a sample exactly at half height
/// ends the walk there). NaN samples are never the peak and never a
/// crossing. Throws InvalidArgument with the user-facing message when the
/// arrays differ in length, the axis is not ascending inside the interval,
/// fewer than 3 samples fall inside it, the peak is not above 0, or a flank
/// leaves the interval above half height.
FwhmResult calc_fwhm(std::span<const double> wl, std::span<const double> irr, double start_nm, double end_nm);

}  // namespace bl
