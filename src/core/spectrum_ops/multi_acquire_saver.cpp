// The multi-acquire saver. Its worker shares its state with the owning object
// through a shared_ptr, so a worker that outlives the stop timeout can finish
// safely after the owner has gone.
#include "spectrum_ops/multi_acquire_saver.h"

#include <spdlog/spdlog.h>

#include <QDir>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/durable_file.h"
#include "common/error_text.h"
#include "common/errors.h"
#include "common/platform_runtime.h"
#include "common/rate_limiter.h"
#include "spectrum_ops/spectrum_io.h"

namespace bl {

using namespace saver_detail;

// ============================================================ multi-acquire

const char* to_string(MultiAcquireMode m) {
  switch (m) {
    case MultiAcquireMode::SAVE_STREAM:
      return "stream";
    case MultiAcquireMode::COUNT:
      return "count";
    case MultiAcquireMode::TIME_WINDOW:
      return "time";
    case MultiAcquireMode::SEQUENCE:
      return "sequence";
  }
  return "stream";
}

MultiAcquireMode multi_acquire_mode_from_string(const std::string& s) {
  if (s == "stream") return MultiAcquireMode::SAVE_STREAM;
  if (s == "count") return MultiAcquireMode::COUNT;
  if (s == "time") return MultiAcquireMode::TIME_WINDOW;
  if (s == "sequence") return MultiAcquireMode::SEQUENCE;
  throw InvalidArgument("未知的采集模式：" + s);
}

namespace {

// A column refers into its snapshot instead of copying the intensities.
struct Column {
  MultiAcquireSnapshotPtr snap;
  size_t index = 0;
  long long frame = 0;  // the saver's own frame number, from 1
  std::time_t stamp = 0;
  double elapsed = 0.0;
  const std::vector<double>& values() const { return snap->channels[index].intensities; }
};

struct ChannelBuffer {
  std::vector<double> wl;
  std::vector<Column> columns;
  int file_serial = 0;
  std::string serial;
  std::string model;
  int pixels = 0;
  double integration_ms = 0.0;
  std::string measurement_type;
  std::string y_unit;
  bool raman_shift = false;
};

constexpr size_t kChunk = 1 << 20;

// Writes one wide table in chunks to a durable file (synced, then renamed
// into place, so the folder only ever holds complete tables) and returns its
// size; throws bl::WriteError on any failure.
long long write_wide_csv(const std::string& path, const ChannelBuffer& b) {
  DurableFile f(path);
  std::string buf;
  buf.reserve(kChunk + 65536);
  long long total = 0;
  auto drain = [&] {
    f.write(buf);
    total += static_cast<long long>(buf.size());
    buf.clear();
  };
  const size_t n = b.columns.size();
  auto meta_row = [&](const char* key, const std::string& value) {
    buf += key;
    for (size_t k = 0; k < n; ++k) {
      buf += ',';
      csv_append_cell(buf, value);
    }
    buf += "\r\n";
  };
  buf += "\xEF\xBB\xBF";
  buf += "Name";
  for (size_t k = 0; k < n; ++k) {
    buf += ',';
    csv_append_cell(buf, b.measurement_type + "-" + std::to_string(k + 1));
  }
  buf += "\r\n";
  meta_row("SerialNumber", b.serial);
  meta_row("PixelNumber", std::to_string(b.pixels));
  meta_row("TypeName", b.model);
  std::string itime;
  csv_append_fixed(itime, b.integration_ms, 0);
  meta_row("IntegrationTime", itime);
  meta_row("Average", "1");
  meta_row("Boxer", "0");
  meta_row("MeasurementType", b.measurement_type);
  buf += "StampTime";
  std::time_t cached_t = -1;
  std::string cached_text;
  for (const Column& c : b.columns) {
    if (c.stamp != cached_t) {
      cached_t = c.stamp;
      cached_text = "'" + format_local(c.stamp, "%Y-%m-%d %H:%M:%S");
    }
    buf += ',';
    csv_append_cell(buf, cached_text);
  }
  buf += "\r\nTime";
  for (const Column& c : b.columns) {
    buf += ',';
    csv_append_fixed(buf, c.elapsed, 3);
  }
  buf += "\r\n\r\n";
  buf += b.raman_shift ? RAMAN_AXIS_TITLE : NM_AXIS_TITLE;
  for (size_t k = 0; k < n; ++k) {
    buf += ',';
    csv_append_cell(buf, b.y_unit);
  }
  buf += "\r\n";
  std::vector<const std::vector<double>*> cols;
  cols.reserve(n);
  for (const Column& c : b.columns) cols.push_back(&c.values());
  for (size_t j = 0; j < b.wl.size(); ++j) {
    csv_append_fixed(buf, b.wl[j]);
    for (const std::vector<double>* v : cols) {
      buf += ',';
      if (j < v->size()) csv_append_fixed(buf, (*v)[j]);
    }
    buf += "\r\n";
    if (buf.size() >= kChunk) drain();
  }
  drain();
  f.commit();
  return total;
}

}  // namespace

struct MultiAcquireSaver::State {
  MultiAcquireConfig config;
  SnapshotGetter getter;
  SaverFailureHandler on_failure;
  RateLimiter limiter;
  Clock::time_point start{};
  bool started = false;
  std::thread thread;

