// The vectorised per-pixel steps of the frame pipeline give the plain loops'
// results bit for bit, for every instruction set this CPU runs, on lengths
// that leave remainders and on values that stress the arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "numerics/filters.h"
#include "numerics/simd.h"
#include "spectrum_ops/frame_math.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<bl::SimdLevel> levels() {
  std::vector<bl::SimdLevel> out;
  // Relies on the enum values rising with the instruction set, so that everything up to the
  // supported level can run here.
  for (auto l : {bl::SimdLevel::Portable, bl::SimdLevel::Sse2, bl::SimdLevel::Avx2, bl::SimdLevel::Avx512})
    if (static_cast<int>(l) <= static_cast<int>(bl::simd_level_supported())) out.push_back(l);
  return out;
}

// Values around a dark-subtracted baseline, with the awkward ones mixed in:
// signed zeros, values whose fourth power underflows or overflows, NaN, inf.
std::vector<double> awkward(std::size_t n, unsigned seed) {
  const double special[] = {0.0, -0.0, 1e-90, -3e-100, 1e80, -2e90, kNaN, kInf, -kInf, 5e-324};
  std::vector<double> x(n);
  unsigned s = seed;
  for (std::size_t i = 0; i < n; ++i) {
    // A fixed recurrence instead of a random generator: the same seed gives the same data on every
    // platform, and unsigned overflow wraps by definition.
    s = s * 1103515245u + 12345u;
    // Every seventh sample, from index 3 on, is a special value; the others lie between about -103
    // and 103. Lengths up to 3 therefore hold ordinary values only.
    x[i] = i % 7 == 3 ? special[(s >> 8) % 10] : (static_cast<double>((s >> 8) % 20001) - 10000.0) / 97.0;
  }
  return x;
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // NaN matches any NaN, since its payload bits may differ. Everything else is compared by
    // bytes, because == would accept -0.0 for 0.0.
    const bool same =
        std::isnan(want[i]) ? std::isnan(got[i]) : std::memcmp(&got[i], &want[i], sizeof(double)) == 0;
    ASSERT_TRUE(same) << what << " [" << i << "] got " << got[i] << " want " << want[i];
  }
}

// Holds the empty input, whole blocks of eight doubles (8, 512, 2048) and lengths with a
// remainder, such as 2047 = 255 * 8 + 7.
const std::size_t kLengths[] = {0, 1, 3, 7, 8, 17, 33, 512, 2047, 2048};

TEST(FrameMath, SubtractionAndColumnSumsAreThePlainLoops) {
  for (const std::size_t n : kLengths) {
    std::vector<std::vector<double>> rows;
    for (unsigned r = 0; r < 10; ++r) rows.push_back(awkward(n, 11 + r));
    std::vector<double> diff(n), sums(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) diff[i] = rows[0][i] - rows[1][i];
    // Floating-point sums depend on their order, so the rows are added first to last, starting
    // from 0.0; the tested functions must add in the same order.
    for (const auto& row : rows)
      for (std::size_t i = 0; i < n; ++i) sums[i] += row[i];
    std::vector<double> means(n), scaled(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The mean divides by 10 while the scaled sum multiplies by a rounded 1/3. Swapping the two
      // forms could change the last bit and fail the comparison.
      means[i] = sums[i] / 10.0;
      scaled[i] = sums[i] * (1.0 / 3.0);
    }
    std::vector<const double*> ptrs;
    for (const auto& row : rows) ptrs.push_back(row.data());
    for (const auto level : levels()) {
      // The cap lives for one pass of the loop, so it ends before the next level is set.
      bl::SimdLevelCap cap(level);
      const std::string what = std::string(bl::simd_level_name(level)) + " n=" + std::to_string(n);
      std::vector<double> got(n);
      bl::subtract_into(rows[0], rows[1], got);
      expect_same_bits(got, diff, "subtract " + what);
      bl::column_sums(ptrs, got);
      expect_same_bits(got, sums, "column sums " + what);
      bl::column_means(ptrs, 10.0, got);
      expect_same_bits(got, means, "column means " + what);
      bl::column_sums_times(ptrs, 1.0 / 3.0, got);
      expect_same_bits(got, scaled, "scaled column sums " + what);
    }
  }
}

TEST(FrameMath, SoftGateIsThePlainFormulaIncludingOverflowAndUnderflow) {
  for (const std::size_t n : kLengths) {
    const std::vector<double> v = awkward(n, 3);
    std::vector<double> sigma = awkward(n, 5);
    for (double& s : sigma) s = std::abs(s) / 50.0;  // zero, tiny, huge, inf and NaN sigmas included
    for (const double k : {3.0, 0.0, 1e100}) {
      std::vector<double> want = v;
      for (std::size_t i = 0; i < n; ++i) {
        // The argument order matters: std::max returns its first argument when that is NaN, so a
        // NaN sigma stays NaN instead of becoming 1e-12.
        const double band = k * std::max(sigma[i], 1e-12);
        const double t = (band * band) * (band * band);
        const double o4 = (v[i] * v[i]) * (v[i] * v[i]);
        // A value equal to the band is halved, as t / o4 is 1. For 1e-90 the fourth power
        // underflows to 0, and the test avoids dividing by it; for 1e80 it overflows to infinity,
        // the quotient is 0 and the value passes unchanged.
        want[i] = o4 == 0.0 ? 0.0 : v[i] / (1.0 + t / o4);
      }
      for (const auto level : levels()) {
        bl::SimdLevelCap cap(level);
        std::vector<double> got = v;
        bl::soft_gate(got, sigma, k);
        expect_same_bits(
            got, want,
            std::string(bl::simd_level_name(level)) + " n=" + std::to_string(n) + " k=" + std::to_string(k));
      }
    }
  }
}

TEST(FrameMath, WidthFiveMedianIsTheSameOnEveryInstructionSet) {
  for (const std::size_t n : kLengths) {
    std::vector<double> x = awkward(n, 9);
    for (double& v : x)
      if (std::isnan(v)) v = 1.5;  // NaN windows take the general path, tested elsewhere
    std::vector<double> want(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double> w;
      for (long long k = -2; k <= 2; ++k) {
        const long long j = static_cast<long long>(i) + k;
        // Samples beyond the ends count as 0, so a single value has the window 0, 0, x, 0, 0 and a
        // median of 0.
        w.push_back(j < 0 || j >= static_cast<long long>(n) ? 0.0 : x[static_cast<std::size_t>(j)]);
      }
      std::sort(w.begin(), w.end());
      want[i] = w[2];
    }
    for (const auto level : levels()) {
      bl::SimdLevelCap cap(level);
      const std::vector<double> got = bl::medfilt(x, 5);
      ASSERT_EQ(got.size(), n);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], want[i]) << bl::simd_level_name(level) << " n=" << n << " [" << i << "]";
    }
  }
}

}  // namespace
