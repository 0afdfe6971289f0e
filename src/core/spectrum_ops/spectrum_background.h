// Dark-background subtraction of one spectrum.
#pragma once

#include <span>
#include <vector>

namespace bl {

/// signal - dark, element by element; negative results are kept (they are the
/// real noise around zero). Throws InvalidArgument when the lengths differ.
std::vector<double> subtract_dark(std::span<const double> signal, std::span<const double> dark);

}  // namespace bl
