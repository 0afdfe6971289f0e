// Commands that change files, run on a small real file system that is full:
// each fails with the system's reason and a non-zero exit, and the file it
// would have replaced keeps its old content. (Runs as root only; the write
// fault seam covers the same code in the core tests everywhere.)
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <cmath>

#include "cli_runner.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "scoped_tmpfs.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Mounts a 512 KiB file system, lets a command succeed on it, fills it up and checks that the next
// change fails without harming the existing file. The order matters in the tests: inputs and the
// first version of the target are written and its bytes remembered before fill(), because nothing
// more fits afterwards. The file system is a member of the fixture, so it is mounted before SetUp
// asks about it and a test gets a fresh one. Without the mount, SetUp skips the test body.
class FullDiskCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs_.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  }
  QString file(const std::string& name) const { return QString::fromStdString(fs_.file(name)); }
  // Takes every free byte of the file system.
  void fill() const {
    QFile filler(file("filler"));
    // Unbuffered, so a failed write shows at once instead of waiting in Qt's buffer. The loop ends
    // at the first write that is refused or cut short, and the filler then stays in place for the
    // rest of the test.
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size()) {
    }
  }
  // The shift counts samples of 0.1 nm: 0 puts the peak at 548.0 nm and 30 puts it at 551.0 nm,
  // which gives two distinct spectra.
  QString write_csv(const std::string& name, double shift) const {
    bl::SpectrumData s;
    for (int i = 0; i < 200; ++i) {
      s.wavelengths.push_back(540.0 + 0.1 * i);
      s.intensities.push_back(100.0 + 50.0 * std::exp(-0.5 * std::pow((i - 80.0 - shift) / 4.0, 2)));
    }
    s.label = name;
    bl::save_csv(fs_.file(name), {s});
    return file(name);
  }
  static std::string bytes(const QString& path) { return bl::read_file_bytes(path.toStdString()); }
  static void expect_full_disk_failure(const CliResult& r, const QString& target) {
    EXPECT_NE(r.code, 0) << r.out;
    // The message must name both the file and the cause; "Unknown error" in it would mean that the
    // system's error code was lost on the way.
    EXPECT_NE(r.err.find("无法写入文件 " + target.toStdString() + "：磁盘空间不足"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Unknown error"), std::string::npos) << r.err;
  }

  bl::test::ScopedTmpfs fs_{512 * 1024};
};

TEST_F(FullDiskCli, PasswordChangeKeepsTheOldPassword) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Removed so that a password set on the machine running the tests cannot influence the result.
  env.remove("BRIGHTLANE_LIBRARY_PASSWORD");
  const QString db = file("spectra.db");
  const QString auth = file("auth.json");
  ASSERT_EQ(run_cli({"library", "init-password", "--password-stdin", "--db", db}, "old-secret\n", env).code,
            0);
  const std::string before = bytes(auth);
  fill();
  // Standard input carries the current password on its first line and the new one on its second.
  const CliResult r =
      run_cli({"library", "passwd", "--password-stdin", "--db", db}, "old-secret\nnew-secret\n", env);
  expect_full_disk_failure(r, auth);
  EXPECT_EQ(r.err.find("密码已修改"), std::string::npos) << r.err;
  // Comparing whole contents also catches a file that was emptied or half written before the
  // failure.
  EXPECT_EQ(bytes(auth), before);
}

TEST_F(FullDiskCli, RamanLibraryChangesKeepTheIndex) {
  const QString root = file("lib");
  const QString a = write_csv("a.csv", 0), b = write_csv("b.csv", 30);
  ASSERT_EQ(run_cli({"raman", "library", "add", a, "--name", "a", "--laser", "532", "--root", root}).code, 0);
  ASSERT_EQ(run_cli({"raman", "library", "add", b, "--name", "b", "--laser", "532", "--root", root}).code, 0);
  const QString index = QDir(root).filePath("index.json");
  const std::string before = bytes(index);
  fill();
  const CliResult r = run_cli({"raman", "library", "weight", "a", "3", "--root", root});
  EXPECT_NE(r.code, 0) << r.out;
  // Looks for the cause alone, so this test does not depend on which file the message names.
  EXPECT_NE(r.err.find("磁盘空间不足"), std::string::npos) << r.err;
  EXPECT_EQ(bytes(index), before);
  // Listing must still work on the full disk and show both entries, so the kept index is readable
  // as well as unchanged.
  const CliResult list = run_cli({"raman", "library", "list", "--root", root});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.json().size(), 2u);
}

TEST_F(FullDiskCli, ShiftOutputKeepsTheExistingFile) {
  const QString in = write_csv("in.csv", 0);
  const QString out = file("out.csv");
  // The first run creates the output, so the same command run again on the full disk has a file to
  // replace.
  ASSERT_EQ(run_cli({"raman", "shift", in, "--laser", "532", "--out", out}).code, 0);
  const std::string before = bytes(out);
  fill();
  expect_full_disk_failure(run_cli({"raman", "shift", in, "--laser", "532", "--out", out}), out);
  EXPECT_EQ(bytes(out), before);
}

}  // namespace
