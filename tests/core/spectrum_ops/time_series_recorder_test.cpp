// Time-series recording on a controlled clock: which frames become points,
// averaging, the stamped columns, part files, and that every point written
// before a run is cut short (write failure, lost frames, stop) reads back.
#include "spectrum_ops/time_series_recorder.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/durable_file.h"
#include "common/errors.h"
#include "photometry/colour_temperature.h"
#include "photometry/light_metrics.h"
#include "spectrum_ops/spectrum_io.h"

namespace bl {
namespace {

using namespace std::chrono_literals;

// Drives TimeSeriesRecorder with hand-made frames and a hand-moved clock, then reads the CSV files
// back to see which frames became points. A test usually starts the recorder, sets FakeClock's
// time, offers frames, waits with eventually, stops the run and checks statistics, trend and
// files. Waiting is needed because points are completed asynchronously to offer. frame puts a
// marker in the first sample and markers reads it back from disk, which ties a stored point to its
// source frames.
std::vector<std::string> csv_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".csv") names.push_back(e.path().filename().string());
  // Directory order is unspecified, and the tests pick files by index. Zero-padded part numbers
  // make name order the recording order, with CH0 ahead of CH100 inside a part.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  // The byte-order mark is dropped so that the first header line compares equal to plain text.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    // Splits on CRLF alone, so a file with bare LF endings would come back as one long line and
    // fail the line checks. A final CRLF adds no empty entry, and a last line without one is still
    // returned, since substr clamps the oversized count.
    const size_t e = bytes.find("\r\n", at);
    out.push_back(bytes.substr(at, e - at));
    if (e == std::string::npos) break;
    at = e + 2;
  }
  return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  // The limit runs on the real steady clock, not on FakeClock, so a stalled recorder ends the wait
  // after 5 s by default.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look catches a condition that came true during the final sleep.
  return pred();
}

// A clock the test moves by hand; the wall time follows it from a fixed date.
struct FakeClock {
  // Atomic because the recorder may read the clock on its own thread while the test moves it.
  std::atomic<double> t{0.0};
  // Both functions capture this object, so it must outlive the recorder; the tests declare the
  // clock first, which destroys it last.
  TimeSeriesClock clock() {
    return TimeSeriesClock{[this] { return t.load(); },
                           [this] {
                             return QDateTime(QDate(2026, 12, 15), QTime(9, 30, 0))
                                 .addMSecs(static_cast<qint64>(std::llround(t.load() * 1000.0)));
                           }};
  }
};

// A frame whose first sample carries `marker`, so the files show which frame
// (or which mean) became a point; the rest is a slope over 4 points.
TimeSeriesFrame frame(double marker, std::vector<int> channels = {0}) {
  TimeSeriesFrame f;
  for (int cid : channels) {
    TimeSeriesChannel ch;
    ch.channel_id = cid;
    for (int i = 0; i < 4; ++i) {
      ch.wl.push_back(500.0 + 10.0 * i);
      // For channel 0 the samples at 500, 510, 520 and 530 nm are marker, 100, 200 and 300; adding
      // the channel number keeps the channels' data apart.
      ch.intensities.push_back(i == 0 ? marker : 100.0 * i + cid);
    }
    ch.integration_ms = 20.0;
    ch.serial = "SN" + std::to_string(cid);
    ch.model = "VIS";
    f.push_back(std::move(ch));
  }
  return f;
}

TimeSeriesConfig config(const std::string& dir) {
  TimeSeriesConfig c;
  c.output_dir = dir;
  // A zero reserve keeps the free space of the test machine from ending a run.
  c.disk_min_mb = 0.0;
  c.interval_s = 0.2;
  return c;
}

std::vector<double> markers(const std::string& path) {
  std::vector<double> out;
  for (const SpectrumData& s : load_csv(path)) out.push_back(s.intensities.at(0));
  return out;
}

// Frames every 50 ms of clock time, marked with their time, until the
// recorder stops taking them or `until` is reached.
void feed(TimeSeriesRecorder& rec, FakeClock& fc, double until, std::vector<int> channels = {0}) {
  // Time is counted in whole milliseconds and converted afterwards, so no rounding error builds up
  // and a frame meant for 0.2 s carries exactly that time. `until` is included: 0 to 0.45 s makes
  // 10 frames.
  for (long long ms = std::llround(fc.t * 1000.0); ms <= std::llround(until * 1000.0); ms += 50) {
    fc.t = static_cast<double>(ms) / 1000.0;
    rec.offer(frame(static_cast<double>(ms), channels));
  }
}

