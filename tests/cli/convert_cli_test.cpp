// brightlane-cli convert: a CSV file through every format and back keeps its
// spectra; refusals come before anything is written.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "exchange/spectrum_files.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Converts two synthetic spectra from CSV to another format and back, then compares the result
// with the values kept in memory. SetUp fills list_ and saves it as in.csv, which the tests use as
// their input, so list_ must stay unchanged afterwards. The other tests check that refused
// conversions leave no output file and that a failed write to stdout makes the command fail.
class ConvertCli : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 2; ++k) {
      bl::SpectrumData s;
      for (int i = 0; i < 512; ++i) {
        // The step shrinks from about 0.40 to 0.39 nm, so the axis bows up to 0.65 nm away from a
        // straight line. A format that kept just the first and last wavelength would miss the 1e-4
        // nm tolerance below.
        s.wavelengths.push_back(340.0 + 0.4 * i - 1e-5 * i * i);
        // A peak of 1000 at 500 nm, with k added: the second spectrum lies 1 higher throughout, so
        // swapped spectra fail the 1e-3 comparison.
        s.intensities.push_back(1000 * std::exp(-0.5 * std::pow((s.wavelengths.back() - 500) / 10, 2)) + k);
      }
      // Labels beyond ASCII check that text encoding survives each format.
      s.label = k == 0 ? "灯 A" : "灯 B";
      bl::FileDeviceInfo d;
      d.serial_number = "S100";
      d.integration_time = 12.5;
      d.stamp_time = "2025-03-01 10:15:30";
      s.device_info = d;
      list_.push_back(s);
    }
    bl::save_csv(path("in.csv"), list_);
  }
  std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }
  QTemporaryDir dir_;
  std::vector<bl::SpectrumData> list_;
};

TEST_F(ConvertCli, EveryFormatAndBackKeepsTheSpectra) {
  // The extension alone tells the command which format to write. --compress goes with each of
  // them, so each must accept the flag.
  for (const char* ext : {".jdx", ".dx", ".spc", ".json"}) {
    SCOPED_TRACE(ext);
    const std::string mid = path("mid") + ext;
    CliResult r = run_cli(
        {"convert", QString::fromStdString(path("in.csv")), QString::fromStdString(mid), "--compress"});
    ASSERT_EQ(r.code, 0) << r.err;
    const bl::Json j = r.json();
    EXPECT_EQ(j["spectra"], 2);
    EXPECT_EQ(j["input_format"], "CSV");
    EXPECT_EQ(j["labels"][1], "灯 B");
    EXPECT_EQ(j["points"][0], 512);
    r = run_cli({"convert", QString::fromStdString(mid), QString::fromStdString(path("back.csv"))});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto back = bl::load_csv(path("back.csv"));
    ASSERT_EQ(back.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(back[k].label, list_[k].label);
      EXPECT_EQ(back[k].device_info->serial_number, "S100");
      ASSERT_EQ(back[k].wavelengths.size(), 512u);
      // Compares 11 points, 0, 51, ... 510; the tolerances leave room for rounding in the
      // intermediate file.
      for (std::size_t i = 0; i < 512; i += 51) {
        EXPECT_NEAR(back[k].wavelengths[i], list_[k].wavelengths[i], 1e-4);
        EXPECT_NEAR(back[k].intensities[i], list_[k].intensities[i], 1e-3);
      }
    }
  }
  // The workbook is checked for existence alone and is not converted back.
  const CliResult x =
      run_cli({"convert", QString::fromStdString(path("in.csv")), QString::fromStdString(path("book.xlsx"))});
  EXPECT_EQ(x.code, 0) << x.err;
  EXPECT_TRUE(QFile::exists(QString::fromStdString(path("book.xlsx"))));
}

TEST_F(ConvertCli, RefusalsWriteNothing) {
  // Exit code 2 means the command line itself is wrong; 1 means it was understood but the input
  // could not be used.
  const struct {
    QStringList args;
    int code;
    const char* err;
  } cases[] = {
      {{"convert", QString::fromStdString(path("in.csv"))}, 2, "需要输入文件与输出文件各一个"},
      {{"convert", QString::fromStdString(path("in.csv")), QString::fromStdString(path("out.txt"))},
       2,
       "无法识别输出文件的类型"},
      {{"convert", QString::fromStdString(path("none.jdx")), QString::fromStdString(path("out.csv"))},
       1,
       "文件不存在"},
      {{"convert", QString::fromStdString(path("in.csv")), QString::fromStdString(path("out.jdx")),
        "--bogus"},
       2,
       "--bogus"},
  };
  QFile bad(QString::fromStdString(path("bad.jdx")));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  // The stray # stands on the third line, and the message must name that line, counted from 1.
  bad.write("##TITLE=x\n##XYDATA=(X++(Y..Y))\n1 2 #\n##END=\n");
  bad.close();
  for (const auto& c : cases) {
    const CliResult r = run_cli(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  const CliResult r = run_cli({"convert", bad.fileName(), QString::fromStdString(path("out.csv"))});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("JCAMP-DX 文件第 3 行"), std::string::npos) << r.err;
  // These checks come after the last run because the cases share the names: out.csv is the target
  // of both the absent and the malformed input, out.jdx that of the unknown option.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path("out.csv"))));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path("out.jdx"))));
}

TEST_F(ConvertCli, AFullStdoutFailsTheCommand) {
  QProcess p;
  // Linux lets /dev/full be opened but fails writes to it for lack of space, so the error arises
  // when the JSON is printed. run_cli captures stdout through a pipe, hence the separate QProcess
  // here.
  p.setStandardOutputFile("/dev/full");
  p.start(QStringLiteral(BL_CLI_PATH),
          {"convert", QString::fromStdString(path("in.csv")), QString::fromStdString(path("o.json"))});
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_NE(p.exitCode(), 0);
  EXPECT_NE(p.readAllStandardError().toStdString().find("标准输出"), std::string::npos);
}

}  // namespace
