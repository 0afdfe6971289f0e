#include "frame_writer.h"

#include <algorithm>
#include <chrono>

#include "common/error_text.h"
#include "common/platform_runtime.h"

namespace blcli {

namespace {

constexpr std::size_t kAlwaysRoomBytes = 4u << 20;

std::size_t frame_bytes(const bl::Frame& frame) {
  std::size_t n = sizeof(bl::Frame);
  for (const auto& ch : frame) n += sizeof ch + (ch.wl.size() + ch.intensities.size()) * sizeof(double);
  return n;
}

}  // namespace

FrameWriter::FrameWriter(FrameSink& sink, FrameLineWriter lines, long long max_frames,
                         std::size_t max_queued_bytes, double max_drain_s)
    : sink_(sink),
      lines_(std::move(lines)),
      max_frames_(max_frames),
      max_bytes_(max_queued_bytes),
      max_drain_s_(max_drain_s) {
  thread_ = std::thread([this] { run(); });
}

FrameWriter::~FrameWriter() {
  finish();
}

bool FrameWriter::offer(bl::FramePtr frame) {
  if (!frame) return true;
  const std::size_t bytes = frame_bytes(*frame);
  {
    std::lock_guard lk(mu_);
    if (closing_ || !failure_.empty() || accepted_ >= max_frames_) return false;
    count_driver_gaps(*frame);
    const long long seq = ++taken_;
    // One frame is always taken, however large, so a run never stalls.
    const std::size_t after = queued_bytes_ + bytes;
    // A few MiB are always room (a slow first line, a flush, a busy machine
    // must not cost frames at an ordinary rate); beyond them the pace decides.
    const bool full = after > max_bytes_ || (after > kAlwaysRoomBytes &&
                                             static_cast<double>(after) * seconds_per_byte_ > max_drain_s_);
    if (!queue_.empty() && full) {
      dropped_.fetch_add(1);
      return true;
    }
    queue_.push_back(Item{seq, std::move(frame), bytes});
    queued_bytes_ += bytes;
    ++accepted_;
  }
  cv_.notify_one();
  return true;
}

void FrameWriter::count_driver_gaps(const bl::Frame& frame) {
  for (const auto& ch : frame) {
    if (ch.seq <= 0) continue;
    auto [it, fresh] = last_driver_seq_.try_emplace(ch.channel_id, ch.seq);
    // A lower number is a driver that started counting again (a reconnect).
    if (!fresh && ch.seq > it->second + 1) driver_skipped_.fetch_add(ch.seq - it->second - 1);
    it->second = ch.seq;
  }
}

void FrameWriter::run() {
  bl::name_current_thread("acquire-writer");
  std::string line;
  for (;;) {
    Item item;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    const double synced_before = sink_.seconds_syncing();
    try {
      lines_.format(item.seq, *item.frame, line);
      item.frame.reset();  // the samples are in the line now
      sink_.write_line(line);
    } catch (const std::exception& e) {
      error = bl::error_text(e);
    }
    // The pace is that of formatting and writing: the forced sync comes a few
    // times a second whatever the rate, and counted in, one slow sync would
    // shrink the room just when the frames that came meanwhile need it.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() -
                        (sink_.seconds_syncing() - synced_before);
    std::lock_guard lk(mu_);
    queued_bytes_ -= item.bytes;
    // A moving mean over the last few dozen lines: a single slow write does
    // not empty the queue's room at once.
    const double pace = took / static_cast<double>(std::max<std::size_t>(item.bytes, 1));
    seconds_per_byte_ =
        seconds_per_byte_ == 0.0 ? pace : seconds_per_byte_ + (pace - seconds_per_byte_) / 32.0;
    if (!error.empty()) {
      failure_ = error;
      queue_.clear();
      return;
    }
    written_.fetch_add(1);
  }
}

void FrameWriter::finish() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::string FrameWriter::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

}  // namespace blcli
