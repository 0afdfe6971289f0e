// The continuous saver. Its worker shares its state with the owning object
// through a shared_ptr, so a worker that outlives the stop timeout can finish
// safely after the owner has gone.
#include "spectrum_ops/spectrum_continuous_save.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/durable_file.h"
#include "common/error_text.h"
#include "common/errors.h"
#include "common/platform_runtime.h"
#include "common/rate_limiter.h"
#include "spectrum_ops/spectrum_io.h"

namespace bl {

using namespace saver_detail;

namespace {

// Waits on `cv` until `pred` holds or `d` passes; true when `pred` holds.
template <class Pred>
bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Clock::duration d, Pred pred) {
  return cv.wait_for(lk, d, pred);
}

}  // namespace

// ============================================================ continuous saver

const char* to_string(SaveStrategy s) {
  switch (s) {
    case SaveStrategy::A_COUNT:
      return "A";
    case SaveStrategy::B_TIME:
      return "B";
    case SaveStrategy::C_CONTINUOUS:
      return "C";
  }
  // Reached only by a value outside the three enumerators.
  return "A";
}

// Inverse of to_string. The match is exact, so a lowercase letter or an empty string throws.
SaveStrategy save_strategy_from_string(const std::string& s) {
  if (s == "A") return SaveStrategy::A_COUNT;
  if (s == "B") return SaveStrategy::B_TIME;
  if (s == "C") return SaveStrategy::C_CONTINUOUS;
  throw InvalidArgument("未知的保存策略：" + s);
}

Json SaveStats::to_json() const {
  return Json{{"frames_saved", frames_saved}, {"bytes_written", bytes_written},   {"elapsed_s", elapsed_s},
              {"stop_reason", stop_reason},   {"write_failures", write_failures}, {"error", error}};
}

// Everything one run needs. start() fills the settings before the thread exists, so the worker
// reads them without a lock; each run gets a fresh State, so counters and flags never carry over.
struct ContinuousSaver::State {
  SaveConfig config;
  FrameSource source;
  SaverFailureHandler on_failure;
  RateLimiter limiter;
  Clock::time_point start;
  std::thread thread;

  // Guards the flags, counters and texts below, which the worker and the owner's calls both touch.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
  bool done = false;
  long long frames_saved = 0;
  long long bytes_written = 0;
  long long write_failures = 0;
  std::string error;
  std::string stop_reason;

  void run();
  void run_loop();
  // Sleeps up to d but wakes early on a stop request; true means the run should end.
  bool stop_wait(Clock::duration d) {
    std::unique_lock lk(mu);
    return wait_for(lk, cv, d, [&] { return stop_requested; });
  }
  // Ends the run. The first reason wins, and reason and done change under one lock, so a caller
  // that sees done also sees the reason.
  void finish(const std::string& reason) {
    std::lock_guard lk(mu);
    if (stop_reason.empty()) stop_reason = reason;
    done = true;
    cv.notify_all();
  }
};

void ContinuousSaver::State::run() {
  name_current_thread("continuous-save");
  // The end of the saver's thread: whatever fails ends the run with a reason.
  try {
    run_loop();
  } catch (const std::exception& e) {
    report_failure(on_failure, limiter, "thread", std::string("边采边存线程异常：") + e.what());
    finish(std::string("保存线程异常：") + e.what());
  }
}

void ContinuousSaver::State::run_loop() {
  try {
    ensure_writable_dir(config.output_dir);
  } catch (const Error& e) {
    {
      std::lock_guard lk(mu);
      ++write_failures;
      error = e.what();
    }
    report_failure(on_failure, limiter, "dir", std::string("边采边存写入失败：") + e.what());
    finish(kWriteFailed);
    return;
  }
  const QString dir = QString::fromStdString(config.output_dir);
  std::string reason;
  // The default time point lies in the past, so the first pass of a strategy C run checks the disk
  // at once.
  Clock::time_point next_disk_check{};
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (stop_requested) break;
      // Tested before a frame is fetched, so a count of 3 writes three files and ends on the
      // fourth pass; a count of 0 writes none.
      if (config.strategy == SaveStrategy::A_COUNT && frames_saved >= config.frame_count) {
        reason = "帧数达到";
        break;
      }
    }
    if (config.strategy == SaveStrategy::B_TIME && seconds_since(start) >= config.duration_s) {
      reason = "时间到";
      break;
    }
    // The volume query costs far more than a pass, so it runs every 100 ms.
    if (config.strategy == SaveStrategy::C_CONTINUOUS && Clock::now() >= next_disk_check) {
      next_disk_check = Clock::now() + std::chrono::milliseconds(100);
      if (disk_free_mb(config.output_dir) < config.disk_min_mb) {
        reason = "硬盘不足";
        break;
      }
    }
    std::optional<std::vector<double>> frame;
    try {
      // An empty source counts as having no frame. A throwing one is reported and handled the same
      // way, so the run goes on and asks again.
      frame = source ? source() : std::nullopt;
    } catch (const std::exception& e) {
      report_failure(on_failure, limiter, std::string("source:") + e.what(),
                     std::string("边采边存取帧失败：") + e.what());
      frame.reset();
    }
    if (!frame) {
      // Pausing between polls keeps an idle source from spinning the thread, and a stop request
      // cuts the pause short.
      if (stop_wait(std::chrono::milliseconds(5))) break;
      continue;
    }
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char ms_text[8];
    // Zero padding keeps the width fixed, so 7 ms becomes 007 and names within the same second
    // sort by time.
    std::snprintf(ms_text, sizeof ms_text, "%03d", static_cast<int>(ms));
    const std::string stem = config.prefix + "_" + format_local(secs, "%Y%m%d_%H%M%S_") + ms_text;
    const std::string path = unused_path(dir, stem, ".csv");

    SpectrumData s;
    s.intensities = std::move(*frame);
    s.wavelengths.resize(s.intensities.size());
    // The source delivers intensities only, so the pixel index 0, 1, 2 and so on fills the
    // wavelength column.
    for (size_t i = 0; i < s.wavelengths.size(); ++i) s.wavelengths[i] = static_cast<double>(i);
    const QFileInfo file(QString::fromStdString(path));
    s.label = file.completeBaseName().toStdString();
    try {
      save_csv(path, {s});
      // The size is read before the lock is taken, and the counters move only after save_csv
      // returned, so a failed file is never counted as saved.
      const auto size = static_cast<long long>(QFileInfo(file.filePath()).size());
      std::lock_guard lk(mu);
      ++frames_saved;
      bytes_written += size;
    } catch (const std::exception& e) {
      // Every later file would fail the same way (a full disk, a vanished
      // folder): end the run and say why instead of dropping frame after frame.
      const std::string text = error_text(e);
      {
        std::lock_guard lk(mu);
        ++write_failures;
        if (error.empty()) error = text;
      }
      report_failure(on_failure, limiter, "write", "边采边存写入失败（" + path + "）：" + text);
      reason = kWriteFailed;
      break;
    }
  }
  // The reason is still empty only when a stop request broke the loop.
  finish(reason.empty() ? "用户停止" : reason);
}

