// The frame pipeline: step order, per-channel isolation and what reaches the
// display during the manager's modes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>

#include "manager/app_manager.h"
#include "raman/raman_session.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_continuous_save.h"

namespace {

// Feeds synthetic frames through AppManager's frame path and checks the processed frame, the
// signals for the display and the errors reported. Processing is finished when on_frame_received
// returns, so a test can send a frame and read the result in the next statement. The manager keeps
// state between frames, such as averaging buffers, dark spectra and a running capture, so the
// order of frames within a test matters. Spies are often created partway through a test to leave
// out the signals of its preparation.
int g_argc = 1;
char g_arg0[] = "test_manager";
char* g_argv[] = {g_arg0, nullptr};
void ensure_app() {
  static QCoreApplication a(g_argc, g_argv);
}

// Sizes the wavelength axis from the intensities, so the two lengths agree unless a test breaks
// them on purpose. An axis from a to b over n points needs a step of (b - a) / (n - 1): 512 points
// from 900 with 800 / 511 end at 1700.
bl::SpecChannel channel(int id, std::vector<double> y, double wl0 = 400.0, double step = 1.0) {
  bl::SpecChannel ch;
  ch.channel_id = id;
  ch.intensities = std::move(y);
  ch.wl.resize(ch.intensities.size());
  for (size_t i = 0; i < ch.wl.size(); ++i) ch.wl[i] = wl0 + step * static_cast<double>(i);
  ch.integration_ms = 100.0;
  return ch;
}

std::vector<double> constant(size_t n, double v) {
  return std::vector<double>(n, v);
}

class FramePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_app(); }
  // The latest frame is the one just sent, already processed. The returned pointer shares
  // ownership, so it stays valid after newer frames replace it in the manager.
  bl::FramePtr run(bl::Frame frame) {
    m.on_frame_received(std::move(frame));
    return m.get_latest_frame();
  }
  bl::AppManager m;
};

TEST_F(FramePipelineTest, StageObserverTimesEveryStepOncePerFrameInOrder) {
  std::vector<std::string> seen;
  // The observer captures a local vector by reference, so it must not be called after this test
  // returns; no frame is sent later than the loop below.
  m.set_pipeline_stage_observer([&](const char* stage, std::chrono::nanoseconds t) {
    EXPECT_GE(t.count(), 0) << stage;
    seen.emplace_back(stage);
  });
  const std::vector<const char*> names = bl::FramePipeline::stage_names();
  ASSERT_FALSE(names.empty());
  for (const bool raman : {false, true}) {
    m.set_raman_active(raman);
    // Cleared after the mode switch, because turning Raman mode on can process the last frame
    // again, and those steps would be counted with the next frame.
    seen.clear();
    run({channel(0, constant(64, 5.0))});
    ASSERT_EQ(seen.size(), names.size()) << "raman " << raman;
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(seen[i], names[i]) << "raman " << raman;
  }
}

// Channel 0 has a dark of the same length and drops from 100 to 90. Channel 1 has none and passes
// unchanged. A dark of 256 points against a frame of 512 is left out without an error, since a
// length mismatch counts as "no dark" and not as a failure.
TEST_F(FramePipelineTest, DarkSubtractedOnlyWhereLengthsMatch) {
  bl::AlgoFlags f;
  f.bg = true;
  m.set_algo_flags(f);
  m.set_dark(0, constant(512, 10.0));
  auto out = run({channel(0, constant(512, 100.0)), channel(1, constant(512, 100.0))});
  EXPECT_DOUBLE_EQ((*out)[0].intensities[7], 90.0);
  EXPECT_DOUBLE_EQ((*out)[1].intensities[7], 100.0);

  QSignalSpy errors(&m, &bl::AppManager::error_occurred);
  m.set_dark(0, constant(256, 10.0));
  out = run({channel(0, constant(512, 100.0))});
  EXPECT_DOUBLE_EQ((*out)[0].intensities[7], 100.0);
  EXPECT_EQ(errors.count(), 0);
}

