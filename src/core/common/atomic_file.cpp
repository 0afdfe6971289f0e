/*
 * Writes a whole file through DurableFile, whose commit puts it in place, and reads one back as
 * raw bytes; both report failure by throwing.
 */
#include "common/atomic_file.h"

#include <QFile>

#include "common/errors.h"
#include "common/platform_fs.h"

namespace bl {

void write_file_atomic(const std::string& path, std::string_view bytes, FileAccess access) {
  DurableFile f(path, access);
  f.write(bytes);
  f.commit();
}

std::string read_file_bytes(const std::string& path) {
  QFile f(QString::fromStdString(path));
  // Clears any earlier error code so the one read after a failed open belongs to it.
  clear_os_error();
  if (!f.open(QIODevice::ReadOnly)) {
    const int code = last_os_error();
    throw Error("无法读取文件 " + path + "：" +
                (code ? os_error_reason(code) : f.errorString().toStdString()));
  }
  const QByteArray data = f.readAll();
  // readAll returns whatever it got even after an error, so only this check reveals a cut read.
  if (f.error() != QFileDevice::NoError) {
    throw Error("无法读取文件 " + path + "：" + f.errorString().toStdString());
  }
  return std::string(data.constData(), static_cast<size_t>(data.size()));
}

}  // namespace bl
