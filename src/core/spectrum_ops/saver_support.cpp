/*
 * Stateless helpers for the saver workers: free-space lookup, rounding and time text, unused file
 * names and throttled failure reports, whose only memory is the limiter the caller passes in.
 */
#include "spectrum_ops/saver_support.h"

#include <spdlog/spdlog.h>

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <cmath>
#include <limits>

#include "common/platform_runtime.h"
#include "common/rate_limiter.h"

namespace bl {

double disk_free_mb(const std::string& dir) {
  QFileInfo fi(QString::fromStdString(dir.empty() ? std::string(".") : dir));
  QString path = fi.absoluteFilePath();
  while (!QFileInfo::exists(path)) {
    const QString parent = QFileInfo(path).absolutePath();
    // A root is its own parent, so the climb ends here when even the root is absent, such as an
    // unplugged drive.
    if (parent == path) return std::numeric_limits<double>::infinity();
    path = parent;
  }
  const QStorageInfo info(path);
  if (!info.isValid() || !info.isReady()) return std::numeric_limits<double>::infinity();
  const qint64 avail = info.bytesAvailable();
  if (avail < 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(avail) / 1048576.0;
}

namespace saver_detail {

// Scales, rounds halves away from zero and scales back: 2.37 with 1 decimal goes 23.7, 24, 2.4.
double round_to(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string format_local(std::time_t t, const char* fmt) {
  const std::tm tm = local_calendar_time(t);
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string unused_path(const QString& dir, const std::string& stem, const std::string& ext) {
  std::string name = stem + ext;
  // Tries run.csv, run_2.csv, run_3.csv and so on; nothing is reserved, so create the file before
  // asking again.
  for (int k = 2; QFileInfo::exists(QDir(dir).filePath(QString::fromStdString(name))); ++k)
    name = stem + "_" + std::to_string(k) + ext;
  return QDir(dir).filePath(QString::fromStdString(name)).toStdString();
}

void report_failure(const SaverFailureHandler& handler, RateLimiter& limiter, const std::string& key,
                    const std::string& message) {
  // A suppressed repeat reaches neither the handler nor the log.
  if (!limiter.allow(key)) return;
  if (handler) {
    handler(message);
  } else {
    spdlog::error("{}", message);
  }
}

}  // namespace saver_detail
}  // namespace bl
