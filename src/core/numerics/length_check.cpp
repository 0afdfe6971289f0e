/*
 * Compares two array lengths and throws InvalidArgument when they differ, with a text built from
 * both lengths or one supplied by the caller.
 */
#include "numerics/length_check.h"

#include "numerics/errors.h"

namespace bl {

std::string length_mismatch_message(std::size_t n_wl, std::size_t n_values) {
  return "波长与强度数组长度不一致（" + std::to_string(n_wl) + " 与 " + std::to_string(n_values) + "）";
}

void check_same_length(std::size_t n_wl, std::size_t n_values) {
  if (n_wl != n_values) throw InvalidArgument(length_mismatch_message(n_wl, n_values));
}

void check_same_length(std::size_t a, std::size_t b, const char* message) {
  if (a != b) throw InvalidArgument(message);
}

}  // namespace bl