  // Counters, stop reason, the frame queue and the worker's life flags.
  mutable std::mutex mu;
  std::condition_variable cv_work;  // worker: a frame arrived or stop
  std::condition_variable cv_room;  // pushers: room in the queue or no taker
  std::condition_variable cv_done;  // stop(): the worker ended
  std::deque<MultiAcquireSnapshotPtr> queue;
  bool stop_requested = false;
  bool accepting = false;
  bool push_mode = false;
  bool done = false;
  bool write_failed = false;
  long long acquired = 0;
  long long saved = 0;
  long long lost = 0;
  long long files = 0;
  long long bytes = 0;
  long long dropped = 0;
  long long write_failures = 0;
  std::string error;
  std::string stop_reason;
  // Frames with columns still in memory → channels of theirs not yet on disk.
  std::unordered_map<long long, int> pending;

  // The channel buffers; the worker and stop() both flush them.
  std::mutex buf_mu;
  std::map<int, ChannelBuffer> buffers;
  bool multi_channel = false;
  std::optional<long long> last_seq;

  void run();
  void run_loop();
  void append(const MultiAcquireSnapshotPtr& snap);
  void flush_channel(int channel_id, ChannelBuffer& b);
  void flush_all();
  bool stop_wait(Clock::duration d) {
    std::unique_lock lk(mu);
    return cv_work.wait_for(lk, d, [&] { return stop_requested; });
  }
};

void MultiAcquireSaver::State::append(const MultiAcquireSnapshotPtr& snap) {
  last_seq = snap->seq;
  const std::time_t stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const double elapsed = seconds_since(start);
  const size_t per_file = static_cast<size_t>(std::max(1, config.per_file));
  long long frame_no = 0;
  {
    std::lock_guard lk(mu);
    frame_no = ++acquired;
    pending[frame_no] = static_cast<int>(snap->channels.size());
  }
  {
    std::lock_guard lk(buf_mu);
    multi_channel = snap->channels.size() > 1;
    for (size_t i = 0; i < snap->channels.size(); ++i) {
      const MultiAcquireChannel& ch = snap->channels[i];
      auto it = buffers.find(ch.channel_id);
      if (it == buffers.end()) {
        ChannelBuffer b;
        b.wl = ch.wl;
        b.serial = ch.serial;
        b.model = ch.model;
        b.pixels = ch.pixels > 0 ? ch.pixels : static_cast<int>(ch.wl.size());
        b.integration_ms = ch.integration_ms;
        b.measurement_type = config.measurement_type;
        b.y_unit = config.y_unit;
        b.raman_shift = ch.raman_shift;
        // A Raman channel's table is a Raman table whatever the run was set up as.
        if (ch.raman_shift) b.measurement_type = "Raman";
        b.columns.reserve(std::min<size_t>(per_file, 4096));
        it = buffers.emplace(ch.channel_id, std::move(b)).first;
      }
      it->second.columns.push_back(Column{snap, i, frame_no, stamp, elapsed});
      if (it->second.columns.size() >= per_file) flush_channel(ch.channel_id, it->second);
    }
  }
}

// Caller holds buf_mu.
void MultiAcquireSaver::State::flush_channel(int channel_id, ChannelBuffer& b) {
  if (b.columns.empty()) return;
  ++b.file_serial;
  char serial[16];
  std::snprintf(serial, sizeof serial, "%04d", b.file_serial);
  std::string stem = format_local(std::time(nullptr), "%Y%m%d%H%M") + "-" + serial;
  if (multi_channel) stem += "-CH" + std::to_string(channel_id);
  const std::string path = unused_path(QString::fromStdString(config.output_dir), stem, ".csv");
  long long size = 0;
  std::string failure;
  try {
    size = write_wide_csv(path, b);
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  {
    std::lock_guard lk(mu);
    if (failure.empty()) {
      ++files;
      bytes += size;
    } else {
      // Every later file would fail the same way (a full disk, a vanished
      // folder): the worker ends the run; the frames of this file are lost.
      ++write_failures;
      if (error.empty()) error = failure;
      write_failed = true;
      if (stop_reason.empty()) stop_reason = kWriteFailed;
      cv_work.notify_all();
    }
    for (const Column& c : b.columns) {
      const auto it = pending.find(c.frame);
      if (it == pending.end()) continue;  // already lost through another channel
      if (!failure.empty()) {
        pending.erase(it);
        ++lost;
      } else if (--it->second == 0) {
        pending.erase(it);
        ++saved;
      }
    }
  }
  // Reported outside the lock: the handler may ask for the saver's progress.
  if (!failure.empty())
    report_failure(on_failure, limiter, "write",
                   "多功能采集写入失败（" + path + "）：" + failure + "；该文件的 " +
                       std::to_string(b.columns.size()) + " 帧已丢失");
  b.columns.clear();
}

void MultiAcquireSaver::State::flush_all() {
  std::lock_guard lk(buf_mu);
  for (auto& [cid, b] : buffers) flush_channel(cid, b);
}

void MultiAcquireSaver::State::run() {
  name_current_thread("multi-acquire-save");
  // The end of the saver's thread: whatever fails ends the run with a reason
  // instead of the process, and stop() is not kept waiting.
  try {
    run_loop();
  } catch (const std::exception& e) {
    report_failure(on_failure, limiter, "thread", std::string("多功能采集保存线程异常：") + e.what());
    std::lock_guard lk(mu);
    accepting = false;
    // Frames still queued will never reach a file.
    acquired += static_cast<long long>(queue.size());
    lost += static_cast<long long>(queue.size());
    queue.clear();
    if (stop_reason.empty()) stop_reason = std::string("保存线程异常：") + e.what();
    done = true;
    cv_room.notify_all();
    cv_done.notify_all();
  }
}

void MultiAcquireSaver::State::run_loop() {
  std::string reason;
  // Frames still queued when the run ends are lost, unless the run was meant
  // to skip them (a pause between frames, a count already reached).
  const bool queued_frames_matter = config.interval_ms <= 0;
  auto end = [&] {
    {
      std::lock_guard lk(mu);
      accepting = false;
      const bool count_reached = config.mode == MultiAcquireMode::COUNT && acquired >= config.target_count;
      if (queued_frames_matter && !count_reached) {
        acquired += static_cast<long long>(queue.size());
        lost += static_cast<long long>(queue.size());
      }
      queue.clear();
      cv_room.notify_all();
    }
    flush_all();
    std::lock_guard lk(mu);
    if (stop_reason.empty()) stop_reason = reason.empty() ? "用户停止" : reason;
    done = true;
    cv_done.notify_all();
  };

  if (config.mode == MultiAcquireMode::TIME_WINDOW && config.start_time) {
    for (;;) {
      const qint64 ms = QDateTime::currentDateTime().msecsTo(*config.start_time);
      if (ms <= 0) break;
      // Re-read the clock at least every 200 ms in case it is adjusted.
      if (stop_wait(std::chrono::milliseconds(std::min<qint64>(ms, 200)))) {
        end();
        return;
      }
    }
  }
  {
    std::lock_guard lk(mu);
    accepting = true;
  }
  const double pause_s = std::max(0.0, config.interval_ms / 1000.0);
  const auto pause = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause_s));
  Clock::time_point next_disk_check{};
  bool user_stop = false;

