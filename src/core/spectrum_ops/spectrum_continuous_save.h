// Savers that write spectra to disk while acquisition runs, each on a worker
// thread of its own: the continuous saver (one spectrum file per frame) and
// the multi-acquire saver (wide tables, one column per frame).
#pragma once

#include <QDateTime>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace bl {

/// Free MiB of the volume holding `dir` (or its nearest existing parent);
/// +infinity when the query fails, so a free-space guard never stops on it.
double disk_free_mb(const std::string& dir);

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
  double elapsed_s = 0.0;  ///< rounded to 2 decimals
  std::string stop_reason;   ///< "写入失败" when a file could not be written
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
  /// Stops the worker (waiting up to 5 s) and returns the counters.
  SaveStats stop();
  bool is_running() const;
  /// {frames, elapsed_s, disk_free_mb}
  Json get_progress() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::optional<SaveConfig> config_;
  std::chrono::steady_clock::time_point start_{};
  bool started_ = false;
};

/// The process-wide continuous saver (registered as spectrum_continuous_save).
ContinuousSaver& continuous_saver();

// ============================================================ multi-acquire

/// One channel of a published frame, as the multi-acquire saver receives it.
struct MultiAcquireChannel {
  int channel_id = 0;
  std::vector<double> wl;
  std::vector<double> intensities;
  double integration_ms = 0.0;
  std::string serial;
  std::string model;
  int pixels = 0;
};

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
  double interval_ms = 0.0;          ///< pause after every saved frame
  long long target_count = 1000;     ///< mode count
  std::optional<QDateTime> start_time;  ///< mode time: saving begins (local)
  std::optional<QDateTime> end_time;    ///< mode time: saving ends (local)
  int per_file = 1000;               ///< columns per file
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
