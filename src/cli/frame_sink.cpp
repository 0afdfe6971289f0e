/*
 * Sends each line to one of two outputs, chosen by whether file_ is set: an unbuffered QFile or
 * the C stdout stream. A line is counted only once its output has accepted it, and that count
 * decides whether ending the run keeps or removes the partial file. The first failure sets
 * failed_, which blocks later writes. All lines must come before finish() or keep_partial(),
 * because both release file_.
 */
#include "frame_sink.h"

#include <spdlog/spdlog.h>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>

#include "common/durable_file.h"
#include "common/errors.h"
#include "common/platform_fs.h"

namespace blcli {

namespace {

// Frames already on their way to the disk are forced there this often at
// least, so a power cut loses at most about this much of a run.
constexpr std::chrono::milliseconds kSyncEvery{500};

}  // namespace

FrameSink::FrameSink(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  partial_ = path_ + ".partial";
  file_ = std::make_unique<QFile>(QString::fromStdString(partial_));
  bl::clear_os_error();
  // NewOnly: the partial file of an interrupted run holds its frames.
  if (!file_->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
    // Read before exists() runs, since that call may change the system error.
    const int code = bl::last_os_error();
    const bool exists = QFileInfo::exists(QString::fromStdString(partial_));
    file_.reset();
    if (exists)
      throw bl::Error("已有未完成的采集文件 " + partial_ + "（上次采集未正常结束），请先移走或改名后再采集");
    throw bl::WriteError(bl::write_failure_message(partial_, bl::os_error_reason(code ? code : EACCES)),
                         bl::os_error_reason(code ? code : EACCES));
  }
  last_sync_ = std::chrono::steady_clock::now();
}

FrameSink::~FrameSink() {
  // file_ is still set when neither ending ran, or when the final sync in finish() threw.
  if (file_) keep_partial();
}

void FrameSink::write_file(std::string_view line) {
  bl::clear_os_error();
  const qint64 n = file_->write(line.data(), static_cast<qint64>(line.size()));
  const bool flushed = n == static_cast<qint64>(line.size()) && file_->flush();
  if (!flushed) {
    int code = bl::last_os_error();
    if (code == 0) code = ENOSPC;  // a short write without an error is a full disk in practice
    // A cut line at the end would make the file unreadable as JSON lines.
    file_->unsetError();
    // good_size_ covers whole lines only: after lines of 100 and 120 bytes it is 220, so a third
    // line cut after 50 bytes shrinks the file from 270 back to 220.
    file_->resize(good_size_);
    throw bl::WriteError(bl::write_failure_message(partial_, bl::os_error_reason(code)),
                         bl::os_error_reason(code));
  }
  good_size_ += n;
  sync_if_due(false);
}

void FrameSink::sync_if_due(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // With the last sync at 0 ms, a line at 400 ms returns here and one at 520 ms syncs.
  if (!force && now - last_sync_ < kSyncEvery) return;
  // Stamped with the time before the sync, so the interval runs from start to start: a sync that
  // takes 300 ms leaves 200 ms until the next is due.
  last_sync_ = now;
  const int code = bl::sync_file(file_->handle());
  // Added before the error check, so a failed sync counts too; FrameWriter subtracts this time
  // from its pace.
  seconds_syncing_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - now).count();
  if (code)
    throw bl::WriteError(bl::write_failure_message(partial_, bl::os_error_reason(code)),
                         bl::os_error_reason(code));
}

void FrameSink::write_line(std::string_view line) {
  if (failed_) throw bl::Error("输出已失败，不再写入");
  try {
    if (file_) {
      write_file(line);
    } else {
      bl::clear_os_error();
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        const int code = bl::last_os_error();
        std::clearerr(stdout);
        throw bl::Error("无法写入标准输出：" + bl::os_error_reason(code ? code : EIO));
      }
    }
  } catch (...) {
    failed_ = true;
    throw;
  }
  ++lines_;
}

void FrameSink::finish() {
  if (!file_) {
    bl::clear_os_error();
    if (!failed_ && std::fflush(stdout) != 0) {
      const int code = bl::last_os_error();
      throw bl::Error("无法写入标准输出：" + bl::os_error_reason(code ? code : EIO));
    }
    return;
  }
  if (lines_ == 0) {
    file_->close();
    file_->remove();
    file_.reset();
    return;
  }
  // Must precede both close(), as it needs the open handle, and the rename, so that the target
  // name does not appear before its data was forced out.
  sync_if_due(true);
  file_->close();
  file_.reset();
  if (const int code = bl::replace_file(partial_, path_)) {
    throw bl::WriteError("无法把 " + partial_ + " 改名为 " + path_ + "：" + bl::os_error_reason(code),
                         bl::os_error_reason(code));
  }
  const std::string dir = QFileInfo(QString::fromStdString(path_)).absolutePath().toStdString();
  // Only a warning, because the rename has already succeeded and the frames are under their final
  // name.
  if (const int code = bl::sync_directory(dir))
    spdlog::warn("无法同步目录 {}：{}", dir, bl::os_error_reason(code));
}

std::string FrameSink::keep_partial() {
  // Covers a finish() whose rename failed: file_ is already released, but the lines are still
  // under the partial name.
  if (!file_) return lines_ > 0 && !partial_.empty() ? partial_ : std::string();
  if (lines_ == 0) {
    file_->close();
    file_->remove();
    file_.reset();
    return {};
  }
  bl::sync_file(file_->handle());
  file_->close();
  file_.reset();
  return partial_;
}

}  // namespace blcli
