// What the end-to-end tests share: the application object, waiting for a
// condition, running brightlane-cli as a user would, reading its JSON lines,
// and a substitute driver on a private socket.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "manager/driver_launcher.h"

namespace bl::e2e {

inline const QString kCli = QStringLiteral(BL_CLI_PATH);
inline const QString kDriver = QStringLiteral(BL_DRIVER_PATH);

// Every test file of this program may be the first to need the application.
inline void ensure_app() {
  static int argc = 1;
  static char arg0[] = "test_e2e";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);  // lives for the whole run
}

inline bool wait_until(const std::function<bool()>& cond, int timeout_ms, int poll_ms = 20) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    if (cond()) return true;
    QThread::msleep(poll_ms);
  }
  return cond();
}

// The lines of a file that grows (a run's .partial output), counted by
// reading only what was added since the last call: a run of thousands of
// full frames is hundreds of megabytes.
class LineCounter {
 public:
  explicit LineCounter(QString path) : path_(std::move(path)) {}
  long long operator()() {
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly) || f.size() < read_ || !f.seek(read_)) return count_;
    const QByteArray more = f.readAll();
    read_ += more.size();
    count_ += more.count('\n');
    return count_;
  }

 private:
  QString path_;
  qint64 read_ = 0;
  long long count_ = 0;
};

struct CliRun {
  int code = -1;  // -1: crashed, or killed after the time-out
  std::string out, err;
  qint64 ms = 0;  // from start to end, for runs started by run_cli
  Json json() const { return Json::parse(out); }
};

// Starts brightlane-cli in `cwd` (when given); a BRIGHTLANE_PIPE of the
// caller's environment must not redirect it.
inline void start_cli(QProcess& p, const QStringList& args, const QString& cwd = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("BRIGHTLANE_PIPE");
  p.setProcessEnvironment(env);
  if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
  p.start(kCli, args);
}

// Waits for the program to end and collects what it printed; a program still
// running after `timeout_ms` is killed and reported with code -1.
inline CliRun finish_cli(QProcess& p, int timeout_ms = 60000) {
  CliRun r;
  if (!p.waitForFinished(timeout_ms)) {
    p.kill();
    p.waitForFinished(3000);
    return r;
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

inline CliRun run_cli(const QStringList& args, const QString& cwd = {}, int timeout_ms = 60000) {
  QProcess p;
  QElapsedTimer t;
  t.start();
  start_cli(p, args, cwd);
  CliRun r = finish_cli(p, timeout_ms);
  if (r.code != -1) r.ms = t.elapsed();
  return r;
}

// Every non-empty line of `out` as JSON; a line that is not JSON fails the test.
inline std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> lines;
  for (const QByteArray& line : QByteArray::fromStdString(out).split('\n')) {
    if (line.isEmpty()) continue;
    Json j = Json::parse(line.toStdString(), nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line on stdout: " << line.left(200).toStdString();
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

// A test with its own folder and the substitute driver on a private socket.
class DriverTest : public ::testing::Test {
 protected:
  explicit DriverTest(int seed) : seed_(seed) {}
  void SetUp() override {
    ensure_app();
    ASSERT_TRUE(dir.isValid());
    pipe = dir.filePath("bl.sock");
  }
  void TearDown() override { stop_driver(); }
  // Starts the driver (again, when one runs); fails the test when it does not
  // serve within 5 s.
  void start_driver(const QStringList& extra = {}) {
    stop_driver();
    driver.start(kDriver, QStringList{"--pipe", pipe, "--seed", QString::number(seed_), "--quiet"} + extra);
    ASSERT_TRUE(wait_until([&] { return is_pipe_ready(pipe); }, 5000));
  }
  // The driver vanishes as a crashed one would: no goodbye on the socket.
  void stop_driver() {
    if (driver.state() == QProcess::NotRunning) return;
    driver.kill();
    driver.waitForFinished(3000);
  }
  QTemporaryDir dir;
  QString pipe;
  QProcess driver;

 private:
  int seed_;
};

}  // namespace bl::e2e
