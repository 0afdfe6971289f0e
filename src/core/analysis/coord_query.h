// Coordinate read-outs on one spectrum: value at a wavelength, wavelengths at
// a value, the sample nearest to a cursor.
#pragma once

#include <span>
#include <utility>
#include <vector>

namespace bl {

/// Linearly interpolated value at target_wl. Throws InvalidArgument when the
/// target lies outside the axis.
double query_y_from_x(std::span<const double> wl, std::span<const double> values, double target_wl);

/// Wavelengths where the spectrum crosses target_intensity, ascending (empty
/// when it never does). Throws InvalidArgument for a negative target.
std::vector<double> query_x_from_y(std::span<const double> wl, std::span<const double> values,
                                   double target_intensity);

/// (wavelength, value) of the real sample nearest to cursor_wl (the first on
/// equal distance), also for a cursor outside the axis. Throws InvalidArgument
/// only for an empty spectrum.
std::pair<double, double> query_point_at_cursor(std::span<const double> wl, std::span<const double> values,
                                                double cursor_wl);

}  // namespace bl
