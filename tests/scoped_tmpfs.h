// A small real file system that fills up: a tmpfs mounted for one test. Only
// root may mount, so tests built on it skip elsewhere; the write fault seam
// (common/durable_file.h) covers the same paths everywhere.
#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <string>

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace bl::test {

class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(long long bytes, bool read_only = false) {
#ifdef __linux__
    if (::geteuid() != 0 || !dir_.isValid()) return;
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0777";
    mounted_ = ::mount("tmpfs", dir_.path().toLocal8Bit().constData(), "tmpfs",
                       read_only ? static_cast<unsigned long>(MS_RDONLY) : 0UL, opts.c_str()) == 0;
#else
    (void)bytes;
    (void)read_only;
#endif
  }
  ~ScopedTmpfs() {
#ifdef __linux__
    if (mounted_) ::umount2(dir_.path().toLocal8Bit().constData(), MNT_DETACH);
#endif
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const {
    return mounted_;
  }
  std::string path() const {
    return dir_.path().toStdString();
  }
  std::string file(const std::string& name) const {
    return QDir(dir_.path()).filePath(QString::fromStdString(name)).toStdString();
  }

 private:
  QTemporaryDir dir_;
  bool mounted_ = false;
};

}  // namespace bl::test
