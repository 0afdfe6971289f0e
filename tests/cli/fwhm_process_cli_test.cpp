// brightlane-cli fwhm and process on small spectrum files: the JSON they
// print, the files they write, and the mistakes they refuse before starting.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Writes small two-column files from formulas, runs the fwhm and process commands on them and
// compares the printed JSON and the saved spectrum with values worked out by hand. Files made by
// write() share one wavelength grid of 201 points, so a sample, dark and reference from it can be
// combined point by point. gauss() supplies the peak for the width tests, while straight lines and
// constants serve the processing tests. The refusal tests also check that stdout stays empty, and
// for process that no output file appears.
class FwhmProcessCli : public ::testing::Test {
 protected:
  // A two-column file; y(x) gives the values on 500, 500.5, ... 600 nm.
  QString write(const char* name, const std::function<double(double)>& y) {
    QFile f(dir_.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Wavelength [nm],Counts\n");
    for (int i = 0; i <= 200; ++i) {
      // Computed from the index, so no rounding builds up; index 100 is exactly 550 nm, which the
      // processing test relies on.
      const double x = 500.0 + 0.5 * i;
      f.write(QByteArray::number(x) + "," + QByteArray::number(y(x), 'g', 17) + "\n");
    }
    return f.fileName();
  }
  static double gauss(double x) {
    // Chosen for a full width at half maximum of 10 nm, which makes sigma about 4.25. With the
    // floor of 100 the highest sample is 1100, at 550 nm.
    const double sigma = 10.0 / (2.0 * std::sqrt(2.0 * std::log(2.0)));
    return 1000.0 * std::exp(-0.5 * std::pow((x - 550.0) / sigma, 2)) + 100.0;
  }
  QString path(const char* name) const { return dir_.filePath(name); }
  QTemporaryDir dir_;
};

TEST_F(FwhmProcessCli, FwhmPrintsCentreWidthAndHeight) {
  const QString file = write("g.csv", gauss);
  const CliResult r = run_cli({"fwhm", file, "--from", "500", "--to", "600"});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = r.json();
  EXPECT_NEAR(j["center_nm"].get<double>(), 550.0, 1e-9);
  // A floor of 100 under a peak of 1000: the width is the peak's own, at
  // half its height above the floor; counted from zero (half of 1100, that
  // is 450 above the floor) it is wider.
  const double sigma = 10.0 / (2.0 * std::sqrt(2.0 * std::log(2.0)));
  // Half height above the floor is reached at 545 and 555 nm, both of them samples.
  EXPECT_NEAR(j["fwhm_nm"].get<double>(), 10.0, 0.01);
  // The formula gives about 10.73 nm. Its crossings, near 544.63 and 555.37 nm, fall between
  // samples, so the command has to interpolate to come within 0.01.
  EXPECT_NEAR(j["fwhm_from_zero_nm"].get<double>(), 2.0 * sigma * std::sqrt(2.0 * std::log(1000.0 / 450.0)),
              0.01);
  // The ends lie almost 12 sigma from the peak, where the Gaussian adds practically nothing to the
  // floor.
  EXPECT_NEAR(j["baseline"].get<double>(), 100.0, 1e-9);
  EXPECT_DOUBLE_EQ(j["peak_value"].get<double>(), 1100.0);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(FwhmProcessCli, FwhmFailuresAndRefusals) {
  const QString file = write("g.csv", gauss);
  struct Case {
    QStringList args;
    int code;
    std::string message;
  };
  // The window from 548 nm cuts off the left half-height point at 545, and the one from 500 to
  // 500.5 holds two samples. Arguments that are absent give code 2, while a wavelength that is not
  // a number gives 1, like a failed measurement.
  const Case cases[] = {
      {{"fwhm", file, "--from", "548", "--to", "600"},
       1,
       "区间内峰形不完整，无法找到半高交叉点（请扩大区间范围）"},
      {{"fwhm", file, "--from", "500", "--to", "500.5"},
       1,
       "区间 [500.0, 500.5] nm 内数据点不足（2 点），无法计算 FWHM"},
      {{"fwhm", file, "--from", "abc", "--to", "600"}, 1, "--from"},
      {{"fwhm", file, "--from", "500"}, 2, "需要一个文件与 --from、--to 两个波长"},
      {{"fwhm", "--from", "500", "--to", "600"}, 2, "需要一个文件与 --from、--to 两个波长"},
      {{"fwhm", path("missing.csv"), "--from", "500", "--to", "600"}, 1, "missing.csv"},
  };
  for (const auto& c : cases) {
    const CliResult r = run_cli(c.args);
    const std::string at = c.args.join(' ').toStdString();
    EXPECT_EQ(r.code, c.code) << at << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << at << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << at;
  }
}

TEST_F(FwhmProcessCli, ProcessPrintsTheSummaryAndWritesTheFile) {
  const QString in = write("s.csv", [](double x) { return 2.0 * x; });
  const QString dark = write("d.csv", [](double) { return 100.0; });
  // The dark is taken off the sample but not off this reference. At 550 nm that is (1100 - 100) /
  // 2000 = 50 %; subtracting it from the reference too would give 1000 / 1900, about 52.6 %.
  const QString ref = write("r.csv", [](double x) { return 4.0 * x - 200.0; });
  // The test does not create the folder sub, so the command has to make it.
  const QString out = path("sub/out.csv");
  const CliResult r =
      run_cli({"process", in, out, "--dark", dark, "--ref", ref, "--mode", "reflectance", "--smooth", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = r.json();
  // The summary shows bare file names, although full paths were passed in.
  EXPECT_EQ(j["input_file"], "s.csv");
  EXPECT_EQ(j["output_file"], "out.csv");
  EXPECT_EQ(j["spectra_count"], 1);
  EXPECT_EQ(j["wl_range"], bl::Json::parse("[500.0, 600.0]"));
  // The list pins the order of the work: dark before ratio, ratio before smoothing, saving last.
  EXPECT_EQ(j["processing_steps"], bl::Json::parse(R"(["加载 1 条谱线", "扣除暗背景", "计算 reflectance",
                                                      "视觉平滑（级别1）", "保存到 out.csv"])"));
  // The time differs from run to run, so only its type can be checked.
  EXPECT_TRUE(j["elapsed_s"].is_number());
  // (2x - 100) / (4x - 200) = 50 %, smoothing keeps a constant away from the ends.
  const auto saved = bl::load_csv(out.toStdString()).at(0);
  EXPECT_EQ(saved.data_type, "reflectance");
  EXPECT_NEAR(saved.intensities[100], 50.0, 1e-6);
}

TEST_F(FwhmProcessCli, ProcessRefusesMistakesBeforeWritingAnything) {
  const QString in = write("s.csv", [](double x) { return x; });
  const QString out = path("out.csv");
  struct Case {
    QStringList args;
    std::string message;
  };
  // The input doubles as reference where a case needs one that exists, so the option under test is
  // what fails. --mode and --ref are refused without each other, and "4" is one past the highest
  // smoothing level.
  const Case cases[] = {
      {{"process", in}, "需要输入文件与输出文件"},
      {{"process", in, out, "--mode", "reflectence", "--ref", in}, "未知的计算模式：reflectence"},
      {{"process", in, out, "--mode", "absorbance"}, "--mode 需要 --ref 参比文件"},
      {{"process", in, out, "--ref", in}, "--ref 需要 --mode 计算模式"},
      {{"process", in, out, "--dark", path("nodark.csv")}, "--dark 文件不存在："},
      {{"process", in, out, "--mode", "absorbance", "--ref", path("noref.csv")}, "--ref 文件不存在："},
      {{"process", in, out, "--smooth", "4"}, "--smooth 必须是 0、1、2 或 3：4"},
      {{"process", in, out, "--smooth", "x"}, "--smooth 必须是 0、1、2 或 3：x"},
  };
  for (const auto& c : cases) {
    const CliResult r = run_cli(c.args);
    const std::string at = c.args.join(' ').toStdString();
    EXPECT_EQ(r.code, 2) << at;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << at << ": " << r.err;
    // These refusals also print the command's usage, not just the message.
    EXPECT_NE(r.err.find("brightlane-cli process"), std::string::npos) << at;
    EXPECT_TRUE(r.out.empty()) << at;
    // The cases share one output path, so a file written by any of them would be noticed here.
    EXPECT_FALSE(QFile::exists(out)) << at;
  }
  // A failure while running (a dark of another length) prints the message
  // and exits 1, with nothing written.
  const QString short_dark = path("short.csv");
  {
    // The inner block destroys the file object, which flushes its three rows to disk before the
    // command reads them.
    QFile f(short_dark);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Wavelength [nm],Counts\n500,1\n501,1\n502,1\n");
  }
  // Three dark points against 201 in the sample: the mismatch lies in the data and not in the
  // arguments, so the code is 1 instead of 2.
  const CliResult r = run_cli({"process", in, out, "--dark", short_dark});
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(QFile::exists(out));
}

}  // namespace
