// Where `acquire` writes its JSON lines: standard output, or a file that is
// replaced only when the run has something to put there. Every write is
// checked, so a full disk or a closed pipe ends the run with a message
// instead of a cut file and exit 0.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace bl {
class DurableFile;
}

namespace blcli {

class FrameSink {
 public:
  /// Empty path: standard output. Otherwise the lines go to a temporary file
  /// beside `path`; `path` itself is untouched until finish().
  explicit FrameSink(std::string path);
  ~FrameSink();
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  /// Writes one whole line (with its line end). Throws bl::Error with the
  /// system's reason; after a failure nothing more is written.
  void write_line(std::string_view line);
  /// Puts the file in place when at least one line was written (a run that
  /// acquired nothing leaves an existing file as it was); flushes standard
  /// output. Throws bl::Error.
  void finish();
  /// Drops the temporary file; the target stays as it was.
  void abandon();

  long long lines() const { return lines_; }

 private:
  std::string path_;
  std::unique_ptr<bl::DurableFile> file_;
  long long lines_ = 0;
  bool failed_ = false;
};

}  // namespace blcli
