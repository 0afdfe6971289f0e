// Linear interpolation and order statistics on spectra.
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

/// numpy.percentile (linear method) over the finite values of x; NaN when there
/// are none. Throws InvalidArgument for q outside 0 ... 100.
double percentile(std::span<const double> x, double q);

/// Median of the finite values of x (mean of the two middle values for an even
/// count, as numpy.median); NaN when there are none.
double median(std::span<const double> x);

}  // namespace bl
