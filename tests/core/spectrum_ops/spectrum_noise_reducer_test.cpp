// DarkReferenceDenoiser: capture, reference statistics, gate and rolling average.
#include <gtest/gtest.h>

#include <cmath>

#include "spectrum_ops/spectrum_noise_reducer.h"

namespace {

using bl::DarkReferenceDenoiser;

// Two alternating frames give mean m and population sigma s on every pixel.
void capture_alternating(DarkReferenceDenoiser& d, double m, double s, int frames, std::size_t pixels = 4) {
  for (int i = 0; i < frames; ++i) d.feed(std::vector<double>(pixels, i % 2 == 0 ? m - s : m + s));
}

TEST(NoiseReducer, IdlePassesFramesThrough) {
  DarkReferenceDenoiser d;
  const std::vector<double> f{1, 2, 3};
  const auto r = d.feed(f);
  EXPECT_EQ(r.phase, "idle");
  EXPECT_EQ(r.output, f);
  EXPECT_EQ(r.raw, f);
  EXPECT_EQ(r.captured, 0);
  EXPECT_EQ(r.target, 0);
  EXPECT_EQ(r.progress, 0.0);
  EXPECT_FALSE(d.has_reference());
}

TEST(NoiseReducer, CaptureProgressAndCompletingFrame) {
  DarkReferenceDenoiser d(20, true, 3.0);
  d.start_capture();
  for (int k = 1; k <= 19; ++k) {
    const std::vector<double> f(3, k % 2 == 0 ? 99.0 : 101.0);
    const auto r = d.feed(f);
    EXPECT_EQ(r.phase, "capturing") << k;
    EXPECT_DOUBLE_EQ(r.progress, k / 20.0);
    EXPECT_EQ(r.captured, k);
    EXPECT_EQ(r.target, 20);
    EXPECT_EQ(r.output, f);
  }
  // The 20th frame joins the reference (mean 100, sigma 1) and is processed.
  const auto r = d.feed(std::vector<double>(3, 99.0));
  EXPECT_EQ(r.phase, "ready");
  EXPECT_EQ(r.progress, 1.0);
  EXPECT_EQ(r.captured, 20);
  EXPECT_EQ(r.target, 20);
  EXPECT_DOUBLE_EQ(r.sigma_mean, 1.0);
  EXPECT_DOUBLE_EQ(r.pp_value, 6.0);
  EXPECT_TRUE(r.stable);
  // -1 against k sigma = 3: -1 * 1 / (1 + 81).
  EXPECT_NEAR(r.output[0], -1.0 / 82.0, 1e-15);
}

TEST(NoiseReducer, SoftGateNumbers) {
  DarkReferenceDenoiser d(2, true, 3.0);
  d.start_capture(1);  // at least two frames
  EXPECT_EQ(d.feed(std::vector<double>{9, 9}).phase, "capturing");
  EXPECT_EQ(d.feed(std::vector<double>{11, 11}).phase, "ready");  // mean 10, sigma 1
  const auto r = d.feed(std::vector<double>{13, 40});
  EXPECT_DOUBLE_EQ(r.output[0], 1.5);
  EXPECT_NEAR(r.output[1], 29.997, 5e-4);
  EXPECT_NEAR(r.output[1], 30.0 * 810000.0 / (810000.0 + 81.0), 1e-9);
  EXPECT_EQ(d.feed(std::vector<double>{7, 10}).output[0], -1.5);  // sign kept
}

TEST(NoiseReducer, IdenticalCaptureGivesZeroNoiseAndStableReference) {
  DarkReferenceDenoiser d(5);
  d.start_capture();
  const std::vector<double> f{3, 7, 11};
  bl::DenoiseResult r;
  for (int i = 0; i < 5; ++i) r = d.feed(f);
  EXPECT_EQ(r.sigma_mean, 0.0);
  EXPECT_EQ(r.pp_value, 0.0);
  EXPECT_TRUE(r.stable);
  EXPECT_EQ(r.output, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(d.feed(f).output, (std::vector<double>{0, 0, 0}));
}

TEST(NoiseReducer, StabilityComparesFirstFrameWithTheLastTwoForThree) {
  // N = 3: A = frame 1, B = frames 2-3. A drift far beyond the spread of B fails.
  DarkReferenceDenoiser unstable(3);
  unstable.start_capture();
  unstable.feed(std::vector<double>(10, 0.0));
  unstable.feed(std::vector<double>(10, 100.0));
  EXPECT_FALSE(unstable.feed(std::vector<double>(10, 101.0)).stable);
  // Split as frames 1-2 / 3 this would be unstable (no spread, drift 10); split
  // as 1 / 2-3 the drift of 5 lies within 2 x the spread of 2.5.
  DarkReferenceDenoiser stable(3);
  stable.start_capture();
  stable.feed(std::vector<double>(10, 0.0));
  stable.feed(std::vector<double>(10, 0.0));
  EXPECT_TRUE(stable.feed(std::vector<double>(10, 10.0)).stable);
}

TEST(NoiseReducer, OtherLengthsPassUnchanged) {
  DarkReferenceDenoiser d(2, false);
  d.start_capture();
  d.feed(std::vector<double>{1, 1, 1});
  // A frame of another length while capturing is not counted.
  const auto odd = d.feed(std::vector<double>{5, 5});
  EXPECT_EQ(odd.phase, "capturing");
  EXPECT_EQ(odd.captured, 1);
  EXPECT_EQ(odd.output, (std::vector<double>{5, 5}));
  EXPECT_EQ(d.feed(std::vector<double>{1, 1, 1}).phase, "ready");
  const auto r = d.feed(std::vector<double>{4, 4, 4, 4});
  EXPECT_EQ(r.phase, "ready");
  EXPECT_EQ(r.output, (std::vector<double>{4, 4, 4, 4}));
}

TEST(NoiseReducer, RollingAverageWindowAndParamChanges) {
  DarkReferenceDenoiser d(2, false, 3.0, true, 8);
  d.start_capture();
  d.feed(std::vector<double>{0});
  EXPECT_EQ(d.feed(std::vector<double>{0}).output[0], 0.0);  // the completing frame is output 1
  // Outputs 2..9 are 2..9; output 9 averages outputs 2..9.
  double last = 0.0;
  for (int k = 2; k <= 9; ++k) last = d.feed(std::vector<double>{double(k)}).output[0];
  EXPECT_DOUBLE_EQ(last, (2 + 3 + 4 + 5 + 6 + 7 + 8 + 9) / 8.0);

  // Shrinking the window keeps the newest 4 (6, 7, 8, 9).
  d.set_params(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4);
  EXPECT_EQ(d.rolling_m(), 4);
  EXPECT_DOUBLE_EQ(d.feed(std::vector<double>{10}).output[0], (7 + 8 + 9 + 10) / 4.0);

  // Off and on again starts a fresh average; the reference is kept.
  d.set_params(std::nullopt, std::nullopt, std::nullopt, false);
  d.set_params(std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(d.has_reference());
  EXPECT_DOUBLE_EQ(d.feed(std::vector<double>{20}).output[0], 20.0);
  EXPECT_DOUBLE_EQ(d.feed(std::vector<double>{10}).output[0], 15.0);
}

TEST(NoiseReducer, SetParamsLeavesAbsentValuesAndClamps) {
  DarkReferenceDenoiser d(20, true, 3.0, false, 8);
  d.set_params(1, std::nullopt, 2.5);
  EXPECT_EQ(d.capture_frames(), 2);
  EXPECT_TRUE(d.use_sigma_gate());
  EXPECT_EQ(d.sigma_k(), 2.5);
  d.set_params(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(d.rolling_m(), 1);
  EXPECT_EQ(d.phase(), "idle");
}

TEST(NoiseReducer, ResetAndRecaptureClearEverything) {
  DarkReferenceDenoiser d(2, false);
  d.start_capture();
  capture_alternating(d, 10.0, 1.0, 2);
  EXPECT_EQ(d.phase(), "ready");
  d.reset();
  EXPECT_EQ(d.phase(), "idle");
  EXPECT_FALSE(d.has_reference());
  const auto r = d.feed(std::vector<double>(4, 10.0));
  EXPECT_EQ(r.output, std::vector<double>(4, 10.0));
  EXPECT_EQ(r.pp_value, 0.0);
  EXPECT_FALSE(r.stable);

  d.start_capture(3);
  capture_alternating(d, 10.0, 1.0, 2);
  EXPECT_EQ(d.phase(), "capturing");
  EXPECT_FALSE(d.has_reference());
}

}  // namespace