TEST(TimeSeriesConfig, RefusesRunsThatCannotMakeSense) {
  struct Case {
    const char* what;
    std::function<void(TimeSeriesConfig&)> change;
    const char* message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no folder", [](auto& c) { c.output_dir = "  "; }, "请先选择保存位置。"},
      {"zero interval", [](auto& c) { c.interval_s = 0; }, "采样间隔须大于 0 秒（当前为 0 秒）。"},
      {"negative interval", [](auto& c) { c.interval_s = -2; }, "采样间隔须大于 0 秒（当前为 -2 秒）。"},
      {"NaN interval", [](auto& c) { c.interval_s = std::nan(""); }, "采样间隔须大于 0 秒"},
      {"interval longer than the run",
       [](auto& c) {
         c.interval_s = 90;
         c.duration_s = 60;
       },
       "采样间隔（90 秒）不能长于采集时长（60 秒）。"},
      {"zero duration", [](auto& c) { c.duration_s = 0; }, "采集时长须大于 0 秒。"},
      {"zero points", [](auto& c) { c.point_count = 0; }, "采集点数须 ≥ 1。"},
      {"no frames per point", [](auto& c) { c.frames_per_point = 0; }, "每点平均帧数须 ≥ 1。"},
      {"interval equal to the run", [](auto& c) { c.interval_s = c.duration_s.emplace(5.0); }, ""},
      {"count without duration", [](auto& c) { c.point_count = 3; }, ""},
  };
  for (const Case& k : cases) {
    // Starts from a valid configuration for each case, so the single change is what decides the
    // outcome.
    TimeSeriesConfig c = config("/tmp/x");
    k.change(c);
    if (std::string(k.message).empty()) {
      EXPECT_NO_THROW(validate_time_series_config(c)) << k.what;
      continue;
    }
    try {
      validate_time_series_config(c);
      ADD_FAILURE() << k.what << ": accepted";
    } catch (const InvalidArgument& e) {
      // A substring match, which lets the NaN case leave out how the value itself is printed. An
      // exception of another type escapes the handler and fails the test.
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << k.what << ": " << e.what();
    }
  }
}

TEST(TimeSeriesConfig, AnAbsurdIntervalStartsNothing) {
  QTemporaryDir tmp;
  auto c = config(tmp.filePath("never").toStdString());
  c.interval_s = -1;
  TimeSeriesRecorder rec(c);
  // The constructor accepts the bad interval; start() is what refuses it, and it must do so before
  // creating the output folder.
  EXPECT_THROW(rec.start(), InvalidArgument);
  EXPECT_FALSE(rec.is_running());
  EXPECT_FALSE(std::filesystem::exists(c.output_dir));
}

TEST(TimeSeriesTrend, IntensityAtAWavelengthOrABandIntegral) {
  // Channel 0 covers 500–530 nm with y = 100 at 500 rising by 10 per nm;
  // channel 1 covers 900–930 nm flat at 7.
  TimeSeriesFrame f(2);
  for (int i = 0; i < 4; ++i) {
    f[0].wl.push_back(500.0 + 10.0 * i);
    f[0].intensities.push_back(100.0 + 100.0 * i);
    f[1].wl.push_back(900.0 + 10.0 * i);
    f[1].intensities.push_back(7.0);
  }
  struct Case {
    double center, band, expected;
  };
  const std::vector<Case> cases = {
      {510.0, 0.0, 200.0},    // on a sample
      {515.0, 0.0, 250.0},    // between samples
      {500.0, 0.0, 100.0},    // first sample
      {915.0, 0.0, 7.0},      // second channel
      {515.0, 10.0, 2500.0},  // 510–520: mean 250 over 10 nm
      {505.0, 10.0, 1500.0},  // 500–510, ends on samples
      {512.5, 5.0, 1125.0},   // 510–515 inside one step, ends interpolated
      {920.0, 20.0, 140.0},   // flat channel: 7 × 20
  };
  for (const Case& k : cases)
    EXPECT_NEAR(time_series_trend_value(f, k.center, k.band), k.expected, 1e-9)
        << k.center << " ± " << k.band;
  // 700 nm lies in the gap between the channels, and the value must not be interpolated across it.
  EXPECT_TRUE(std::isnan(time_series_trend_value(f, 700.0, 0.0)));
  // The band is the full width: 525 ± 10 nm ends at 535, past the last sample at 530.
  EXPECT_TRUE(std::isnan(time_series_trend_value(f, 525.0, 20.0))) << "a band reaching past the axis";
}

