// The live peak against the rule written out as one plain loop: the first
// sample of the range with the largest non-NaN value, or the range's first
// sample when all of it is NaN; on every instruction set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/peak_finder.h"
#include "numerics/simd.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reference answer for the finder. It returns an index into the whole spectrum, or wl.size() when
// no sample lies in the range, which the test reads as "must throw".
int plain_peak(const std::vector<double>& wl, const std::vector<double>& y, double lo, double hi) {
  std::size_t best = wl.size();
  for (std::size_t i = 0; i < wl.size(); ++i) {
    // Both limits are inclusive.
    if (!(wl[i] >= lo && wl[i] <= hi)) continue;
    // The first clause must come first, because y[best] is out of bounds until a sample has been
    // taken. The strict comparison keeps the earliest of equal values and is false for NaN. The
    // last clause lets the first real number replace a NaN that started the range.
    if (best == wl.size() || y[i] > y[best] || (std::isnan(y[best]) && !std::isnan(y[i]))) best = i;
  }
  return static_cast<int>(best);
}

TEST(RealtimePeak, FirstLargestNonNaNSampleOfTheRange) {
  std::vector<double> wl(23);
  for (std::size_t i = 0; i < wl.size(); ++i) wl[i] = 400.0 + static_cast<double>(i);
  std::vector<double> ramp(23);
  // Rises from 0 to 8 and starts again, so the maximum 8 occurs at indices 8 and 17, and 8 must be
  // reported.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i % 9);
  // Takes the samples by value, so ramp itself stays unchanged for the other cases.
  const auto with = [](std::vector<double> y, std::initializer_list<std::pair<std::size_t, double>> set) {
    for (const auto& [i, v] : set) y[i] = v;
    return y;
  };
  // A lone -inf must still beat NaN, which a running maximum started at -inf with a strict
  // comparison would miss. Since -0.0 equals 0.0, the signed zeros count as a tie and the first
  // sample of the range wins. With 23 samples, index 22 falls in the three left over after five
  // blocks of four.
  const std::vector<std::pair<std::string, std::vector<double>>> cases{
      {"ties: the first of equal maxima", ramp},
      {"NaN at the start of the range", with(ramp, {{0, kNaN}, {1, kNaN}})},
      {"all NaN", std::vector<double>(23, kNaN)},
      {"NaN everywhere but one -inf", with(std::vector<double>(23, kNaN), {{17, -kInf}})},
      {"all -inf", std::vector<double>(23, -kInf)},
      {"+inf twice", with(ramp, {{5, kInf}, {20, kInf}})},
      {"signed zeros only", with(std::vector<double>(23, -0.0), {{9, 0.0}, {4, 0.0}})},
      {"maximum in the remainder past the blocks of four", with(ramp, {{22, 100.0}})},
      {"maximum outside the range is ignored", with(ramp, {{1, 1e9}, {21, 1e9}})},
  };
  for (auto level :
       {bl::SimdLevel::Portable, bl::SimdLevel::Sse2, bl::SimdLevel::Avx2, bl::SimdLevel::Avx512}) {
    // Levels above what this machine supports are skipped; the comparison relies on the enum
    // values rising with capability.
    if (static_cast<int>(level) > static_cast<int>(bl::simd_level_supported())) continue;
    // A named object, so it lives until the end of this pass and covers the finder calls below.
    bl::SimdLevelCap cap(level);
    for (const auto& [name, y] : cases) {
      // The whole axis, a range that starts at index 2 and leaves out both ends, and a gap between
      // two samples that contains none.
      for (const auto& [lo, hi] :
           {std::pair{400.0, 422.0}, std::pair{402.0, 420.0}, std::pair{403.5, 403.9}}) {
        const std::string what = name + " range " + std::to_string(lo) + "-" + std::to_string(hi) + " " +
                                 bl::simd_level_name(level);
        const int want = plain_peak(wl, y, lo, hi);
        if (want == static_cast<int>(wl.size())) {
          EXPECT_THROW(bl::find_peak_realtime(wl, y, lo, hi), std::exception) << what;
        } else {
          EXPECT_EQ(bl::find_peak_realtime(wl, y, lo, hi).peak_index, want) << what;
        }
      }
    }
  }
}

}  // namespace
