// brightlane-cli color: one JSON object of light-source metrics on stdout,
// refusals in Chinese on stderr with a failure exit.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "photometry/colour_temperature.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Builds ideal thermal lamps with planck_relative, saves them as CSV in a temporary directory,
// runs the color command on them and checks the JSON or the refusal that comes back. A test passes
// spectra from lamp() to write(), which stores them and returns the path to hand to run_cli. The
// temperature given to lamp() is the expected colour temperature, so the tests need no reference
// data. The directory belongs to the fixture, so a test starts with it empty and its files go when
// the test ends.
class ColorCli : public ::testing::Test {
 protected:
  QString file(const QString& name) const { return dir_.filePath(name); }
  // The curve is scaled to 10 at 560 nm whatever the temperature, even if the range leaves 560 nm
  // out. The type also picks the unit text, so the saved file describes itself consistently as
  // irradiance or as counts.
  bl::SpectrumData lamp(double kelvin, double from, double to, const std::string& type) const {
    bl::SpectrumData s;
    // The slack admits the end point even if the additions round upwards; 350 to 850 nm gives 1001
    // samples.
    for (double w = from; w <= to + 1e-9; w += 0.5) {
      s.wavelengths.push_back(w);
      s.intensities.push_back(10.0 * bl::planck_relative(w, kelvin) / bl::planck_relative(560.0, kelvin));
    }
    s.data_type = type;
    s.y_unit = type == "irradiance" ? "Irradiance [μW/cm²/nm]" : "Counts [a.u.]";
    s.label = "lamp";
    return s;
  }
  QString write(const QString& name, const std::vector<bl::SpectrumData>& spectra) const {
    bl::save_csv(file(name).toStdString(), spectra);
    return file(name);
  }
  QTemporaryDir dir_;
};

TEST_F(ColorCli, PrintsEveryMetricOfTheChosenSpectrum) {
  const QString path =
      write("two.csv", {lamp(2700, 350, 850, "irradiance"), lamp(6000, 350, 850, "irradiance")});
  // Both runs read the same file: without --spectrum the first lamp is expected, and "2" picks the
  // second, so spectra are numbered from one.
  for (const auto& [args, kelvin] : std::vector<std::pair<QStringList, double>>{
           {{"color", path}, 2700.0}, {{"color", path, "--spectrum", "2"}, 6000.0}}) {
    const CliResult r = run_cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const bl::Json j = bl::Json::parse(r.out);
    for (const char* key : {"X",
                            "Y",
                            "Z",
                            "x",
                            "y",
                            "u_prime",
                            "v_prime",
                            "cct_k",
                            "duv",
                            "cri_ra",
                            "cri_r",
                            "illuminance_lux",
                            "irradiance_w_m2",
                            "ppfd_umol_m2_s",
                            "peak_nm",
                            "centroid_nm",
                            "dominant_nm",
                            "purity",
                            "complete",
                            "notes"})
      EXPECT_TRUE(j.contains(key)) << key;
    // The list above has exactly 20 keys, so a metric added to the output fails here until both
    // the list and this count are extended.
    EXPECT_EQ(j.size(), 20u);
    EXPECT_NEAR(j["cct_k"].get<double>(), kelvin, 1.0);
    EXPECT_EQ(j["cri_r"].size(), 14u);
    EXPECT_TRUE(j["complete"].get<bool>());
    EXPECT_GT(j["illuminance_lux"].get<double>(), 0.0);
    // For irradiance input Y is absolute and equals the illuminance in lux; for counts it is
    // scaled to 100 instead, as the next test checks.
    EXPECT_DOUBLE_EQ(j["illuminance_lux"].get<double>(), j["Y"].get<double>());
  }
  // The 10° observer moves the chromaticity, not the CCT (always 2°).
  const bl::Json two = bl::Json::parse(run_cli({"color", path}).out);
  // File and spectrum are the same as in the run before, so a change in x can only come from the
  // observer.
  const CliResult ten = run_cli({"color", path, "--observer", "10"});
  ASSERT_EQ(ten.code, 0) << ten.err;
  const bl::Json t = bl::Json::parse(ten.out);
  EXPECT_NE(t["x"].get<double>(), two["x"].get<double>());
  EXPECT_DOUBLE_EQ(t["cct_k"].get<double>(), two["cct_k"].get<double>());
}

TEST_F(ColorCli, CountsAreRelativeAndPartialSpectraAreIncomplete) {
  const CliResult counts = run_cli({"color", write("counts.csv", {lamp(3000, 350, 850, "count")})});
  ASSERT_EQ(counts.code, 0) << counts.err;
  const bl::Json c = bl::Json::parse(counts.out);
  // Counts have no absolute scale, so lux and photon flux are null rather than misleading numbers.
  // Colour temperature depends on the shape alone and still comes out within 1 K of 3000. The
  // command succeeds and puts its warning on stderr, which leaves stdout parseable.
  EXPECT_TRUE(c["illuminance_lux"].is_null());
  EXPECT_TRUE(c["ppfd_umol_m2_s"].is_null());
  EXPECT_DOUBLE_EQ(c["Y"].get<double>(), 100.0);
  EXPECT_NEAR(c["cct_k"].get<double>(), 3000.0, 1.0);
  EXPECT_NE(counts.err.find("不是辐照度"), std::string::npos) << counts.err;

  // Starting at 450 nm leaves 380 to 450 nm of the visible range unmeasured. That is no failure:
  // the exit code stays 0, complete turns false and the first note names the gap.
  const CliResult part = run_cli({"color", write("part.csv", {lamp(3000, 450, 850, "irradiance")})});
  ASSERT_EQ(part.code, 0) << part.err;
  const bl::Json p = bl::Json::parse(part.out);
  EXPECT_FALSE(p["complete"].get<bool>());
  // Fatal on failure, because the next line reads the first note.
  ASSERT_FALSE(p["notes"].empty());
  EXPECT_NE(p["notes"][0].get<std::string>().find("380.0–450.0 nm"), std::string::npos) << p["notes"];
}

TEST_F(ColorCli, RefusesBadOptionsAndSpectraWithoutVisibleLight) {
  const QString ok = write("ok.csv", {lamp(3000, 350, 850, "irradiance")});
  // A well-formed file whose samples start at 900 nm, beyond visible light, so it is refused for
  // its content and not its format.
  const QString nir = write("nir.csv", {lamp(3000, 900, 1700, "irradiance")});
  struct Case {
    QStringList args;
    std::string message;
  };
  // The file holds one spectrum, so "2" is just past the end and "0" just below the first number.
  for (const Case& c : std::vector<Case>{{{"color", ok, "--observer", "5"}, "--observer"},
                                         {{"color", ok, "--spectrum", "2"}, "只有 1 条谱线"},
                                         {{"color", ok, "--spectrum", "0"}, "--spectrum"},
                                         {{"color", nir}, "可见光"},
                                         {{"color", file("missing.csv")}, ""},
                                         {{"color"}, "用法"}}) {
    const CliResult r = run_cli(c.args);
    EXPECT_NE(r.code, 0) << c.args.join(' ').toStdString();
    // A refusal leaves stdout empty, so a script never takes half a result for a whole one.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
