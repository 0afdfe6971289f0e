// find_peaks / peak_prominences / peak_widths against SciPy reference results
// (see gen_peak_fixtures.py) on short, flat-topped, NaN-holding and noisy signals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "numerics/errors.h"
#include "numerics/peak_detection.h"

namespace {

// Parsed once and shared by the tests below; "signals" holds the samples by name, and the cases
// refer to them by that name.
const nlohmann::json& fixtures() {
  static const nlohmann::json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/peak_fixtures.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

std::vector<double> vec(const nlohmann::json& a) {
  std::vector<double> v;
  for (const auto& e : a)
    v.push_back(e.is_null() ? std::numeric_limits<double>::quiet_NaN() : e.get<double>());
  return v;
}

// Sizes are compared before any element is read, and null in the fixture demands NaN in the
// result. The tolerance is 1e-10, scaled up with the wanted value once its magnitude passes 1.
void expect_close(const std::vector<double>& got, const nlohmann::json& want_json, const std::string& what) {
  const auto want = vec(want_json);
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "]";
    else
      EXPECT_NEAR(got[i], want[i], 1e-10 * std::max(1.0, std::abs(want[i]))) << what << " [" << i << "]";
  }
}

bl::PeakDetectOptions options(const nlohmann::json& o) {
  bl::PeakDetectOptions opt;
  // A key missing from the fixture leaves the optional empty, which is different from a limit of
  // 0: an empty one sets no condition at all.
  auto get = [&](const char* k, std::optional<double>& dst) {
    if (o.contains(k)) dst = o[k].get<double>();
  };
  get("height_min", opt.height_min);
  get("height_max", opt.height_max);
  get("threshold_min", opt.threshold_min);
  get("distance", opt.distance);
  get("prominence_min", opt.prominence_min);
  get("prominence_max", opt.prominence_max);
  get("width_min", opt.width_min);
  get("width_max", opt.width_max);
  if (o.contains("wlen")) opt.wlen = o["wlen"];
  if (o.contains("rel_height")) opt.rel_height = o["rel_height"];
  return opt;
}

TEST(FindPeaks, MatchesScipyOnAwkwardSignals) {
  for (const auto& c : fixtures()["find_peaks"]) {
    const std::string what = c["signal"].get<std::string>() + " " + c["opts"].dump();
    const auto x = vec(fixtures()["signals"][c["signal"].get<std::string>()]);
    const auto r = bl::find_peaks(x, options(c["opts"]));
    // Indices and bases are integers and must match exactly; only heights, prominences and widths
    // get a tolerance.
    EXPECT_EQ(r.peaks, c["peaks"].get<std::vector<int>>()) << what;
    expect_close(r.peak_heights, c["heights"], what + " heights");
    // The fixture holds prominences only for option sets that ask for them. In the other cases the
    // vector must stay empty, so callers can tell that nothing was computed; widths follow the
    // same rule below.
    if (c.contains("prominences")) {
      expect_close(r.prominences, c["prominences"], what + " prominences");
      EXPECT_EQ(r.left_bases, c["left_bases"].get<std::vector<int>>()) << what;
      EXPECT_EQ(r.right_bases, c["right_bases"].get<std::vector<int>>()) << what;
    } else {
      EXPECT_TRUE(r.prominences.empty()) << what;
    }
    if (c.contains("widths")) {
      expect_close(r.widths, c["widths"], what + " widths");
      expect_close(r.width_heights, c["width_heights"], what + " width_heights");
      expect_close(r.left_ips, c["left_ips"], what + " left_ips");
      expect_close(r.right_ips, c["right_ips"], what + " right_ips");
    } else {
      EXPECT_TRUE(r.widths.empty()) << what;
    }
  }
}

TEST(PeakProminencesAndWidths, MatchScipyForArbitraryIndices) {
  for (const auto& c : fixtures()["direct"]) {
    const std::string what = c["signal"].get<std::string>() + " wlen=" + c["wlen"].dump();
    const auto x = vec(fixtures()["signals"][c["signal"].get<std::string>()]);
    const auto peaks = c["peaks"].get<std::vector<int>>();
    const auto pr = bl::peak_prominences(x, peaks, c["wlen"]);
    expect_close(pr.prominences, c["prominences"], what + " prominences");
    EXPECT_EQ(pr.left_bases, c["left_bases"].get<std::vector<int>>()) << what;
    EXPECT_EQ(pr.right_bases, c["right_bases"].get<std::vector<int>>()) << what;
    // The prominences found with this case's wlen are handed on, so the widths are measured from
    // the same bases. Left out, they would be worked out over the whole signal.
    const auto w = bl::peak_widths(x, peaks, c["rel_height"], &pr);
    expect_close(w.widths, c["widths"], what + " widths");
    expect_close(w.width_heights, c["width_heights"], what + " width_heights");
    expect_close(w.left_ips, c["left_ips"], what + " left_ips");
    expect_close(w.right_ips, c["right_ips"], what + " right_ips");
  }
}

// The peak of 4 at index 2 falls to 0 on both sides, so its prominence is 4. Half of that puts the
// width at height 2, crossed at 1 1/3 and 2 2/3, a width of 4/3. Both calls must agree on it.
TEST(PeakProminencesAndWidths, WidthsWithoutProminenceDataUseTheWholeSignal) {
  const std::vector<double> x{0, 1, 4, 1, 0, 2, 0};
  const std::vector<int> peaks{2};
  const auto pr = bl::peak_prominences(x, peaks);
  const auto a = bl::peak_widths(x, peaks, 0.5);
  const auto b = bl::peak_widths(x, peaks, 0.5, &pr);
  EXPECT_EQ(a.widths, b.widths);
  EXPECT_DOUBLE_EQ(pr.prominences[0], 4.0);
}

TEST(PeakProminencesAndWidths, ManyPeaksOverTheWholeSignalGiveTheBasesOfTheWindowedScan) {
  // With many peaks the whole-signal bases come from tables instead of a
  // scan per peak; a window wider than the signal takes the scan, and both
  // must agree exactly, ties between equal samples included (coarse levels,
  // flat stretches, equal neighbouring peaks, the ends).
  std::mt19937 gen(17);
  // Few levels force many ties: 3 levels over 1001 samples leave long runs of equal bases, while
  // 1000 levels over 9 samples rarely repeat.
  for (int levels : {3, 8, 1000}) {
    for (int n : {9, 64, 1001}) {
      std::uniform_int_distribution<int> level(0, levels - 1);
      std::vector<double> x(static_cast<size_t>(n));
      for (double& v : x) v = level(gen);
      std::vector<int> peaks(static_cast<size_t>(n));
      std::iota(peaks.begin(), peaks.end(), 0);  // every sample, as callers may pass any index
      const auto fast = bl::peak_prominences(x, peaks);
      // The window is wide enough on each side by itself: for n = 9 it is 38, and half of that,
      // 19, already reaches past both ends from any sample.
      const auto scan = bl::peak_prominences(x, peaks, 4 * n + 2);
      const std::string what = std::to_string(levels) + " levels, " + std::to_string(n) + " samples";
      // Samples are small whole numbers, so the differences are exact in double and need no
      // tolerance.
      EXPECT_EQ(fast.prominences, scan.prominences) << what;
      EXPECT_EQ(fast.left_bases, scan.left_bases) << what;
      EXPECT_EQ(fast.right_bases, scan.right_bases) << what;
    }
  }
}

TEST(FindPeaks, RejectsInvalidArguments) {
  const std::vector<double> x{0, 1, 0, 2, 0};
  bl::PeakDetectOptions bad_distance;
  // Distance counts samples between peaks, so anything below 1 has no meaning and is refused.
  bad_distance.distance = 0.5;
  EXPECT_THROW(bl::find_peaks(x, bad_distance), bl::InvalidArgument);
  bl::PeakDetectOptions bad_wlen;
  // A limit of 0 removes no peak but still asks for prominences, the step that uses wlen; without
  // it the bad value might go unread. width_min does the same for rel_height below.
  bad_wlen.prominence_min = 0.0;
  bad_wlen.wlen = 1;
  EXPECT_THROW(bl::find_peaks(x, bad_wlen), bl::InvalidArgument);
  bl::PeakDetectOptions bad_rel;
  bad_rel.width_min = 0.0;
  bad_rel.rel_height = -0.1;
  EXPECT_THROW(bl::find_peaks(x, bad_rel), bl::InvalidArgument);

  // The signal has five samples, so 5 is the first index past the end.
  const std::vector<int> outside{5};
  EXPECT_THROW(bl::peak_prominences(x, outside), bl::InvalidArgument);
  const std::vector<int> negative{-1};
  EXPECT_THROW(bl::peak_prominences(x, negative), bl::InvalidArgument);
  const std::vector<int> ok{1};
  bl::PeakProminences inconsistent{{1.0}, {2}, {3}};  // left base right of the peak
  EXPECT_THROW(bl::peak_widths(x, ok, 0.5, &inconsistent), bl::InvalidArgument);
  // One peak is passed but no prominence entries, so the lengths disagree and must be refused
  // before any entry is read.
  bl::PeakProminences short_data{{}, {}, {}};
  EXPECT_THROW(bl::peak_widths(x, ok, 0.5, &short_data), bl::InvalidArgument);
}

}  // namespace
