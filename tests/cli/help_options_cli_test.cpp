// Every subcommand answers --help / -h with its usage and exit code 0 before
// it starts anything, refuses unknown options before it starts anything, and
// the analysis commands share one rule for NaN samples.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"

namespace {

using bl::test::CliResult;

// Each check starts the real command-line program as a child process and judges it by exit code,
// stdout and stderr. The tests on help and on unknown options go through run_in_empty_dir, which
// also reports the run time and whatever the program left behind, since starting real work would
// show there. The later tests use the shared run_cli on small files they write themselves and
// compare messages or complete outputs. This list feeds the help test alone, so a new subcommand
// is covered there only once its name is added.
const QStringList COMMANDS = {"acquire", "peaks", "integrate", "fit-thermal", "stitch",
                              "library", "raman", "chemo",     "plugins",     "fwhm",
                              "process", "fit",   "tec",       "setup",       "net"};

// Runs in an empty working directory with a pipe name no driver serves and
// without a driver beside the program, so that anything started would show.
struct CliRun {
  // The code is -1 when the process did not exit normally, so a crash can match neither the
  // expected 0 nor the expected 2.
  CliResult r;
  // Names of everything found in the working directory after the run, directories and hidden
  // entries included.
  QStringList files_left;
  // Wall-clock milliseconds from just before the start until the wait ended, so process start-up
  // counts too.
  qint64 ms = 0;
};
// Every call gets its own temporary directory, which is deleted on return. Runs therefore cannot
// see each other's files, and the listing has to be taken before the function ends.
CliRun run_in_empty_dir(const QStringList& args) {
  QTemporaryDir dir;
  QProcess p;
  p.setWorkingDirectory(dir.path());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The process id keeps the pipe name distinct between test programs running at the same time.
  env.insert("BRIGHTLANE_PIPE", "bl_help_test_" + QString::number(QCoreApplication::applicationPid()));
  p.setProcessEnvironment(env);
  QElapsedTimer t;
  t.start();
  p.start(QStringLiteral(BL_CLI_PATH), args);
  p.waitForStarted();
  // Ends the child's standard input. A command that reads from it gets end-of-file instead of
  // waiting for input that never comes.
  p.closeWriteChannel();
  // The limit is far above the 5000 ms the tests accept, so a slow run still finishes and fails on
  // its measured time with its output at hand.
  p.waitForFinished(60000);
  CliRun out;
  out.ms = t.elapsed();
  out.r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  out.r.out = p.readAllStandardOutput().toStdString();
  out.r.err = p.readAllStandardError().toStdString();
  // Without the Hidden flag, dot files would go unnoticed; without NoDotAndDotDot, the list would
  // not be empty even for an untouched directory.
  out.files_left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  return out;
}

TEST(CliOptions, HelpPrintsUsageAndExitsZeroWithoutStartingAnything) {
  for (const QString& cmd : COMMANDS) {
    // Four spellings for each of 15 commands make 60 separate processes.
    for (const QStringList& extra :
         {QStringList{"--help"}, QStringList{"-h"},
          // Help wins over everything else on the line.
          QStringList{"--launch-driver", "--frames", "3", "--help"}, QStringList{"--bogus", "-h"}}) {
      const CliRun run = run_in_empty_dir(QStringList{cmd} << extra);
      const std::string at = (cmd + " " + extra.join(' ')).toStdString();
      EXPECT_EQ(run.r.code, 0) << at << ": " << run.r.err;
      // The usage is expected on stderr and must name this very command after the program name.
      EXPECT_NE(run.r.err.find("brightlane-cli " + cmd.toStdString()), std::string::npos)
          << at << ": " << run.r.err;
      EXPECT_TRUE(run.r.out.empty()) << at << ": stdout carries JSON only";
      EXPECT_TRUE(run.files_left.isEmpty()) << at << ": " << run.files_left.join(' ').toStdString();
      EXPECT_LT(run.ms, 5000) << at;  // no driver wait, no connection attempt
    }
  }
}

// Usage errors have their own exit code, 2, where help gives 0. Many of the options here are near
// misses of real ones, such as --frame for --frames, so accepting a unique prefix or a close
// spelling would fail the test.
TEST(CliOptions, UnknownOptionsAndMissingValuesAreRefusedBeforeAnythingStarts) {
  struct Case {
    QStringList args;
    std::string message;
  };
  // None of the named input files exist in the empty directory. Getting the option message rather
  // than a file error shows that the options are checked before the input is opened.
  const Case cases[] = {
      {{"acquire", "--frame", "3"}, "未知选项：--frame"},
      {{"acquire", "--launch-driver", "--bogus"}, "未知选项：--bogus"},
      {{"acquire", "--frames"}, "选项 --frames 缺少参数值"},
      {{"peaks", "x.csv", "--prominance", "0.1"}, "未知选项：--prominance"},
      {{"integrate", "x.csv", "1", "2", "-x"}, "未知选项：-x"},
      {{"fit-thermal", "x.csv", "--weight", "0.5"}, "未知选项：--weight"},
      {{"stitch", "a.csv", "b.csv", "--lamp-ref"}, "未知选项：--lamp-ref"},
      {{"library", "query", "--crop", "x", "--verbose"}, "未知选项：--verbose"},
      {{"raman", "analyze", "x.csv", "--no-preprocessing"}, "未知选项：--no-preprocessing"},
      {{"chemo", "pca", "x.csv", "--component", "3"}, "未知选项：--component"},
      {{"fwhm", "x.csv", "--from", "500", "--too", "600"}, "未知选项：--too"},
      {{"process", "in.csv", "out.csv", "--smoothing", "2"}, "未知选项：--smoothing"},
      {{"fit", "x.csv", "--model", "led"}, "未知选项：--model"},
      {{"tec", "--tgt", "-5"}, "未知选项：--tgt"},
      {{"setup", "background", "--dark", "3", "--out", "o"}, "未知选项：--dark"},
  };
  for (const Case& c : cases) {
    const CliRun run = run_in_empty_dir(c.args);
    const std::string at = c.args.join(' ').toStdString();
    EXPECT_EQ(run.r.code, 2) << at;
    EXPECT_NE(run.r.err.find(c.message), std::string::npos) << at << ": " << run.r.err;
    EXPECT_NE(run.r.err.find("brightlane-cli"), std::string::npos) << at << ": the usage follows";
    EXPECT_TRUE(run.r.out.empty()) << at;
    EXPECT_TRUE(run.files_left.isEmpty()) << at;
    EXPECT_LT(run.ms, 5000) << at;
  }
  // Known options in both spellings, negative numbers and values that start
  // with '-' are not mistaken for unknown options.
  for (const QStringList& args : {QStringList{"integrate", "missing.csv", "-5", "10", "--data-type=count"},
                                  QStringList{"raman", "analyze", "missing.csv", "--no-preprocess"},
                                  QStringList{"library", "query", "--keyword", "-x", "--db", "missing.db"}}) {
    // The files named here are missing, so the exit code says nothing about option parsing and is
    // not checked. In the last case "-x" is the value of --keyword, while the same text after
    // integrate above is an unknown option.
    const CliRun run = run_in_empty_dir(args);
    EXPECT_EQ(run.r.err.find("未知选项"), std::string::npos)
        << args.join(' ').toStdString() << ": " << run.r.err;
  }
}

// NaN samples are removed before every analysis command: the answer equals the
// answer on the same file without those rows.
TEST(CliOptions, NaNSamplesAreRemovedBeforeAnalysis) {
  QTemporaryDir dir;
  // Writes samples 5 apart from 400 to 1000. With with_nan set the file has all 121 rows, and rows
  // 5, 20 and 33 (425, 500 and 565 nm) hold nan; without it those three rows are left out, giving
  // 118. The other rows are the same text in both files.
  const auto write = [&](const QString& name, bool with_nan) {
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write("Wavelength [nm],Counts\n");
    for (int i = 0; i < 121; ++i) {
      // A 3000 K lamp with two lines on it, 400–1000 nm.
      const double x = 400.0 + 5.0 * i, um = x * 1e-3;
      // Planck's law with the wavelength in micrometres, hence the conversion to um.
      const double lamp = 1.0 / (std::pow(um, 5) * std::expm1(14388.0 / 3000.0 / um)) / 62.0;
      const double y = 1000.0 * lamp + 300.0 * std::exp(-0.5 * std::pow((x - 600.0) / 8.0, 2)) +
                       200.0 * std::exp(-0.5 * std::pow((x - 720.0) / 10.0, 2));
      if (with_nan && (i == 5 || i == 20 || i == 33)) {
        f.write(QByteArray::number(x) + ",nan\n");
      } else if (with_nan || (i != 5 && i != 20 && i != 33)) {
        // Seventeen significant digits let a double survive the trip through text unchanged.
        f.write(QByteArray::number(x) + "," + QByteArray::number(y, 'g', 17) + "\n");
      }
    }
    return f.fileName();
  };
  const QString holed = write("holed.csv", true), clean = write("clean.csv", false);
  // The "%1" only marks the place of the file name; the loop overwrites element 1 of each list.
  const QList<QStringList> commands = {{"peaks", "%1", "--prominence", "0.1"},
                                       {"integrate", "%1", "480", "700"},
                                       {"integrate", "%1", "400", "1000", "--data-type", "count"},
                                       {"fit-thermal", "%1"}};
  for (const QStringList& tmpl : commands) {
    QStringList a = tmpl, b = tmpl;
    a[1] = holed;
    b[1] = clean;
    const CliResult ra = bl::test::run_cli(a), rb = bl::test::run_cli(b);
    const std::string at = tmpl.join(' ').toStdString();
    ASSERT_EQ(ra.code, rb.code) << at << ": " << ra.err;
    // The outputs are compared as text, so even a difference in the last printed digit fails.
    EXPECT_EQ(ra.out, rb.out) << at;
    // Two empty outputs would also be equal, so some content is required.
    EXPECT_NE(ra.out.find_first_not_of(" \n"), std::string::npos) << at;
    // The JSON library writes NaN as null, so a NaN that reached a result would show up here.
    EXPECT_EQ(ra.out.find("null"), std::string::npos) << at << ": " << ra.out;
    // Three is expected even for the 480–700 band, which holds only the rows at 500 and 565: the
    // count covers the whole file, before the band is cut out.
    EXPECT_NE(ra.err.find("已删除 3 个 NaN 数据点"), std::string::npos) << at << ": " << ra.err;
  }
}

}  // namespace

