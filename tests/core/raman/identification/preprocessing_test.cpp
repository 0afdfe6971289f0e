/*
 * Checks smoothing, ALS baseline and fluorescence removal against stored SciPy results, then their
 * handling of short, mismatched and failing input. fx() takes arrays from a fixture file and
 * expect_close() compares them by their worst difference. hump_spectrum() builds a signal whose
 * background and peaks are known separately, so removal can be judged without a reference. Where a
 * step falls back instead of throwing, a LogCapture made before the call shows the warning.
 */
#include "raman/identification/preprocessing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/errors.h"
#include "common/json.h"
#include "log_capture.h"

namespace bl {
namespace {

const Json& fixtures() {
  // Parsed on the first call and kept for the rest of the run, so later lookups do not read the
  // file again.
  static const Json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/fixtures/preprocessing_fixtures.json");
    return Json::parse(in);
  }();
  return j;
}
std::vector<double> fx(const char* key) {
  return fixtures()[key].get<std::vector<double>>();
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const char* what) {
  // ASSERT returns from this helper only, so the calling test carries on with its next comparison.
  // Equal sizes are needed before both vectors are indexed together.
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0.0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double d = std::abs(got[i] - want[i]);
    if (!(d <= worst)) {
      worst = d;
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << what << ": worst at index " << at << " got " << got[at] << " want " << want[at];
}

TEST(Preprocessing, MatchesSciPyReference) {
  const auto x = fx("x"), y = fx("y");
  expect_close(denoise(y), fx("denoise_default"), 1e-9, "denoise");
  expect_close(denoise(y, 7, 2), fx("denoise_w7_o2"), 1e-9, "denoise 7/2");
  expect_close(denoise(fx("short")), fx("denoise_short"), 1e-9, "denoise of 9 samples");
  // Tolerances widen from 1e-9 for one smoothing pass to 1e-6 for the default ALS solve and 1e-4
  // for the fluorescence and full-chain results.
  expect_close(baseline_als(y), fx("als_default"), 1e-6, "baseline_als");
  expect_close(baseline_als(y, 1e3, 0.05, 3), fx("als_1e3_p05_n3"), 1e-7, "baseline_als 1e3");
  expect_close(remove_fluorescence(x, y), fx("remove_fluorescence"), 1e-4, "remove_fluorescence");
  expect_close(preprocess_full(x, y), fx("preprocess_full"), 1e-4, "preprocess_full");
}

TEST(Preprocessing, DenoiseWindowAdjustments) {
  // A quadratic is reproduced by any window with order ≥ 2, so compare a
  // cubic-breaking signal against an explicit window instead.
  std::vector<double> v(20);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.9 * i) + 0.1 * i * i;
  EXPECT_EQ(denoise(v, 10, 3), denoise(v, 11, 3));    // even window grows by one
  EXPECT_EQ(denoise(v, 11, 12), denoise(v, 11, 10));  // order capped at window − 1
  const std::vector<double> six(v.begin(), v.begin() + 6), seven(v.begin(), v.begin() + 7);
  // A window longer than the data shrinks to the largest odd size that fits: 5 for six samples, 7
  // for seven.
  EXPECT_EQ(denoise(six, 11, 3), denoise(six, 5, 3));
  EXPECT_EQ(denoise(seven, 11, 3), denoise(seven, 7, 3));
  // Guards the line above: both sides would also agree if seven samples were returned unsmoothed.
  EXPECT_NE(denoise(seven, 11, 3), seven);
  const std::vector<double> two{1.0, 5.0};
  // Two samples are too few to smooth and come back unchanged.
  EXPECT_EQ(denoise(two), two);
}

TEST(Preprocessing, AlsOfStraightLineIsTheLine) {
  std::vector<double> line(500);
  for (size_t i = 0; i < line.size(); ++i) line[i] = 3.0 - 0.25 * static_cast<double>(i);
  // A line has zero second differences and fits its own samples exactly, so neither the smoothness
  // penalty nor the uneven weights pull the baseline away from it.
  const auto base = baseline_als(line);
  ASSERT_EQ(base.size(), line.size());
  for (size_t i = 0; i < line.size(); ++i) EXPECT_NEAR(base[i], line[i], 1e-6) << i;
  // Two samples have no second difference. The answer is a zero baseline, not the line through
  // them.
  EXPECT_EQ(baseline_als(std::vector<double>{4.0, 5.0}), (std::vector<double>{0.0, 0.0}));
}

TEST(Preprocessing, AlsSolveFailureFallsBackToZeros) {
  LogCapture log;
  // A negative smoothness weight makes the system indefinite.
  std::vector<double> y(50);
  for (size_t i = 0; i < y.size(); ++i) y[i] = std::sin(0.3 * i);
  const auto base = baseline_als(y, -1e5);
  // The zeros have the input's length, so subtracting the fallback leaves a spectrum as it was.
  EXPECT_EQ(base, std::vector<double>(y.size(), 0.0));
  EXPECT_TRUE(log.contains("ALS 求解失败，回退为零基线：")) << log.text();
}

struct HumpSpectrum {
  // y is the sum of hump and peaks at the same index.
  std::vector<double> x, y, hump, peaks;
};
HumpSpectrum hump_spectrum() {
  HumpSpectrum s;
  // 1500 samples, 2 apart, from 200 to 3198.
  for (int i = 0; i < 1500; ++i) {
    const double x = 200.0 + 2.0 * i;
    const double hump = 2000.0 * std::exp(-std::pow((x - 1500.0) / 1000.0, 2));
    // g is half the width at half height, so 6.0 draws a band 12 wide.
    auto lor = [x](double c, double a, double g) { return a * g * g / ((x - c) * (x - c) + g * g); };
    const double peaks = lor(1000.0, 400.0, 6.0) + lor(1600.0, 800.0, 8.0) + lor(2400.0, 300.0, 6.0);
    s.x.push_back(x);
    s.hump.push_back(hump);
    s.peaks.push_back(peaks);
    s.y.push_back(hump + peaks);
  }
  return s;
}

TEST(Preprocessing, RemoveFluorescenceTakesHumpKeepsPeaks) {
  const auto s = hump_spectrum();
  const auto out = remove_fluorescence(s.x, s.y);
  ASSERT_EQ(out.size(), s.y.size());
  // Away from the peaks the hump is gone.
  for (size_t i = 0; i < out.size(); i += 25) {
    // Points on a peak's flank are skipped. For the 800-high peak at 1600 that means about 100 to
    // either side. The tolerance of 40 is 2 % of the hump's height.
    if (s.peaks[i] < 5.0) {
      EXPECT_NEAR(out[i], 0.0, 40.0) << "x=" << s.x[i];
    }
  }
  // The peaks keep their heights above the new zero.
  for (const auto& [c, a] : {std::pair{1000.0, 400.0}, {1600.0, 800.0}, {2400.0, 300.0}}) {
    // Turns a position back into its index: (1600 - 200) / 2 = 700. The three peak centres fall
    // exactly on samples.
    const size_t i = static_cast<size_t>((c - 200.0) / 2.0);
    EXPECT_NEAR(out[i], a, 0.1 * a) << "peak at " << c;
  }
}

TEST(Preprocessing, RemoveFluorescenceEdgeCases) {
  const std::vector<double> x7{1, 2, 3, 4, 5, 6, 7}, y7{5, 1, 4, 1, 5, 9, 2};
  // Seven samples are returned untouched instead of being fitted.
  EXPECT_EQ(remove_fluorescence(x7, y7), y7);
  try {
    remove_fluorescence(x7, std::vector<double>{1, 2});
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "shift_cm 与 intensity 长度必须一致");
  }
  EXPECT_THROW(preprocess_full(x7, std::vector<double>{1, 2}), InvalidArgument);

