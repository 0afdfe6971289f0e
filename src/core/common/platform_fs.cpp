/*
 * Wraps the native calls for flushing, renaming, probing and mapping behind one interface, with a
 * Windows and a POSIX branch in nearly every function. Failures of the sync and rename calls come
 * back as errno values on both systems, 0 meaning success, so os_error_reason can turn either into
 * user text. On Windows the thread's error code is mapped to errno first. Nothing here throws on a
 * system failure or keeps state besides the thread's own error variables.
 */
#include "common/platform_fs.h"

#include <QDir>
#include <QString>
#include <QtGlobal>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace bl {

int last_os_error() {
#ifdef Q_OS_WIN
  switch (GetLastError()) {
    case ERROR_SUCCESS:
      // No Win32 error is recorded, so the failure, if there was one, came from the C runtime,
      // which reports through errno.
      return errno;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    // Codes without a closer match become a general I/O error, so a failure never turns into 0.
    default:
      return EIO;
  }
#else
  return errno;
#endif
}

void clear_os_error() {
#ifdef Q_OS_WIN
  SetLastError(ERROR_SUCCESS);
#endif
  // Needed on Windows too, because last_os_error falls back to errno there.
  errno = 0;
}

int sync_file(int handle) {
  if (handle < 0) return EBADF;
#ifdef Q_OS_WIN
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(handle));
  if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) return last_os_error();
  return 0;
#else
  // A signal can interrupt fsync before the data is written, so EINTR means trying again, not
  // failure.
  while (::fsync(handle) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
#endif
}

int sync_directory(const std::string& dir) {
#ifdef Q_OS_WIN
  (void)dir;
  return 0;
#else
  // An empty `dir` stands for the current directory, which is what the folder part of a bare file
  // name amounts to.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The code is kept here because close() may overwrite errno.
  int rc = 0;
  while (::fsync(fd) != 0) {
    // Some file systems cannot sync a directory at all; that is not a failure of ours.
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOTSUP) rc = errno;
    break;
  }
  ::close(fd);
  return rc;
#endif
}

int replace_file(const std::string& from, const std::string& to) {
#ifdef Q_OS_WIN
  // Drops any code left by an earlier call, so that only this rename's error can be reported.
  clear_os_error();
  const std::wstring f = QString::fromStdString(from).toStdWString();
  const std::wstring t = QString::fromStdString(to).toStdWString();
  if (!MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_os_error();
  return 0;
#else
  // A failure must not return 0, since callers read that as success; EIO stands in if errno was
  // left unset.
  if (std::rename(from.c_str(), to.c_str()) != 0) return errno ? errno : EIO;
  return 0;
#endif
}

PathKind path_kind(const std::string& path) {
#ifdef Q_OS_WIN
  // Local sockets are named pipes there, outside the file system.
  const DWORD attrs = GetFileAttributesW(QString::fromStdString(path).toStdWString().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
  return PathKind::RegularFile;
#else
  struct stat st {};
  // Only a missing entry or a non-directory on the way counts as Missing. Other failures, such as
  // a denied folder, say nothing about absence and give Other.
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Other;
  if (S_ISREG(st.st_mode)) return PathKind::RegularFile;
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  if (S_ISSOCK(st.st_mode)) return PathKind::LocalSocket;
  return PathKind::Other;
#endif
}

std::string local_socket_file(const std::string& name) {
#ifdef Q_OS_WIN
  (void)name;
  return {};
#else
  // The rule QLocalServer and QLocalSocket follow.
  const QString n = QString::fromStdString(name);
  if (n.startsWith('/')) return name;
  return QDir(QDir::tempPath()).filePath(n).toStdString();
#endif
}

char* map_large_buffer(std::size_t size) {
#ifdef Q_OS_WIN
  return static_cast<char*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
#else
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, which is not null; callers test for nullptr on both
  // systems.
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(p, size, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(p);
#endif
}

void unmap_large_buffer(char* p, std::size_t size) {
#ifdef Q_OS_WIN
  (void)size;
  // MEM_RELEASE demands a size of 0 and the address VirtualAlloc returned, whereas munmap needs
  // the mapped length.
  VirtualFree(p, 0, MEM_RELEASE);
#else
  ::munmap(p, size);
#endif
}

std::string os_error_reason(int code) {
  switch (code) {
    case 0:
      return "未知错误";
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return "磁盘空间不足";
    case ENOMEM:
      return "内存不足";
    case EACCES:
    case EPERM:
      return "没有访问权限";
    case EROFS:
      return "文件系统为只读";
    case EFBIG:
      return "文件超过系统允许的大小";
    case EIO:
      return "磁盘读写错误";
    case ENOENT:
      return "文件或目录不存在";
    case ENOTDIR:
      return "路径中的某一级不是目录";
    case EISDIR:
      return "目标是一个目录";
    case EMFILE:
    case ENFILE:
      return "打开的文件过多";
    case ENAMETOOLONG:
      return "文件名过长";
    default:
      break;
  }
  return std::string("系统错误 ") + std::to_string(code) + "（" + std::strerror(code) + "）";
}

}  // namespace bl
