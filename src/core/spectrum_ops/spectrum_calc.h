// Reflectance, transmittance and absorbance formulas of the R/T/A views.
#pragma once

#include <span>
#include <vector>

namespace bl {

/// (sample - dark) / (reference - dark) as a fraction; 0 where reference equals
/// dark. Values below 0 or above 1 are kept. Throws InvalidArgument when the
/// three arrays differ in length.
std::vector<double> calc_reflectance(std::span<const double> sample, std::span<const double> dark,
                                     std::span<const double> reference);
/// Same formula as calc_reflectance, for a transmission set-up.
std::vector<double> calc_transmittance(std::span<const double> sample, std::span<const double> dark,
                                       std::span<const double> reference);
/// -log10(T) where T > 0; NaN where T <= 0 or T is NaN.
std::vector<double> calc_absorbance(std::span<const double> transmittance);

}  // namespace bl
