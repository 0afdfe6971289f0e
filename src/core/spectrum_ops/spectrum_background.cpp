// Dark-background subtraction of one spectrum.
#include "spectrum_ops/spectrum_background.h"

#include <string>

#include "common/errors.h"
#include "spectrum_ops/frame_math.h"

namespace bl {

// Checks that both spectra have equal length before allocating, then lets subtract_into fill a new
// vector. The inputs stay unchanged, and two empty spectra pass the check.
std::vector<double> subtract_dark(std::span<const double> signal, std::span<const double> dark) {
  if (signal.size() != dark.size())
    throw InvalidArgument("信号长度 " + std::to_string(signal.size()) + " 与暗背景长度 " +
                          std::to_string(dark.size()) + " 不一致");
  std::vector<double> out(signal.size());
  subtract_into(signal, dark, out);
  return out;
}

}  // namespace bl