  // max_poly_order below 4 still tries order 4: same result as asking for 4 only.
  const auto s = hump_spectrum();
  EXPECT_EQ(remove_fluorescence(s.x, s.y, 2), remove_fluorescence(s.x, s.y, 4));

  // Every order failing leaves the intensity as it came, with the warnings.
  LogCapture log;
  std::vector<double> bad = s.y;
  // A single NaN is enough to make the fit fail at each order tried.
  bad[10] = NAN;
  const auto out = remove_fluorescence(s.x, bad);
  ASSERT_EQ(out.size(), bad.size());
  // NaN never equals itself, so the vectors cannot be compared whole; the bad sample and its
  // neighbour are checked apart.
  EXPECT_TRUE(std::isnan(out[10]));
  EXPECT_EQ(out[11], bad[11]);
  EXPECT_TRUE(log.contains("多项式基线拟合失败(order=4)：")) << log.text();
  // Orders 4 and 7 both being named shows that the search goes on after a failed fit.
  EXPECT_TRUE(log.contains("多项式基线拟合失败(order=7)：")) << log.text();
  EXPECT_TRUE(log.contains("去荧光多项式全部失败，返回原始强度")) << log.text();
}

TEST(Preprocessing, FullChainSwitches) {
  const auto s = hump_spectrum();
  EXPECT_EQ(preprocess_full(s.x, s.y, false, false, false), s.y);
  EXPECT_EQ(preprocess_full(s.x, s.y, true, false, false), denoise(s.y));
  auto expected = remove_fluorescence(s.x, s.y);
  // The ALS baseline is taken from the signal with fluorescence already removed, not from the raw
  // one. Swapping the two steps would break the exact comparison below.
  const auto base = baseline_als(expected);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] -= base[i];
  EXPECT_EQ(preprocess_full(s.x, s.y, false, true, true), expected);
  for (bool a : {false, true}) {
    for (bool b : {false, true}) {
      // Passing b and !b runs fluorescence removal and ALS one without the other, with and without
      // smoothing.
      EXPECT_EQ(preprocess_full(s.x, s.y, a, b, !b).size(), s.y.size());
    }
  }
}

}  // namespace
}  // namespace bl
