/*
 * Drives a RamanSession through its wizard order (laser, background, calibration, measuring) and
 * checks the frames it turns into Raman shifts and net counts. Everything rests on set_laser: it
 * opens the background step, and the laser, background and offset stored from then on feed
 * process_frame and calibrate_from_si. Spectra are synthetic and given in nanometres, because the
 * session converts to shifts itself. Every test builds its own session, so no state passes between
 * tests. The last test shares one session between a configuring thread and a processing thread.
 */
#include "raman/raman_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "raman/raman_ops.h"

namespace bl {
namespace {

// Both end values are included, so n must be at least 2: the step divides by n - 1.
std::vector<double> axis(double from, double to, int n) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = from + (to - from) * i / (n - 1);
  return v;
}

// Wavelength axis around 532 nm laser whose silicon line sits at `line_cm`.
struct SiFrame {
  std::vector<double> wl, counts;
};
// The 540–560 nm axis spans shifts of about 278 to 940 cm⁻¹ for a 532 nm laser, so the silicon
// region is well inside it. The pseudo-noise depends on the index alone, repeats every 13 samples
// and stays between -0.5 and about 0.42, which makes every run see the same spectrum.
SiFrame si_frame(double line_cm) {
  SiFrame f;
  f.wl = axis(540.0, 560.0, 400);
  const auto shift = wl_to_raman_shift(f.wl, 532.0);
  for (size_t i = 0; i < f.wl.size(); ++i) {
    const double noise = ((i * 7919) % 13) / 13.0 - 0.5;
    f.counts.push_back(100.0 + noise + 2000.0 * std::exp(-0.5 * std::pow((shift[i] - line_cm) / 2.5, 2)));
  }
  return f;
}

TEST(RamanSession, StateTextsAndTransitions) {
  RamanSession s;
  EXPECT_EQ(s.state_value(), "setup");
  s.set_laser(532.0, 100.0);
  EXPECT_EQ(s.get_state(), RamanWizardState::BACKGROUND);
  EXPECT_EQ(s.state_value(), "background");
  // Storing a background does not advance the wizard; confirm_background does, so a background can
  // be looked at before it is accepted.
  s.set_background(std::vector<double>{540.0, 560.0}, std::vector<double>{1.0, 1.0});
  EXPECT_EQ(s.state_value(), "background");
  s.confirm_background();
  EXPECT_EQ(s.state_value(), "calibration");
  s.confirm_calibration();
  EXPECT_EQ(s.state_value(), "measuring");
  // Preconditions only, not the current state: going back is allowed.
  s.skip_background();
  EXPECT_EQ(s.state_value(), "calibration");
  s.reset();
  EXPECT_EQ(s.state_value(), "setup");
  EXPECT_THROW(s.get_config(), RamanStateError);
}

TEST(RamanSession, SetLaserValidation) {
  struct Case {
    double laser, integ;
    const char* message;
  };
  // The NaN row matters because NaN compares false with both limits: a test of the form "below 200
  // or above 2000" would let it through.
  const Case bad[] = {
      {199.9, 100.0, "激光波长须在 200–2000 nm 之间，收到 199.9 nm"},
      {532.0, 0.5, "积分时间须在 1–300000 ms 之间，收到 0.5 ms"},
      {2000.1, 0.0, "激光波长须在 200–2000 nm 之间，收到 2000.1 nm"},  // laser checked first
      {NAN, 100.0, "激光波长须在 200–2000 nm 之间，收到 nan nm"},
  };
  for (const auto& c : bad) {
    RamanSession s;
    try {
      s.set_laser(c.laser, c.integ);
      // ADD_FAILURE carries on with the remaining rows, where FAIL would return from the whole
      // test.
      ADD_FAILURE() << c.laser;
    } catch (const RamanInvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(s.state_value(), "setup") << c.laser;
  }
  RamanSession s;
  // Both upper limits are themselves valid values.
  s.set_laser(2000.0, 300000.0);
  EXPECT_EQ(s.state_value(), "background");
  // A failed call later leaves the earlier configuration intact.
  EXPECT_THROW(s.set_laser(100.0, 10.0), InvalidArgument);
  EXPECT_EQ(s.get_config().laser_nm, 2000.0);
}

// Two kinds of precondition appear here. set_background depends on the current state and names it
// in its message, while the other calls ask whether the data they need has been stored.
TEST(RamanSession, StateErrorsCarryTheStateText) {
  RamanSession s;
  const std::vector<double> wl{540.0, 550.0}, in{1.0, 2.0};
  try {
    s.set_background(wl, in);
    FAIL();
  } catch (const RamanStateError& e) {
    EXPECT_STREQ(e.what(), "当前状态为 setup，须在 BACKGROUND 状态下保存背景");
  }
  EXPECT_THROW(s.confirm_background(), RamanStateError);
  try {
    s.skip_background();
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "请先调用 set_laser()");
  }
  try {
    s.process_frame(wl, in);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "请先完成向导设置（调用 set_laser()）");
  }
  try {
    s.get_config();
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "向导尚未完成，laser_nm 未设置");
  }
  s.set_laser(532.0, 100.0);
  try {
    s.confirm_background();
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "请先调用 set_background() 保存背景帧");
  }
  s.skip_background();
  // The first pass runs in calibration; confirm_calibration at its end moves the session to
  // measuring for the second.
  for (const char* expected : {"calibration", "measuring"}) {
    try {
      s.set_background(wl, in);
      FAIL();
    } catch (const RamanStateError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("当前状态为 ") + expected + "，须在 BACKGROUND 状态下保存背景");
    }
    s.confirm_calibration();
  }
}