  for (;;) {
    MultiAcquireSnapshotPtr snap;
    bool from_queue = false;
    {
      std::unique_lock lk(mu);
      if (stop_requested) {
        user_stop = true;
        break;
      }
      if (write_failed) break;
      if (config.mode == MultiAcquireMode::COUNT && acquired >= config.target_count) {
        reason = "次数达到";
        break;
      }
    }
    if (config.mode == MultiAcquireMode::TIME_WINDOW && config.end_time &&
        QDateTime::currentDateTime() >= *config.end_time) {
      reason = "到达结束时间";
      break;
    }
    // The volume query costs far more than one frame, so it runs every 200 ms.
    if (Clock::now() >= next_disk_check) {
      next_disk_check = Clock::now() + std::chrono::milliseconds(200);
      if (disk_free_mb(config.output_dir) < config.disk_min_mb) {
        reason = "硬盘不足";
        break;
      }
    }
    {
      std::unique_lock lk(mu);
      if (!queue.empty()) {
        snap = std::move(queue.front());
        queue.pop_front();
        cv_room.notify_one();
        from_queue = true;
      } else if (push_mode || !getter) {
        cv_work.wait_for(lk, std::chrono::milliseconds(3), [&] { return stop_requested || !queue.empty(); });
        continue;
      }
    }
    if (!from_queue) {
      try {
        snap = getter();
      } catch (const std::exception& e) {
        report_failure(on_failure, limiter, std::string("getter:") + e.what(),
                       std::string("多功能采集取帧失败：") + e.what());
        snap.reset();
      }
    }
    if (!snap || (last_seq && snap->seq == *last_seq) || snap->channels.empty()) {
      if (!from_queue && stop_wait(std::chrono::milliseconds(3))) {
        user_stop = true;
        break;
      }
      continue;
    }
    append(snap);
    if (pause_s > 0) {
      if (stop_wait(pause)) {
        user_stop = true;
        break;
      }
      // Frames that arrived during the pause are not saved; the newest is.
      std::lock_guard lk(mu);
      while (queue.size() > 1) queue.pop_front();
      cv_room.notify_all();
    }
  }

