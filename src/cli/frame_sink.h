// Where `acquire` writes its JSON lines: standard output, or a file. A file
// run writes to a visible NAME.partial, flushed after every frame and forced
// to the disk at least every second, so whatever ends the run (a full disk,
// a kill, a power cut) the frames already measured stay there, readable
// line by line. Only a run that ends in order renames it to NAME; an existing
// NAME is never touched before that.
#pragma once

#include <QFile>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace blcli {

class FrameSink {
 public:
  /// Empty path: standard output. Otherwise creates `path`.partial, and
  /// refuses (bl::Error) when one is already there: it holds the frames of
  /// an earlier run that did not end in order.
  explicit FrameSink(std::string path);
  ~FrameSink();
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  /// Writes one whole line (with its line end) and flushes it. Throws
  /// bl::Error with the system's reason; the file then ends with the last
  /// whole line written before, and nothing more is written.
  void write_line(std::string_view line);
  /// A clean end: forces the data to the disk and renames the partial file
  /// to the target when it holds at least one line (a run that wrote nothing
  /// removes it and leaves an existing target as it was). Throws bl::Error;
  /// the partial file then stays.
  void finish();
  /// An end that is not clean: what was written stays in the partial file,
  /// forced to the disk. Returns that file's path, empty when nothing was
  /// written (the empty file is removed).
  std::string keep_partial();

  long long lines() const { return lines_; }
  /// Seconds spent so far forcing the file to the disk (a few times a
  /// second, whatever the rate), apart from the writes themselves.
  double seconds_syncing() const { return seconds_syncing_; }
  const std::string& partial_path() const { return partial_; }

 private:
  void write_file(std::string_view line);
  void sync_if_due(bool force);

  std::string path_, partial_;
  std::unique_ptr<QFile> file_;
  long long lines_ = 0;
  qint64 good_size_ = 0;
  bool failed_ = false;
  std::chrono::steady_clock::time_point last_sync_{};
  double seconds_syncing_ = 0.0;
};

}  // namespace blcli
