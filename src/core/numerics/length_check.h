// The length checks every operation on paired arrays (wavelengths and values)
// makes before it reads them, with one wording for the usual message.
#pragma once

#include <cstddef>
#include <string>

namespace bl {

/// "波长与强度数组长度不一致（3 与 4）".
std::string length_mismatch_message(std::size_t n_wl, std::size_t n_values);

/// Throws InvalidArgument with length_mismatch_message() when the wavelength
/// and value arrays differ in length.
void check_same_length(std::size_t n_wl, std::size_t n_values);

/// Throws InvalidArgument(message) when the two lengths differ.
void check_same_length(std::size_t a, std::size_t b, const char* message);

}  // namespace bl
