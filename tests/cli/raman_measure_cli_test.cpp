// brightlane-cli raman measure against the substitute driver's Raman bench:
// the dark and the silicon frame saved by earlier runs, then each sample
// measured, averaged and graded; bad input refused before a driver starts.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::Json;
using bl::test::CliResult;

// Drives the Raman measurement command through chained runs. Each run made by measure() launches a
// driver of its own, so what one run leaves for the next is the files in dir_: a dark CSV comes
// first, a silicon CSV may follow, and later runs name them with --dark and --si. Saved spectra
// can also go into a library under dir_ and be matched against a new measurement. The refusal test
// calls run_cli directly, because measure() adds --launch-driver and that test needs a socket
// nobody serves.
class RamanMeasureCli : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  QString file(const QString& name) const { return dir_.filePath(name); }
  QString pipe() const { return dir_.filePath("bench.sock"); }

  // One run with a driver of its own; `bench` are the driver's options.
  CliResult measure(const QStringList& bench, const QStringList& options) {
    // The fixed arguments come first, then the driver's, then the command's own. Every run uses
    // the same socket path, so the tests issue them one after another.
    return bl::test::run_cli(QStringList{"raman", "measure", "--launch-driver", "--pipe", pipe(), "--source",
                                         "raman", "--devices", "vis"} +
                             bench + options);
  }
};

TEST_F(RamanMeasureCli, DarkSiliconThenEachSampleIsGraded) {
  // Laser off: the dark, saved as raw counts over nm.
  CliResult dark = measure({"--driver-laser", "off", "--seed", "1"},
                           {"--laser", "532", "--frames", "4", "--save-raw", file("dark.csv")});
  // A fatal check, because the later runs read dark.csv.
  ASSERT_EQ(dark.code, 0) << dark.err;
  // No --dark was passed, so there is no background; the sample runs below pass one and expect
  // true.
  EXPECT_EQ(dark.json()["has_background"], false);
  const auto dark_file = bl::load_csv(file("dark.csv").toStdString());
  ASSERT_EQ(dark_file.size(), 1u);
  EXPECT_EQ(dark_file[0].wavelengths.size(), 2048u);
  EXPECT_GT(dark_file[0].wavelengths.front(), 500.0);  // nm, not shift

  // The silicon frame is taken without --dark and saved raw, like the dark; the sample runs get
  // both files and derive the axis offset from this one.
  CliResult si = measure({"--raman-sample", "silicon", "--seed", "2"},
                         {"--laser", "532", "--frames", "4", "--save-raw", file("si.csv")});
  ASSERT_EQ(si.code, 0) << si.err;

  // What one bench sample must yield: grades lists the acceptable grades, layers without a value
  // means the JSON field must be null, and diameter tells whether a number or null is expected.
  struct Case {
    const char* sample;
    std::string material;
    std::vector<std::string> grades;
    std::optional<std::string> layers;
    bool diameter;
  };
  // Graphite and its defective form share a material and differ in grade. Only graphene carries a
  // layer estimate, and only the nanotube a diameter.
  const std::vector<Case> cases{
      {"graphite", "graphite", {"优", "良"}, std::nullopt, false},
      {"defective", "graphite", {"中", "差"}, std::nullopt, false},
      {"graphene", "graphene", {"优", "良"}, std::string("单层"), false},
      {"nanotube", "cnt", {"优", "良", "中"}, std::nullopt, true},
  };
  // Seeds 10 to 13 go to the four samples, so none repeats the seed of the dark (1) or of the
  // silicon (2).
  int seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    CliResult r = measure({"--raman-sample", c.sample, "--seed", QString::number(seed++)},
                          {"--laser", "532", "--dark", file("dark.csv"), "--si", file("si.csv"), "--frames",
                           "5", "--analyze", "--out", file(QString(c.sample) + ".csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json j = r.json();
    EXPECT_EQ(j["state"], "measuring");
    EXPECT_EQ(j["has_background"], true);
    EXPECT_EQ(j["frames"], 5);
    EXPECT_EQ(j["offset_source"], "silicon");
    // The bench's axis error: the silicon line read about 3 cm⁻¹ low.
    EXPECT_NEAR(j["si_peak_cm"].get<double>() + j["offset_cm"].get<double>(), 520.0, 1e-9);
    // The offset is what moves the measured line to 520: a peak at 517.0 gives 3.0. The tolerance
    // admits peaks from 516.5 to 517.5.
    EXPECT_NEAR(j["offset_cm"].get<double>(), 3.0, 0.5);
    const Json& q = j["carbon"];
    EXPECT_EQ(q["material"], c.material) << q.dump();
    EXPECT_NE(std::find(c.grades.begin(), c.grades.end(), q["grade"].get<std::string>()), c.grades.end())
        << q.dump();
    // The null branch matters as much as the value: an estimate reported for a material it does
    // not apply to fails here.
    if (c.layers)
      EXPECT_EQ(q["layers_estimate"], *c.layers) << q.dump();
    else
      EXPECT_TRUE(q["layers_estimate"].is_null()) << q.dump();
    // 248 / 186 is 1.333, so diameters from about 1.303 to 1.363 nm pass.
    if (c.diameter)
      EXPECT_NEAR(q["cnt_diameter_nm"].get<double>(), 248.0 / 186.0, 0.03) << q.dump();
    else
      EXPECT_TRUE(q["cnt_diameter_nm"].is_null()) << q.dump();
    // The averaged spectrum is saved over Raman shift.
    const auto saved = bl::load_csv(file(QString(c.sample) + ".csv").toStdString());
    ASSERT_EQ(saved.size(), 1u);
    // Shift is 1e7/532 - 1e7/wavelength, so a negative first value lies on the short side of the
    // laser line. A last value above 3500 means the axis reaches past about 654 nm.
    EXPECT_LT(saved[0].wavelengths.front(), 0.0);
    EXPECT_GT(saved[0].wavelengths.back(), 3500.0);
  }
}

// Measures two samples, stores both in a fresh library and then measures graphene again as the
// query. The query uses seed 99, while the stored runs name no seed.
TEST_F(RamanMeasureCli, MatchRanksTheSameMaterialFirst) {
  CliResult dark =
      measure({"--driver-laser", "off"}, {"--laser", "532", "--frames", "3", "--save-raw", file("dark.csv")});
  ASSERT_EQ(dark.code, 0) << dark.err;
  CliResult g =
      measure({"--raman-sample", "graphene"}, {"--laser", "532", "--dark", file("dark.csv"), "--si-offset",
                                               "3", "--frames", "3", "--out", file("graphene.csv")});
  ASSERT_EQ(g.code, 0) << g.err;
  // An offset given on the command line is reported back exactly, with the source "given" instead
  // of "silicon".
  EXPECT_EQ(g.json()["offset_cm"], 3.0);
  EXPECT_EQ(g.json()["offset_source"], "given");
  CliResult d = measure({"--raman-sample", "defective"}, {"--laser", "532", "--dark", file("dark.csv"),
                                                          "--frames", "3", "--out", file("defective.csv")});
  ASSERT_EQ(d.code, 0) << d.err;
  const QString root = file("lib");
  for (const char* s : {"graphene", "defective"}) {
    // The --name given here is what the match result returns as entry_id.
    CliResult add = bl::test::run_cli({"raman", "library", "add", file(QString(s) + ".csv"), "--name", s,
                                       "--laser", "532", "--root", root});
    ASSERT_EQ(add.code, 0) << add.err;
  }
  CliResult m = measure({"--raman-sample", "graphene", "--seed", "99"},
                        {"--laser", "532", "--dark", file("dark.csv"), "--si-offset", "3", "--frames", "3",
                         "--match", "--root", root, "--top", "5"});
  ASSERT_EQ(m.code, 0) << m.err;
  const Json matches = m.json()["matches"];
  // --top 5 exceeds the two stored entries, so both come back; the check is fatal because both are
  // indexed next.
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0]["entry_id"], "graphene");
  EXPECT_GT(matches[0]["score"].get<double>(), matches[1]["score"].get<double>());
  // --match without --analyze adds no carbon block.
  EXPECT_FALSE(m.json().contains("carbon"));
}

