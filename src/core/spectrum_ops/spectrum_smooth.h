// The two smoothing stages of the frame pipeline: the physical one before
// irradiance calibration and the visual one for display.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace bl {

/// Smoothing before calibration. strength is clamped to 0 ... 1; 0, or fewer
/// than 5 points, returns a copy. "broadband" and "line": Gaussian with sigma
/// 0.5 + 4.5 * strength samples; "led": Savitzky-Golay of order 3 with a window
/// growing with strength (copy if the filter fails); any other type: Gaussian
/// with sigma 0.5 + 1.5 * strength. Gaussian edges mirror the signal.
std::vector<double> smooth_pre_calibration(std::span<const double> wl, std::span<const double> intensities,
                                           const std::string& source_type, double strength);
/// The same written back into intensities; the Gaussian kinds allocate nothing.
void smooth_pre_calibration_in_place(std::span<const double> wl, std::span<double> intensities,
                                     const std::string& source_type, double strength);

/// Display smoothing, spikes first: width-5 median (zeros beyond the ends),
/// then Gaussian sigma 3 (level 1), 3 then 12 (level 2), 5 then 35 (level 3).
/// Another level, or fewer than 5 points, returns a copy. wl is not used.
std::vector<double> smooth_post_visual(std::span<const double> wl, std::span<const double> intensities,
                                       int level);
/// The same written back into intensities, without allocating (the frame
/// pipeline's form).
void smooth_post_visual_in_place(std::span<const double> wl, std::span<double> intensities, int level);

}  // namespace bl
