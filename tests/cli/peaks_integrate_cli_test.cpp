// brightlane-cli peaks / integrate on a small spectrum file.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "cli_runner.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;

using bl::test::CliResult;
using bl::test::run_cli;

// Feeds a ten-point spectrum to the peaks and integrate commands and compares their JSON with
// values that can be worked out by hand. SetUp writes the file anew before each test and TearDown
// removes it, so tests share nothing. The samples lie 1 nm apart from 400 to 409, with a value of
// 5 at 401 and 9 at 407 above a floor of about 1.
class PeaksIntegrateCli : public ::testing::Test {
 protected:
  // The process id keeps test programs running side by side from overwriting each other's file.
  fs::path file_ = fs::temp_directory_path() / ("bl_cli_peaks_" + std::to_string(::getpid()) + ".csv");
  QString path() const { return QString::fromStdString(file_.string()); }
  void SetUp() override {
    std::ofstream f(file_);
    f << "Wavelength [nm],Counts\n";
    const double y[] = {1, 5, 1, 1, 1, 1, 1, 9, 2, 1};
    for (int i = 0; i < 10; ++i) f << 400 + i << "," << y[i] << "\n";
  }
  void TearDown() override { fs::remove(file_); }
};

TEST_F(PeaksIntegrateCli, PeaksListsHighestFirst) {
  const CliResult r = run_cli({"peaks", path(), "--distance", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = bl::Json::parse(r.out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["wl_nm"], 407.0);
  // The peak of 9 stands 8 above the floor of 1; the one at 401 stands only 4 above it.
  EXPECT_EQ(j[0]["prominence"], 8.0);
  EXPECT_EQ(j[1]["wl_nm"], 401.0);
  EXPECT_EQ(j[1]["is_realtime"], false);
  // A higher prominence threshold keeps only the larger peak.
  EXPECT_EQ(run_cli({"peaks", path(), "--prominence", "0.6"}).json().size(), 1u);
}

TEST_F(PeaksIntegrateCli, IntegrateReportsTheBandRecord) {
  const CliResult r = run_cli({"integrate", path(), "401", "405"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = bl::Json::parse(r.out);
  // Both limits are included, giving the five values 5, 1, 1, 1, 1. The trapezoids add up to 3 + 1
  // + 1 + 1 = 6.
  EXPECT_EQ(j["integral"], 6.0);
  EXPECT_EQ(j["point_count"], 5);
  EXPECT_EQ(j["unit"], "µW/cm²");
  EXPECT_EQ(j["method"], "trapezoid");
}

// A file listing wavelengths high-to-low gave no peaks and a negative area
// with exit 0; it now reads like the same spectrum listed low-to-high.
TEST_F(PeaksIntegrateCli, DescendingFilesGiveTheSameResults) {
  const fs::path reversed = file_.string() + ".desc.csv";
  {
    std::ofstream f(reversed);
    f << "Wavelength [nm],Counts\n";
    const double y[] = {1, 5, 1, 1, 1, 1, 1, 9, 2, 1};
    for (int i = 9; i >= 0; --i) f << 400 + i << "," << y[i] << "\n";
  }
  const QString desc = QString::fromStdString(reversed.string());
  for (const QStringList& args :
       {QStringList{"peaks", "%1", "--distance", "2"}, QStringList{"integrate", "%1", "401", "405"}}) {
    QStringList up = args, down = args;
    up[1] = path();
    down[1] = desc;
    const CliResult a = run_cli(up), b = run_cli(down);
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(b.json(), a.json()) << args.join(' ').toStdString();
  }
  // Fixed numbers are checked as well, because two equally wrong results would pass the comparison
  // above.
  EXPECT_EQ(run_cli({"peaks", desc, "--distance", "2"}).json().size(), 2u);
  EXPECT_EQ(run_cli({"integrate", desc, "401", "405"}).json()["integral"], 6.0);
  // TearDown knows only file_, so this second file is removed here.
  fs::remove(reversed);
}

TEST_F(PeaksIntegrateCli, FailuresPrintTheMessageAndExitNonZero) {
  struct Case {
    QStringList args;
    std::string message;
  };
  // The samples sit on whole nanometres, so 401.2 to 401.5 contains none. START is the name the
  // message gives to the first positional limit.
  for (const Case& c : {Case{{"integrate", path(), "405", "401"}, "起始波长必须小于结束波长"},
                        Case{{"integrate", path(), "401.2", "401.5"}, "波段范围内数据点不足（需 ≥ 2 点）"},
                        Case{{"integrate", path(), "abc", "405"}, "参数 START 不是数字：abc"},
                        Case{{"peaks", path(), "--prominence", "x"}, "参数 --prominence 不是数字：x"},
                        Case{{"peaks"}, "用法"}}) {
    const CliResult r = run_cli(c.args);
    const std::string shown = c.args.join(' ').toStdString();
    EXPECT_NE(r.code, 0) << shown;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << " -> " << r.err;
  }
  const CliResult missing = run_cli({"peaks", path() + ".missing"});
  EXPECT_NE(missing.code, 0);
  EXPECT_FALSE(missing.err.empty());
}

}  // namespace
