// The multi-acquire saver: every processed frame of a run goes into wide
// tables, one column per frame, written on a worker thread of its own.
#pragma once

#include <QDateTime>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "spectrum_ops/saver_support.h"

namespace bl {

// ============================================================ multi-acquire

/// A processed frame published during multi-acquisition; `seq` counts frames
/// from 1 since the run started.
struct MultiAcquireSnapshot {
  long long seq = 0;
  std::vector<MultiAcquireChannel> channels;
};
using MultiAcquireSnapshotPtr = std::shared_ptr<const MultiAcquireSnapshot>;
/// Returns the latest published snapshot, or null.
using SnapshotGetter = std::function<MultiAcquireSnapshotPtr()>;

enum class MultiAcquireMode { SAVE_STREAM, COUNT, TIME_WINDOW, SEQUENCE };

/// "stream", "count", "time" or "sequence".
const char* to_string(MultiAcquireMode m);
/// Parses the four names above; throws bl::InvalidArgument otherwise.
MultiAcquireMode multi_acquire_mode_from_string(const std::string& s);

struct MultiAcquireConfig {
  MultiAcquireMode mode = MultiAcquireMode::SAVE_STREAM;
  std::string output_dir;
  double interval_ms = 0.0;             ///< pause after every saved frame
  long long target_count = 1000;        ///< mode count
  std::optional<QDateTime> start_time;  ///< mode time: saving begins (local)
  std::optional<QDateTime> end_time;    ///< mode time: saving ends (local)
  int per_file = 1000;                  ///< columns per file
  double disk_min_mb = 200.0;
  std::string measurement_type = "Origin";
  std::string y_unit = "Counts [a.u.]";
};

/// Collects the processed frames of every channel into wide tables, one
/// column per frame and up to `per_file` columns per file.
///
/// Frames arrive either through push() — called by the pipeline for every
/// frame, so none is skipped however fast frames come — or, when nothing is
/// pushed, by polling the snapshot getter for the latest one.
class MultiAcquireSaver {
 public:
  /// Frames waiting to be appended; push() waits for room when it is full.
  static constexpr size_t kQueueCapacity = 1024;
  /// How long push() waits for room before the frame is counted as dropped.
  static constexpr std::chrono::milliseconds kPushWait{2000};

  MultiAcquireSaver(MultiAcquireConfig config, SnapshotGetter getter = {});
  ~MultiAcquireSaver();
  MultiAcquireSaver(const MultiAcquireSaver&) = delete;
  MultiAcquireSaver& operator=(const MultiAcquireSaver&) = delete;

  /// Creates the output directory, proves a file can be written there and
  /// starts the worker. Throws bl::StateError while running, bl::Error
  /// "输出目录不可写：…" when the directory cannot be made or written.
  void start();
  /// Set before start().
  void set_failure_handler(SaverFailureHandler handler);
  /// Hands one frame to the worker. Returns false when the saver is not
  /// taking frames (not started, waiting for its start time, finished) or
  /// the frame had to be dropped.
  bool push(MultiAcquireSnapshotPtr snapshot);
  /// Stops the worker (waiting up to 8 s), writes every buffered column and
  /// returns {saved, files, bytes, elapsed_s, stop_reason, dropped, acquired,
  /// lost, write_failures, error}:
  ///   acquired — frames handed to the saver (taken into the buffers, or
  ///              still queued when a failure ended the run);
  ///   saved    — frames whose every channel is in a file on disk;
  ///   lost     — frames taken whose columns could not all be written;
  ///   so acquired = saved + lost once stopped. A file that cannot be written
  ///   ends the run with stop_reason "写入失败" and the message in error.
  Json stop();
  bool is_running() const;
  /// {saved, files, elapsed_s, disk_free_mb, stop_reason, dropped, acquired,
  /// lost, write_failures}; acquired − saved − lost frames wait in memory.
  Json progress() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bl