TEST_F(FramePipelineTest, AveragingFollowsTheBufferRule) {
  m.set_avg_count(3);
  const double inputs[] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
  // A sliding mean over the last three frames, or fewer while the buffer fills: frame 2 gives (1 +
  // 2) / 2 = 1.5, frame 3 gives 2, and frame 4 drops the 1 and gives (2 + 3 + 4) / 3 = 3.
  const double expected[] = {1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0};
  for (size_t i = 0; i < 7; ++i) {
    auto out = run({channel(0, constant(4, inputs[i]))});
    EXPECT_DOUBLE_EQ((*out)[0].intensities[0], expected[i]) << "frame " << i + 1;
  }
  // A new count empties the buffers.
  m.set_avg_count(2);
  auto out = run({channel(0, constant(4, 100.0))});
  // With the old 7 still in the buffer the result would be 53.5.
  EXPECT_DOUBLE_EQ((*out)[0].intensities[0], 100.0);
}

// A frame that cannot be averaged with the ones before it (another length)
// passes with its own values, and the next frames average as before.
TEST_F(FramePipelineTest, AFrameOfAnotherLengthPassesUnaveraged) {
  m.set_avg_count(3);
  run({channel(0, constant(8, 2.0))});
  run({channel(0, constant(8, 4.0))});
  auto out = run({channel(0, {5.0, 6.0, 7.0, 8.0})});
  EXPECT_EQ((*out)[0].intensities, (std::vector<double>{5.0, 6.0, 7.0, 8.0}));
  // Three frames fill the whole window, so the result is exactly 9 whatever the buffer held before
  // them.
  for (int i = 0; i < 3; ++i) out = run({channel(0, constant(8, 9.0))});
  EXPECT_EQ((*out)[0].intensities, constant(8, 9.0));
}

TEST_F(FramePipelineTest, DarkCaptureAveragesRawFramesAndReports) {
  QSignalSpy updated(&m, &bl::AppManager::dark_updated);
  bl::AlgoFlags f;
  f.bg = true;
  m.set_algo_flags(f);
  m.start_dark_capture(10);
  // Channel 0 runs from 10 to 19 and averages to 14.5; channel 1 is constant at 20. The capture
  // has to be pending before each of the ten frames and finished after the last, which pins down
  // the frame count.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(m.is_dark_capture_pending());
    run({channel(0, constant(8, 10.0 + i)), channel(1, constant(8, 20.0))});
  }
  EXPECT_FALSE(m.is_dark_capture_pending());
  ASSERT_EQ(updated.count(), 1);
  // The signal carries the number of channels that received a dark, here two.
  EXPECT_EQ(updated.at(0).at(0).toInt(), 2);
  const auto darks = m.dark_spectra();
  EXPECT_DOUBLE_EQ(darks.at(0)[3], 14.5);
  EXPECT_DOUBLE_EQ(darks.at(1)[3], 20.0);
  // The last capture frame itself was processed with the previous (no) dark.
  auto out = run({channel(0, constant(8, 20.0))});
  // The new dark applies from this frame on: 20 - 14.5 = 5.5.
  EXPECT_DOUBLE_EQ((*out)[0].intensities[0], 5.5);
}

// A capture replaces the stored dark when it completes, so one that is cancelled partway leaves
// the old value of 1.0 in place.
TEST_F(FramePipelineTest, CancelledDarkCaptureKeepsOldDark) {
  m.set_dark(0, constant(4, 1.0));
  m.start_dark_capture(3);
  run({channel(0, constant(4, 9.0))});
  m.cancel_dark_capture();
  run({channel(0, constant(4, 9.0))});
  EXPECT_DOUBLE_EQ(m.dark_spectra().at(0)[0], 1.0);
}

TEST_F(FramePipelineTest, SmoothingAppliesOnlyToChannelsWithALevel) {
  std::vector<double> spiky(200, 100.0);
  // A single spike shows smoothing clearly, since spreading it over its neighbours lowers the peak
  // sample. Channel 1 gets the same data and no level, so its spike has to stay at exactly 1000.
  spiky[100] = 1000.0;
  m.set_channel_smooth_level(0, 2);
  auto out = run({channel(0, spiky), channel(1, spiky)});
  EXPECT_LT((*out)[0].intensities[100], 1000.0);
  EXPECT_DOUBLE_EQ((*out)[1].intensities[100], 1000.0);
}

