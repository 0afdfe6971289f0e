// Smoothing kernels and interpolation checked against SciPy / numpy reference
// vectors (see gen_filter_fixtures.py).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "numerics/errors.h"
#include "numerics/filters.h"
#include "numerics/interpolation.h"
#include "numerics/statistics.h"

namespace {

const nlohmann::json& fixtures() {
  static const nlohmann::json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/filters_fixtures.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

std::vector<double> vec(const nlohmann::json& a) {
  std::vector<double> v;
  for (const auto& e : a)
    v.push_back(e.is_null() ? std::numeric_limits<double>::quiet_NaN() : e.get<double>());
  return v;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] got " << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::abs(want[i]))) << what << " [" << i << "]";
    }
  }
}

TEST(GaussianFilter, MatchesScipyForBothEdgeModes) {
  for (const auto& c : fixtures()["gaussian"]) {
    const auto mode = c["mode"] == "reflect" ? bl::EdgeMode::Reflect : bl::EdgeMode::Nearest;
    const std::string what =
        c["name"].get<std::string>() + " sigma=" + std::to_string(c["sigma"].get<double>()) + " " +
        c["mode"].get<std::string>() + " truncate=" + std::to_string(c["truncate"].get<double>());
    expect_close(bl::gaussian_filter1d(vec(c["x"]), c["sigma"], mode, c["truncate"]), vec(c["y"]), what);
  }
}

TEST(GaussianFilter, DegenerateInputsReturnCopies) {
  EXPECT_TRUE(bl::gaussian_filter1d(std::vector<double>{}, 2.0).empty());
  const std::vector<double> x{1.0, 5.0, 2.0};
  EXPECT_EQ(bl::gaussian_filter1d(x, 0.0), x);
  EXPECT_EQ(bl::gaussian_filter1d(x, -1.0), x);
  EXPECT_EQ(bl::gaussian_filter1d(x, std::numeric_limits<double>::quiet_NaN()), x);
}

TEST(MedianFilter, MatchesScipyWithZeroPadding) {
  for (const auto& c : fixtures()["medfilt"])
    expect_close(bl::medfilt(vec(c["x"]), c["kernel"]), vec(c["y"]),
                 c["name"].get<std::string>() + " k=" + std::to_string(c["kernel"].get<int>()));
}

TEST(MedianFilter, WidthFiveAgreesWithSortingOnTiedRandomData) {
  std::vector<double> x(997);
  unsigned s = 12345;
  for (double& v : x) {
    s = s * 1103515245u + 12345u;
    v = static_cast<double>((s >> 16) % 7) - 3.0;  // many ties and negatives
  }
  const auto y = bl::medfilt(x, 5);
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::vector<double> w;
    for (long long k = -2; k <= 2; ++k) {
      const long long j = static_cast<long long>(i) + k;
      w.push_back(j < 0 || j >= static_cast<long long>(x.size()) ? 0.0 : x[static_cast<std::size_t>(j)]);
    }
    std::sort(w.begin(), w.end());
    ASSERT_EQ(y[i], w[2]) << "at " << i;
  }
}

TEST(MedianFilter, RejectsEvenKernelAndMarksNaNWindows) {
  EXPECT_THROW(bl::medfilt(std::vector<double>{1, 2, 3}, 4), bl::InvalidArgument);
  EXPECT_THROW(bl::medfilt(std::vector<double>{1, 2, 3}, 0), bl::InvalidArgument);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto y = bl::medfilt(std::vector<double>{1, 2, 3, nan, 5, 6, 7, 8, 9}, 3);
  EXPECT_FALSE(std::isnan(y[1]));
  EXPECT_TRUE(std::isnan(y[2]) && std::isnan(y[3]) && std::isnan(y[4]));
  EXPECT_FALSE(std::isnan(y[5]));
}

TEST(SavgolFilter, MatchesScipyInterpMode) {
  for (const auto& c : fixtures()["savgol"])
    expect_close(bl::savgol_filter(vec(c["x"]), c["window"], c["polyorder"], c["deriv"], c["delta"]),
                 vec(c["y"]), c["name"].get<std::string>());
}

TEST(SavgolFilter, RejectsWhatScipyRejects) {
  for (const auto& c : fixtures()["savgol_errors"])
    EXPECT_THROW(bl::savgol_filter(vec(c["x"]), c["window"], c["polyorder"]), bl::InvalidArgument)
        << "window " << c["window"] << " order " << c["polyorder"];
  EXPECT_THROW(bl::savgol_filter(std::vector<double>{1, 2, 3}, 3, 1, -1), bl::InvalidArgument);
  EXPECT_THROW(bl::savgol_filter(std::vector<double>{1, 2, 3}, 0, 0), bl::InvalidArgument);
}

TEST(Interpolation, ClampedMatchesNumpyInterp) {
  const auto& c = fixtures()["interp"];
  expect_close(bl::interp_clamped(vec(c["xq"]), vec(c["x"]), vec(c["y"])), vec(c["clamped"]),
               "interp_clamped");
}

TEST(Interpolation, LinearIsNaNOutsideTheTable) {
  const auto& c = fixtures()["interp"];
  const auto xq = vec(c["xq"]);
  const auto x = vec(c["x"]);
  auto want = vec(c["clamped"]);
  for (std::size_t i = 0; i < xq.size(); ++i)
    if (xq[i] < x.front() || xq[i] > x.back()) want[i] = std::numeric_limits<double>::quiet_NaN();
  expect_close(bl::interp_linear(xq, x, vec(c["y"])), want, "interp_linear");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(bl::interp_linear(std::vector<double>{nan}, x, vec(c["y"]))[0]));
  EXPECT_TRUE(std::isnan(bl::interp_clamped(std::vector<double>{nan}, x, vec(c["y"]))[0]));
  EXPECT_TRUE(std::isnan(bl::interp_linear(std::vector<double>{1.0}, {}, {})[0]));
  EXPECT_THROW(bl::interp_linear(std::vector<double>{1.0}, std::vector<double>{1, 2}, std::vector<double>{1}),
               bl::InvalidArgument);
}

TEST(Percentile, MatchesNumpyOnFiniteValues) {
  for (const auto& c : fixtures()["percentile"]) {
    const auto x = vec(c["x"]);
    const double want = c["y"];
    const double got = c["q"].is_string() ? bl::median(x) : bl::percentile(x, c["q"].get<double>());
    EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::abs(want))) << c["name"] << " q=" << c["q"];
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(bl::median(std::vector<double>{nan, nan})));
  EXPECT_TRUE(std::isnan(bl::percentile(std::vector<double>{}, 50.0)));
  EXPECT_THROW(bl::percentile(std::vector<double>{1.0}, 100.5), bl::InvalidArgument);
  EXPECT_THROW(bl::percentile(std::vector<double>{1.0}, -1.0), bl::InvalidArgument);
}

}  // namespace
