// A result that does not reach standard output is a failed command: written
// to /dev/full or into a full file system, every command that prints a
// result says "无法写入标准输出：…" and exits non-zero instead of leaving
// an empty result behind exit 0.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "scoped_tmpfs.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

struct Outcome {
  int code = -1;
  std::string err;
};

// Runs the CLI with standard output sent to `stdout_path`.
Outcome run_into(const QStringList& args, const QString& stdout_path) {
  QProcess p;
  p.setStandardOutputFile(stdout_path);
  p.start(QStringLiteral(BL_CLI_PATH), args);
  p.closeWriteChannel();
  p.waitForFinished(120000);
  Outcome o;
  o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  o.err = p.readAllStandardError().toStdString();
  return o;
}

class StdoutResultCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    bl::SpectrumData s;
    for (int i = 0; i < 400; ++i) {
      const double wl = 400.0 + 0.5 * i;
      s.wavelengths.push_back(wl);
      s.intensities.push_back(100.0 + 5000.0 * std::exp(-0.5 * std::pow((wl - 500.0) / 3.0, 2)) +
                              2000.0 * std::exp(-0.5 * std::pow((wl - 550.0) / 4.0, 2)));
    }
    s.label = "s";
    bl::save_csv(path("s.csv").toStdString(), {s});
    QDir(dir_.path()).mkpath("plugins");
    QDir(dir_.path()).mkpath("raman");
  }
  QString path(const QString& name) const { return dir_.filePath(name); }

  // Every command that prints a result, with arguments that succeed.
  std::vector<QStringList> commands() const {
    const QString s = path("s.csv");
    return {
        {"peaks", s},
        {"integrate", s, "450", "600"},
        {"fwhm", s, "--from", "480", "--to", "520"},
        {"analyze", s, "--tool", "peak"},
        {"fit-thermal", s},
        {"fit", s, "--type", "thermal"},
        {"process", s, path("p.csv")},
        {"raman", "analyze", s},
        {"raman", "library", "list", "--root", path("raman")},
        {"plugins", "list", "--dir", path("plugins")},
    };
  }

  QTemporaryDir dir_;
};

TEST_F(StdoutResultCli, ResultThatCannotBeWrittenFailsTheCommand) {
  for (const QStringList& args : commands()) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const Outcome ok = run_into(args, path("out.json"));
    ASSERT_EQ(ok.code, 0) << ok.err;
    EXPECT_GT(QFile(path("out.json")).size(), 0);

    const Outcome full = run_into(args, "/dev/full");
    EXPECT_NE(full.code, 0);
    EXPECT_NE(full.err.find("无法写入标准输出：磁盘空间不足"), std::string::npos) << full.err;
  }
}

TEST_F(StdoutResultCli, ResultIntoAFullFileSystemFailsTheCommand) {
  bl::test::ScopedTmpfs fs(64 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  QFile filler(QString::fromStdString(fs.file("filler")));
  ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
  const QByteArray block(4096, 'x');
  while (filler.write(block) == block.size()) {
  }
  const Outcome r = run_into({"peaks", path("s.csv")}, QString::fromStdString(fs.file("peaks.json")));
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("无法写入标准输出：磁盘空间不足"), std::string::npos) << r.err;
}

}  // namespace
