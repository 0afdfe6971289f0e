#include "common/durable_file.h"

#include <spdlog/spdlog.h>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <mutex>

#include "common/errors.h"
#include "common/platform_fs.h"

namespace bl {

namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const WriteFaultHook> g_hook;

int injected_fault(const std::string& path, WriteStage stage, std::int64_t written, std::size_t size) {
  std::shared_ptr<const WriteFaultHook> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  return hook && *hook ? (*hook)(path, stage, written, size) : 0;
}

}  // namespace

void set_write_fault_hook(WriteFaultHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = hook ? std::make_shared<const WriteFaultHook>(std::move(hook)) : nullptr;
}

std::string write_failure_message(const std::string& path, const std::string& reason) {
  return "无法写入文件 " + path + "：" + reason;
}

// Destroying an open QSaveFile removes its temporary file.
struct DurableFile::Impl {
  explicit Impl(const std::string& path) : file(QString::fromStdString(path)) {}
  QSaveFile file;
};

DurableFile::DurableFile(std::string path, FileAccess access)
    : impl_(std::make_unique<Impl>(path)), path_(std::move(path)) {
  if (const int code = injected_fault(path_, WriteStage::Open, 0, 0)) fail(code, {});
  // Renaming over a named pipe, a device node or a socket would replace it
  // with a plain file and call that success.
  const PathKind kind = path_kind(path_);
  if (kind != PathKind::Missing && kind != PathKind::RegularFile) {
    impl_.reset();
    const std::string reason = kind == PathKind::Directory
                                   ? "目标是一个文件夹"
                                   : "目标不是普通文件（命名管道、设备或套接字），不会替换它";
    throw WriteError(write_failure_message(path_, reason), reason);
  }
  // Unbuffered: QSaveFile's own buffer would report a failing write only
  // when it is flushed at commit, where the failure is lost and an empty
  // or cut file replaces the target.
  clear_os_error();
  if (!impl_->file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
    const int code = last_os_error();
    fail(code, impl_->file.errorString().toStdString());
  }
  if (access == FileAccess::OwnerOnly &&
      !impl_->file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    const int code = last_os_error();
    fail(code, impl_->file.errorString().toStdString());
  }
}

DurableFile::~DurableFile() = default;

void DurableFile::fail(int code, const std::string& qt_text) {
  impl_.reset();
  const std::string reason =
      code != 0 ? os_error_reason(code) : (qt_text.empty() ? os_error_reason(0) : qt_text);
  throw WriteError(write_failure_message(path_, reason), reason);
}

void DurableFile::write(std::string_view bytes) {
  if (!impl_) throw WriteError(write_failure_message(path_, "文件已关闭"), "文件已关闭");
  if (bytes.empty()) return;
  if (const int code = injected_fault(path_, WriteStage::Write, written_, bytes.size())) fail(code, {});
  clear_os_error();
  const qint64 n = impl_->file.write(bytes.data(), static_cast<qint64>(bytes.size()));
  if (n != static_cast<qint64>(bytes.size())) {
    int code = last_os_error();
    // A short write that reported no error is a full disk in practice.
    if (n >= 0 && code == 0) code = ENOSPC;
    fail(code, impl_->file.errorString().toStdString());
  }
  written_ += n;
}

void DurableFile::commit() {
  if (!impl_) throw WriteError(write_failure_message(path_, "文件已关闭"), "文件已关闭");
  if (const int code = injected_fault(path_, WriteStage::Sync, written_, 0)) fail(code, {});
  if (const int code = sync_file(impl_->file.handle())) fail(code, {});
  if (const int code = injected_fault(path_, WriteStage::Commit, written_, 0)) fail(code, {});
  clear_os_error();
  if (!impl_->file.commit()) {
    const int code = last_os_error();
    const std::string text = impl_->file.errorString().toStdString();
    impl_.reset();
    const std::string reason = code != 0 ? os_error_reason(code) : text;
    throw WriteError(write_failure_message(path_, reason), reason);
  }
  impl_.reset();
  const std::string dir = QFileInfo(QString::fromStdString(path_)).absolutePath().toStdString();
  if (const int code = sync_directory(dir)) {
    // The new file is in place and readable; only its survival of a power
    // cut right now is uncertain, which is no reason to call the write failed.
    spdlog::warn("无法同步目录 {}：{}", dir, os_error_reason(code));
  }
}

void DurableFile::cancel() {
  impl_.reset();
}

}  // namespace bl

namespace bl {

void ensure_writable_dir(const std::string& dir) {
  const QString qdir = QString::fromStdString(dir);
  clear_os_error();
  if (dir.empty() || !QDir().mkpath(qdir)) {
    const int code = last_os_error();
    const std::string reason =
        dir.empty() ? std::string("未指定目录") : os_error_reason(code ? code : EACCES);
    throw WriteError("输出目录不可写：" + dir + "：" + reason, reason);
  }
  try {
    DurableFile probe(QDir(qdir).filePath(QStringLiteral(".brightlane-write-test")).toStdString());
    probe.write("0");
    probe.cancel();
  } catch (const WriteError& e) {
    throw WriteError("输出目录不可写：" + dir + "：" + e.reason(), e.reason());
  }
}

}  // namespace bl
