// brightlane-cli tec and setup against the substitute driver: the NIR cooler
// cools, a device without one is refused, the setup modes write their frames
// and setup.json, and bad options fail before a driver starts.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <cmath>

#include "common/json.h"
#include "e2e_support.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::Json;
using namespace bl::e2e;

class SetupTecCli : public DriverTest {
 protected:
  SetupTecCli() : DriverTest(3) {}
  CliRun cli(const QStringList& args) {
    QProcess p;
    start_cli(p, args, dir.path());
    p.closeWriteChannel();  // the operator's pauses go on at once
    return finish_cli(p, 30000);
  }
};

// The NIR device has a cooler: a target is set, cooling goes on and the
// watched temperature falls towards it; Ctrl-C ends the watch normally.
// Switching off is reported as off.
TEST_F(SetupTecCli, TecCoolsTheNirDetectorAndSwitchesOff) {
  start_driver({"--devices", "nir"});
  QProcess watch;
  start_cli(watch, {"tec", "--pipe", pipe, "--target", "-10", "--watch", "0.3"}, dir.path());
  QElapsedTimer t;
  t.start();
  while (QString(watch.peek(1 << 16)).count('\n') < 4 && t.elapsed() < 20000) watch.waitForReadyRead(200);
  watch.terminate();  // SIGTERM, as Ctrl-C would end it
  const CliRun r = finish_cli(watch, 30000);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<Json> lines;
  for (const QString& l : QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts))
    lines.push_back(Json::parse(l.toStdString()));
  ASSERT_GE(lines.size(), 4u) << r.out << r.err;
  for (const Json& j : lines) {
    EXPECT_EQ(j.size(), 4u) << j.dump();
    EXPECT_EQ(j["supported"], true);
    EXPECT_EQ(j["enabled"], true);
    EXPECT_DOUBLE_EQ(j["target_c"].get<double>(), -10.0);
    ASSERT_TRUE(j["current_c"].is_number()) << j.dump();
  }
  EXPECT_LT(lines.back()["current_c"].get<double>(), lines.front()["current_c"].get<double>())
      << "the temperature must fall while cooling";

  const CliRun off = cli({"tec", "--pipe", pipe, "--off"});
  ASSERT_EQ(off.code, 0) << off.err;
  const Json j = off.json();
  EXPECT_EQ(j["enabled"], false);
  EXPECT_DOUBLE_EQ(j["target_c"].get<double>(), -10.0) << "a target set earlier stays without --target";
}

