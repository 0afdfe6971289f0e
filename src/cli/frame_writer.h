// The writer of `acquire`'s frame lines on a thread of its own, fed by a
// bounded queue. The pipe reader thread hands every processed frame over and
// never waits for the disk; when the disk (or a slow reader of standard
// output) falls behind by more than the queue holds, frames are dropped and
// counted instead of piling up in memory, and the run says how many.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "frame_line.h"
#include "frame_sink.h"
#include "manager/spec_channel.h"

namespace blcli {

class FrameWriter {
 public:
  /// Frames beyond `max_frames` are neither queued nor counted as dropped;
  /// at most `max_queued_bytes` of samples wait in the queue, and no more
  /// than the writer needs `max_drain_s` to write (measured as it goes), so
  /// that Ctrl-C ends a run promptly however slow the disk or the line
  /// formatting is.
  FrameWriter(FrameSink& sink, FrameLineWriter lines, long long max_frames, std::size_t max_queued_bytes,
              double max_drain_s = 0.25);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  /// Any thread, never blocks. Numbers the frame (dropped frames keep their
  /// numbers, so the lines show where frames are missing) and queues it, or
  /// drops it when the queue is full. Returns false once `max_frames` have
  /// been taken or the writer has stopped.
  bool offer(bl::FramePtr frame);
  /// Takes no more frames, writes every queued one and ends the thread.
  void finish();

  /// `max_frames` lines written.
  bool done() const { return written_.load() >= max_frames_; }
  /// The first write failure ("" while none); the writer then stops.
  std::string failure() const;
  long long written() const { return written_.load(); }
  long long dropped() const { return dropped_.load(); }
  /// Exposures the driver numbered but that never arrived here (it skips
  /// frames for a client that lags; a channel may also be replaced in the
  /// frame being assembled).
  long long driver_skipped() const { return driver_skipped_.load(); }

 private:
  struct Item {
    long long seq;
    bl::FramePtr frame;
    std::size_t bytes;
  };
  void run();
  void count_driver_gaps(const bl::Frame& frame);

  FrameSink& sink_;
  FrameLineWriter lines_;
  const long long max_frames_;
  const std::size_t max_bytes_;
  const double max_drain_s_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  double seconds_per_byte_ = 0.0;  // the writer's recent pace; 0 until the first line
  long long taken_ = 0;            // frames numbered (queued or dropped)
  long long accepted_ = 0;         // frames queued
  bool closing_ = false;
  std::string failure_;
  std::map<int, long long> last_driver_seq_;

  std::atomic<long long> written_{0}, dropped_{0}, driver_skipped_{0};
  std::thread thread_;
};

}  // namespace blcli
