// brightlane-cli report: the PDF holds its text as text (pdftotext finds the
// title, the serials and the numbers), Chinese included; the plot is written
// alone as PNG or SVG; refusals come before anything is written.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "exchange/jcamp_writer.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Builds synthetic lamp spectra, saves one as CSV and one as JCAMP, and runs the report command on
// them. lamp() gives each spectrum a label, a serial and a band centre that the first test later
// searches for in the PDF, whose text pdf_text() extracts with an external tool. The fixture
// writes both input files anew before each test, and the outputs land in the same temporary
// directory.
bl::SpectrumData lamp(const std::string& label, const std::string& serial, double centre,
                      const std::string& type) {
  bl::SpectrumData s;
  for (int i = 0; i < 1200; ++i) {
    // The grid runs from 360 to 839.6 nm in 0.4 nm steps and has no point at 555.0 or 546.1 (the
    // nearest are 554.8, 555.2 and 546.0), so the centres searched for in the PDF are not grid
    // wavelengths.
    s.wavelengths.push_back(360.0 + 0.4 * i);
    // back() is the wavelength pushed just above, so the two pushes must keep this order. The band
    // peaks near 0.85 including the 0.05 floor.
    s.intensities.push_back(0.8 * std::exp(-0.5 * std::pow((s.wavelengths.back() - centre) / 20.0, 2)) +
                            0.05);
  }
  s.label = label;
  s.data_type = type;
  // The escapes are the UTF-8 bytes of the Greek mu and the superscript two. A hex escape runs on
  // through hex digits; W and the slash end it here.
  if (type == "irradiance") s.y_unit = "Irradiance [\xCE\xBCW/cm\xC2\xB2/nm]";
  bl::FileDeviceInfo d;
  d.serial_number = serial;
  d.integration_time = 25.0;
  d.measurement_type = type == "irradiance" ? "Irradiance" : "Origin";
  d.stamp_time = "2025-03-01 10:15:30";
  s.device_info = d;
  return s;
}

// The "-" sends the extracted text to standard output. If the tool cannot start, the result is
// empty and the searches in it fail.
QString pdf_text(const QString& pdf) {
  QProcess p;
  p.start("pdftotext", {"-layout", pdf, "-"});
  p.waitForFinished(60000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

class ReportCli : public ::testing::Test {
 protected:
  void SetUp() override {
    bl::save_csv(path("irr.csv"), {lamp("白光LED", "SN-IRR-7", 555.0, "irradiance")});
    bl::save_jcamp(path("counts.jdx"), {lamp("汞灯", "SN-CNT-3", 546.1, "count")});
  }
  // The same location in two string types: std::string for the bl writers, QString for command
  // arguments and Qt files.
  std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }
  QString qpath(const char* name) const { return dir_.filePath(name); }
  QTemporaryDir dir_;
};

TEST_F(ReportCli, PdfTextHoldsTitleSerialsAndNumbers) {
  const CliResult r = run_cli({"report", qpath("irr.csv"), qpath("counts.jdx"), "--out", qpath("r.pdf"),
                               "--title", "灯具验收报告 2025-03", "--operator", "张工", "--text",
                               "样品：A 批次", "--plot", qpath("plot.svg")});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = r.json();
  EXPECT_EQ(j["spectra"], 2);
  EXPECT_GE(j["pages"].get<int>(), 2);
  QFile svg(qpath("plot.svg"));
  ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
  const QByteArray svg_text = svg.readAll();
  EXPECT_TRUE(svg_text.contains("<svg")) << "vector image";
  EXPECT_TRUE(svg_text.contains("<path") || svg_text.contains("<polyline"));
  // Skipping comes after the exit code, the JSON and the SVG checks, so those still count on a
  // machine without the tool.
  if (QStandardPaths::findExecutable("pdftotext").isEmpty())
    GTEST_SKIP() << "pdftotext 不可用（poppler-utils），跳过文本检查";
  const QString text = pdf_text(qpath("r.pdf"));
  for (const char* want :
       {"灯具验收报告 2025-03", "张工", "样品：A 批次", "SN-IRR-7", "SN-CNT-3", "白光LED", "汞灯", "546.10",
        "555.00", "谱线列表", "光源参数", "色品坐标", "irr.csv", "counts.jdx",
        // characters whose glyphs the CJK font shares with radicals
        "峰值中心", "波长 (nm)", "报告日期", "由 Brightlane-V1.95 生成",
        // the analysis tools on each file: peak search, integral, Planck fit of the irradiance
        "汞灯 · 寻峰", "汞灯 · 谱带积分", "白光LED · 热辐射（普朗克）拟合", "积分值"})
    EXPECT_TRUE(text.contains(QString::fromUtf8(want))) << want << "\n" << text.toStdString();
}

TEST_F(ReportCli, PlotAloneAsPngAndRefusals) {
  CliResult r = run_cli({"report", qpath("irr.csv"), "--out", qpath("p.pdf"), "--plot", qpath("plot.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  QFile png(qpath("plot.png"));
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  // A PNG file opens with an eight-byte signature; its first four bytes are compared.
  EXPECT_TRUE(png.read(8).startsWith("\x89PNG"));
  // Wrong usage or a wrong file suffix gives code 2, an input file that does not exist gives code
  // 1.
  const struct {
    QStringList args;
    int code;
    const char* err;
  } cases[] = {
      {{"report", qpath("irr.csv")}, 2, "需要至少一个谱线文件与 --out"},
      {{"report", qpath("irr.csv"), "--out", qpath("x.txt")}, 2, "--out 应以 .pdf 结尾"},
      {{"report", qpath("irr.csv"), "--out", qpath("x.pdf"), "--plot", qpath("x.bmp")},
       2,
       "--plot 应以 .png 或 .svg 结尾"},
      {{"report", qpath("none.csv"), "--out", qpath("x.pdf")}, 1, "文件不存在"},
  };
  for (const auto& c : cases) {
    r = run_cli(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Two of the refused runs above, the .bmp plot and the missing input, named x.pdf as their
  // output; neither may leave it behind.
  EXPECT_FALSE(QFile::exists(qpath("x.pdf")));
}

}  // namespace
