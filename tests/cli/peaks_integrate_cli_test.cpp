// brightlane-cli peaks / integrate on a small spectrum file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "common/json.h"

namespace {

namespace fs = std::filesystem;

struct CliRun {
  int code = -1;
  std::string out;
};

// Runs the CLI with stderr folded into the captured output.
CliRun run_cli(const std::string& args) {
  CliRun r;
  const std::string cmd = std::string("\"") + BL_CLI_PATH + "\" " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class PeaksIntegrateCli : public ::testing::Test {
 protected:
  fs::path file_ = fs::temp_directory_path() / ("bl_cli_peaks_" + std::to_string(::getpid()) + ".csv");
  void SetUp() override {
    std::ofstream f(file_);
    f << "Wavelength [nm],Counts\n";
    const double y[] = {1, 5, 1, 1, 1, 1, 1, 9, 2, 1};
    for (int i = 0; i < 10; ++i) f << 400 + i << "," << y[i] << "\n";
  }
  void TearDown() override { fs::remove(file_); }
};

TEST_F(PeaksIntegrateCli, PeaksListsHighestFirst) {
  const CliRun r = run_cli("peaks " + file_.string() + " --distance 2");
  ASSERT_EQ(r.code, 0) << r.out;
  const auto j = bl::Json::parse(r.out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["wl_nm"], 407.0);
  EXPECT_EQ(j[0]["prominence"], 8.0);
  EXPECT_EQ(j[1]["wl_nm"], 401.0);
  EXPECT_EQ(j[1]["is_realtime"], false);
  // A higher prominence threshold keeps only the larger peak.
  EXPECT_EQ(bl::Json::parse(run_cli("peaks " + file_.string() + " --prominence 0.6").out).size(), 1u);
}

TEST_F(PeaksIntegrateCli, IntegrateReportsTheBandRecord) {
  const CliRun r = run_cli("integrate " + file_.string() + " 401 405");
  ASSERT_EQ(r.code, 0) << r.out;
  const auto j = bl::Json::parse(r.out);
  EXPECT_EQ(j["integral"], 6.0);
  EXPECT_EQ(j["point_count"], 5);
  EXPECT_EQ(j["unit"], "µW/cm²");
  EXPECT_EQ(j["method"], "trapezoid");
}

TEST_F(PeaksIntegrateCli, FailuresPrintTheMessageAndExitNonZero) {
  struct Case { std::string args, message; };
  for (const Case& c : {Case{"integrate " + file_.string() + " 405 401", "起始波长必须小于结束波长"},
                        Case{"integrate " + file_.string() + " 401.2 401.5", "波段范围内数据点不足（需 ≥ 2 点）"},
                        Case{"integrate " + file_.string() + " abc 405", "参数 START 不是数字：abc"},
                        Case{"peaks " + file_.string() + " --prominence x", "参数 --prominence 不是数字：x"},
                        Case{"peaks", "用法"}}) {
    const CliRun r = run_cli(c.args);
    EXPECT_NE(r.code, 0) << c.args;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << " -> " << r.out;
  }
  const CliRun missing = run_cli("peaks " + (file_.string() + ".missing"));
  EXPECT_NE(missing.code, 0);
  EXPECT_FALSE(missing.out.empty());
}

}  // namespace
