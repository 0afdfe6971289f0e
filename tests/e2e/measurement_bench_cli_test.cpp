// Measurements as an operator takes them at the substitute driver's bench,
// through brightlane-cli: the light covered for the background of every
// channel, uncovered for the reference and the measurement; the files and
// the JSON say what corrections the values went through; calibrated
// irradiance matches the lamp with the smoothing the setup presets.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <cmath>
#include <numeric>

#include "common/json.h"
#include "e2e_support.h"
#include "spectrum_ops/correction_conditions.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::Json;
using namespace bl::e2e;

// Dark offsets of the simulated VIS and NIR devices.
const std::map<int, double> DARK_OFFSET = {{0, 1000.0}, {1, 1800.0}};

double mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

// The driver's 3000 K lamp in μW/cm²/nm, 12 at its maximum.
double lamp(double nm) {
  auto shape = [](double w) { return 1.0 / (std::pow(w, 5.0) * std::expm1(1.438776877e7 / (w * 3000.0))); };
  return 12.0 * shape(nm) / shape(2.897771955e6 / 3000.0);
}

// The driver with its operator's bench on stdin; it acknowledges each
// change on stderr, and bench() waits for that.
class BenchCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    ASSERT_TRUE(dir.isValid());
    pipe = dir.filePath("bl.sock");
  }
  void TearDown() override {
    driver.kill();
    driver.waitForFinished(3000);
  }
  void start_driver(const QStringList& extra = {}) {
    driver.start(kDriver, QStringList{"--pipe", pipe, "--seed", "21", "--bench-stdin"} + extra);
    ASSERT_TRUE(wait_until([&] { return bl::is_pipe_ready(pipe); }, 5000));
  }
  bool bench(const QString& line) {
    driver.write((line + "\n").toUtf8());
    const QByteArray ack = "bench: " + line.toUtf8() + "\n";
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
      err += driver.readAllStandardError();
      if (const qsizetype at = err.indexOf(ack); at >= 0) {
        err.remove(0, at + ack.size());
        return true;
      }
      driver.waitForReadyRead(50);
    }
    return false;
  }
  CliRun cli(const QStringList& args) {
    QProcess p;
    start_cli(p, args, dir.path());
    // The operator's pause between the steps of a setup: the bench changes
    // there, then the step goes on.
    p.closeWriteChannel();
    return finish_cli(p, 60000);
  }
  static QString irr(const char* name) {
    return QFileInfo(kDriver).dir().filePath(QString("calibration/") + name);
  }

  QTemporaryDir dir;
  QString pipe;
  QProcess driver;
  QByteArray err;
};

// The background of a setup holds every connected channel, each the mean of
// raw exposures begun after the request: with the light covered, none of the
// lamp; the files and the JSON carry the conditions each was taken under.
TEST_F(BenchCli, SetupBackgroundHoldsEveryChannelInTheDarkWithItsConditions) {
  start_driver();
  ASSERT_TRUE(bench("light off"));
  const QString out = dir.filePath("setup");
  const CliRun r = cli({"setup", "background", "--pipe", pipe, "--integration", "0:10", "--integration",
                        "1:100", "--dark-frames", "4", "--out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json j = r.json();
  ASSERT_EQ(j["background"]["conditions"].size(), 2u) << j.dump();
  struct Expect {
    int channel;
    double ms;
    const char* serial;
  };
  for (const Expect& e : {Expect{0, 10.0, "BLV24A0417"}, Expect{1, 100.0, "BLN24B0233"}}) {
    SCOPED_TRACE(e.channel);
    const Json& c = j["background"]["conditions"][std::size_t(e.channel)];
    EXPECT_EQ(c["channel_id"], e.channel);
    EXPECT_EQ(c["serial"], e.serial);
    EXPECT_DOUBLE_EQ(c["integration_ms"].get<double>(), e.ms);
    EXPECT_EQ(c["frames"], 4);
    EXPECT_EQ(c["kind"], "暗背景");
  }
  const auto bg = bl::load_csv(QDir(out).filePath("background.csv").toStdString());
  ASSERT_EQ(bg.size(), 2u);
  for (const auto& s : bg) {
    const int ch = s.label == "CH0" ? 0 : 1;
    SCOPED_TRACE(s.label);
    // Shot noise of a lamp would sit far above a count.
    EXPECT_LT(std::fabs(mean(s.intensities) - DARK_OFFSET.at(ch)), 10.0);
    ASSERT_TRUE(s.device_info);
    const auto cond = bl::parse_conditions(s.device_info->dark_conditions);
    ASSERT_TRUE(cond) << s.device_info->dark_conditions;
    EXPECT_EQ(cond->channel_id, ch);
    EXPECT_EQ(cond->frames, 4);
  }
}

// The irradiance setup: both detectors calibrated and stitched, the InGaAs
// channel smoothed at the preset's level 3. Every point of the InGaAs part
// of the calibrated range, its steep cut-off included, stays within 1 % of
// the lamp, as it does with smoothing off. The JSON's provenance says what was applied.
TEST_F(BenchCli, CalibratedIrradianceWithThePresetSmoothingMatchesTheLamp) {
  start_driver();
  ASSERT_TRUE(bench("light off"));
  const QString setup = dir.filePath("setup");
  const CliRun s = cli({"setup", "background", "--pipe", pipe, "--integration", "0:100", "--integration",
                        "1:100", "--dark-frames", "10", "--out", setup});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_TRUE(bench("light on"));
  for (int level : {0, 3}) {
    SCOPED_TRACE(testing::Message() << "NIR smoothing level " << level);
    const CliRun r = cli({"acquire",
                          "--pipe",
                          pipe,
                          "--frames",
                          "12",
                          "--avg",
                          "11",
                          "--integration",
                          "100",
                          "--dark",
                          QDir(setup).filePath("background.csv"),
                          "--bg",
                          "--irr",
                          irr("BL-VIS2048_BLV24A0417.irr"),
                          "--irr",
                          irr("BL-NIR512_BLN24B0233.irr"),
                          "--irr-on",
                          "--stitch",
                          "--smooth",
                          QString("1:%1").arg(level),
                          "--timeout",
                          "20"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 12u);
    const Json& prov = lines.front()["provenance"];
    EXPECT_EQ(prov["dark"]["applied"], true) << prov.dump();
    EXPECT_EQ(prov["dark"]["conditions"].size(), 2u) << "the dark file keeps its conditions";
    EXPECT_EQ(prov["averaging"], 11);
    EXPECT_EQ(prov["irradiance_files"], Json::array({"BL-VIS2048_BLV24A0417", "BL-NIR512_BLN24B0233"}));
    EXPECT_EQ(prov["stitch"], true);
    EXPECT_FALSE(lines.back().contains("provenance"));
    ASSERT_EQ(lines.back()["channels"].size(), 1u) << "stitched into one spectrum";
    const Json& ch = lines.back()["channels"][0];
    const auto wl = ch["wl"].get<std::vector<double>>();
    const auto y = ch["intensities"].get<std::vector<double>>();
    ASSERT_GT(wl.size(), 1000u);
    double worst = 0.0, at = 0.0;
    for (size_t i = 0; i < wl.size(); ++i) {
      // The InGaAs part: from the junction band to the end of its calibration.
      if (wl[i] < 950.0) continue;
      const double dev = std::fabs(y[i] / lamp(wl[i]) - 1.0);
      if (!(dev <= worst)) worst = dev, at = wl[i];
    }
    EXPECT_LT(worst, 0.01) << "worst at " << at << " nm of " << wl.front() << "–" << wl.back() << " nm";
  }
}

}  // namespace