// process_frame needs just the laser, not a finished wizard, so these calls get past the state
// check and fail on their arguments.
TEST(RamanSession, FailureKindsAreDistinct) {
  RamanSession s;
  s.set_laser(532.0, 100.0);
  // A wavelength ≤ 0 is an invalid argument, not a state error.
  try {
    s.process_frame(std::vector<double>{0.0, 540.0}, std::vector<double>{1.0, 1.0});
    FAIL();
  } catch (const StateError&) {
    FAIL() << "wrong kind";
  } catch (const RamanInvalidArgument& e) {
    EXPECT_STREQ(e.what(), "样品波长数组中含有 ≤ 0 的值，无法计算拉曼位移");
  }
  // Mismatched arrays are refused instead of reading past the shorter one.
  EXPECT_THROW(s.process_frame(std::vector<double>{540.0, 541.0}, std::vector<double>{1.0}),
               RamanInvalidArgument);
}

TEST(RamanSession, BackgroundSubtractionHoldsEndValues) {
  RamanSession s;
  s.set_laser(532.0, 100.0);
  s.set_background(std::vector<double>{545.0, 555.0}, std::vector<double>{10.0, 30.0});
  s.skip_background();  // keeps the stored background
  const std::vector<double> wl{540.0, 545.0, 550.0, 555.0, 560.0};
  const std::vector<double> raw{100.0, 100.0, 100.0, 5.0, 100.0};
  const RamanFrame f = s.process_frame(wl, raw);
  EXPECT_TRUE(f.has_background);
  EXPECT_FALSE(f.calibrated);
  EXPECT_EQ(f.raw_count, raw);
  // The background is interpolated between its two points and held flat outside them: 10, 10, 20,
  // 30, 30. At 550 nm that gives 100 - 20 = 80, and at 555 nm 5 - 30 = -25.
  EXPECT_EQ(f.net_count, (std::vector<double>{90.0, 90.0, 80.0, -25.0, 70.0}));  // negative kept
  EXPECT_EQ(f.raman_shift, wl_to_raman_shift(wl, 532.0));
}

// A single background point is accepted when stored but counts as zero when subtracted, so the net
// counts equal the raw ones.
TEST(RamanSession, UnusableBackgroundMeansZeros) {
  RamanSession s;
  s.set_laser(532.0, 100.0);
  s.set_background(std::vector<double>{545.0}, std::vector<double>{10.0});
  const RamanFrame f = s.process_frame(std::vector<double>{540.0, 550.0}, std::vector<double>{3.0, 4.0});
  EXPECT_EQ(f.net_count, (std::vector<double>{3.0, 4.0}));
}

