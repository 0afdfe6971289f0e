// A file that either reaches the disk whole or not at all: the bytes go to a
// temporary file beside the target, every write is checked, the data is
// synced, and only then is the temporary renamed over the target (and the
// directory synced). A failure leaves the old target untouched and removes
// the temporary, and says why in the system's words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace bl {

/// A failed write: what() is the full message, reason() the system's
/// reason alone ("磁盘空间不足").
class WriteError : public Error {
 public:
  WriteError(const std::string& message, std::string reason) : Error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

/// The steps of writing a durable file, where a fault can be injected.
enum class WriteStage { Open, Write, Sync, Commit };

/// Test seam: when installed, it is asked before every step with the target
/// path, the step, the bytes written so far and the size of this write; a
/// non-zero answer is an errno value the step then fails with, exactly as if
/// the system had reported it (ENOSPC for a full disk, EIO, EACCES, ...).
/// Installed process-wide, for every thread; an empty function removes it.
using WriteFaultHook =
    std::function<int(const std::string& path, WriteStage stage, std::int64_t written, std::size_t size)>;
void set_write_fault_hook(WriteFaultHook hook);

/// Who may read a file we create.
enum class FileAccess {
  Default,    ///< as the system creates files (an existing target keeps its permissions)
  OwnerOnly,  ///< read and write for the owner only (secrets)
};

class DurableFile {
 public:
  /// Opens the temporary file beside `path`. Throws bl::WriteError "无法写入文件
  /// {path}：{reason}" when it cannot be created.
  explicit DurableFile(std::string path, FileAccess access = FileAccess::Default);
  ~DurableFile();  // removes the temporary unless committed
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;

  /// Writes all of `bytes` straight to the file (no hidden buffer whose
  /// failure could surface too late). Throws bl::Error with the reason.
  void write(std::string_view bytes);
  /// Syncs the data, renames the temporary over the target and syncs the
  /// directory. Throws bl::Error with the reason; the target is then unchanged.
  void commit();
  /// Drops the temporary; the target stays as it was.
  void cancel();

  std::int64_t written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(int code, const std::string& qt_text);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
  std::int64_t written_ = 0;
};

/// Creates `dir` when missing and proves a file can be created in it, so a
/// run that would write there fails before it starts rather than losing its
/// data later. Throws bl::Error "输出目录不可写：{dir}：{reason}".
void ensure_writable_dir(const std::string& dir);

/// "无法写入文件 {path}：{reason}", the message every failed write carries.
std::string write_failure_message(const std::string& path, const std::string& reason);

}  // namespace bl
