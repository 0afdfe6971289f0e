// brightlane-cli fit on small synthetic lamp spectra: the JSON it prints,
// the figure it draws, and the mistakes it refuses before reading anything.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <functional>

#include "cli_runner.h"
#include "common/json.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Computes synthetic lamp spectra from a thermal curve and Gaussian lines, has the fit command
// analyse them and compares the reported parameters with the ones put in. The fixture's halogen(),
// lamp() and metal_halide() combine planck() and line() into a thermal, a discharge and a mixed
// source, and each writes its file through write(). Since the true positions and widths are known,
// the tests can ask for close agreement. The remaining tests read the header of the plotted PNG
// and check exit codes and messages for bad requests.
double planck(double wl_nm, double T) {
  // Nanometres become micrometres, the unit that goes with 14388 in the exponent. At 1000 nm and
  // 2900 K the exponent is 4.96 and the result about 2.1, the same order as the lines added to it.
  const double l = wl_nm * 1e-3;
  return 300.0 / (std::pow(l, 5) * (std::exp(14388.0 / T / l) - 1.0));
}

double line(double x, double c, double fwhm, double a) {
  // A Gaussian's full width at half maximum is 2.3548 times its sigma, so a width of 1.2 nm gives
  // a sigma of 0.51 nm.
  const double s = fwhm / 2.3548200450309493;
  return a * std::exp(-0.5 * (x - c) * (x - c) / (s * s));
}

class FitCli : public ::testing::Test {
 protected:
  // A two-column file on from, from + step, ... to.
  QString write(const char* name, double from, double to, double step,
                const std::function<double(double)>& y) {
    QFile f(dir_.filePath(name));
    // EXPECT_TRUE because ASSERT_TRUE returns without a value and so does not compile in a
    // function that has a result.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Wavelength [nm],Irradiance [μW/cm²/nm]\n");
    for (double x = from; x <= to + 1e-9; x += step) {
      // 17 digits carry a double exactly; 12 digits for the wavelength hide rounding gathered by
      // the repeated addition.
      f.write(QByteArray::number(x, 'g', 12) + "," + QByteArray::number(y(x), 'g', 17) + "\n");
    }
    // The file object is destroyed on return, which flushes and closes it before the command reads
    // the path.
    return f.fileName();
  }
  QString halogen() {
    return write("halogen.csv", 400, 1000, 2, [](double x) { return planck(x, 2900.0); });
  }
  QString lamp() {
    // Three narrow lines on a dark background: a discharge lamp.
    return write("hg.csv", 380, 700, 0.5, [](double x) {
      // The background climbs only from 0.001 to 0.0012 over the range, far below the weakest line
      // at 0.6.
      return 0.001 + 6.25e-7 * (x - 380.0) + line(x, 435.8, 1.2, 1.0) + line(x, 546.1, 1.2, 2.0) +
             line(x, 577.0, 1.2, 0.6);
    });
  }
  QString metal_halide() {
    // Two sodium and potassium lines on a thermal continuum.
    return write("mh.csv", 400, 1000, 1, [](double x) {
      return planck(x, 2900.0) + line(x, 589.0, 2.0, 3.0) + line(x, 767.0, 2.0, 2.0);
    });
  }
  QString path(const char* name) const { return dir_.filePath(name); }
  QTemporaryDir dir_;
};

