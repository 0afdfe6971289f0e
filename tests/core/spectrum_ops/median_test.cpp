// The median against sorting, on inputs that trouble a radix selection: ties,
// signs, signed zeros, magnitudes from subnormal to huge, and non-finite
// values, which the median skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numerics/statistics.h"

namespace {

// Compares the library median with a plain reference that drops non-finite values, sorts the rest
// and takes the middle one, or the mean of the middle two. When nothing finite is left the
// reference is NaN. Hand-written edge cases and generated arrays of several sizes go into one
// named list, and a single loop then checks each entry.
double sorted_median(std::vector<double> x) {
  std::erase_if(x, [](double v) { return !std::isfinite(v); });
  if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(x.begin(), x.end());
  const std::size_t m = x.size() / 2;
  return x.size() % 2 ? x[m] : (x[m - 1] + x[m]) / 2.0;
}

TEST(Median, AgreesWithSortingOnAwkwardInputs) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The fixed seed makes runs repeatable with a given standard library; the distributions may
  // differ between libraries.
  std::mt19937_64 rng(5);
  std::vector<std::pair<std::string, std::vector<double>>> cases{
      {"one value", {4.5}},
      {"two values", {-1.0, 3.0}},
      {"signed zeros", {0.0, -0.0, 0.0, -0.0, 1.0}},
      {"only non-finite", {nan, inf, -inf}},
      {"non-finite skipped", {nan, 2.0, inf, -7.0, -inf, 1.0}},
      {"subnormal and huge", {5e-324, -5e-324, 1e308, -1e308, 2.2e-308, 0.0}},
  };
  // Odd and even lengths exercise both the single middle value and the averaged pair.
  for (const std::size_t n : {63, 64, 65, 200, 2047, 2048, 5000}) {
    std::vector<double> ties(n), wide(n), spectrum(n), mixed(n);
    std::uniform_int_distribution<int> small(-3, 3);
    std::normal_distribution<double> noise(0.0, 5.0);
    for (std::size_t i = 0; i < n; ++i) {
      ties[i] = small(rng);
      // The exponent is a multiple of 300 from -900 to 900, so values span about 2^±900 without
      // overflowing.
      wide[i] = std::ldexp(noise(rng), small(rng) * 300);
      // A live spectrum: a noise floor near zero and one broad peak.
      spectrum[i] =
          noise(rng) * 0.01 + 3e4 * std::exp(-std::pow((static_cast<double>(i) - n / 2.0) / 60.0, 2));
      // The NaN test comes first, so index 143, divisible by both 11 and 13, is NaN. The finite
      // values run from 1000 to 1006.
      mixed[i] = i % 11 == 0 ? nan : i % 13 == 0 ? -inf : 1000.0 + static_cast<double>(i % 7);
    }
    const std::string size = " n=" + std::to_string(n);
    cases.push_back({"many ties" + size, ties});
    cases.push_back({"magnitudes 1e-270 to 1e270" + size, wide});
    cases.push_back({"live spectrum" + size, spectrum});
    cases.push_back({"NaN and -inf among equal values" + size, mixed});
    cases.push_back({"all equal" + size, std::vector<double>(n, -2.5)});
  }
  for (const auto& [name, x] : cases) {
    const double want = sorted_median(x);
    const double got = bl::median(x);
    // NaN compares unequal to itself, so it needs its own branch.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << name;
    } else {
      // No tolerance is allowed, but 0.0 and -0.0 compare equal, so the sign of a zero median is
      // left open.
      EXPECT_EQ(got, want) << name;
    }
  }
}

}  // namespace
