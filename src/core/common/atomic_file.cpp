#include "common/atomic_file.h"

#include <QFile>
#include <QSaveFile>

#include "common/errors.h"

namespace bl {

void write_file_atomic(const std::string& path, std::string_view bytes) {
  // QSaveFile writes to a temporary in the same directory and renames on commit.
  QSaveFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::WriteOnly)) {
    throw Error("无法写入文件 " + path + "：" + f.errorString().toStdString());
  }
  if (f.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
    const std::string err = f.errorString().toStdString();
    f.cancelWriting();
    throw Error("无法写入文件 " + path + "：" + err);
  }
  if (!f.commit()) {
    throw Error("无法写入文件 " + path + "：" + f.errorString().toStdString());
  }
}

std::string read_file_bytes(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) {
    throw Error("无法读取文件 " + path + "：" + f.errorString().toStdString());
  }
  const QByteArray data = f.readAll();
  return std::string(data.constData(), static_cast<size_t>(data.size()));
}

}  // namespace bl