TEST(TimeSeriesRecorder, FivePointsEveryTwoTenthsGiveFiveStampedColumns) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  FakeClock fc;
  auto c = config(dir);
  c.point_count = 5;
  c.trend_wavelength_nm = 515.0;
  TimeSeriesRecorder rec(c, fc.clock());
  rec.start();
  // Offers 41 frames up to 2 s, well beyond the fifth point at 0.8 s, to show that frames after
  // the count is reached add nothing.
  feed(rec, fc, 2.0);
  ASSERT_TRUE(eventually([&] { return !rec.is_running(); }));
  const Json stats = rec.stop();
  EXPECT_EQ(stats["stop_reason"], "点数达到");
  EXPECT_EQ(stats["points"], 5);
  EXPECT_EQ(stats["files"], 1);

  const auto files = csv_files(dir);
  ASSERT_EQ(files.size(), 1u);
  // The name starts with the clock's date and time down to the minute, here 2026-12-15 09:30.
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(202612150930-TS-0001\.csv)"))) << files[0];
  const std::string path = dir + "/" + files[0];
  EXPECT_EQ(stats["bytes"], static_cast<long long>(std::filesystem::file_size(path)));
  // The frames on the 0.2 s grid, one each.
  EXPECT_EQ(markers(path), (std::vector<double>{0, 200, 400, 600, 800}));
  const auto lines = lines_of(path);
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "Name,Origin-1,Origin-2,Origin-3,Origin-4,Origin-5");
  EXPECT_EQ(lines[5], "Average,1,1,1,1,1");
  // The stamp has whole seconds, so points 0.2 s apart share it; the Time row is what tells them
  // apart.
  EXPECT_EQ(lines[8],
            "StampTime,'2026-12-15 09:30:00,'2026-12-15 09:30:00,'2026-12-15 09:30:00,'2026-12-15 09:30:00,"
            "'2026-12-15 09:30:00");
  EXPECT_EQ(lines[9], "Time,0.000,0.200,0.400,0.600,0.800");
  EXPECT_EQ(lines[11],
            "Wavelength [nm],Counts [a.u.],Counts [a.u.],Counts [a.u.],Counts [a.u.],Counts [a.u.]");

  const auto trend = rec.trend_since(0);
  ASSERT_EQ(trend.size(), 5u);
  EXPECT_DOUBLE_EQ(trend[3].t_s, 0.6);
  // 515 nm lies midway between the samples at 510 and 520 nm, so the marker at 500 nm has no
  // influence.
  EXPECT_DOUBLE_EQ(trend[3].value, 150.0);  // between 100 and 200
  // The argument is the index of the first point wanted, so 3 returns points 3 and 4.
  EXPECT_EQ(rec.trend_since(3).size(), 2u);
}

TEST(TimeSeriesRecorder, AveragesFramesPerPointAndKeepsAPointCutShort) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  FakeClock fc;
  auto c = config(dir);
  c.interval_s = 1.0;
  c.frames_per_point = 3;
  TimeSeriesRecorder rec(c, fc.clock());
  rec.start();
  feed(rec, fc, 1.05);  // point 1: frames at 0, 50, 100 ms; point 2: 1000, 1050 ms
  // Waits for the first point alone: the second has two of its three frames and is completed by
  // stop().
  ASSERT_TRUE(eventually([&] { return rec.progress()["points"] == 1; }));
  const Json stats = rec.stop();
  EXPECT_EQ(stats["stop_reason"], "用户停止");
  EXPECT_EQ(stats["points"], 2);
  const std::string path = dir + "/" + csv_files(dir).at(0);
  // Means of the markers: (0 + 50 + 100) / 3 = 50 and (1000 + 1050) / 2 = 1025. Frames from 150 to
  // 950 ms belong to no point.
  EXPECT_EQ(markers(path), (std::vector<double>{50, 1025}));
  const auto lines = lines_of(path);
  EXPECT_EQ(lines[5], "Average,3,2");
  EXPECT_EQ(lines[9], "Time,0.050,1.025") << "a point is stamped at the middle of its frames";
}

