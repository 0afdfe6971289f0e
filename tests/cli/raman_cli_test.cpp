// brightlane-cli raman: JSON on stdout, messages on stderr with a failure exit.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "raman/raman_ops.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;

// Puts "raman" in front of the arguments, so the tests below name only the action. They run the
// program on spectra computed from known line positions and heights, which makes the expected
// shift, offset and peak ratio known in advance. Files and reference libraries live in the
// fixture's temporary directory, and a library keeps its state between calls only through the
// folder passed as --root. Values are read back from the JSON or, for the shift action, from the
// file it writes.
CliResult run_cli(const QStringList& args) {
  return bl::test::run_cli(QStringList{"raman"} + args);
}

class RamanCli : public ::testing::Test {
 protected:
  QString file(const QString& name) const { return dir_.filePath(name); }
  // Returns the full path, ready to be used as a command argument.
  QString write_csv(const QString& name, const std::vector<double>& x, const std::vector<double>& y) const {
    bl::SpectrumData s;
    s.wavelengths = x;
    s.intensities = y;
    s.label = "s";
    bl::save_csv(file(name).toStdString(), {s});
    return file(name);
  }
  // Silicon line at 518 cm⁻¹ on a 532 nm nm axis.
  QString silicon_csv() const {
    std::vector<double> wl, y;
    // The axis runs from 540 to 559.95 nm. With a 532 nm laser, 518 cm⁻¹ falls near 547.08 nm,
    // well inside it.
    for (int i = 0; i < 400; ++i) wl.push_back(540.0 + 0.05 * i);
    // The line is shaped in cm⁻¹ but stored against nm, so the command has to convert the axis
    // itself to find it.
    const auto shift = bl::wl_to_raman_shift(wl, 532.0);
    for (size_t i = 0; i < wl.size(); ++i) {
      // The remainder gives a ripple between 0 and 12/13 that is the same on every run, so the
      // test does not depend on random noise.
      y.push_back(100.0 + ((i * 7919) % 13) / 13.0 +
                  2000.0 * std::exp(-0.5 * std::pow((shift[i] - 518.0) / 2.5, 2)));
    }
    return write_csv("si.csv", wl, y);
  }
  QString carbon_csv(const QString& name, double g_centre) const {
    std::vector<double> x, y;
    for (int i = 0; i < 1500; ++i) {
      // This axis is already in cm⁻¹, from 100 to 3098 in steps of 2.
      const double v = 100.0 + 2.0 * i;
      // A Lorentzian with centre c and height a, where g is half the width at half height: at c ±
      // g the value is a / 2.
      auto lor = [v](double c, double a, double g) { return a * g * g / ((v - c) * (v - c) + g * g); };
      x.push_back(v);
      // Heights of 300 at 1350 and 1000 at g_centre set the ratio of 0.3 that Analyze expects.
      y.push_back(50.0 + lor(1350.0, 300.0, 20.0) + lor(g_centre, 1000.0, 12.0) + lor(2700.0, 200.0, 30.0));
    }
    return write_csv(name, x, y);
  }
  QTemporaryDir dir_;
};

TEST_F(RamanCli, ShiftWritesRamanAxis) {
  const QString in = write_csv("in.csv", {540.0, 547.0, 560.0}, {1.0, 2.0, 3.0});
  const CliResult r = run_cli({"shift", in, "--laser", "532", "--out", file("out.csv")});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto out = bl::load_csv(file("out.csv").toStdString());
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].wavelengths.size(), 3u);
  // 10⁷ / 532 − 10⁷ / 547 is 18796.99 − 18281.54, about 515.46 cm⁻¹.
  EXPECT_NEAR(out[0].wavelengths[1], 515.5, 0.05);
  // Only the axis changes; the intensities must come back exactly and in the same order.
  EXPECT_EQ(out[0].intensities, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(r.json()["points"], 3);

  // A zero wavelength has no reciprocal, so it is refused before any conversion.
  const CliResult bad = run_cli({"shift", in, "--laser", "0", "--out", file("bad.csv")});
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.err.find("激光波长必须 > 0，收到 0 nm"), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(run_cli({"shift", file("missing.csv"), "--laser", "532", "--out", file("x.csv")}).code, 0);
  EXPECT_NE(run_cli({"shift", in, "--laser", "abc", "--out", file("x.csv")}).code, 0);
}

TEST_F(RamanCli, Calibrate) {
  const CliResult r = run_cli({"calibrate", silicon_csv(), "--laser", "532"});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = r.json();
  EXPECT_NEAR(j["si_peak_cm"].get<double>(), 518.0, 0.1);
  // The offset is what must be added to the measured position: 518 + 2 = 520 cm⁻¹.
  EXPECT_NEAR(j["offset_cm"].get<double>(), 2.0, 0.1);

  const QString flat = write_csv("flat.csv", {540.0, 545.0, 550.0, 555.0, 560.0}, {1, 1, 1, 1, 1});
  const CliResult none = run_cli({"calibrate", flat, "--laser", "532"});
  // Finding no line is a valid outcome, not an error: the position is null and the offset 0, which
  // changes nothing when added.
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_TRUE(none.json()["si_peak_cm"].is_null());
  EXPECT_EQ(none.json()["offset_cm"], 0.0);

  const CliResult bad = run_cli({"calibrate", flat, "--laser", "100"});
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.err.find("激光波长须在 200–2000 nm 之间，收到 100 nm"), std::string::npos) << bad.err;
}

