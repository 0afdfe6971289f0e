// brightlane-cli acquire against the substitute driver: standard output holds
// nothing but JSON lines whatever the options, and a bad option fails before
// anything starts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <cmath>

#include "common/json.h"
#include "e2e_support.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using namespace bl::e2e;

QStringList shipped_irr_files() {
  const QDir cal(QFileInfo(kDriver).dir().filePath("calibration"));
  QStringList out;
  for (const QString& f : cal.entryList({"*.irr"}, QDir::Files, QDir::Name)) out << cal.filePath(f);
  return out;
}

class AcquireCli : public DriverTest {
 protected:
  AcquireCli() : DriverTest(7) {}
  CliRun run_here(const QStringList& args) { return run_cli(args, dir.path()); }
};

// The diagnostics of automatic integration, stitching, calibration and the
// noise reducer go to stderr; stdout stays one JSON line per frame.
TEST_F(AcquireCli, StdoutHoldsOnlyJsonLinesUnderEveryOption) {
  start_driver();
  const QStringList irr = shipped_irr_files();
  ASSERT_EQ(irr.size(), 2);
  struct Case {
    const char* name;
    QStringList options;
    int frames;
  };
  const std::vector<Case> cases = {
      {"auto integration", {"--auto-integration", "0.2", "--integration", "5"}, 40},
      {"stitched irradiance",
       {"--stitch", "--irr", irr[0], "--irr", irr[1], "--irr-on", "--bg", "--dark-capture", "2"},
       6},
      {"noise reducer and smoothing",
       {"--avg", "3", "--smooth", "0:3", "--smooth", "1:2", "--noise-capture", "3", "--noise-sigma-k", "2",
        "--noise-rolling", "4"},
       8},
      {"raman", {"--raman-laser", "785"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = run_here(
        QStringList{"acquire", "--pipe", pipe, "--frames", QString::number(c.frames), "--integration", "5"} +
        c.options);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.frames));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["seq"], static_cast<int>(i + 1));
    if (c.options.contains("--auto-integration")) {
      EXPECT_NE(r.err.find("[自动积分] 已启动"), std::string::npos) << r.err;
    }
    if (c.options.contains("--stitch")) {
      EXPECT_EQ(lines.back()["channels"].size(), 1u) << "the two detectors are joined into one channel";
    }
  }

  // Multi-acquire prints its statistics as the one line.
  const CliRun multi = run_here({"acquire", "--pipe", pipe, "--frames", "6", "--integration", "5",
                                 "--multi-acquire", dir.filePath("multi"), "--per-file", "4"});
  ASSERT_EQ(multi.code, 0) << multi.err;
  const auto stats = json_lines(multi.out);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats[0].is_object());
}

// --color: in irradiance mode every frame line carries the light-source
// metrics of the stitched spectrum; the driver's lamp is a 3000 K black body.
// The dark is the devices' offset, as a closed shutter reads it.
TEST_F(AcquireCli, ColorAddsTheLampsMetricsToEveryFrame) {
  start_driver();
  const QStringList irr = shipped_irr_files();
  ASSERT_EQ(irr.size(), 2);
  std::vector<bl::SpectrumData> darks(2);
  for (int k = 0; k < 2; ++k) {
    const int n = k == 0 ? 2048 : 512;
    for (int i = 0; i < n; ++i) {
      darks[k].wavelengths.push_back(double(i));
      darks[k].intensities.push_back(1000.0);
    }
  }
  const QString dark = dir.filePath("dark.csv");
  bl::save_csv(dark.toStdString(), darks);
  const CliRun r =
      run_here({"acquire", "--pipe", pipe, "--frames", "3", "--integration", "50", "--stitch", "--irr",
                irr[0], "--irr", irr[1], "--irr-on", "--bg", "--dark", dark, "--color"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    ASSERT_TRUE(line.contains("color")) << line.dump().substr(0, 200);
    const bl::Json& c = line["color"];
    ASSERT_TRUE(c.is_object()) << line.value("color_error", "");
    EXPECT_NEAR(c["cct_k"].get<double>(), 3000.0, 30.0);
    EXPECT_LT(std::abs(c["duv"].get<double>()), 1e-3);
    EXPECT_GE(c["cri_ra"].get<double>(), 99.0);
    EXPECT_TRUE(c["complete"].get<bool>());
    EXPECT_GT(c["illuminance_lux"].get<double>(), 0.0);
  }
}

// A bad option fails with its own message before the driver is launched or a
// device is touched; nothing reaches stdout and the event loop never sees an
// exception.
TEST_F(AcquireCli, BadOptionsFailBeforeAnythingStarts) {
  const std::vector<std::pair<QStringList, std::string>> cases = {
      {{"--integration", "abc"}, "参数 --integration 不是数字：abc"},
      {{"--frames", "ten"}, "参数 --frames 不是数字：ten"},
      {{"--avg", "2.5"}, "参数 --avg 不是整数：2.5"},
      {{"--smooth", "0:x"}, "参数 --smooth 不是数字：x"},
      {{"--smooth", "03"}, "参数 --smooth 须为 CH:LEVEL：03"},
      {{"--auto-integration", "nan"}, "参数 --auto-integration 不是数字：nan"},
      {{"--irr", "/nonexistent/cal.irr"}, ""},
      {{"--color"}, "参数 --color 只在辐照度模式下可用"},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(options.join(' ').toStdString());
    const CliRun r = run_here(QStringList{"acquire", "--launch-driver", "--pipe", pipe} + options);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.code, -1) << "the command must end by itself";
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err.find("Qt has caught an exception"), std::string::npos) << r.err;
    if (!message.empty()) {
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(bl::is_pipe_ready(pipe)) << "no driver may be launched for a command that cannot run";
  }
}

}  // namespace
