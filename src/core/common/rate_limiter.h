// Lets the same message through at most once per interval, so a failure that
// repeats with every frame is reported without flooding the user or the log.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace bl {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // True when `key` was not let through within the last interval. Any thread.
  bool allow(const std::string& key) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    // Keys seen once and never again must not pile up.
    if (last_.size() > kPruneAbove) {
      for (auto it = last_.begin(); it != last_.end();) {
        it = now - it->second >= interval_ ? last_.erase(it) : std::next(it);
      }
    }
    const auto [it, inserted] = last_.try_emplace(key, now);
    if (inserted) return true;
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }

 private:
  static constexpr size_t kPruneAbove = 256;
  Clock::duration interval_;
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace bl