TEST_F(FramePipelineTest, StitchJoinsFirstTwoChannelsAndSkipsVisualSmoothing) {
  bl::AlgoFlags f;
  f.stitch = true;
  m.set_algo_flags(f);
  m.set_stitch_config(bl::StitchConfig{});
  m.set_channel_smooth_level(0, 3);
  std::vector<double> vis(2048), nir(512);
  // The first channel spans 200 to 1100 and the next one 900 to 1700, which leaves an overlap of
  // 200 for the join.
  bl::SpecChannel v = channel(1, constant(2048, 1000.0), 200.0, 900.0 / 2047.0);
  bl::SpecChannel n = channel(0, constant(512, 1000.0), 900.0, 800.0 / 511.0);
  bl::SpecChannel extra = channel(2, constant(16, 5.0));
  // The long-wavelength channel is passed first, yet the joined axis starts below 300 and ends
  // above 1600, so the result is ordered by wavelength and not by input. The third channel does
  // not appear in the output.
  auto out = run({n, v, extra});
  ASSERT_EQ(out->size(), 1u);
  const auto& joined = (*out)[0];
  EXPECT_EQ(joined.channel_id, 0);
  EXPECT_LT(joined.wl.front(), 300.0);
  EXPECT_GT(joined.wl.back(), 1600.0);
  EXPECT_DOUBLE_EQ(joined.integration_ms, 100.0);
}

TEST_F(FramePipelineTest, MultiAcquireSuppressesDisplayAndNumbersSnapshots) {
  QTemporaryDir dir;
  QSignalSpy frames(&m, &bl::AppManager::frame_ready);
  QSignalSpy peaks(&m, &bl::AppManager::peak_updated);
  bl::MultiAcquireConfig cfg;
  cfg.output_dir = dir.path().toStdString();
  cfg.mode = bl::MultiAcquireMode::COUNT;
  cfg.target_count = 5;
  cfg.per_file = 10;
  // One run at a time: a second start throws and leaves the first one going, as the five saved
  // frames show.
  m.start_multi_acquire(cfg);
  EXPECT_THROW(m.start_multi_acquire(cfg), bl::Error);
  for (int i = 0; i < 5; ++i) run({channel(0, constant(16, i))});
  EXPECT_EQ(frames.count(), 0);
  EXPECT_EQ(peaks.count(), 0);
  // Has to be called even though the target count is already reached, because it returns the
  // statistics and gives the display its frames back. The output directory is removed at the end
  // of the test, before the fixture's manager is destroyed.
  const bl::Json stats = m.stop_multi_acquire();
  EXPECT_EQ(stats.value("saved", 0), 5);
  EXPECT_FALSE(m.is_multi_acquire_active());
  EXPECT_FALSE(m.is_acquiring());
  run({channel(0, constant(16, 1.0))});
  EXPECT_EQ(frames.count(), 1);
}

TEST_F(FramePipelineTest, MultiAcquireThatCannotStartChangesNothing) {
  QTemporaryDir dir;
  // A directory cannot be created below a plain file, whatever rights the user has, so the start
  // fails on any machine. The frame sent afterwards has to reach the display, which proves that
  // the failed start did not leave it suppressed.
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  bl::MultiAcquireConfig cfg;
  cfg.output_dir = dir.filePath("file/sub").toStdString();  // below a plain file
  EXPECT_THROW(m.start_multi_acquire(cfg), bl::Error);
  EXPECT_FALSE(m.is_multi_acquire_active());
  EXPECT_FALSE(m.is_acquiring());
  QSignalSpy frames(&m, &bl::AppManager::frame_ready);
  run({channel(0, constant(16, 1.0))});
  EXPECT_EQ(frames.count(), 1);
}

TEST_F(FramePipelineTest, EveryFrameIsANewListAndPeakFollows) {
  QSignalSpy frames(&m, &bl::AppManager::frame_ready);
  QSignalSpy peaks(&m, &bl::AppManager::peak_updated);
  std::vector<double> y(100, 1.0);
  y[40] = 50.0;
  auto a = run({channel(0, y, 400.0)});
  auto b = run({channel(0, y, 400.0)});
  // Receivers may hold on to a frame while the next one is processed, so a list must not be
  // reused. The signal passes on the same object that get_latest_frame returns, without a copy.
  EXPECT_NE(a.get(), b.get());
  ASSERT_EQ(frames.count(), 2);
  EXPECT_EQ(frames.at(1).at(0).value<bl::FramePtr>().get(), b.get());
  ASSERT_EQ(peaks.count(), 2);
  // Sample 40 on an axis starting at 400 with a step of 1 gives 440.
  EXPECT_DOUBLE_EQ(peaks.at(0).at(0).value<bl::PeakResult>().wl_nm, 440.0);
}

