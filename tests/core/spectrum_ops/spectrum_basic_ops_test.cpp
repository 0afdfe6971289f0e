// Dark subtraction, frame averaging, the two smoothing stages and the R/T/A
// formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "common/errors.h"
#include "numerics/filters.h"
#include "spectrum_ops/spectrum_average.h"
#include "spectrum_ops/spectrum_background.h"
#include "spectrum_ops/spectrum_calc.h"
#include "spectrum_ops/spectrum_smooth.h"

namespace {

// Puts small hand-calculated inputs and generated curves through the basic per-sample operations
// and compares the results, for the most part by exact equality. The curve from ramp() is a
// straight line with a sine ripple, so that filters of different kind or width give different
// output. The smoothing tests build their expected values by calling the filters directly, so they
// pin down which filter runs, with what parameters and in what order, and not the filters' own
// arithmetic. message_of() turns a failure into its text for checks on the wording.
std::vector<double> ramp(std::size_t n, double a = 1.0, double b = 0.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = a * static_cast<double>(i) + b + 10.0 * std::sin(0.7 * static_cast<double>(i));
  return v;
}

// Catches bl::Error and what derives from it; other exceptions pass through and fail the test.
// When nothing is thrown, the fixed text returned cannot match an expected message.
template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const bl::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(SubtractDark, KeepsNegativesAndRejectsLengthMismatch) {
  const std::vector<double> s{5, 1, 3}, d{2, 4, 3};
  // The second sample is 1 - 4 = -3 and has to stay negative; clipping at zero would bias later
  // averages upwards.
  EXPECT_EQ(bl::subtract_dark(s, d), (std::vector<double>{3, -3, 0}));
  EXPECT_EQ(bl::subtract_dark(s, s), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(message_of([] { bl::subtract_dark(std::vector<double>(512), std::vector<double>(256)); }),
            "信号长度 512 与暗背景长度 256 不一致");
}

TEST(FrameAverage, AveragesTheNewestFramesWithClampedCount) {
  const std::vector<std::vector<double>> f{{1, 10}, {2, 20}, {3, 30}};
  struct Case {
    int n;
    std::vector<double> want;
  };
  // The count is clamped to between 1 and the number of frames: 0 and -4 give the newest frame
  // alone, and 10 averages all three. With 2, the newest frames give (2 + 3) / 2 = 2.5 and (20 +
  // 30) / 2 = 25.
  for (const Case& c : {Case{1, {3, 30}}, Case{0, {3, 30}}, Case{-4, {3, 30}}, Case{2, {2.5, 25}},
                        Case{3, {2, 20}}, Case{10, {2, 20}}})
    EXPECT_EQ(bl::frame_average(f, c.n), c.want) << "n=" << c.n;
  // The same call has to accept a deque as well as a vector of frames.
  const std::deque<std::vector<double>> dq(f.begin(), f.end());
  EXPECT_EQ(bl::frame_average(dq, 2), (std::vector<double>{2.5, 25}));
}

TEST(FrameAverage, FailsOnEmptyOrRaggedBuffers) {
  EXPECT_EQ(message_of([] { bl::frame_average(std::vector<std::vector<double>>{}, 3); }),
            "帧缓冲为空，无法计算帧平均");
  EXPECT_THROW(bl::frame_average(std::vector<std::vector<double>>{{1, 2}, {1, 2, 3}}, 2),
               bl::InvalidArgument);
  // Only the averaged frames need matching lengths.
  EXPECT_EQ(bl::frame_average(std::vector<std::vector<double>>{{1}, {1, 2}, {3, 4}}, 2),
            (std::vector<double>{2, 3}));
}

TEST(SmoothPreCalibration, ReturnsCopiesWhenThereIsNothingToDo) {
  const auto y = ramp(50);
  const auto wl = ramp(50, 1.0, 400.0);
  // A strength of zero or below returns the input unchanged, and so do four samples at full
  // strength further down.
  EXPECT_EQ(bl::smooth_pre_calibration(wl, y, "broadband", 0.0), y);
  EXPECT_EQ(bl::smooth_pre_calibration(wl, y, "broadband", -0.3), y);
  const std::vector<double> four{1, 9, 2, 8};
  EXPECT_EQ(bl::smooth_pre_calibration(four, four, "broadband", 1.0), four);
}

TEST(SmoothPreCalibration, PicksTheFilterOfTheSourceType) {
  const auto y = ramp(400);
  const auto wl = ramp(400, 1.0, 400.0);
  using bl::EdgeMode;
  struct Case {
    std::string type;
    double strength;
    std::vector<double> want;
  };
  // For "broadband" and "line" the sigma is 0.5 + 4.5 · strength, with strength capped at 1: 0.99
  // gives 4.955, while 1.0 and 1.5 both give 5.0. Savitzky-Golay windows must be odd, which is why
  // 28 becomes 27.
  const std::vector<Case> cases{
      {"broadband", 1.0, bl::gaussian_filter1d(y, 5.0, EdgeMode::Reflect)},
      {"broadband", 1.5, bl::gaussian_filter1d(y, 5.0, EdgeMode::Reflect)},
      {"line", 0.33, bl::gaussian_filter1d(y, 0.5 + 4.5 * 0.33, EdgeMode::Reflect)},
      {"broadband", 0.99, bl::gaussian_filter1d(y, 4.955, EdgeMode::Reflect)},
      {"other", 1.0, bl::gaussian_filter1d(y, 2.0, EdgeMode::Reflect)},
      {"led", 0.5, bl::savgol_filter(y, 27, 3)},  // max window 51, raw 28 -> 27
      {"led", 1.0, bl::savgol_filter(y, 51, 3)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bl::smooth_pre_calibration(wl, y, c.type, c.strength), c.want) << c.type << " " << c.strength;

  // 9 points: max window 5, window 5, order 3.
  const auto y9 = ramp(9);
  EXPECT_EQ(bl::smooth_pre_calibration(y9, y9, "led", 1.0), bl::savgol_filter(y9, 5, 3));
  // 6 points: max window 5 is kept within n - 1.
  const auto y6 = ramp(6);
  EXPECT_EQ(bl::smooth_pre_calibration(y6, y6, "led", 1.0), bl::savgol_filter(y6, 5, 3));
}

TEST(SmoothPostVisual, LevelsAndEdgesBehaveAsDesigned) {
  const std::vector<double> c(100, 10.0);
  // Level 0 and a level beyond the highest one both leave the data untouched.
  EXPECT_EQ(bl::smooth_post_visual(c, c, 0), c);
  EXPECT_EQ(bl::smooth_post_visual(c, c, 4), c);
  const std::vector<double> four{1, 2, 3, 4};
  EXPECT_EQ(bl::smooth_post_visual(four, four, 2), four);

  // On a constant array the two zeros beyond each end never reach the median
  // of five (at most two of the five are zeros), so nothing sinks.
  for (double v : bl::smooth_post_visual(c, c, 1)) EXPECT_NEAR(v, 10.0, 1e-12);
  // Where the edge samples are in the minority, the zeros do decide the median.
  const std::vector<double> step{10, 10, 1, 1, 1, 1, 1, 1};
  // The window at the first sample is {0, 0, 10, 10, 1}; sorted, that is 0, 0, 1, 10, 10, with a
  // median of 1.
  EXPECT_EQ(bl::medfilt(step, 5)[0], 1.0);

  const auto x = ramp(300);
  using bl::EdgeMode;
  // The median runs before any Gaussian, and the order matters: a spike has to be removed before
  // it can be spread over its neighbours. Levels 2 and 3 add a second, much wider Gaussian.
  const auto med = bl::medfilt(x, 5);
  EXPECT_EQ(bl::smooth_post_visual(x, x, 1), bl::gaussian_filter1d(med, 3.0, EdgeMode::Reflect));
  EXPECT_EQ(
      bl::smooth_post_visual(x, x, 2),
      bl::gaussian_filter1d(bl::gaussian_filter1d(med, 3.0, EdgeMode::Reflect), 12.0, EdgeMode::Reflect));
  EXPECT_EQ(
      bl::smooth_post_visual(x, x, 3),
      bl::gaussian_filter1d(bl::gaussian_filter1d(med, 5.0, EdgeMode::Reflect), 35.0, EdgeMode::Reflect));
}

TEST(RtaFormulas, RatiosAndAbsorbance) {
  const std::vector<double> sample{60, 15, 30, 5}, dark{10, 10, 10, 10}, ref{110, 10, 20, 30};
  // Each value is (sample - dark) / (ref - dark): 50 / 100 = 0.5, 20 / 10 = 2.0 and -5 / 20 =
  // -0.25, with no clipping to the range 0 to 1. The second sample has a zero denominator and
  // gives 0.0.
  EXPECT_EQ(bl::calc_reflectance(sample, dark, ref), (std::vector<double>{0.5, 0.0, 2.0, -0.25}));
  EXPECT_EQ(bl::calc_transmittance(sample, dark, ref), (std::vector<double>{0.5, 0.0, 2.0, -0.25}));
  EXPECT_THROW(bl::calc_reflectance(sample, dark, std::vector<double>{1, 2}), bl::InvalidArgument);

  // Absorbance is -log10 of the ratio, so 0.1 gives 1 and 1.0 gives 0. Zero, negative and NaN
  // inputs all give NaN; in particular, zero does not become infinity.
  const auto a = bl::calc_absorbance(std::vector<double>{0.1, 1.0, 0.0, -0.1, std::nan("")});
  EXPECT_DOUBLE_EQ(a[0], 1.0);
  EXPECT_DOUBLE_EQ(a[1], 0.0);
  EXPECT_TRUE(std::isnan(a[2]) && std::isnan(a[3]) && std::isnan(a[4]));
}

}  // namespace