TEST_F(RamanMeasureCli, BadInputFailsBeforeAnyDriverStarts) {
  QFile junk(file("junk.csv"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  // The file exists but holds no numbers, so it can stand for a readable path with unusable
  // content.
  junk.write("not,a\nspectrum\n");
  junk.close();
  const QString nowhere = file("none.sock");
  struct Case {
    QStringList args;
    std::string message;
  };
  // The message is a fragment that must occur in stderr. The last case has an empty one, which
  // find() locates at position 0 in any text, so that case rests on the exit code and the empty
  // output.
  const std::vector<Case> cases{
      {{"--laser", "150"}, "激光波长须在 200–2000 nm 之间，收到 150 nm"},
      {{"--laser", "green"}, "--laser"},
      {{}, "缺少选项 --laser"},
      {{"--laser", "532", "--frames", "0"}, "--frames"},
      {{"--laser", "532", "--si", file("junk.csv"), "--si-offset", "2"}, "只能选其一"},
      {{"--laser", "532", "--dark", file("missing.csv")}, "missing.csv"},
      {{"--laser", "532", "--seed", "3"}, "--launch-driver"},
      {{"--laser", "532", "--save-raw", file("r.csv"), "--dark", file("junk.csv")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    CliResult r =
        bl::test::run_cli(QStringList{"raman", "measure", "--pipe", nowhere, "--timeout", "1"} + c.args);
    EXPECT_NE(r.code, 0);
    // Nothing listens at the socket, so a check made only after waiting for a device would end in
    // code 3 after one second.
    EXPECT_NE(r.code, 3);  // refused, not timed out waiting for a device
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // No driver at the pipe: the run gives up after --timeout with code 3.
  CliResult r =
      bl::test::run_cli({"raman", "measure", "--pipe", nowhere, "--timeout", "1", "--laser", "532"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("没有设备连接"), std::string::npos) << r.err;
}

}  // namespace
