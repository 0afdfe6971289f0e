// brightlane-cli analyze: the analysis panel's read-outs reproduced from a
// script. The expected numbers are those of the panel's test
// (tests/ui/analysis_panel_fixtures/make_expectations.py, "gaussian").
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Checks the numbers and failure messages of the analyze command against one synthetic curve.
// Before each test SetUp writes a Gaussian (height 1000, centre 550 nm, sigma 10 nm) to a CSV in
// the fixture's own temporary directory. Runs meant to succeed go through ok(), which puts the
// command and file path ahead of the tool's options and returns the parsed JSON. Runs meant to
// fail call run_cli directly, so that exit code, stdout and stderr can be inspected.
class AnalyzeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    bl::SpectrumData s;
    // Steps of 1.0 are exact in a double, so one sample falls on 550 with intensity 1000, and
    // including both ends gives 301 points.
    for (double w = 400; w <= 700; w += 1.0) {
      s.wavelengths.push_back(w);
      s.intensities.push_back(1000 * std::exp(-0.5 * std::pow((w - 550) / 10, 2)));
    }
    s.data_type = "irradiance";
    bl::save_csv(path().toStdString(), {s});
  }
  QString path() const { return dir_.filePath("gaussian.csv"); }
  // Uses EXPECT because ASSERT cannot return from a non-void function; a failed run yields an
  // empty object, so its output is not parsed.
  bl::Json ok(const QStringList& args) {
    QStringList all{"analyze", path()};
    all << args;
    const CliResult r = run_cli(all);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    return r.code == 0 ? r.json() : bl::Json::object();
  }
  QTemporaryDir dir_;
};

TEST_F(AnalyzeCli, PeakWithLinesAndBandWidth) {
  const bl::Json peak = ok({"--tool", "peak", "--level", "10,50"});
  EXPECT_EQ(peak["tool"], "peak");
  EXPECT_DOUBLE_EQ(peak["peak"]["center_wl"].get<double>(), 550.0);
  EXPECT_DOUBLE_EQ(peak["peak"]["peak_intensity"].get<double>(), 1000.0);
  EXPECT_EQ(peak["peak"]["is_realtime"], false);
  ASSERT_EQ(peak["peak_lines"].size(), 2u);
  EXPECT_EQ(peak["peak_lines"][1]["percentage"], 50.0);
  EXPECT_EQ(peak["peak_lines"][1]["wl_intersects"].size(), 2u);

  const bl::Json bw = ok({"--tool", "fwhm"});  // 50 % unless told
  // Crossings are interpolated linearly between 1 nm samples, giving 23.553; the ideal Gaussian's
  // 23.548 would miss this tolerance.
  EXPECT_NEAR(bw["band_width"]["delta_wl"].get<double>(), 23.553, 5e-4);
  EXPECT_NEAR(bw["band_width"]["wl_lower"].get<double>(), 538.22, 5e-3);
  EXPECT_DOUBLE_EQ(bw["band_width"]["peak_center_wl"].get<double>(), 550.0);
  const bl::Json bw20 = ok({"--tool", "fwhm", "--level", "20", "--from", "500", "--to", "600"});
  EXPECT_EQ(bw20["band_width"]["percentage"], 20.0);
  EXPECT_GT(bw20["band_width"]["delta_wl"].get<double>(), bw["band_width"]["delta_wl"].get<double>());
}

TEST_F(AnalyzeCli, QueriesAndIntegral) {
  const bl::Json q = ok({"--tool", "query", "--at", "523.5", "--value", "500"});
  // Halfway between samples the answer is the mean of 26.121 and 34.047, not the curve's own
  // 29.86.
  EXPECT_NEAR(q["query"]["intensity"].get<double>(), 30.0844, 5e-5);
  ASSERT_EQ(q["query"]["wl_intersects"].size(), 2u);
  EXPECT_NEAR(q["query"]["wl_intersects"][1].get<double>(), 561.78, 5e-3);
  // A value above the peak is a successful query with no crossings, not an error.
  EXPECT_TRUE(ok({"--tool", "query", "--value", "5000"})["query"]["wl_intersects"].empty());

  const bl::Json i = ok({"--tool", "integrate"});
  EXPECT_NEAR(i["integration"]["integral"].get<double>(), 25066.2827, 5e-5);
  EXPECT_EQ(i["integration"]["point_count"], 301);
  EXPECT_EQ(i["integration"]["unit"], "µW/cm²");
  // Both limits are inclusive: 400 to 500 holds 101 samples.
  EXPECT_EQ(ok({"--tool", "integrate", "--from", "400", "--to", "500"})["integration"]["point_count"], 101);
}

TEST_F(AnalyzeCli, BadInputFailsOnStderrWithTheToolsMessage) {
  // Each message is searched for as a substring of stderr; 400.2 to 400.8 fails because no sample
  // lies between them.
  const struct {
    QStringList args;
    std::string message;
  } cases[] = {
      {{"--tool", "peak", "--from", "600", "--to", "500"}, "起始波长必须小于结束波长。"},
      {{"--tool", "integrate", "--from", "abc"}, "--from"},
      {{"--tool", "peak", "--from", "399.99"}, "搜索范围超出波长范围（谱线范围 400.00–700.00nm）"},
      {{"--tool", "integrate", "--from", "400.2", "--to", "400.8"}, "波段范围内数据点不足（需 ≥ 2 点）"},
      {{"--tool", "fwhm", "--level", "70"}, "比例取值范围为10%~60%"},
      {{"--tool", "peak", "--level", "10,abc"}, "--level"},
      {{"--tool", "query", "--at", "750"}, "超出谱线范围"},
      {{"--tool", "query", "--value", "-1"}, "强度值不能为负"},
      {{"--tool", "query"}, "--at"},
      {{"--tool", "median"}, "用法"},
      {{}, "用法"},
  };
  for (const auto& c : cases) {
    QStringList all{"analyze", path()};
    all << c.args;
    const CliResult r = run_cli(all);
    EXPECT_NE(r.code, 0) << c.args.join(' ').toStdString();
    EXPECT_TRUE(r.out.empty()) << c.args.join(' ').toStdString();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args.join(' ').toStdString() << ": " << r.err;
  }
  const CliResult missing = run_cli({"analyze", dir_.filePath("none.csv"), "--tool", "peak"});
  EXPECT_NE(missing.code, 0);
  EXPECT_TRUE(missing.out.empty());
}

}  // namespace
