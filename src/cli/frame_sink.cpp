#include "frame_sink.h"

#include <cerrno>
#include <cstdio>

#include "common/durable_file.h"
#include "common/errors.h"
#include "common/platform_fs.h"

namespace blcli {

FrameSink::FrameSink(std::string path) : path_(std::move(path)) {
  if (!path_.empty()) file_ = std::make_unique<bl::DurableFile>(path_);
}

FrameSink::~FrameSink() = default;

void FrameSink::write_line(std::string_view line) {
  if (failed_) throw bl::Error("输出已失败，不再写入");
  try {
    if (file_) {
      file_->write(line);
    } else {
      bl::clear_os_error();
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        const int code = bl::last_os_error();
        throw bl::Error("无法写入标准输出：" + bl::os_error_reason(code ? code : EIO));
      }
    }
  } catch (...) {
    failed_ = true;
    file_.reset();
    throw;
  }
  ++lines_;
}

void FrameSink::finish() {
  if (file_) {
    if (lines_ > 0) file_->commit();
    file_.reset();
    return;
  }
  if (!failed_ && std::fflush(stdout) != 0) {
    const int code = bl::last_os_error();
    throw bl::Error("无法写入标准输出：" + bl::os_error_reason(code ? code : EIO));
  }
}

void FrameSink::abandon() { file_.reset(); }

}  // namespace blcli
