// The continuous saver: one spectrum file per frame, written on a worker
// thread of its own while acquisition runs. The multi-acquire saver (wide
// tables, one column per frame) is included for the callers that use both.
#pragma once

#include <QDateTime>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "spectrum_ops/multi_acquire_saver.h"
#include "spectrum_ops/saver_support.h"

namespace bl {

// ============================================================ continuous saver

enum class SaveStrategy { A_COUNT, B_TIME, C_CONTINUOUS };

/// "A", "B" or "C".
const char* to_string(SaveStrategy s);
/// Parses "A", "B" or "C"; throws bl::InvalidArgument otherwise.
SaveStrategy save_strategy_from_string(const std::string& s);

struct SaveConfig {
  SaveStrategy strategy = SaveStrategy::A_COUNT;
  std::string output_dir;
  std::string prefix = "spec";
  long long frame_count = 100;  ///< A: frames to save
  double duration_s = 60.0;     ///< B: seconds to run
  double disk_min_mb = 200.0;   ///< C: stop below this many free MiB
};

struct SaveStats {
  long long frames_saved = 0;
  long long bytes_written = 0;
  double elapsed_s = 0.0;        ///< rounded to 2 decimals
  std::string stop_reason;       ///< "写入失败" when a file could not be written
  long long write_failures = 0;  ///< files that could not be written (the run stops at the first)
  std::string error;             ///< why, with the file and the system's reason; empty when none

  Json to_json() const;
};

/// Returns the newest intensity frame, or nothing when there is none new.
using FrameSource = std::function<std::optional<std::vector<double>>()>;

/// Writes one spectrum file per frame until a stop condition or stop().
class ContinuousSaver {
 public:
  ContinuousSaver() = default;
  ~ContinuousSaver();
  ContinuousSaver(const ContinuousSaver&) = delete;
  ContinuousSaver& operator=(const ContinuousSaver&) = delete;

  /// Throws bl::StateError while running.
  void start(const SaveConfig& config, FrameSource frame_source);
  /// For the runs started from now on.
  void set_failure_handler(SaverFailureHandler handler);
  /// Stops the worker (waiting up to 5 s) and returns the counters.
  SaveStats stop();
  bool is_running() const;
  /// {frames, elapsed_s, disk_free_mb}
  Json get_progress() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  SaverFailureHandler on_failure_;
  std::optional<SaveConfig> config_;
  std::chrono::steady_clock::time_point start_{};
  bool started_ = false;
};

/// The process-wide continuous saver (registered as spectrum_continuous_save).
ContinuousSaver& continuous_saver();

}  // namespace bl
