// Width of the strongest peak inside an interval: the Gaussian reference,
// the walk that stops at the first half-height sample, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "common/errors.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_fwhm.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Gaussian {
  std::vector<double> wl, y;
};

// FWHM 10 nm at 550 nm, every 0.5 nm over 500-600 nm.
Gaussian gaussian_550() {
  Gaussian g;
  const double sigma = 10.0 / (2.0 * std::sqrt(2.0 * std::log(2.0)));
  for (int i = 0; i <= 200; ++i) {
    const double x = 500.0 + 0.5 * i;
    g.wl.push_back(x);
    g.y.push_back(1000.0 * std::exp(-0.5 * std::pow((x - 550.0) / sigma, 2)));
  }
  return g;
}

TEST(CalcFwhm, GaussianGivesItsCentreAndWidth) {
  const Gaussian g = gaussian_550();
  const bl::FwhmResult r = bl::calc_fwhm(g.wl, g.y, 500.0, 600.0);
  EXPECT_NEAR(r.center_nm, 550.0, 1e-9);  // symmetric samples: the midpoint is exact
  EXPECT_NEAR(r.fwhm_nm, 10.0, 0.01);     // linear interpolation on a 0.5 nm grid
  EXPECT_DOUBLE_EQ(r.peak_value, 1000.0);
}

TEST(CalcFwhm, WidthIsTakenAboveThePedestalNotAboveZero) {
  // gen_fwhm_fixtures.py: FWHM 10 nm on pedestals of 0, 10 and 30 % of the
  // height, with and without noise.
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/fwhm_fixtures.json");
  const bl::Json fx = bl::Json::parse(in);
  std::vector<double> wl;
  for (int i = 0; i <= 200; ++i) wl.push_back(fx["x0"].get<double>() + fx["step"].get<double>() * i);
  for (const auto& c : fx["cases"]) {
    const double pedestal = c["pedestal"].get<double>(), noise = c["noise"].get<double>();
    SCOPED_TRACE("pedestal " + std::to_string(pedestal) + ", noise " + std::to_string(noise));
    const auto y = c["y"].get<std::vector<double>>();
    const bl::FwhmResult r = bl::calc_fwhm(wl, y, 500.0, 600.0);
    EXPECT_NEAR(r.fwhm_nm, c["width"].get<double>(), 1e-9);
    EXPECT_NEAR(r.fwhm_nm, c["scipy_width"].get<double>(), noise > 0.0 ? 0.01 : 1e-9);
    EXPECT_NEAR(r.fwhm_nm, 10.0, noise > 0.0 ? 0.1 : 0.01);
    EXPECT_NEAR(r.center_nm, 550.0, noise > 0.0 ? 0.05 : 1e-9);
    EXPECT_NEAR(r.fwhm_from_zero_nm, c["zero_width"].get<double>(), 1e-9);
    EXPECT_NEAR(r.baseline, *std::min_element(y.begin(), y.end()), 0.0);
  }
}

TEST(CalcFwhm, CentreIsTheMidpointOfTheCrossingsNotThePeakSample) {
  // Skewed triangle: peak sample at 2, half height 2 crossed at 1.5 and 4.5.
  const std::vector<double> wl = {0, 1, 2, 3, 4, 5, 6};
  const std::vector<double> y = {0, 0, 4, 3, 2.5, 1.5, 0};
  const bl::FwhmResult r = bl::calc_fwhm(wl, y, 0, 6);
  EXPECT_DOUBLE_EQ(r.fwhm_nm, 4.5 - 1.5);
  EXPECT_DOUBLE_EQ(r.center_nm, 3.0);
}

TEST(CalcFwhm, SampleExactlyAtHalfHeightEndsTheWalk) {
  // Both flanks touch half height (2) at a sample and rise again further
  // out; the crossing is the touching sample, not a later one.
  const std::vector<double> wl = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<double> y = {0, 3, 2, 2.5, 4, 2.5, 2, 3, 0};
  const bl::FwhmResult r = bl::calc_fwhm(wl, y, 0, 8);
  EXPECT_DOUBLE_EQ(r.fwhm_nm, 4.0);
  EXPECT_DOUBLE_EQ(r.center_nm, 4.0);
}

TEST(CalcFwhm, UndefinedSamplesAreNeitherPeakNorCrossing) {
  // A NaN beside the flank makes the walk meet two samples both at half
  // height; the answer stays a number (the sample nearer the peak).
  const std::vector<double> wl = {0, 1, 2, 3, 4, 5, 6};
  const std::vector<double> y = {kNaN, 2, 2, kNaN, 4, 1, 0};
  const bl::FwhmResult r = bl::calc_fwhm(wl, y, 0, 6);
  EXPECT_DOUBLE_EQ(r.peak_value, 4.0);
  EXPECT_DOUBLE_EQ(r.fwhm_nm, 4.0 + 2.0 / 3.0 - 2.0);
  EXPECT_TRUE(std::isfinite(r.center_nm));
}

TEST(CalcFwhm, RefusalsCarryTheirMessages) {
  const Gaussian g = gaussian_550();
  const std::string incomplete = "区间内峰形不完整，无法找到半高交叉点（请扩大区间范围）";
  struct Case {
    const char* what;
    std::vector<double> wl, y;
    double from, to;
    std::string message;
  };
  const Case cases[] = {
      {"left flank cut at 548 nm", g.wl, g.y, 548.0, 600.0, incomplete},
      {"right flank cut", g.wl, g.y, 500.0, 553.0, incomplete},
      {"two samples", g.wl, g.y, 500.0, 500.5, "区间 [500.0, 500.5] nm 内数据点不足（2 点），无法计算 FWHM"},
      {"empty interval", g.wl, g.y, 700.0, 800.0,
       "区间 [700.0, 800.0] nm 内数据点不足（0 点），无法计算 FWHM"},
      {"reversed bounds", g.wl, g.y, 600.0, 500.0,
       "区间 [600.0, 500.0] nm 内数据点不足（0 点），无法计算 FWHM"},
      {"peak of 0", {1, 2, 3, 4}, {0, 0, 0, 0}, 1, 4, "区间内峰值 ≤ 0，无法计算 FWHM"},
      {"negative only", {1, 2, 3}, {-3, -1, -2}, 1, 3, "区间内峰值 ≤ 0，无法计算 FWHM"},
      {"all undefined", {1, 2, 3}, {kNaN, kNaN, kNaN}, 1, 3, "区间内峰值 ≤ 0，无法计算 FWHM"},
      {"descending axis", {5, 4, 3, 2, 1}, {0, 1, 2, 1, 0}, 1, 5, "波长轴必须严格递增，无法计算 FWHM"},
      {"lengths differ", {1, 2, 3}, {1, 2}, 1, 3, "波长与强度数组长度不一致（3 与 2）"},
  };
  for (const auto& c : cases) {
    try {
      bl::calc_fwhm(c.wl, c.y, c.from, c.to);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const bl::InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

}  // namespace
