// brightlane-cli acquire against the substitute driver: standard output holds
// nothing but JSON lines whatever the options, and a bad option fails before
// anything starts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "common/json.h"
#include "e2e_support.h"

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
      {"stitched irradiance", {"--stitch", "--irr", irr[0], "--irr", irr[1], "--irr-on", "--bg", "--dark-capture", "2"}, 6},
      {"noise reducer and smoothing",
       {"--avg", "3", "--smooth", "0:3", "--smooth", "1:2", "--noise-capture", "3", "--noise-sigma-k", "2",
        "--noise-rolling", "4"},
       8},
      {"raman", {"--raman-laser", "785"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = run_here(QStringList{"acquire", "--pipe", pipe, "--frames", QString::number(c.frames),
                                                  "--integration", "5"} + c.options);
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