// The standard set-up, VIS (no cooler) on channel 0 beside NIR (cooler) on
// channel 1: the requests reach the NIR cooler.
TEST_F(SetupTecCli, TecReachesTheNirCoolerBesideTheVisDevice) {
  start_driver({});
  const CliRun r = cli({"tec", "--pipe", pipe, "--target", "-15"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json j = r.json();
  EXPECT_EQ(j["supported"], true);
  EXPECT_DOUBLE_EQ(j["target_c"].get<double>(), -15.0);
}

// With only the VIS device the TEC requests reach it, and it has no cooler:
// a clear message and exit 1, nothing on stdout.
TEST_F(SetupTecCli, TecOnADeviceWithoutCoolerFails) {
  start_driver({"--devices", "vis"});
  const CliRun r = cli({"tec", "--pipe", pipe, "--target", "-20"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("通道 0（BL-VIS2048）没有 TEC 制冷器"), std::string::npos) << r.err;
}

// Each mode writes what the wizard would hand back: the background of every
// channel (averaged, with the integration times asked for), the reference or
// the silicon frame, and setup.json, whose content is also the stdout line.
TEST_F(SetupTecCli, SetupModesWriteTheirFramesAndResults) {
  start_driver();
  struct Case {
    const char* mode;
    QStringList extra;
    std::vector<std::string> files;
  };
  const QString custom_ref = dir.filePath("my_ref.csv");
  const std::vector<Case> cases = {
      {"background", {"--dark-frames", "3"}, {"background.csv"}},
      {"transmittance", {"--reference-out", custom_ref}, {"background.csv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const QString out = dir.filePath(c.mode);
    const CliRun r = cli(QStringList{"setup", c.mode, "--pipe", pipe, "--integration", "0:12",
                                     "--integration", "1:25", "--out", out} +
                         c.extra);
    ASSERT_EQ(r.code, 0) << r.err;
    const Json stdout_json = r.json();
    QFile f(QDir(out).filePath("setup.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Json saved = Json::parse(f.readAll().toStdString());
    EXPECT_EQ(saved, stdout_json);
    EXPECT_EQ(saved["mode"], c.mode);
    EXPECT_EQ(saved["integration_ms"], (Json{{"0", 12}, {"1", 25}}));
    const auto bg = bl::load_csv(QDir(out).filePath("background.csv").toStdString());
    ASSERT_EQ(bg.size(), 2u) << "one spectrum per channel";
    ASSERT_TRUE(bg[0].device_info && bg[1].device_info);
    EXPECT_DOUBLE_EQ(bg[0].device_info->integration_time, 12.0);
    EXPECT_DOUBLE_EQ(bg[1].device_info->integration_time, 25.0);
    EXPECT_EQ(bg[0].intensities.size(), 2048u);
    EXPECT_EQ(bg[1].intensities.size(), 512u);
    if (std::string(c.mode) == "transmittance") {
      EXPECT_EQ(saved["reference"]["file"], custom_ref.toStdString());
      EXPECT_EQ(bl::load_csv(custom_ref.toStdString()).size(), 2u);
    } else {
      EXPECT_EQ(saved["background"]["frames"], 3);
      EXPECT_FALSE(saved.contains("reference"));
    }
  }

  // Raman: the silicon line of the bench lies near 547.1 nm at 532 nm; the
  // bench's axis reads about 3 cm⁻¹ low until calibrated.
  start_driver({"--source", "raman", "--raman-sample", "silicon"});
  const QString out = dir.filePath("raman");
  const CliRun r =
      cli({"setup", "raman", "--pipe", pipe, "--laser", "532", "--integration", "0:50", "--out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json j = r.json();
  EXPECT_DOUBLE_EQ(j["laser_nm"].get<double>(), 532.0);
  ASSERT_TRUE(j["silicon"]["peak_nm"].is_number()) << j.dump();
  EXPECT_NEAR(j["silicon"]["peak_nm"].get<double>(), 547.1, 0.6);
  ASSERT_TRUE(j["silicon"]["calibration_offset_cm"].is_number()) << j.dump();
  EXPECT_NEAR(j["silicon"]["calibration_offset_cm"].get<double>(), 3.0, 2.0);
  EXPECT_TRUE(QFileInfo::exists(QDir(out).filePath("silicon.csv")));
}

// A bad option fails with its own message before a driver is launched;
// --help prints the usage on stderr and touches nothing.
TEST_F(SetupTecCli, BadOptionsFailBeforeAnythingStarts) {
  const QString out = dir.filePath("o");
  const std::vector<std::pair<QStringList, std::string>> cases = {
      {{"setup", "--out", out}, "缺少模式"},
      {{"setup", "colour", "--out", out}, "未知模式：colour"},
      {{"setup", "background"}, "缺少 --out DIR"},
      {{"setup", "background", "--integration", "0:0", "--out", out}, "积分时间无效：0:0"},
      {{"setup", "background", "--integration", "0-10", "--out", out}, "须为 CH:MS"},
      {{"setup", "background", "--dark-frames", "0", "--out", out}, "--dark-frames 须在 1 ~ 1000 之间"},
      {{"setup", "background", "--laser", "532", "--out", out}, "--laser 只用于 raman 模式"},
      {{"setup", "raman", "--laser", "green", "--out", out}, "参数 --laser 不是数字：green"},
      {{"setup", "raman", "--reference-out", "r.csv", "--out", out}, "--reference-out 只用于"},
      {{"setup", "irradiance", "--out", out}, "需要至少一个 --irr"},
      {{"setup", "irradiance", "--irr", dir.filePath("none.irr"), "--out", out}, "无法加载 IRR 文件"},
      {{"tec", "--target", "cold"}, "参数 --target 不是数字：cold"},
      {{"tec", "--watch", "0"}, "参数 --watch 必须大于 0"},
      {{"tec", "--colour"}, "未知选项：--colour"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const CliRun r = cli(args + QStringList{"--launch-driver", "--pipe", pipe});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.code, -1) << "the command must end by itself";
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_FALSE(bl::is_pipe_ready(pipe)) << "no driver may be launched for a command that cannot run";
  }
  for (const char* command : {"setup", "tec"}) {
    SCOPED_TRACE(command);
    const CliRun r = cli({command, "background", "--launch-driver", "--pipe", pipe, "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("用法：brightlane-cli"), std::string::npos) << r.err;
    EXPECT_FALSE(bl::is_pipe_ready(pipe));
  }
}

}  // namespace
