/*
 * Chooses where settings and data are written by testing the file system. Both path functions try
 * the preferred place first and fall back to a per-user folder, which is created on demand. The
 * tests rest on creating a probe file.
 */
#include "common/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace bl {

bool is_writable_dir(const QString& dir) {
  if (!QFileInfo(dir).isDir()) return false;
  // Qt fills in the X characters with a unique name and deletes the file when probe is destroyed.
  QTemporaryFile probe(QDir(dir).filePath(".bl_write_probe_XXXXXX"));
  return probe.open();
}

// The deepest existing ancestor decides whether a missing folder could be made.
bool can_make_dir(const QString& path) {
  QFileInfo info(path);
  while (!info.exists()) {
    const QString parent = info.absolutePath();
    // A root is its own parent, so stopping here prevents an endless climb.
    if (parent == info.absoluteFilePath()) return false;
    info = QFileInfo(parent);
  }
  return info.isDir() && is_writable_dir(info.absoluteFilePath());
}

namespace {

// One folder for the window and the command-line program alike, whatever
// application name each has set.
QString user_folder(QStandardPaths::StandardLocation where) {
  const QString base = QStandardPaths::writableLocation(where);
  const QString dir =
      base.isEmpty() ? QDir::home().filePath(".brightlane") : QDir(base).filePath("Brightlane");
  QDir().mkpath(dir);
  return dir;
}

}  // namespace

QString default_settings_path() {
  const QString here = QDir::current().absoluteFilePath("settings.json");
  const QFileInfo file(here);
  // An existing file must be writable and its folder must take new files; a missing one needs only
  // the folder.
  if (file.exists() ? file.isWritable() && is_writable_dir(file.absolutePath())
                    : is_writable_dir(QDir::currentPath()))
    return here;
  return QDir(user_folder(QStandardPaths::GenericConfigLocation)).filePath("settings.json");
}

QString writable_data_dir(const QString& preferred, const QString& leaf) {
  const QFileInfo info(preferred);
  // A missing preferred folder is returned without being created, so the caller has to make it.
  if (info.isDir() ? is_writable_dir(preferred) : can_make_dir(preferred)) return preferred;
  return QDir(user_folder(QStandardPaths::GenericDataLocation)).filePath(leaf);
}

}  // namespace bl
