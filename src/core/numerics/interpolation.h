// Linear interpolation on spectra.
#pragma once

#include <span>
#include <vector>

namespace bl {

/// Linear interpolation of (x, y) at every xq. x must be ascending. Points outside
/// [x.front(), x.back()] (and NaN queries) give NaN; an empty table gives all NaN.
/// Throws InvalidArgument when x and y differ in length.
std::vector<double> interp_linear(std::span<const double> xq, std::span<const double> x,
                                  std::span<const double> y);

/// As numpy.interp: points below / above the table take the first / last y.
std::vector<double> interp_clamped(std::span<const double> xq, std::span<const double> x,
                                   std::span<const double> y);

}  // namespace bl