TEST_F(FitCli, AutoFitsTheDetectedSourceType) {
  struct Case {
    QString file;
    QStringList extra;
    std::string type, model, first_param;
  };
  // An empty extra list leaves the source type to detection. The third case names the type that
  // the second must detect and expects the same model. The model text includes the number of
  // lines, so a missed or invented peak fails too.
  const Case cases[] = {
      {halogen(), {}, "thermal", "Thermal (Planck)", "A"},
      {lamp(), {}, "discharge", "Discharge (Voigt, 3峰)", "峰1_λ₀(nm)"},
      {lamp(), {"--type", "discharge"}, "discharge", "Discharge (Voigt, 3峰)", "峰1_λ₀(nm)"},
      {metal_halide(), {"--type", "mixed"}, "mixed", "Mixed (bg=thermal, 2lines)", "背景类型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const CliResult r = run_cli(QStringList{"fit", c.file} + c.extra);
    ASSERT_EQ(r.code, 0) << r.err;
    const bl::Json j = r.json();
    EXPECT_EQ(j["source_type"], c.type);
    EXPECT_EQ(j["model"], c.model);
    ASSERT_TRUE(j["params"].is_object());
    // Pins the order of the parameters as well as their names: the model's leading one must come
    // first in the object.
    EXPECT_EQ(j["params"].begin().key(), c.first_param);
    EXPECT_GT(j["R2"].get<double>(), 0.99);
    EXPECT_TRUE(j["converged"].get<bool>());
    EXPECT_GE(j["noise_std"].get<double>(), 0.0);
  }
  // Parameter values are formatted text, so the line positions are compared as strings with two
  // decimals.
  const bl::Json mixed = run_cli({"fit", metal_halide(), "--type", "mixed"}).json();
  EXPECT_EQ(mixed["params"]["线1_λ(nm)"], "589.00");
  EXPECT_EQ(mixed["params"]["线2_λ(nm)"], "767.00");
  const bl::Json lines = run_cli({"fit", lamp()}).json();
  // The nearest sample to this line is 546.0, already 0.1 nm off, so a tolerance of 0.01 is met by
  // a fitted position and not by picking the highest point.
  EXPECT_NEAR(std::stod(lines["params"]["峰2_λ₀(nm)"].get<std::string>()), 546.1, 0.01);
  EXPECT_NEAR(std::stod(lines["params"]["峰2_FWHM(nm)"].get<std::string>()), 1.2, 0.02);
}

TEST_F(FitCli, PlotWritesA150DpiFigureOf12By7Inches) {
  const QString png = path("fit.png");
  const CliResult r = run_cli({"fit", lamp(), "--plot", png});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["plot"], png.toStdString());
  QFile f(png);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  // The 8-byte signature and the 25-byte header chunk make 33 bytes, so the reads at 16 and 20
  // stay within the data.
  ASSERT_GT(bytes.size(), 33);
  ASSERT_EQ(bytes.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
  // PNG stores integers with the high byte first: 00 00 07 08 is 1800. The cast through uchar
  // comes first because a signed char of 0x80 or more would spread its sign over the higher bits.
  const auto be32 = [&](int at) {
    return (static_cast<quint32>(static_cast<uchar>(bytes[at])) << 24) |
           (static_cast<quint32>(static_cast<uchar>(bytes[at + 1])) << 16) |
           (static_cast<quint32>(static_cast<uchar>(bytes[at + 2])) << 8) | static_cast<uchar>(bytes[at + 3]);
  };
  EXPECT_EQ(be32(16), 1800u);  // 12 in at 150 dpi
  EXPECT_EQ(be32(20), 1050u);  // 7 in
  // The pixels per metre follow directly after the four letters of the chunk name. 150 dpi is
  // 5905.5 per metre, so the tolerance of 1 takes either rounding.
  const int phys = bytes.indexOf("pHYs");
  ASSERT_GT(phys, 0);
  EXPECT_NEAR(be32(phys + 4), 5906u, 1u);  // 150 dpi in pixels per metre
}

TEST_F(FitCli, RefusesBadRequestsBeforeReadingTheFile) {
  struct Case {
    QStringList args;
    int code;
    std::string message;
  };
  // This file is never created. A wrong option that still gets code 2 and its own message was
  // therefore found before the file was opened; the well-formed request gets as far as the file
  // and exits with 1.
  const QString missing = path("missing.csv");
  const Case cases[] = {
      {{"fit", missing, "--type", "plasma"},
       2,
       "未知光源类型: plasma，可选: ['thermal', 'discharge', 'led', 'fluorescence', 'mixed']"},
      {{"fit", missing, "--plot", path("fit.txt")}, 2, "--plot 需要一个 .png 文件路径"},
      {{"fit", missing, "--plot", path("no/such/dir/fit.png")}, 2, "--plot 的目录不存在"},
      {{"fit"}, 2, "需要且只需要一个光谱文件"},
      {{"fit", missing, missing}, 2, "需要且只需要一个光谱文件"},
      {{"fit", missing}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CliResult r = run_cli(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A spectrum too short for any smoothing window fails with the reason.
  const CliResult r =
      run_cli({"fit", write("short.csv", 500, 503, 1, [](double) { return 1.0; }), "--type", "led"});
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(QFile::exists(path("fit.png")));
}

}  // namespace
