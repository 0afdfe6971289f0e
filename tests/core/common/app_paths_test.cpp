// Where settings and data go when the program cannot write where it runs:
// an installed copy started from a read-only directory.
#include "common/app_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "../../scoped_tmpfs.h"

namespace {

// Points the user's configuration and data folders at a scratch directory and
// moves into `cwd` for the duration of a test.
class UserFolders {
 public:
  explicit UserFolders(const QString& cwd) : old_cwd_(QDir::currentPath()) {
    old_config_ = qgetenv("XDG_CONFIG_HOME");
    old_data_ = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_CONFIG_HOME", home_.filePath("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", home_.filePath("data").toLocal8Bit());
    QDir::setCurrent(cwd);
  }
  ~UserFolders() {
    QDir::setCurrent(old_cwd_);
    qputenv("XDG_CONFIG_HOME", old_config_);
    qputenv("XDG_DATA_HOME", old_data_);
  }
  QString config(const QString& leaf) const { return home_.filePath("config/Brightlane/" + leaf); }
  QString data(const QString& leaf) const { return home_.filePath("data/Brightlane/" + leaf); }

 private:
  QTemporaryDir home_;
  QString old_cwd_;
  QByteArray old_config_, old_data_;
};

TEST(AppPaths, WritableWorkingDirectoryKeepsSettingsAndDataThere) {
  QTemporaryDir cwd;
  UserFolders user(cwd.path());
  EXPECT_EQ(QFileInfo(bl::default_settings_path()).absoluteFilePath(),
            QDir(cwd.path()).filePath("settings.json"));
  const QString raman = QDir(cwd.path()).filePath("data/raman_library");
  EXPECT_EQ(bl::writable_data_dir(raman, "raman_library"), raman);
}

TEST(AppPaths, ReadOnlyWorkingDirectoryMovesToTheUsersFolders) {
  bl::test::ScopedTmpfs ro(1 << 20, /*read_only=*/true);
  if (!ro.mounted()) GTEST_SKIP() << "a read-only tmpfs needs root";
  const QString cwd = QString::fromStdString(ro.path());
  UserFolders user(cwd);
  EXPECT_FALSE(bl::is_writable_dir(cwd));
  EXPECT_EQ(bl::default_settings_path(), user.config("settings.json"));
  EXPECT_TRUE(QFileInfo(user.config("")).isDir()) << "the folder is made so the settings can be saved";
  // A folder that would have to be created below the read-only one.
  EXPECT_EQ(bl::writable_data_dir(QDir(cwd).filePath("data/raman_library"), "raman_library"),
            user.data("raman_library"));
  // An existing but read-only folder, e.g. the library beside an installed program.
  EXPECT_EQ(bl::writable_data_dir(cwd, "library"), user.data("library"));
}

}  // namespace
