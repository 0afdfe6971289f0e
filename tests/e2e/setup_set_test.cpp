// brightlane-cli setup writes a set of files that belong together
// (background.csv, reference.csv, setup.json). On a disk that fills up part
// way, the set is replaced whole or not at all: never a new background
// beside the old reference.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "common/atomic_file.h"
#include "e2e_support.h"
#include "scoped_tmpfs.h"

namespace {

using namespace bl::e2e;

class SetupSet : public DriverTest {
 protected:
  SetupSet() : DriverTest(5) {}
  CliRun setup(const QString& out, const QString& integration) {
    QProcess p;
    start_cli(p,
              {"setup", "transmittance", "--pipe", pipe, "--integration", "0:" + integration, "--out", out},
              dir.path());
    p.closeWriteChannel();
    return finish_cli(p, 30000);
  }
};

TEST_F(SetupSet, FullDiskKeepsTheWholeOldSet) {
  bl::test::ScopedTmpfs fsys(2 * 1024 * 1024);
  if (!fsys.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  start_driver();
  const QString out = QString::fromStdString(fsys.path());
  const QStringList names = {"background.csv", "reference.csv", "setup.json"};
  ASSERT_EQ(setup(out, "12").code, 0);
  std::map<QString, std::string> old;
  for (const QString& n : names) old[n] = bl::read_file_bytes(QDir(out).filePath(n).toStdString());

  // Free room in page steps through the sizes around one file (a CSV is
  // about 66 KB), where one file of the set fits and the next does not.
  const QString filler = QDir(out).filePath("filler");
  int integration = 20;  // each run its own, so even setup.json differs from the set before
  for (qint64 free_bytes = 40 * 1024; free_bytes <= 100 * 1024; free_bytes += 4096) {
    SCOPED_TRACE(free_bytes);
    {
      QFile f(filler);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered));
      const QByteArray block(4096, 'x');
      while (f.write(block) == block.size()) {
      }
      f.resize(std::max<qint64>(0, f.size() - free_bytes));
    }
    const CliRun r = setup(out, QString::number(++integration));
    int changed = 0;
    std::string which;
    for (const QString& n : names)
      if (bl::read_file_bytes(QDir(out).filePath(n).toStdString()) != old[n])
        ++changed, which += n.toStdString() + " ";
    if (r.code == 0) {
      EXPECT_EQ(changed, names.size())
          << "a run that succeeded replaced only part of the set: " << which << r.err;
      for (const QString& n : names) old[n] = bl::read_file_bytes(QDir(out).filePath(n).toStdString());
    } else {
      EXPECT_EQ(changed, 0) << which << r.err;
      EXPECT_NE(r.err.find("磁盘空间不足"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(QDir(out).entryList({"*.setup-new*"}, QDir::Files | QDir::Hidden).isEmpty());
  }
}

}  // namespace