  // On a user stop, frames already handed over are still saved.
  if (user_stop && pause_s <= 0) {
    for (;;) {
      MultiAcquireSnapshotPtr snap;
      {
        std::lock_guard lk(mu);
        if (queue.empty() || write_failed) break;
        if (config.mode == MultiAcquireMode::COUNT && acquired >= config.target_count) break;
        snap = std::move(queue.front());
        queue.pop_front();
      }
      if (snap && !snap->channels.empty() && !(last_seq && snap->seq == *last_seq)) append(snap);
    }
  }
  end();
}

MultiAcquireSaver::MultiAcquireSaver(MultiAcquireConfig config, SnapshotGetter getter)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->getter = std::move(getter);
}

MultiAcquireSaver::~MultiAcquireSaver() {
  // A destructor must not throw; what stop() would have reported is logged.
  try {
    if (is_running()) stop();
    if (state_->thread.joinable()) state_->thread.join();
  } catch (const std::exception& e) {
    spdlog::error("多功能采集保存线程结束时出错：{}", e.what());
  } catch (...) {
    spdlog::error("多功能采集保存线程结束时出错");
  }
}

void MultiAcquireSaver::start() {
  if (is_running()) throw StateError("多功能采集已在运行");
  if (state_->thread.joinable()) state_->thread.join();
  ensure_writable_dir(state_->config.output_dir);
  State& st = *state_;
  {
    std::lock_guard lk(st.mu);
    st.queue.clear();
    st.stop_requested = false;
    // Frames pushed right after start() are kept; a run that waits for its
    // start time takes frames only from then on.
    st.accepting = !(st.config.mode == MultiAcquireMode::TIME_WINDOW && st.config.start_time &&
                     QDateTime::currentDateTime() < *st.config.start_time);
    st.push_mode = false;
    st.done = false;
    st.write_failed = false;
    st.acquired = st.saved = st.lost = st.files = st.bytes = st.dropped = st.write_failures = 0;
    st.error.clear();
    st.pending.clear();
    st.stop_reason.clear();
  }
  {
    std::lock_guard lk(st.buf_mu);
    st.buffers.clear();
    st.multi_channel = false;
    st.last_seq.reset();
  }
  st.start = Clock::now();
  st.started = true;
  auto keep = state_;
  st.thread = std::thread([keep] { keep->run(); });
}

