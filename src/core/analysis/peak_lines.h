// Where a spectrum crosses given percentages of a peak's height, and the band
// width between the outermost crossings.
#pragma once

#include <span>
#include <vector>

#include "analysis/peak_finder.h"

namespace bl {

/// Crossings of one percentage level.
struct PeakLine {
  double percentage = 0.0;
  double intensity_value = 0.0;       ///< the level
  std::vector<double> wl_intersects;  ///< ascending
};

/// Band width at a percentage of a peak's height.
struct BandWidthResult {
  double percentage = 0.0;
  double intensity_value = 0.0;  ///< the level
  double wl_lower = 0.0;
  double wl_upper = 0.0;
  double delta_wl = 0.0;               ///< wl_upper - wl_lower
  std::vector<double> all_intersects;  ///< ascending
  double peak_center_wl = 0.0;         ///< center_wl of the peak used
};

/// Wavelengths where the spectrum crosses level, ascending: linear
/// interpolation between neighbours on opposite sides; a sample exactly on the
/// level counts once at its own wavelength (the last sample never does).
std::vector<double> level_crossings(std::span<const double> wl, std::span<const double> values, double level);

/// One line per percentage (in the given order), each at peak_intensity x p / 100.
/// Throws InvalidArgument unless every percentage lies strictly between 0 and 100.
std::vector<PeakLine> calc_peak_lines(std::span<const double> wl, std::span<const double> values,
                                      const PeakResult& peak, std::span<const double> percentages);

/// Width between the outermost crossings of peak_intensity x percentage / 100
/// over the whole spectrum. Throws InvalidArgument for a percentage outside
/// 10 ... 60 or fewer than two crossings.
BandWidthResult calc_band_width_at_percentage(std::span<const double> wl, std::span<const double> values,
                                              const PeakResult& peak, double percentage);

}  // namespace bl