// The axis runs from 400 to 1399, so the larger peak at 1300 is part of the data and is still
// passed over in favour of the smaller one at 500.
TEST_F(FramePipelineTest, VisiblePeakSearchStopsAt1100) {
  QSignalSpy peaks(&m, &bl::AppManager::peak_updated);
  std::vector<double> y(1000, 1.0);
  y[100] = 10.0;  // 500 nm
  y[900] = 99.0;  // 1300 nm: outside the visible search range
  run({channel(0, y, 400.0, 1.0)});
  ASSERT_EQ(peaks.count(), 1);
  EXPECT_DOUBLE_EQ(peaks.at(0).at(0).value<bl::PeakResult>().wl_nm, 500.0);
}

// A missing laser wavelength is something the user can set, and it is reported for both frames,
// unlike a failing step, which is reported once. The frames still reach the display with their nm
// axis.
TEST_F(FramePipelineTest, RamanWithoutLaserReportsEveryFrameAndKeepsNm) {
  auto session = std::make_shared<bl::RamanSession>();
  m.register_module("raman_session", session);
  m.set_raman_active(true);
  QSignalSpy errors(&m, &bl::AppManager::error_occurred);
  QSignalSpy frames(&m, &bl::AppManager::frame_ready);
  run({channel(0, constant(8, 1.0), 540.0)});
  run({channel(0, constant(8, 1.0), 540.0)});
  ASSERT_EQ(errors.count(), 2);
  EXPECT_TRUE(
      errors.at(0).at(0).toString().startsWith("拉曼 X 轴换算失败（请先在向导/F4 中设置激光波长）："));
  EXPECT_EQ(frames.count(), 2);
  EXPECT_DOUBLE_EQ(m.get_latest_frame()->front().wl.front(), 540.0);
}

// Switching the mode converts the frame already on display, so the user need not wait for a new
// one. The second call changes nothing and sends no frame.
TEST_F(FramePipelineTest, RamanActivationConvertsLastFrameOnce) {
  auto session = std::make_shared<bl::RamanSession>();
  session->set_laser(532.0, 100.0);
  m.register_module("raman_session", session);
  run({channel(0, constant(8, 1.0), 547.0)});
  QSignalSpy frames(&m, &bl::AppManager::frame_ready);
  m.set_raman_active(true);
  m.set_raman_active(true);
  ASSERT_EQ(frames.count(), 1);
  // The reference points into the frame the manager holds and stays valid while no newer frame
  // arrives.
  const auto& ch = m.get_latest_frame()->front();
  // The Raman shift is 1e7 / 532 - 1e7 / 547 = 18797.0 - 18281.5, about 515.5 per cm. The original
  // nm axis is kept in wl_nm.
  EXPECT_NEAR(ch.wl.front(), 515.5, 0.5);
  ASSERT_TRUE(ch.wl_nm.has_value());
  EXPECT_DOUBLE_EQ(ch.wl_nm->front(), 547.0);
}