TEST(RamanSession, SiliconCalibration) {
  RamanSession s;
  s.set_laser(532.0, 100.0);
  s.skip_background();
  const SiFrame si = si_frame(518.0);
  const auto found = s.calibrate_from_si(si.wl, si.counts);
  ASSERT_TRUE(found.has_value());
  // Samples near the line are about 1.7 cm⁻¹ apart, so the nearest one can be some 0.8 off; the
  // tolerance of 0.1 relies on refinement between samples.
  EXPECT_NEAR(*found, 518.0, 0.1);
  const double offset = s.get_config().calibration_offset;
  EXPECT_NEAR(offset, 2.0, 0.1);
  // Measured on the uncorrected axis: calibrating again gives the same offset.
  EXPECT_EQ(s.calibrate_from_si(si.wl, si.counts), found);
  // If the search ran on the corrected axis, the second pass would find the line near 520 and
  // replace the offset of about 2 with one near 0.
  EXPECT_EQ(s.get_config().calibration_offset, offset);

  s.confirm_calibration();
  const RamanFrame f = s.process_frame(si.wl, si.counts);
  EXPECT_TRUE(f.calibrated);
  const auto plain = wl_to_raman_shift(si.wl, 532.0);
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_DOUBLE_EQ(f.raman_shift[i], plain[i] + offset);

  // No line: offset stays, and skip resets it to zero.
  std::vector<double> flat(si.wl.size(), 7.0);
  EXPECT_FALSE(s.calibrate_from_si(si.wl, flat).has_value());
  EXPECT_EQ(s.get_config().calibration_offset, offset);
  s.confirm_calibration(true);
  EXPECT_EQ(s.get_config().calibration_offset, 0.0);
  EXPECT_FALSE(s.process_frame(si.wl, si.counts).calibrated);

  // set_laser clears offset and background; a failed one changes nothing.
  s.set_laser(532.0, 100.0);
  s.set_background(si.wl, std::vector<double>(si.wl.size(), 50.0));
  s.calibrate_from_si(si.wl, si.counts);
  // The laser is valid and the integration time is not, so this catches a set_laser that stores or
  // clears anything before both checks have passed.
  EXPECT_THROW(s.set_laser(532.0, 0.0), InvalidArgument);
  EXPECT_TRUE(s.get_config().background_int.has_value());
  EXPECT_NE(s.get_config().calibration_offset, 0.0);
  s.set_laser(785.0, 50.0);
  const RamanConfig cfg = s.get_config();
  EXPECT_EQ(cfg.calibration_offset, 0.0);
  EXPECT_FALSE(cfg.background_int.has_value());
  EXPECT_EQ(cfg.integration_ms, 50.0);
}

TEST(RamanSession, ConfigIsACopy) {
  RamanSession s;
  s.set_laser(532.0, 100.0);
  std::vector<double> wl{540.0, 560.0}, in{1.0, 2.0};
  s.set_background(wl, in);
  in[0] = 99.0;  // the session keeps its own copy
  RamanConfig cfg = s.get_config();
  ASSERT_TRUE(cfg.background_int.has_value());
  EXPECT_EQ((*cfg.background_int)[0], 1.0);
  (*cfg.background_int)[0] = 50.0;
  EXPECT_EQ((*s.get_config().background_int)[0], 1.0);
}

// The reader checks sizes and not values, since a frame may belong to either laser setting. It
// tolerates StateError alone; another exception type would leave the thread function and end the
// program.
TEST(RamanSession, ConcurrentConfigureAndProcessStayConsistent) {
  RamanSession s;
  s.set_laser(532.0, 100.0);
  const SiFrame si = si_frame(518.0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      try {
        const RamanFrame f = s.process_frame(si.wl, si.counts);
        ASSERT_EQ(f.raman_shift.size(), si.wl.size());
        ASSERT_EQ(f.net_count.size(), si.wl.size());
      } catch (const StateError&) {
        // between reset and set_laser
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
    s.reset();
    // Even passes use 785 nm, which puts this axis at negative shifts, far from the silicon line,
    // so the calibration result is deliberately ignored.
    s.set_laser(i % 2 ? 532.0 : 785.0, 100.0);
    s.set_background(si.wl, si.counts);
    s.calibrate_from_si(si.wl, si.counts);
  }
  // Must come before join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace bl