ContinuousSaver::~ContinuousSaver() {
  // stop() either joins or detaches the worker. The join below is for a run that ended by itself,
  // whose thread is still joinable; destroying a joinable std::thread would terminate the program.
  if (is_running()) stop();
  if (state_ && state_->thread.joinable()) state_->thread.join();
}

void ContinuousSaver::start(const SaveConfig& config, FrameSource frame_source) {
  if (is_running()) throw StateError("边采边存已在运行，请先调用 stop()");
  // A run that reached its own end leaves a finished but joinable thread, which must be joined
  // before its State is replaced.
  if (state_ && state_->thread.joinable()) state_->thread.join();
  auto st = std::make_shared<State>();
  st->config = config;
  st->source = std::move(frame_source);
  st->on_failure = on_failure_;
  st->start = Clock::now();
  config_ = config;
  start_ = st->start;
  started_ = true;
  state_ = st;
  // The lambda holds its own reference to the State, which keeps it alive after a detach.
  st->thread = std::thread([st] { st->run(); });
}

SaveStats ContinuousSaver::stop() {
  SaveStats stats;
  if (!state_) {
    stats.stop_reason = "用户停止";
    return stats;
  }
  auto st = state_;
  bool ended = false;
  {
    std::unique_lock lk(st->mu);
    st->stop_requested = true;
    st->cv.notify_all();
    // The wait releases the mutex, so the worker can take it to finish. It returns at once if the
    // run is already done, and false if done is still unset after 5 s.
    ended = st->cv.wait_for(lk, std::chrono::milliseconds(5000), [&] { return st->done; });
  }
  if (st->thread.joinable()) {
    if (ended)
      st->thread.join();
    else
      st->thread.detach();  // it keeps its own state alive
  }
  // Still needed after a detach, because the worker may go on changing the counters; the result is
  // then a snapshot.
  std::lock_guard lk(st->mu);
  stats.frames_saved = st->frames_saved;
  stats.bytes_written = st->bytes_written;
  stats.elapsed_s = round_to(seconds_since(start_), 2);
  stats.stop_reason = st->stop_reason.empty() ? "用户停止" : st->stop_reason;
  stats.write_failures = st->write_failures;
  stats.error = st->error;
  return stats;
}

bool ContinuousSaver::is_running() const {
  // Covers an object never started and a worker already joined or detached. A thread that has
  // finished stays joinable, hence the done flag below.
  if (!state_ || !state_->thread.joinable()) return false;
  std::lock_guard lk(state_->mu);
  return !state_->done;
}

void ContinuousSaver::set_failure_handler(SaverFailureHandler handler) {
  on_failure_ = std::move(handler);
}

Json ContinuousSaver::get_progress() const {
  long long frames = 0;
  if (state_) {
    // The lock covers only the copy, so the slower disk query below does not hold up the worker.
    std::lock_guard lk(state_->mu);
    frames = state_->frames_saved;
  }
  return Json{{"frames", frames},
              {"elapsed_s", started_ ? round_to(seconds_since(start_), 1) : 0.0},
              {"disk_free_mb", config_ ? round_to(disk_free_mb(config_->output_dir), 1) : 0.0}};
}

ContinuousSaver& continuous_saver() {
  // Created on the first call; its destructor runs at normal program exit and stops a run still in
  // progress.
  static ContinuousSaver instance;
  return instance;
}

}  // namespace bl