TEST(TimeSeriesRecorder, EveryPointIsOnDiskBeforeTheNextAndPartsRollOver) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  FakeClock fc;
  auto c = config(dir);
  // Five points at two per file make three parts, and two channels with a file of their own double
  // that to six.
  c.points_per_file = 2;
  TimeSeriesRecorder rec(c, fc.clock());
  rec.start();
  // Point by point, the files read back with every point taken so far.
  std::vector<double> seen;
  for (int k = 0; k < 5; ++k) {
    fc.t = 0.2 * k;
    ASSERT_TRUE(rec.offer(frame(k, {0, 100})));
    // Progress has to reach k + 1 before the files are read; the check below then requires that a
    // counted point is already on disk.
    ASSERT_TRUE(eventually([&] { return rec.progress()["points"] == k + 1; }));
    seen.clear();
    for (const std::string& f : csv_files(dir))
      if (f.find("-CH100") != std::string::npos)
        for (double m : markers(dir + "/" + f)) seen.push_back(m);
    EXPECT_EQ(seen.size(), static_cast<size_t>(k + 1));
  }
  const Json stats = rec.stop();
  EXPECT_EQ(stats["files"], 6);
  const auto files = csv_files(dir);
  ASSERT_EQ(files.size(), 6u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{12}-TS-0001-CH0\.csv)"))) << files[0];
  EXPECT_EQ(markers(dir + "/" + files[1]), (std::vector<double>{0, 1})) << files[1];
  // Sorted last is channel 100 of the third part, which holds the single leftover point.
  EXPECT_EQ(markers(dir + "/" + files[5]), (std::vector<double>{4})) << files[5];
  // Columns are numbered by point across parts.
  EXPECT_EQ(lines_of(dir + "/" + files[2])[0], "Name,Origin-3,Origin-4") << files[2];
}

// Ends of a run other than the count: the reason is said, and what was taken
// before is on disk.
TEST(TimeSeriesRecorder, RunsEndWithTheirReasonAndKeepWhatWasWritten) {
  struct Case {
    const char* what;
    std::function<void(TimeSeriesConfig&)> change;
    std::function<void(TimeSeriesRecorder&, FakeClock&)> act;
    std::string reason;
    long long points;
  };
  const std::vector<Case> cases = {
      {"duration reached",
       [](auto& c) {
         // The grid gives points at 0, 0.25, 0.5 and 0.75 s. The frame at 1.0 s falls on the end
         // of the run and is not recorded, hence 4.
         c.duration_s = 1.0;
         c.interval_s = 0.25;
       },
       [](auto& r, auto& fc) { feed(r, fc, 1.5); }, "时长到达", 4},
      {"frames stop coming", [](auto& c) { c.frame_timeout_s = 0.5; },
       [](auto& r, auto& fc) {
         feed(r, fc, 0.45);
         // The last frame came at 0.45 s, so the 0.5 s limit is long past. No further offer is
         // made, so the recorder has to notice the silence by itself.
         fc.t = 3.0;  // the driver is gone: time passes without frames
       },
       "超过 0.5 秒未收到新帧", 3},
      {"driver lost", [](auto&) {},
       [](auto& r, auto& fc) {
         feed(r, fc, 0.25);
         r.fail("驱动连接断开");
       },
       "驱动连接断开", 2},
      {"disk below the reserve", [](auto& c) { c.disk_min_mb = 1e12; }, [](auto&, auto&) {}, "硬盘不足", 0},
  };
  for (const Case& k : cases) {
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString();
    FakeClock fc;
    auto c = config(dir);
    k.change(c);
    TimeSeriesRecorder rec(c, fc.clock());
    // The disk case relies on start() not throwing: low space shows up as a stop reason of a run
    // that recorded nothing.
    rec.start();
    k.act(rec, fc);
    ASSERT_TRUE(eventually([&] { return !rec.is_running(); })) << k.what;
    EXPECT_EQ(rec.progress()["stop_reason"], k.reason) << k.what;
    // Calling stop() on a run that has already ended must keep the first reason and not replace it
    // with the user-stop text.
    const Json stats = rec.stop();
    EXPECT_EQ(stats["stop_reason"], k.reason) << k.what;
    EXPECT_EQ(stats["points"], k.points) << k.what;
    long long on_disk = 0;
    // load_csv returns one spectrum per recorded point, so the sum over the files must equal the
    // reported count.
    for (const std::string& f : csv_files(dir))
      on_disk += static_cast<long long>(load_csv(dir + "/" + f).size());
    EXPECT_EQ(on_disk, k.points) << k.what;
  }
}