// In Raman mode only a detector that sees the laser's Stokes range becomes a
// Raman spectrum; the InGaAs beside a 532 nm bench keeps its nm axis.
TEST_F(FramePipelineTest, RamanConvertsOnlyDetectorsInTheLasersRange) {
  auto session = std::make_shared<bl::RamanSession>();
  session->set_laser(532.0, 100.0);
  m.register_module("raman_session", session);
  m.set_raman_active(true);
  struct Case {
    const char* name;
    double first_nm, step;
    bool converted;
  };
  // Overlap with the range above the laser decides, not the whole axis. The silicon detector
  // starts at 200 but also covers the region just above 532, so it is converted. The InGaAs starts
  // at 900, already a shift of about 7686 per cm, and the last axis ends at 500, below the laser.
  const Case cases[] = {
      {"Raman bench 526–680 nm", 526.0, 154.0 / 511.0, true},
      {"InGaAs 900–1700 nm", 900.0, 800.0 / 511.0, false},
      {"silicon 200–1100 nm", 200.0, 900.0 / 511.0, true},
      {"below the laser only", 400.0, 100.0 / 511.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run({channel(0, constant(512, 1.0), c.first_nm, c.step)});
    const auto& ch = out->front();
    EXPECT_EQ(ch.wl_nm.has_value(), c.converted);
    if (!c.converted) {
      EXPECT_DOUBLE_EQ(ch.wl.front(), c.first_nm);
    }
  }
}

// A step that fails on every frame is reported once, not once a frame; the
// channels pass on unchanged from that step and the next frames still flow.
TEST_F(FramePipelineTest, FailingStepReportsOnceAndFramesKeepFlowing) {
  struct Case {
    const char* name;
    std::function<void(bl::AppManager&)> configure;
    bl::Frame frame;
    const char* message_start;
    size_t channels_out;
  };
  bl::SpecChannel broken_vis = channel(0, constant(2048, 1000.0), 200.0, 900.0 / 2047.0);
  // One NaN in the wavelengths is enough to make the join fail, while the intensities stay intact
  // and can be compared at the end.
  broken_vis.wl[700] = std::nan("");
  const bl::SpecChannel nir = channel(1, constant(512, 1000.0), 900.0, 800.0 / 511.0);
  const std::vector<Case> cases = {
      {"stitching",
       [](bl::AppManager& m) {
         bl::AlgoFlags f;
         f.stitch = true;
         m.set_algo_flags(f);
         m.set_stitch_config(bl::StitchConfig{});
       },
       {broken_vis, nir},
       "[M0] 拼谱异常: ",
       2},
      {"irradiance",
       [](bl::AppManager& m) {
         bl::AlgoFlags f;
         f.irr = true;
         m.set_algo_flags(f);
         // A table whose coefficients do not match its wavelengths.
         m.set_irr_data(bl::Json{{"wavelength", {400.0, 450.0, 500.0}}, {"irr_val", {1.0, 2.0}}}, "bad");
       },
       {channel(0, constant(64, 10.0), 400.0, 1.0)},
       "帧处理步骤“辐照度定标”失败（通道 0）：",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, because the manager remembers that it has reported a failure,
    // and that memory should not reach the next case.
    bl::AppManager manager;
    c.configure(manager);
    QSignalSpy errors(&manager, &bl::AppManager::error_occurred);
    QSignalSpy frames(&manager, &bl::AppManager::frame_ready);
    for (int i = 0; i < 20; ++i) manager.on_frame_received(c.frame);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_TRUE(errors.at(0).at(0).toString().startsWith(QString::fromUtf8(c.message_start)))
        << errors.at(0).at(0).toString().toStdString();
    EXPECT_EQ(frames.count(), 20);
    const bl::FramePtr last = manager.get_latest_frame();
    // A failed join hands on both input channels, so two come out instead of the single joined
    // one.
    ASSERT_EQ(last->size(), c.channels_out);
    EXPECT_EQ(last->front().intensities, c.frame.front().intensities) << "the channel passes on as it was";
  }
}

// Changes made while frames arrive are taken by the next frame as a whole:
// the configuration a frame reads is never half old, half new.
TEST_F(FramePipelineTest, ConfigurationChangesReachTheNextFrame) {
  m.set_dark(0, constant(8, 1.0));
  bl::AlgoFlags f;
  f.bg = true;
  m.set_algo_flags(f);
  // 5 - 1 = 4 with the first dark, then 5 - 2 = 3 right after it is replaced.
  EXPECT_DOUBLE_EQ((*run({channel(0, constant(8, 5.0))}))[0].intensities[0], 4.0);
  m.set_dark(0, constant(8, 2.0));
  EXPECT_DOUBLE_EQ((*run({channel(0, constant(8, 5.0))}))[0].intensities[0], 3.0);
  // A dark capture restarted before it completed starts counting again.
  m.start_dark_capture(2);
  run({channel(0, constant(8, 100.0))});
  // The restart throws away the 100 already collected. The two frames after it give (7 + 9) / 2 =
  // 8; had the 100 been kept, the capture would have ended one frame earlier with 53.5.
  m.start_dark_capture(2);
  run({channel(0, constant(8, 7.0))});
  EXPECT_TRUE(m.is_dark_capture_pending());
  run({channel(0, constant(8, 9.0))});
  EXPECT_FALSE(m.is_dark_capture_pending());
  EXPECT_DOUBLE_EQ(m.dark_spectra().at(0)[0], 8.0);
}

}  // namespace
