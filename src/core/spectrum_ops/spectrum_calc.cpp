// Reflectance, transmittance and absorbance formulas of the R/T/A views.
#include "spectrum_ops/spectrum_calc.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/errors.h"

namespace bl {

namespace {

// Turns raw sample, dark and reference spectra into a dark-corrected ratio, and a ratio into
// absorbance. Reflectance and transmittance share one helper, so its length check and zero rule
// hold for both. Their output is a fraction, the form calc_absorbance takes. No state is kept
// between calls.
std::vector<double> ratio(std::span<const double> sample, std::span<const double> dark,
                          std::span<const double> reference) {
  // Reading past a shorter array would produce garbage, so mismatches fail.
  if (sample.size() != dark.size() || sample.size() != reference.size())
    throw InvalidArgument("样品、暗背景与参考谱长度不一致（" + std::to_string(sample.size()) + "、" +
                          std::to_string(dark.size()) + "、" + std::to_string(reference.size()) + "）");
  std::vector<double> out(sample.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double r = reference[i] - dark[i];
    // Sample 60, dark 10 and reference 110 give 50 / 100 = 0.5. Only an exactly zero denominator
    // is replaced by 0; a NaN denominator passes the test and yields NaN.
    out[i] = r != 0.0 ? (sample[i] - dark[i]) / r : 0.0;
  }
  return out;
}

}  // namespace

std::vector<double> calc_reflectance(std::span<const double> sample, std::span<const double> dark,
                                     std::span<const double> reference) {
  return ratio(sample, dark, reference);
}

std::vector<double> calc_transmittance(std::span<const double> sample, std::span<const double> dark,
                                       std::span<const double> reference) {
  return ratio(sample, dark, reference);
}

std::vector<double> calc_absorbance(std::span<const double> transmittance) {
  std::vector<double> out(transmittance.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = transmittance[i];
    // T = 0.1 gives 1. NaN fails the comparison too, so it takes the same branch as zero and
    // negative values.
    out[i] = t > 0.0 ? -std::log10(t) : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

}  // namespace bl