namespace {

// One mistake, one message and one exit code across the commands: a number
// that is not one, and a command line missing an argument.
TEST(CliUsageRules, SameMistakeReadsTheSameEverywhere) {
  QTemporaryDir dir;
  const QString csv = dir.filePath("s.csv");
  {
    // The inner scope closes the file, so its content is on disk before any command reads it.
    QFile f(csv);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Wavelength [nm],Counts\n400,1\n401,5\n402,1\n");
  }
  struct NumberCase {
    QStringList args;
    std::string option;
  };
  // Each line is complete apart from the one bad number, so no other complaint can come first.
  const std::vector<NumberCase> numbers = {
      {{"peaks", csv, "--prominence", "abc"}, "--prominence"},
      {{"fit-thermal", csv, "--planck-weight", "abc"}, "--planck-weight"},
      {{"raman", "shift", csv, "--laser", "abc", "--out", dir.filePath("o.csv")}, "--laser"},
      {{"chemo", "kmeans", csv, "--clusters", "abc"}, "--clusters"},
      {{"fwhm", csv, "--from", "abc", "--to", "402"}, "--from"},
  };
  for (const NumberCase& c : numbers) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CliResult r = bl::test::run_cli(c.args);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("参数 " + c.option + " 不是数字：abc"), std::string::npos) << r.err;
  }
  // Here integrate lacks its two limits and stitch has one file only; the others have no input
  // file.
  for (const QStringList& args : std::vector<QStringList>{
           {"peaks"}, {"fwhm"}, {"integrate", csv}, {"fit-thermal"}, {"stitch", csv}, {"raman", "analyze"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const CliResult r = bl::test::run_cli(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("用法："), std::string::npos) << r.err;
  }
  const CliResult help = bl::test::run_cli({"raman", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("用法："), std::string::npos) << help.err;
  // The help must use the same Chinese heading as the error cases, with no English one left beside
  // it.
  EXPECT_EQ(help.err.find("usage:"), std::string::npos) << help.err;
}

}  // namespace
