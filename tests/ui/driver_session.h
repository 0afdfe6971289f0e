// The substitute driver on a private socket and a core built against it the
// way start-up builds it: for widget tests, screenshots and benchmarks that
// need real devices and frames.
#pragma once

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

#include "manager/core_builder.h"
#include "manager/driver_launcher.h"

namespace bl::test {

class DriverSession {
 public:
  explicit DriverSession(QStringList driver_args = {}, PipeClientTiming timing = {})
      : args_(std::move(driver_args)) {
    pipe_ = dir_.filePath("driver.sock");
    start_driver();
    CoreBuildOptions opt;
    opt.settings_path = dir_.filePath("settings.json");
    opt.pipe_name = pipe_;
    opt.application_dir = dir_.path();
    opt.pipe_timing = std::move(timing);
    manager_ = build_manager(opt);
  }
  ~DriverSession() {
    manager_.reset();
    stop_driver();
  }
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // True once the driver accepts connections (within 5 s).
  bool start_driver() {
    driver_.start(BL_DRIVER_PATH, QStringList{"--pipe", pipe_} + args_);
    for (int i = 0; i < 50; ++i) {
      if (is_pipe_ready(pipe_)) return true;
      QThread::msleep(100);
    }
    return false;
  }
  // The driver vanishes as a crashed one would: no goodbye on the socket.
  void stop_driver() {
    if (driver_.state() == QProcess::NotRunning) return;
    driver_.kill();
    driver_.waitForFinished(3000);
  }

  // An operator's change at the bench (driver started with --bench-stdin):
  // "sample graphene", "laser off". When the driver runs without --quiet it
  // acknowledges each applied change on stderr; then this waits for that and
  // returns the wall-clock time (ms since the epoch) by which the change had
  // been applied: frames exposed later show the new bench, while frames still
  // in flight may show the old one. Without the acknowledgement it returns 0.
  qint64 bench(const QString& command) {
    driver_.write((command + "\n").toUtf8());
    driver_.waitForBytesWritten(1000);
    if (args_.contains("--quiet")) return 0;
    const QByteArray ack = "bench: " + command.toUtf8() + "\n";
    driver_.setReadChannel(QProcess::StandardError);
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
      stderr_ += driver_.readAllStandardError();
      if (const qsizetype at = stderr_.indexOf(ack); at >= 0) {
        stderr_.remove(0, at + ack.size());
        return QDateTime::currentMSecsSinceEpoch();
      }
      driver_.waitForReadyRead(50);
    }
    return 0;
  }

  AppManager& manager() { return *manager_; }
  const QString& pipe() const { return pipe_; }
  QString dir() const { return dir_.path(); }
  // The calibration files shipped beside the driver.
  static QStringList shipped_irr_files() {
    const QDir cal(QFileInfo(BL_DRIVER_PATH).dir().filePath("calibration"));
    QStringList out;
    for (const QString& f : cal.entryList({"*.irr"}, QDir::Files, QDir::Name)) out << cal.filePath(f);
    return out;
  }

 private:
  QStringList args_;
  QTemporaryDir dir_;
  QString pipe_;
  QProcess driver_;
  QByteArray stderr_;  // driver diagnostics not yet matched to an acknowledgement
  std::unique_ptr<AppManager> manager_;
};

// Delays short enough that a test does not wait out a reconnection or a
// new query of an empty device list, and a stall limit of `silence_min_s`
// (the shortest a test may wait past).
inline PipeClientTiming quick_timing(double silence_min_s = 1.0) {
  PipeClientTiming t;
  t.reconnect_delay_s = 0.1;
  t.requery_delay_s = 0.2;
  t.silence_min_s = silence_min_s;
  return t;
}

}  // namespace bl::test