bool MultiAcquireSaver::push(MultiAcquireSnapshotPtr snapshot) {
  if (!snapshot) return false;
  State& st = *state_;
  std::unique_lock lk(st.mu);
  if (!st.accepting) return false;
  st.push_mode = true;
  if (st.queue.size() >= kQueueCapacity) {
    st.cv_room.wait_for(lk, kPushWait, [&] { return !st.accepting || st.queue.size() < kQueueCapacity; });
    if (!st.accepting) return false;
    if (st.queue.size() >= kQueueCapacity) {
      ++st.dropped;
      return false;
    }
  }
  st.queue.push_back(std::move(snapshot));
  st.cv_work.notify_one();
  return true;
}

Json MultiAcquireSaver::stop() {
  State& st = *state_;
  bool ended = true;
  if (st.thread.joinable()) {
    std::unique_lock lk(st.mu);
    st.stop_requested = true;
    st.cv_work.notify_all();
    st.cv_room.notify_all();
    ended = st.cv_done.wait_for(lk, std::chrono::milliseconds(8000), [&] { return st.done; });
    lk.unlock();
    if (ended)
      st.thread.join();
    else
      st.thread.detach();  // it keeps its own state alive and flushes at its end
  }
  if (ended) st.flush_all();  // normally finds nothing left
  std::lock_guard lk(st.mu);
  return Json{{"saved", st.saved},
              {"files", st.files},
              {"bytes", st.bytes},
              {"elapsed_s", st.started ? round_to(seconds_since(st.start), 1) : 0.0},
              {"stop_reason", st.stop_reason.empty() ? std::string("用户停止") : st.stop_reason},
              {"dropped", st.dropped},
              {"acquired", st.acquired},
              {"lost", st.lost},
              {"write_failures", st.write_failures},
              {"error", st.error}};
}

bool MultiAcquireSaver::is_running() const {
  if (!state_->thread.joinable()) return false;
  std::lock_guard lk(state_->mu);
  return !state_->done;
}

Json MultiAcquireSaver::progress() const {
  const State& st = *state_;
  const double free_mb = round_to(disk_free_mb(st.config.output_dir), 1);
  std::lock_guard lk(st.mu);
  return Json{{"saved", st.saved},
              {"files", st.files},
              {"elapsed_s", st.started ? round_to(seconds_since(st.start), 1) : 0.0},
              {"disk_free_mb", free_mb},
              {"stop_reason", st.done ? st.stop_reason : std::string()},
              {"dropped", st.dropped},
              {"acquired", st.acquired},
              {"lost", st.lost},
              {"write_failures", st.write_failures}};
}

void MultiAcquireSaver::set_failure_handler(SaverFailureHandler handler) {
  state_->on_failure = std::move(handler);
}

}  // namespace bl
