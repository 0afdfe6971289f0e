// Watches a running acquisition for what the frames alone do not show: a
// lost driver connection (reported on stderr with the time, at once), a
// silence longer than the time-out, and holes in the series of frames
// (reported in the final statistics).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"

namespace blcli {

class AcquisitionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  /// `silence_limit_s`: no frame for this long while acquiring is a failure.
  explicit AcquisitionWatch(double silence_limit_s);

  /// A frame arrived (its exposure sets the expected pace). Holes are
  /// measured on this computer's clock: a driver that restarts also restarts
  /// its own time stamps.
  void on_frame(double integration_ms);
  /// Frames still come (when they are not seen one by one).
  void on_activity() { last_ = Clock::now(); }
  /// The driver link's state, polled; a change is reported on stderr.
  void on_connection(bool connected);
  /// True once no frame has come for longer than the limit (measured from
  /// the start of acquisition or the last frame).
  bool silent_too_long() const;
  void start();

  /// {"frames", "gaps": [{"after_frame", "seconds", "missing_estimate"}],
  ///  "missing_frames_estimate", "connection_losses"}
  bl::Json statistics() const;
  long long connection_losses() const { return losses_; }
  double silence_limit_s() const { return limit_s_; }

  /// "[HH:MM:SS] " with the local time, for messages on stderr.
  static std::string time_prefix();

 private:
  double limit_s_;
  Clock::time_point last_{};
  bool started_ = false;
  bool connected_ = true;
  long long losses_ = 0;
  long long frames_ = 0;
  Clock::time_point last_frame_{};
  std::vector<double> recent_intervals_;
  bl::Json gaps_ = bl::Json::array();
  long long missing_ = 0;
};

}  // namespace blcli
