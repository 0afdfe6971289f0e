// Order statistics over the finite samples of a spectrum.
#pragma once

#include <span>

namespace bl {

/// numpy.percentile (linear method) over the finite values of x; NaN when there
/// are none. Throws InvalidArgument for q outside 0 ... 100.
double percentile(std::span<const double> x, double q);

/// Median of the finite values of x (mean of the two middle values for an even
/// count, as numpy.median); NaN when there are none.
double median(std::span<const double> x);

}  // namespace bl