TEST(TimeSeriesRecorder, AFailedWriteStopsTheRunAndTheFileKeepsItsPoints) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  // Atomic since the hook may be called on the recorder's thread.
  std::atomic<int> commits{0};
  set_write_fault_hook([&](const std::string& path, WriteStage stage, std::int64_t, std::size_t) {
    // Returning 0 lets the operation proceed and an errno value makes it fail. Other files and
    // other stages pass without being counted.
    if (path.find("-TS-") == std::string::npos || stage != WriteStage::Write) return 0;
    return ++commits > 3 ? ENOSPC : 0;  // the disk fills during the fourth point
  });
  FakeClock fc;
  TimeSeriesRecorder rec(config(dir), fc.clock());
  std::vector<std::string> reported;
  // Guards `reported`, which the failure handler may fill from another thread while the test goes
  // on.
  std::mutex mu;
  rec.set_failure_handler([&](const std::string& m) {
    std::lock_guard lk(mu);
    reported.push_back(m);
  });
  rec.start();
  for (int k = 0; k < 6 && rec.is_running(); ++k) {
    fc.t = 0.2 * k;
    rec.offer(frame(k));
    // Either outcome ends the wait: the fourth point is never counted, so there the loop moves on
    // because the run has stopped.
    eventually([&] { return rec.progress()["points"] == k + 1 || !rec.is_running(); });
  }
  ASSERT_TRUE(eventually([&] { return !rec.is_running(); }));
  // The hook is installed through a free function rather than on the recorder and refers to the
  // local `commits`, so it is removed before that variable goes away.
  set_write_fault_hook({});
  const Json stats = rec.stop();
  EXPECT_EQ(stats["stop_reason"], "写入失败");
  EXPECT_NE(stats["error"].get<std::string>().find("磁盘空间不足"), std::string::npos) << stats["error"];
  EXPECT_EQ(stats["points"], 3);
  const auto files = csv_files(dir);
  ASSERT_EQ(files.size(), 1u) << "no temporary file is left behind";
  EXPECT_EQ(markers(dir + "/" + files[0]), (std::vector<double>{0, 1, 2}));
  std::lock_guard lk(mu);
  // The handler must be told once, not again for later frames or for stop().
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("时序采集写入失败"), std::string::npos);
}

TEST(TimeSeriesRecorder, LateFramesDoNotPushTheGridAndOnlyDueFramesAreWanted) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  FakeClock fc;
  auto c = config(dir);
  c.interval_s = 1.0;
  TimeSeriesRecorder rec(c, fc.clock());
  EXPECT_FALSE(rec.wants_frame()) << "before the start";
  rec.start();
  EXPECT_TRUE(rec.wants_frame());
  fc.t = 0.3;  // the first frame comes late
  EXPECT_TRUE(rec.offer(frame(1)));
  // The late frame filled the slot at 0 s. The next one is due at 1.0 s, not at 1.3 s, because
  // slots are counted from the start and not from the last frame.
  EXPECT_FALSE(rec.wants_frame());
  fc.t = 0.9;
  EXPECT_FALSE(rec.offer(frame(2)));
  fc.t = 1.0;
  EXPECT_TRUE(rec.offer(frame(3)));
  fc.t = 3.4;  // a long gap skips the slots at 2 s and 3 s
  // The gap yields one point, not one for each missed slot, and the next is due at 4.0 s; that is
  // why 3.9 s is refused and 4.0 s accepted.
  EXPECT_TRUE(rec.offer(frame(4)));
  fc.t = 3.9;
  EXPECT_FALSE(rec.offer(frame(5)));
  fc.t = 4.0;
  EXPECT_TRUE(rec.offer(frame(6)));
  ASSERT_TRUE(eventually([&] { return rec.progress()["points"] == 4; }));
  rec.stop();
  EXPECT_EQ(markers(dir + "/" + csv_files(dir).at(0)), (std::vector<double>{1, 3, 4, 6}));
}

