// What the savers share: the channel record they receive, the free-space
// query, the way they report failures, and the small file and thread helpers
// of their workers.
#pragma once

#include <QString>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace bl {

/// One channel of a processed frame, as the multi-acquire saver and the
/// time-series recorder receive it.
struct MultiAcquireChannel {
  int channel_id = 0;
  std::vector<double> wl;
  std::vector<double> intensities;
  double integration_ms = 0.0;
  std::string serial;
  std::string model;
  int pixels = 0;
  bool raman_shift = false;  // wl holds Raman shifts (cm⁻¹), not nm
};

class RateLimiter;

/// Free MiB of the volume holding `dir` (or its nearest existing parent);
/// +infinity when the query fails, so a free-space guard never stops on it.
double disk_free_mb(const std::string& dir);

/// Receives a saver's failures (a file that could not be written, a frame
/// source that threw) on the saver's thread. Without one they are logged.
using SaverFailureHandler = std::function<void(const std::string& message)>;

namespace saver_detail {

using Clock = std::chrono::steady_clock;

// Stop reason of a run ended by a file that could not be written.
inline constexpr const char* kWriteFailed = "写入失败";

double round_to(double v, int decimals);
double seconds_since(Clock::time_point t);
std::string format_local(std::time_t t, const char* fmt);
// A path in `dir` no earlier file has: two runs in the same minute, or two
// frames in the same millisecond, must not replace each other's data.
std::string unused_path(const QString& dir, const std::string& stem, const std::string& ext);
// Hands a failure to `handler`, or to the log without one. `key` names the
// cause, so a disk that fails every write is reported once a second rather
// than once a frame.
void report_failure(const SaverFailureHandler& handler, RateLimiter& limiter, const std::string& key,
                    const std::string& message);

}  // namespace saver_detail
}  // namespace bl
