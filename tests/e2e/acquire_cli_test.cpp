// brightlane-cli acquire against the substitute driver: standard output holds
// nothing but JSON lines whatever the options, and a bad option fails before
// anything starts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "common/json.h"
#include "manager/driver_launcher.h"

namespace {

const QString kCli = QStringLiteral(BL_CLI_PATH);
const QString kDriver = QStringLiteral(BL_DRIVER_PATH);

// Every test file of this program may be the first to need the application.
void ensure_app() {
  static int argc = 1;
  static char arg0[] = "test_e2e";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    if (cond()) return true;
    QThread::msleep(50);
  }
  return cond();
}

struct CliRun {
  int code = -1;
  QByteArray out, err;
};

CliRun run_cli(const QString& cwd, const QStringList& args) {
  QProcess p;
  p.setWorkingDirectory(cwd);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("BRIGHTLANE_PIPE");
  p.setProcessEnvironment(env);
  p.start(kCli, args);
  CliRun r;
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished(3000);
    return r;
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  return r;
}

// Every non-empty line of `out` as JSON; a line that is not JSON fails the test.
std::vector<bl::Json> json_lines(const QByteArray& out) {
  std::vector<bl::Json> lines;
  for (const QByteArray& line : out.split('\n')) {
    if (line.isEmpty()) continue;
    bl::Json j = bl::Json::parse(line.toStdString(), nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line on stdout: " << line.left(200).toStdString();
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

QStringList shipped_irr_files() {
  const QDir cal(QFileInfo(kDriver).dir().filePath("calibration"));
  QStringList out;
  for (const QString& f : cal.entryList({"*.irr"}, QDir::Files, QDir::Name)) out << cal.filePath(f);
  return out;
}

class AcquireCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    ASSERT_TRUE(dir.isValid());
    pipe = dir.filePath("bl.sock");
  }
  void TearDown() override {
    if (driver.state() != QProcess::NotRunning) {
      driver.terminate();
      if (!driver.waitForFinished(3000)) driver.kill();
    }
  }
  void start_driver(const QStringList& extra = {}) {
    driver.start(kDriver, QStringList{"--pipe", pipe, "--seed", "7", "--quiet"} + extra);
    ASSERT_TRUE(wait_until([&] { return bl::is_pipe_ready(pipe); }, 5000));
  }
  QTemporaryDir dir;
  QString pipe;
  QProcess driver;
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
    const CliRun r = run_cli(dir.path(), QStringList{"acquire", "--pipe", pipe, "--frames", QString::number(c.frames),
                                                  "--integration", "5"} + c.options);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.frames));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["seq"], static_cast<int>(i + 1));
    if (c.options.contains("--auto-integration")) {
      EXPECT_TRUE(r.err.contains("[自动积分] 已启动")) << r.err.toStdString();
    }
    if (c.options.contains("--stitch")) {
      EXPECT_EQ(lines.back()["channels"].size(), 1u) << "the two detectors are joined into one channel";
    }
  }

  // Multi-acquire prints its statistics as the one line.
  const CliRun multi = run_cli(dir.path(), {"acquire", "--pipe", pipe, "--frames", "6", "--integration", "5",
                                         "--multi-acquire", dir.filePath("multi"), "--per-file", "4"});
  ASSERT_EQ(multi.code, 0) << multi.err.toStdString();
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
    const CliRun r = run_cli(dir.path(), QStringList{"acquire", "--launch-driver", "--pipe", pipe} + options);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.code, -1) << "the command must end by itself";
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_FALSE(r.err.contains("Qt has caught an exception")) << r.err.toStdString();
    if (!message.empty()) EXPECT_TRUE(r.err.contains(QByteArray::fromStdString(message))) << r.err.toStdString();
    EXPECT_FALSE(r.err.isEmpty());
    EXPECT_FALSE(bl::is_pipe_ready(pipe)) << "no driver may be launched for a command that cannot run";
  }
}

}  // namespace
