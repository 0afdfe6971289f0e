/*
 * Builds the spdlog loggers of the application and the line format their sinks share.
 * setup_app_logger puts a file sink that rolls by local day and a standard-error sink behind one
 * logger and makes it the default. route_default_log_to_stderr replaces only an unnamed default,
 * so it changes nothing after setup_app_logger, while setup_app_logger can still take over from
 * it. The sink hooks run under the mutex of base_sink, which also guards the file and its day.
 */
#include "spectrum_ops/log_utils.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "common/platform_runtime.h"

namespace bl {

namespace {

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "INFO";
  }
}

// Appends to app.log; at the first record after local midnight the file is
// renamed to app.log.YYYYMMDD (the day it covers) and only the newest seven
// rolled files are kept.
class MidnightFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit MidnightFileSink(QString path) : path_(std::move(path)) {
    const QFileInfo info(path_);
    // A file left from an earlier day keeps that day, so the first record rolls it under the right
    // date.
    day_ = info.exists() ? info.lastModified().date() : QDate::currentDate();
    open();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const QDate today = QDate::currentDate();
    if (today != day_) roll(today);
    if (!file_.isOpen()) return;
    const std::string line =
        format_log_line(msg.time, msg.level, std::string(msg.payload.data(), msg.payload.size()));
    file_.write(line.data(), static_cast<qint64>(line.size()));
    file_.write("\n", 1);
  }
  void flush_() override { file_.flush(); }

 private:
  void open() {
    file_.setFileName(path_);
    file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
  }

  void roll(const QDate& today) {
    // Closed first, since Windows refuses to rename an open file. QFile::rename does not overwrite
    // either, hence the remove before it.
    file_.close();
    const QString rolled = path_ + "." + day_.toString("yyyyMMdd");
    QFile::remove(rolled);
    QFile::rename(path_, rolled);
    day_ = today;
    const QFileInfo info(path_);
    QDir dir = info.dir();
    // The eight wildcards match the date suffix but not app.log itself. Names ending in yyyyMMdd
    // sort by date, so the first entry is the oldest.
    QStringList old = dir.entryList({info.fileName() + ".????????"}, QDir::Files, QDir::Name);
    while (old.size() > 7) {
      dir.remove(old.takeFirst());
    }
    open();
  }

  QString path_;
  QFile file_;
  QDate day_;
};

class StderrLineSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::cerr << format_log_line(msg.time, msg.level, std::string(msg.payload.data(), msg.payload.size()))
              << '\n';
  }
  void flush_() override { std::cerr.flush(); }
};

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                            const std::string& message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::tm tm = local_calendar_time(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(stamp) + " [" + level_name(level) + "] " + message;
}

std::shared_ptr<spdlog::logger> setup_app_logger(const std::string& work_dir) {
  // A second call keeps the first log file, whatever work_dir it passes. A registered logger
  // without sinks is replaced below.
  if (auto existing = spdlog::get("brightlane"); existing && !existing->sinks().empty()) return existing;
  const QString dir = QDir(QString::fromStdString(work_dir)).filePath("logs");
  QDir().mkpath(dir);
  auto file_sink = std::make_shared<MidnightFileSink>(QDir(dir).filePath("app.log"));
  auto err_sink = std::make_shared<StderrLineSink>();
  auto logger = std::make_shared<spdlog::logger>("brightlane", spdlog::sinks_init_list{file_sink, err_sink});
  logger->set_level(spdlog::level::debug);
  // Same threshold as the level, so each accepted record is flushed at once.
  logger->flush_on(spdlog::level::debug);
  // register_logger throws when the name is taken, so an old entry is dropped first.
  spdlog::drop("brightlane");
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  return logger;
}

void route_default_log_to_stderr() {
  // The stock default logger is the only one without a name.
  const auto current = spdlog::default_logger();
  if (current && !current->name().empty()) return;
  // The non-empty name makes a repeated call return at the check above.
  auto logger = std::make_shared<spdlog::logger>("stderr", std::make_shared<StderrLineSink>());
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace bl
