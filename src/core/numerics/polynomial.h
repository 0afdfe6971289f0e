// Least-squares polynomials through spectrum samples (numpy.polyfit followed
// by numpy.polyval).
#pragma once

#include <span>
#include <vector>

namespace bl {

/// The least-squares polynomial of degree `deg` through (x, y), evaluated at
/// every point of `at`. The fit is made on x centred and scaled to ±1, which
/// gives the same polynomial as a fit on raw wavelengths without its
/// ill-conditioning (x³ of 1000 nm is 1e9). Throws InvalidArgument for
/// mismatched lengths, a negative degree or fewer than deg + 1 points.
std::vector<double> polyfit_values(std::span<const double> x, std::span<const double> y, int deg,
                                   std::span<const double> at);

}  // namespace bl
