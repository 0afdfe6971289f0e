// Numbers in user-facing messages, written the same way on every locale.
#pragma once

#include <span>
#include <string>

namespace bl {

/// Fixed notation with the given number of decimals ("%.2f" in the C locale).
std::string format_fixed(double v, int decimals);
/// Exponent notation with the given number of decimals ("%.4e" in the C locale).
std::string format_exp(double v, int decimals);
/// Shortest text that reads back as the same double, always showing that it is
/// a real number, as Python's repr() / str() of a float writes it: 150.0, 12.5,
/// -0.0, 0.0001, 1e-05, 1e+16, nan, inf. Fixed notation for decimal exponents
/// -4 ... 15, d.ddde+XX otherwise.
std::string format_repr(double v);
/// Appends `v` to `out` exactly as the JSON library writes a double, but with
/// the standard library's shortest round-trip digits: fixed notation for
/// decimal exponents -4 ... 14 (1500.0, 0.00012), d.ddde+XX otherwise
/// (1e-05, 1.5e+20), -0.0 kept, NaN and infinities as null.
void append_json_number(std::string& out, double v);
/// The text of append_json_number written at `p`, which has room for 32
/// characters; returns the end of the text.
char* write_json_number(char* p, double v);
/// Appends the values as a JSON array of append_json_number texts: "[1.0,2.5]".
void append_json_array(std::string& out, std::span<const double> values);

}  // namespace bl