TEST_F(RamanCli, Analyze) {
  const CliResult r = run_cli({"analyze", carbon_csv("c.csv", 1580.0), "--no-preprocess"});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = r.json();
  EXPECT_EQ(j["material"], "graphite");
  ASSERT_EQ(j["peaks"].size(), 4u);
  EXPECT_EQ(j["peaks"][1]["name"], "G");
  EXPECT_TRUE(j["peaks"][1]["found"].get<bool>());
  for (const char* key : {"center_cm", "intensity", "fwhm_cm"}) EXPECT_TRUE(j["peaks"][1].contains(key));
  // The tolerance leaves room for the baseline of 50, which preprocessing would otherwise deal
  // with: (300 + 50) / (1000 + 50) is about 0.33.
  EXPECT_NEAR(j["id_over_ig"].get<double>(), 0.3, 0.05);
  EXPECT_TRUE(j["layers_estimate"].is_null());
  EXPECT_TRUE(j["cnt_diameter_nm"].is_null());
  EXPECT_EQ(j["grade"], "良");
  // A search for the prefix that may only match at position 0, so the reason must begin with the
  // ratio.
  EXPECT_EQ(j["grade_reason"].get<std::string>().rfind("I_D/I_G=0.", 0), 0u);
  EXPECT_EQ(run_cli({"analyze", carbon_csv("c2.csv", 1580.0)}).code, 0);
}

TEST_F(RamanCli, Library) {
  const QString root = file("lib");
  const QString a = carbon_csv("a.csv", 1580.0), b = carbon_csv("b.csv", 1620.0);
  CliResult r = run_cli(
      {"library", "add", a, "--name", "Graphite 2H", "--laser", "532", "--tag", "参考", "--root", root});
  ASSERT_EQ(r.code, 0) << r.err;
  // The id comes from the name, in lower case and with the space turned into an underscore.
  EXPECT_EQ(r.json()["id"], "graphite_2h");
  EXPECT_EQ(r.json()["tags"], bl::Json::array({"参考"}));
  r = run_cli({"library", "add", b, "--name", "石墨", "--laser", "785", "--root", root});
  ASSERT_EQ(r.code, 0) << r.err;
  // A name without any Latin letters or digits leaves nothing to build an id from, so a fixed word
  // is used.
  EXPECT_EQ(r.json()["id"], "entry");

  r = run_cli({"library", "match", a, "--root", root});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.json().size(), 2u);
  EXPECT_EQ(r.json()[0]["entry_id"], "graphite_2h");
  EXPECT_NEAR(r.json()[0]["score"].get<double>(), 1.0, 1e-9);
  // The laser option narrows the candidates to entries recorded at that wavelength. The perfect
  // match was stored with 532, so only the other entry remains.
  r = run_cli({"library", "match", a, "--laser", "785", "--root", root});
  ASSERT_EQ(r.json().size(), 1u);
  EXPECT_EQ(r.json()[0]["entry_id"], "entry");

  r = run_cli({"library", "weight", "entry", "9", "--root", root});
  ASSERT_EQ(r.code, 0) << r.err;
  // A weight above the range is not refused but limited to 5.
  EXPECT_EQ(r.json()["weight"], 5.0);
  r = run_cli({"library", "rename", "entry", "新名字", "--root", root});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["name"], "新名字");
  r = run_cli({"library", "delete", "graphite_2h", "--root", root});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run_cli({"library", "list", "--root", root});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.json().size(), 1u);
  EXPECT_EQ(r.json()[0]["name"], "新名字");

  // Failures: unknown id, bad number, constant spectrum, unknown action.
  EXPECT_NE(run_cli({"library", "delete", "nope", "--root", root}).code, 0);
  EXPECT_NE(run_cli({"library", "weight", "entry", "x", "--root", root}).code, 0);
  // Scaling to the range divides by max − min, which is 0 for three equal values.
  const QString flat = write_csv("flat.csv", {1, 2, 3}, {4, 4, 4});
  r = run_cli({"library", "add", flat, "--name", "f", "--laser", "532", "--root", root});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("谱线强度恒定（max==min），无法归一化入库"), std::string::npos) << r.err;
  EXPECT_NE(run_cli({"library", "frobnicate", "--root", root}).code, 0);
}

TEST_F(RamanCli, DamagedLibraryWarnsOnStderrOnly) {
  const QString root = file("lib");
  // The folder is made by hand because the damaged index has to be there before the program first
  // opens the library.
  QDir().mkpath(root);
  QFile f(root + "/index.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("{not json");
  // Closing flushes the text to disk, so the command finds the damaged index and not an empty
  // file.
  f.close();
  const CliResult r = run_cli({"library", "list", "--root", root});
  ASSERT_EQ(r.code, 0) << r.err;
  // An unreadable index counts as an empty library, so the result is still a valid JSON array and
  // the exit code stays 0.
  EXPECT_EQ(r.json(), bl::Json::array());
  EXPECT_NE(r.err.find("拉曼库索引读取失败，启动为空库："), std::string::npos) << r.err;
}

}  // namespace
