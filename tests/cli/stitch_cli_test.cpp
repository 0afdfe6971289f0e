// brightlane-cli stitch and fit-thermal: JSON / summary on stdout, messages on
// stderr with a failure exit.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_fitting_module.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Generates thermal lamp curves of a known shape and checks how the stitch and fit-thermal
// commands treat them. lamp() takes nanometres, converts them to micrometres and evaluates a
// Planck curve for 3000 K, 14388 µm·K being the second radiation constant. write_lamp() samples
// that curve over a range, multiplies it by a gain and saves it, so two overlapping files act as
// two detector channels whose true ratio the test knows. Results are read from stdout, refusals
// from stderr.
double lamp(double nm) {
  return bl::planck_model(nm * 1e-3, 380.0, 14388.0 / 3000.0);
}

class StitchCli : public ::testing::Test {
 protected:
  QString file(const QString& name) const { return dir_.filePath(name); }
  QString write_lamp(const QString& name, double from, double to, int n, double gain) const {
    bl::SpectrumData s;
    for (int i = 0; i < n; ++i) {
      // Both ends are included, so the step is the range divided by n - 1: 2048 points over 200 to
      // 1100 nm lie 0.44 nm apart. n must be at least 2, as one point would divide by zero.
      const double w = from + (to - from) * i / (n - 1);
      s.wavelengths.push_back(w);
      s.intensities.push_back(lamp(w) * gain);
    }
    s.label = name.toStdString();
    s.data_type = "irradiance";
    s.y_unit = "Irradiance [μW/cm²/nm]";
    bl::save_csv(file(name).toStdString(), {s});
    return file(name);
  }
  QTemporaryDir dir_;
};

TEST_F(StitchCli, PrintsTheQualityRecordAndSavesTheJoinedSpectrum) {
  const QString vis = write_lamp("vis.csv", 200, 1100, 2048, 1.0);
  // The second channel reads low by a factor of 1.1 across the 900 to 1100 nm overlap, so joining
  // must scale it up by 1.1, which scale_factor is checked against.
  const QString nir = write_lamp("nir.csv", 900, 1700, 512, 1.0 / 1.1);
  const CliResult r = run_cli({"stitch", vis, nir, "--out", file("joined.csv")});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = bl::Json::parse(r.out);
  for (const char* key : {"quality_total", "quality_continuity", "quality_smoothness",
                          "quality_peak_fidelity", "quality_stitch", "stitch_nm", "scale_factor",
                          "source_type_used", "stitch_method", "source_label", "grade", "points"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["stitch_method"], "A");
  EXPECT_EQ(j["source_label"], "卤素/连续谱");
  EXPECT_EQ(j["grade"], "A");
  // A 1 nm grid from 200 to 1700 nm with both ends has 1501 points, regardless of the channels'
  // own spacing.
  EXPECT_EQ(j["points"], 1501);
  EXPECT_NEAR(j["scale_factor"].get<double>(), 1.1, 2e-3);

  const auto saved = bl::load_csv(file("joined.csv").toStdString());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].wavelengths.size(), 1501u);
  EXPECT_EQ(saved[0].data_type, "irradiance");

  // File order does not matter: the lower-starting channel is the VIS one.
  const CliResult swapped = run_cli({"stitch", nir, vis});
  ASSERT_EQ(swapped.code, 0) << swapped.err;
  EXPECT_EQ(bl::Json::parse(swapped.out)["points"], 1501);
}

// The channels are those of the previous test, so the differences in the output come from the
// options: method A becomes C, and the source label becomes LED.
TEST_F(StitchCli, OptionsReachTheConfiguration) {
  const QString vis = write_lamp("vis.csv", 200, 1100, 2048, 1.0);
  const QString nir = write_lamp("nir.csv", 900, 1700, 512, 1.0 / 1.1);
  const CliResult ref = run_cli({"stitch", vis, nir, "--lamp-shape-ref", "--source", "continuous"});
  ASSERT_EQ(ref.code, 0) << ref.err;
  EXPECT_EQ(bl::Json::parse(ref.out)["stitch_method"], "C");
  const CliResult led =
      run_cli({"stitch", vis, nir, "--lamp-shape-ref", "--source", "led", "--no-water-bridge"});
  ASSERT_EQ(led.code, 0) << led.err;
  EXPECT_EQ(bl::Json::parse(led.out)["source_label"], "LED");
}

TEST_F(StitchCli, FailuresGoToStderr) {
  const QString vis = write_lamp("vis.csv", 200, 1100, 2048, 1.0);
  const CliResult missing = run_cli({"stitch", vis, file("nope.csv")});
  EXPECT_NE(missing.code, 0);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_FALSE(missing.err.empty());
  // One file is not enough to stitch, so the usage text appears.
  const CliResult usage = run_cli({"stitch", vis});
  EXPECT_NE(usage.code, 0);
  EXPECT_NE(usage.err.find("用法"), std::string::npos);
}

// An all-NaN or one-point VIS file used to "stitch" to a grade-C result with
// exit 0.
TEST_F(StitchCli, ChannelsWithoutDataAreRefused) {
  // The second channel is valid in both runs, which leaves the first one as the cause of the
  // refusal.
  const QString nir = write_lamp("nir.csv", 900, 1700, 512, 1.0);
  bl::SpectrumData blank;
  // A hundred wavelengths without one finite intensity: zero valid points. The other file has
  // exactly one, just below the minimum of two.
  for (int i = 0; i < 100; ++i) {
    blank.wavelengths.push_back(400 + i);
    blank.intensities.push_back(std::nan(""));
  }
  bl::save_csv(file("nan.csv").toStdString(), {blank});
  bl::SpectrumData single;
  single.wavelengths = {500.0};
  single.intensities = {lamp(500.0)};
  bl::save_csv(file("one.csv").toStdString(), {single});
  for (const QString& vis : {file("nan.csv"), file("one.csv")}) {
    const CliResult r = run_cli({"stitch", vis, nir});
    EXPECT_NE(r.code, 0) << vis.toStdString() << r.out;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("有效强度点少于 2 个"), std::string::npos) << r.err;
  }
}

TEST_F(StitchCli, FitThermalPrintsTheSummary) {
  const QString f = write_lamp("lamp.csv", 900, 2500, 201, 1.0);
  const CliResult r = run_cli({"fit-thermal", f, "--planck-weight", "0.92"});
  ASSERT_EQ(r.code, 0) << r.err;
  // rfind with position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(r.out.rfind("[Thermal (Planck)]  R²=", 0), 0u) << r.out;
  // The line breaks on both sides make this match the whole line, so 0.925 would not pass for
  // 0.92.
  EXPECT_NE(r.out.find("\n  planck_weight = 0.92\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("混合权重 92% 普朗克"), std::string::npos) << r.out;

  // Above 1, not a number, and below 0; the message must name the option in each case.
  for (const char* w : {"1.5", "abc", "-0.1"}) {
    const CliResult bad = run_cli({"fit-thermal", f, "--planck-weight", w});
    EXPECT_NE(bad.code, 0) << w;
    EXPECT_NE(bad.err.find("--planck-weight"), std::string::npos) << w;
  }
  // Thirty points over only 70 nm: the file is readable, and it is the fit itself that has to
  // report failure.
  const QString narrow = write_lamp("narrow.csv", 1000, 1070, 30, 1.0);
  const CliResult fail = run_cli({"fit-thermal", narrow});
  EXPECT_NE(fail.code, 0);
  EXPECT_NE(fail.err.find("热辐射拟合失败"), std::string::npos) << fail.err;
}

}  // namespace