// An irradiance frame of a black body at kelvin, 1 μW/cm²/nm at 560 nm.
TimeSeriesFrame lamp_frame(double kelvin) {
  TimeSeriesChannel ch;
  ch.channel_id = 0;
  for (double w = 360.0; w <= 830.0; w += 1.0) {
    ch.wl.push_back(w);
    // Dividing by the value at 560 nm fixes the level there, so lamps of different temperature
    // differ in shape around a common point.
    ch.intensities.push_back(planck_relative(w, kelvin) / planck_relative(560.0, kelvin));
  }
  ch.integration_ms = 20.0;
  return {ch};
}

TEST(TimeSeriesRecorder, IrradiancePointsCarryTheirIlluminanceAndColourTemperature) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  FakeClock fc;
  auto c = config(dir);
  c.point_count = 5;
  c.light_metrics = true;
  c.measurement_type = "Irradiance";
  TimeSeriesRecorder rec(c, fc.clock());
  rec.start();
  // The lamp warms up by 1 K per millisecond of clock time.
  for (long long ms = 0; ms <= 2000 && rec.is_running(); ms += 50) {
    fc.t = double(ms) / 1000.0;
    // With points at 0, 0.2, 0.4, 0.6 and 0.8 s, the recorded temperatures are 2000, 2200, 2400,
    // 2600 and 2800 K.
    rec.offer(lamp_frame(2000.0 + double(ms)));
  }
  ASSERT_TRUE(eventually([&] { return !rec.is_running(); }));
  const Json stats = rec.stop();
  EXPECT_EQ(stats["points"], 5);
  EXPECT_EQ(stats["files"], 2);  // the spectra and the light-metrics table

  const auto trend = rec.trend_since(0);
  ASSERT_EQ(trend.size(), 5u);
  const LightMetrics first = light_metrics(lamp_frame(2000.0)[0].wl, lamp_frame(2000.0)[0].intensities);
  // The reference comes from calling light_metrics directly on the same spectrum, so this checks
  // that the recorder passes the right data through, not the photometry itself.
  EXPECT_NEAR(trend[0].illuminance_lux, *first.illuminance_lux, 1e-9 * *first.illuminance_lux);
  for (std::size_t i = 0; i < trend.size(); ++i)
    EXPECT_NEAR(trend[i].cct_k, 2000.0 + 200.0 * double(i), 0.5) << i;

  const auto lines = lines_of(dir + "/202612150930-TS-light.csv");
  // One header and five points.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Index,StampTime,Time_s,Illuminance_lx,CCT_K");
  // Row 3 is the third point, at 0.4 s. Unlike the spectrum files, this table stamps milliseconds
  // and has no leading apostrophe.
  EXPECT_TRUE(lines[3].rfind("3,2026-12-15 09:30:00.400,0.4,", 0) == 0) << lines[3];
  // Colour temperature is the last column, hence the search for the last comma; 2000 + 400 = 2400
  // K.
  EXPECT_NEAR(std::stod(lines[3].substr(lines[3].rfind(',') + 1)), 2400.0, 0.5);

  // Without light metrics (counts) the trend carries none and no table is written.
  QTemporaryDir tmp2;
  auto counts = config(tmp2.path().toStdString());
  counts.point_count = 1;
  TimeSeriesRecorder plain(counts, fc.clock());
  // The clock is shared with the finished run and has to be set back before start(), so that the
  // second run begins at 0 s too.
  fc.t = 0.0;
  plain.start();
  plain.offer(lamp_frame(3000.0));
  ASSERT_TRUE(eventually([&] { return !plain.is_running(); }));
  plain.stop();
  ASSERT_EQ(plain.trend_since(0).size(), 1u);
  // A metric that was not computed reads as NaN, so it can't be mistaken for a measured zero.
  EXPECT_TRUE(std::isnan(plain.trend_since(0)[0].cct_k));
  EXPECT_EQ(csv_files(tmp2.path().toStdString()).size(), 1u);
}

}  // namespace
}  // namespace bl
