/*
 * Judges from arrival times on a monotonic clock whether a stream of frames is alive and unbroken.
 * start() arms the silence check, and every frame or sign of activity moves the moment it measures
 * from. Intervals between frames are timed separately, so on_activity() neither creates nor hides
 * a hole. Nothing here locks: callers on several threads must serialise their calls.
 */
#include "acquisition_watch.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <iostream>

namespace blcli {

namespace {

// A pause counts as a hole when it is this many expected intervals long and
// at least this long in seconds (scheduling jitter stays far below both).
constexpr double kGapFactor = 5.0;
constexpr double kGapMinSeconds = 0.5;
constexpr std::size_t kIntervalWindow = 32;

}  // namespace

AcquisitionWatch::AcquisitionWatch(double silence_limit_s) : limit_s_(silence_limit_s) {}

std::string AcquisitionWatch::time_prefix() {
  return QStringLiteral("[%1] ")
      .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")))
      .toStdString();
}

void AcquisitionWatch::start() {
  started_ = true;
  last_ = Clock::now();
}

void AcquisitionWatch::on_frame(double integration_ms) {
  const Clock::time_point now = Clock::now();
  last_ = now;
  ++frames_;
  if (frames_ > 1) {
    const double dt = std::chrono::duration<double>(now - last_frame_).count();
    // An unusable exposure counts as 0 and leaves the pace to the median; with no earlier interval
    // either, this one is only recorded.
    double expected = std::isfinite(integration_ms) && integration_ms > 0 ? integration_ms / 1000.0 : 0.0;
    if (!recent_intervals_.empty()) {
      // nth_element reorders its input, and the window must stay in arrival order for the oldest
      // to be dropped.
      std::vector<double> sorted = recent_intervals_;
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
      expected = std::max(expected, sorted[sorted.size() / 2]);
    }
    if (expected > 0 && dt > kGapFactor * expected && dt >= kGapMinSeconds) {
      // At a pace of 0.1 s, a pause of 1.0 s spans 10 intervals, so 9 frames are missing.
      const long long missing = std::max<long long>(0, std::llround(dt / expected) - 1);
      gaps_.push_back(bl::Json{{"after_frame", frames_ - 1},
                               {"seconds", std::round(dt * 1000.0) / 1000.0},
                               {"missing_estimate", missing}});
      missing_ += missing;
      std::cerr << time_prefix() << "帧序列中断 " << std::round(dt * 10.0) / 10.0 << " 秒（第 " << frames_ - 1
                << " 帧之后，约缺 " << missing << " 帧）" << std::endl;
    } else {
      // Intervals judged to be holes stay out, so they cannot slow the expected pace.
      recent_intervals_.push_back(dt);
      if (recent_intervals_.size() > kIntervalWindow) recent_intervals_.erase(recent_intervals_.begin());
    }
  }
  last_frame_ = now;
}

void AcquisitionWatch::on_connection(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  if (!connected) {
    ++losses_;
    std::cerr << time_prefix() << "与驱动的连接已断开，正在重新连接…" << std::endl;
  } else {
    std::cerr << time_prefix() << "已重新连接驱动" << std::endl;
  }
}

bool AcquisitionWatch::silent_too_long() const {
  // A limit of zero, below zero or NaN turns the check off.
  if (!started_ || !(limit_s_ > 0)) return false;
  return std::chrono::duration<double>(Clock::now() - last_).count() > limit_s_;
}

bl::Json AcquisitionWatch::statistics() const {
  return bl::Json{{"frames", frames_},
                  {"gaps", gaps_},
                  {"missing_frames_estimate", missing_},
                  {"connection_losses", losses_}};
}

}  // namespace blcli
