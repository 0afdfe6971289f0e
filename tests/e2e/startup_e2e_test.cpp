// End to end: the GUI program's start-up and exit against the substitute
// driver, and headless acquisition through the CLI.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>

#include "common/json.h"
#include "e2e_support.h"

namespace {

using namespace bl::e2e;

// Runs the built programs as child processes and judges them from outside, by exit code, printed
// output and whether a driver answers on the test's socket. Each test gets a fresh temporary
// folder with its own socket path, so a driver answering there belongs to that test. Some tests
// start the driver first and others leave that to the program under test, which shows who launches
// it and who must stop it. The GUI tests skip when the program is not built.
const QString kApp = QStringLiteral(BL_BIN_DIR "/brightlane");

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    ASSERT_TRUE(dir.isValid());
    pipe = dir.filePath("bl.sock");
  }
  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("QT_QPA_PLATFORM", "offscreen");
    e.remove("BRIGHTLANE_PIPE");
    return e;
  }
  // Removed with its contents when the fixture is destroyed, after the test body's local QProcess
  // objects, whose destructors kill a child still running.
  QTemporaryDir dir;
  QString pipe;
};

TEST_F(E2ETest, SmokeTestPassesWithoutDriverOrWindow) {
  if (!QFileInfo::exists(kApp)) GTEST_SKIP() << "GUI program not built";
  QProcess p;
  QProcessEnvironment e = env();
  // With the offscreen platform a window would open without any display, and the test could not
  // notice it.
  e.remove("QT_QPA_PLATFORM");
  e.insert("DISPLAY", ":nonexistent");  // any window attempt would fail
  p.setProcessEnvironment(e);
  p.start(kApp, {"--smoke-test", "--pipe", pipe});
  ASSERT_TRUE(p.waitForFinished(10000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_FALSE(bl::is_pipe_ready(pipe)) << "the self-check must not launch the driver";
}

TEST_F(E2ETest, LaunchedDriverIsStoppedAtExit) {
  if (!QFileInfo::exists(kApp)) GTEST_SKIP() << "GUI program not built";
  QProcess app;
  app.setProcessEnvironment(env());
  app.setWorkingDirectory(dir.path());
  app.start(kApp, {"--pipe", pipe});
  // Must succeed before the kill below: processId() is 0 for a process that is not running, and
  // kill() with 0 signals the test's own process group.
  ASSERT_TRUE(app.waitForStarted());
  ASSERT_TRUE(wait_until([&] { return bl::is_pipe_ready(pipe); }, 10000, 50))
      << "the app should launch the driver";
  ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
  ASSERT_TRUE(app.waitForFinished(10000));
  // A program that SIGTERM ends by its default action is reported as CrashExit, so NormalExit
  // shows that the app caught the signal and shut down itself.
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_TRUE(wait_until([&] { return !bl::is_pipe_ready(pipe); }, 5000, 50))
      << "the launched driver must be terminated";
}

TEST_F(E2ETest, RunningDriverIsNeitherRelaunchedNorStopped) {
  if (!QFileInfo::exists(kApp)) GTEST_SKIP() << "GUI program not built";
  QProcess driver;
  driver.start(kDriver, {"--pipe", pipe});
  ASSERT_TRUE(driver.waitForStarted());
  // The driver has to serve before the app starts, or the app would find the socket silent and
  // launch its own.
  ASSERT_TRUE(wait_until([&] { return bl::is_pipe_ready(pipe); }, 5000, 50));
  QProcess app;
  app.setProcessEnvironment(env());
  app.setWorkingDirectory(dir.path());
  app.start(kApp, {"--pipe", pipe});
  ASSERT_TRUE(app.waitForStarted());
  // Nothing observable marks a launch that does not happen, so the test gives the app a fixed time
  // in which it could go wrong.
  QThread::msleep(1500);
  ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
  ASSERT_TRUE(app.waitForFinished(10000));
  EXPECT_EQ(driver.state(), QProcess::Running);
  EXPECT_TRUE(bl::is_pipe_ready(pipe));
  driver.terminate();
  driver.waitForFinished(3000);
}

TEST_F(E2ETest, LaunchedFlagNeverStartsADriver) {
  if (!QFileInfo::exists(kApp)) GTEST_SKIP() << "GUI program not built";
  QProcess app;
  app.setProcessEnvironment(env());
  app.setWorkingDirectory(dir.path());
  app.start(kApp, {"--pipe", pipe, "--launched"});
  ASSERT_TRUE(app.waitForStarted());
  QThread::msleep(1500);
  // Checked while the app still runs: it stops a driver it launched when it exits, so a later
  // check would pass either way.
  EXPECT_FALSE(bl::is_pipe_ready(pipe));
  ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
  ASSERT_TRUE(app.waitForFinished(10000));
}

TEST_F(E2ETest, CliAcquiresFramesFromLaunchedDriver) {
  QProcess cli;
  cli.setWorkingDirectory(dir.path());
  cli.start(kCli, {"acquire", "--launch-driver", "--pipe", pipe, "--frames", "3", "--integration", "20"});
  ASSERT_TRUE(cli.waitForFinished(30000));
  ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
  const auto lines = json_lines(cli.readAllStandardOutput().toStdString());
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& frame = lines[i];
    // Numbering starts at 1: lines[0] carries seq 1 and lines[2] carries seq 3.
    EXPECT_EQ(frame["seq"], static_cast<int>(i + 1));
    ASSERT_EQ(frame["channels"].size(), 2u);
    EXPECT_EQ(frame["channels"][0]["channel_id"], 0);
    EXPECT_EQ(frame["channels"][0]["wl"].size(), frame["channels"][0]["intensities"].size());
  }
  EXPECT_DOUBLE_EQ(lines.back()["channels"][0]["integration_ms"].get<double>(), 20.0);
  EXPECT_TRUE(wait_until([&] { return !bl::is_pipe_ready(pipe); }, 5000, 50))
      << "the CLI stops the driver it launched";
}

TEST_F(E2ETest, CliReportsMissingDriver) {
  QProcess cli;
  cli.setWorkingDirectory(dir.path());
  // Without --launch-driver nothing will ever serve this socket, so the command has to give up by
  // itself after its 1 s time-out.
  cli.start(kCli, {"acquire", "--pipe", pipe, "--frames", "1", "--timeout", "1"});
  ASSERT_TRUE(cli.waitForFinished(20000));
  EXPECT_NE(cli.exitCode(), 0);
  EXPECT_FALSE(cli.readAllStandardError().isEmpty());
}

TEST_F(E2ETest, CliDarkCaptureAndAveraging) {
  QProcess driver;
  driver.start(kDriver, {"--pipe", pipe, "--devices", "vis", "--source", "dark"});
  ASSERT_TRUE(wait_until([&] { return bl::is_pipe_ready(pipe); }, 5000, 50));
  QProcess cli;
  cli.setWorkingDirectory(dir.path());
  cli.start(kCli, {"acquire", "--pipe", pipe, "--frames", "12", "--integration", "10", "--dark-capture", "5",
                   "--bg", "--avg", "4"});
  ASSERT_TRUE(cli.waitForFinished(30000));
  ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
  const auto lines = json_lines(cli.readAllStandardOutput().toStdString());
  // The 5 dark exposures do not count towards --frames: all 12 lines are still printed.
  ASSERT_EQ(lines.size(), 12u);
  // After the dark is captured, a dark scene averages to about zero.
  const auto& y = lines.back()["channels"][0]["intensities"];
  double sum = 0.0;
  // Values keep their sign, so noise around zero cancels (+8 and -8 add 0) while an offset left in
  // every pixel stays in the mean.
  for (const auto& v : y) sum += v.get<double>();
  EXPECT_LT(std::abs(sum / static_cast<double>(y.size())), 50.0);
  driver.terminate();
  driver.waitForFinished(3000);
}

}  // namespace
