// Numbers in user-facing messages, written the same way on every locale.
#pragma once

#include <string>

namespace bl {

/// Fixed notation with the given number of decimals ("%.2f" in the C locale).
std::string format_fixed(double v, int decimals);
/// Shortest text that reads back as the same double, always showing that it is
/// a real number: 150.0, 12.5, 1e-05, 1e+16, nan, inf.
std::string format_repr(double v);

}  // namespace bl
