// Smoothing kernels and interpolation checked against SciPy / numpy reference
// vectors (see gen_filter_fixtures.py).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "numerics/errors.h"
#include "numerics/filters.h"
#include "numerics/interpolation.h"
#include "numerics/simd.h"
#include "numerics/statistics.h"

namespace {

// The file is parsed on the first call and kept in a function-local static, so later calls share
// one read-only tree. A file that cannot be read makes the parse throw in whichever test asks
// first. Because the tree is const, operator[] cannot add a missing key, so the keys used below
// must exist.
const nlohmann::json& fixtures() {
  static const nlohmann::json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/filters_fixtures.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

// JSON has no NaN, so the fixtures store null in its place and it is turned back into NaN here.
std::vector<double> vec(const nlohmann::json& a) {
  std::vector<double> v;
  for (const auto& e : a)
    v.push_back(e.is_null() ? std::numeric_limits<double>::quiet_NaN() : e.get<double>());
  return v;
}

// The size check comes first because the loop indexes got by the length of want. A failed ASSERT
// leaves only this helper, and the calling test goes on with its next case.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // NaN compares unequal to everything, itself included, so it needs its own branch; EXPECT_NEAR
    // would fail even where both sides are NaN.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] got " << got[i];
    } else {
      // The tolerance is relative above magnitude 1 and absolute below it: a wanted 2000 allows
      // 2e-6, a wanted 0.01 allows 1e-9.
      EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::abs(want[i]))) << what << " [" << i << "]";
    }
  }
}

TEST(GaussianFilter, MatchesScipyForBothEdgeModes) {
  for (const auto& c : fixtures()["gaussian"]) {
    // Any mode text other than "reflect" is run as Nearest, so a fixture with a third mode would
    // need a new case here.
    const auto mode = c["mode"] == "reflect" ? bl::EdgeMode::Reflect : bl::EdgeMode::Nearest;
    const std::string what =
        c["name"].get<std::string>() + " sigma=" + std::to_string(c["sigma"].get<double>()) + " " +
        c["mode"].get<std::string>() + " truncate=" + std::to_string(c["truncate"].get<double>());
    expect_close(bl::gaussian_filter1d(vec(c["x"]), c["sigma"], mode, c["truncate"]), vec(c["y"]), what);
  }
}

// An empty signal stays empty, and a sigma that is zero, negative or NaN means no smoothing: the
// samples come back exactly, without an exception.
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

// The reference is a plain sort of each five-sample window, so this needs no fixture. Ties matter
// because a median built from comparisons can go wrong only when samples are equal.
TEST(MedianFilter, WidthFiveAgreesWithSortingOnTiedRandomData) {
  std::vector<double> x(997);
  unsigned s = 12345;
  for (double& v : x) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the fixed seed gives the same
    // sequence on every platform with 32-bit unsigned.
    s = s * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, hence the shift. The remainder
    // 0 to 6 becomes -3 to 3; the first state, 3554416254, shifts to 54236, which leaves 0 and
    // gives -3.
    v = static_cast<double>((s >> 16) % 7) - 3.0;  // many ties and negatives
  }
  const auto y = bl::medfilt(x, 5);
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::vector<double> w;
    for (long long k = -2; k <= 2; ++k) {
      // The index is signed so that it can go below zero at the left end. For i = 0 the window is
      // 0, 0, x[0], x[1], x[2], the zero padding SciPy's medfilt uses.
      const long long j = static_cast<long long>(i) + k;
      w.push_back(j < 0 || j >= static_cast<long long>(x.size()) ? 0.0 : x[static_cast<std::size_t>(j)]);
    }
    std::sort(w.begin(), w.end());
    ASSERT_EQ(y[i], w[2]) << "at " << i;
  }
}

// An even width has no middle sample and a width of 0 has no samples, so both throw. With width 3,
// the NaN at index 3 lies in the windows centred on 2, 3 and 4 and must mark exactly those; the
// windows of 1 and 5 end just short of it.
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
  // Window 3 with order 1 is a valid pair, so the negative derivative order alone must cause the
  // exception.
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
  // The expected values are the clamped ones with NaN written over queries strictly outside the
  // table. A query equal to the first or last x keeps its value, so both ends count as inside.
  for (std::size_t i = 0; i < xq.size(); ++i)
    if (xq[i] < x.front() || xq[i] > x.back()) want[i] = std::numeric_limits<double>::quiet_NaN();
  expect_close(bl::interp_linear(xq, x, vec(c["y"])), want, "interp_linear");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(bl::interp_linear(std::vector<double>{nan}, x, vec(c["y"]))[0]));
  EXPECT_TRUE(std::isnan(bl::interp_clamped(std::vector<double>{nan}, x, vec(c["y"]))[0]));
  // An empty table is not an error: there is nothing to interpolate from, so the result is NaN.
  // Unequal x and y lengths, checked next, do throw.
  EXPECT_TRUE(std::isnan(bl::interp_linear(std::vector<double>{1.0}, {}, {})[0]));
  EXPECT_THROW(bl::interp_linear(std::vector<double>{1.0}, std::vector<double>{1, 2}, std::vector<double>{1}),
               bl::InvalidArgument);
}

TEST(Percentile, MatchesNumpyOnFiniteValues) {
  for (const auto& c : fixtures()["percentile"]) {
    const auto x = vec(c["x"]);
    const double want = c["y"];
    // A text in place of the number q marks a case for median(); numeric cases go to percentile()
    // on its 0 to 100 scale.
    const double got = c["q"].is_string() ? bl::median(x) : bl::percentile(x, c["q"].get<double>());
    EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::abs(want))) << c["name"] << " q=" << c["q"];
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN samples are left out, so a signal of nothing but NaN ends up like an empty one and gives
  // NaN instead of throwing.
  EXPECT_TRUE(std::isnan(bl::median(std::vector<double>{nan, nan})));
  EXPECT_TRUE(std::isnan(bl::percentile(std::vector<double>{}, 50.0)));
  EXPECT_THROW(bl::percentile(std::vector<double>{1.0}, 100.5), bl::InvalidArgument);
  EXPECT_THROW(bl::percentile(std::vector<double>{1.0}, -1.0), bl::InvalidArgument);
}

}  // namespace

namespace {

// A sine plus a small sawtooth of period 7, shifted down by a fifth of the scale. The result has
// both signs and is the same on each call.
std::vector<double> wavy(std::size_t n, double scale) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] =
        scale * (std::sin(0.37 * static_cast<double>(i)) + 0.01 * static_cast<double>(i % 7)) - 0.2 * scale;
  return x;
}

// The same numbers exactly, any NaN for NaN (a median may pick either of
// two zeros of opposite sign).
bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // This must come before the inequality test, since NaN != NaN is true and two matching NaN
    // would otherwise count as a difference.
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// The fused display smoothing is only a faster way to the same numbers: for
// every length around the lane and block sizes, kernels longer than the
// signal, spikes, NaN and infinities, on every instruction set.
TEST(MedianThenGaussians, GivesTheNumbersOfTheStepByStepCalls) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Signal {
    std::string name;
    std::vector<double> x;
  };
  std::vector<Signal> inputs;
  for (std::size_t n : {5, 6, 7, 9, 31, 50, 139, 141, 282, 511, 512, 513, 517, 2047, 2048, 2049})
    inputs.push_back({"length " + std::to_string(n), wavy(n, 1000.0)});
  auto spiky = wavy(600, 1.0);
  spiky[0] = 1e9;
  spiky[300] = -4e8;
  spiky[599] = 7e9;
  inputs.push_back({"spikes at both ends", spiky});
  auto with_nan = wavy(600, 10.0);
  with_nan[17] = kNaN;
  inputs.push_back({"NaN inside", with_nan});
  auto with_inf = wavy(300, 10.0);
  with_inf[100] = kInf;
  with_inf[190] = -kInf;
  inputs.push_back({"infinities", with_inf});
  inputs.push_back({"ties and zeros", {0.0, -0.0, 0.0, 2.0, 2.0, 2.0, 0.0, -1.0, 2.0, 2.0, 0.0}});
  // The empty list leaves the median alone to be compared, and the 0.0 in {0.0, 5.0} is a stage
  // that must change nothing.
  const std::vector<std::vector<double>> sigma_lists = {
      {}, {3.0}, {3.0, 12.0}, {5.0, 35.0}, {0.0, 5.0}, {35.0}, {1.0, 2.0, 3.0, 4.0, 5.0}};
  for (auto level :
       {bl::SimdLevel::Portable, bl::SimdLevel::Sse2, bl::SimdLevel::Avx2, bl::SimdLevel::Avx512}) {
    // Levels above what the processor supports are skipped, as their instructions could not run
    // there. The comparison relies on the enumerators rising with capability.
    if (static_cast<int>(level) > static_cast<int>(bl::simd_level_supported())) continue;
    // The cap object lives until the end of the loop body, so the step-by-step reference and the
    // fused call are both made under it.
    bl::SimdLevelCap cap(level);
    for (const auto& sig : inputs) {
      for (const auto& sigmas : sigma_lists) {
        // The reference is the width-5 median followed by one Gaussian per sigma in list order,
        // each working on the previous result.
        std::vector<double> want = bl::medfilt(sig.x, 5);
        for (double s : sigmas) want = bl::gaussian_filter1d(want, s);
        // The fused call overwrites its argument, so it gets a copy; sig.x must stay intact for
        // the next sigma list and level.
        std::vector<double> got = sig.x;
        bl::median5_gaussians_in_place(got, sigmas);
        std::string what = sig.name + " " + bl::simd_level_name(level) + " sigmas";
        for (double s : sigmas) what += " " + std::to_string(s);
        EXPECT_TRUE(same_values(got, want)) << what;
      }
    }
  }
}

// The median of long arrays goes through a sampled bracket and a packed
// selection; whatever the shape, it is the middle of the sorted finite values.
TEST(Median, IsTheMiddleOfTheSortedFiniteValuesForEveryShape) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Shape {
    std::string name;
    std::vector<double> x;
  };
  std::vector<Shape> shapes;
  unsigned seed = 7;
  // The seed is captured by reference, so the sequence runs on across shapes and lengths. Values
  // range from 0 to 99999 / 7, about 14285.6.
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) % 100000) / 7.0;
  };
  for (std::size_t n : {2048, 2049, 4099}) {
    std::vector<double> peak(n), random(n), ties(n), up(n), down(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(n);
      peak[i] = 1000.0 + 30000.0 * std::exp(-0.5 * std::pow((t - 0.5) / 0.15, 2));
      random[i] = next();
      ties[i] = static_cast<double>(static_cast<int>(next()) % 3);
      up[i] = static_cast<double>(i);
      down[i] = -static_cast<double>(i);
    }
    const std::string len = " " + std::to_string(n);
    shapes.push_back({"peak" + len, peak});
    shapes.push_back({"random" + len, random});
    shapes.push_back({"three values" + len, ties});
    shapes.push_back({"ascending" + len, up});
    shapes.push_back({"descending" + len, down});
    shapes.push_back({"constant" + len, std::vector<double>(n, 4.25)});
    // Every sampled place holds 0 and the rest lies above: the bracket misses.
    std::vector<double> miss(n);
    // For n = 2048 this puts 128 zeros at places 8, 24, 40 and so on, while the other 1920 values
    // are at least 1. The true median therefore lies far from what those places suggest.
    for (std::size_t i = 0; i < n; ++i) miss[i] = i % 16 == 8 ? 0.0 : 1.0 + next();
    shapes.push_back({"bracket misses" + len, miss});
    std::vector<double> holes = random;
    // Since 97 leaves 1 when divided by 3, successive holes cycle through the kinds: 0 gets NaN,
    // 97 gets +inf, 194 gets -inf, 291 NaN again.
    for (std::size_t i = 0; i < n; i += 97) holes[i] = i % 3 == 0 ? kNaN : (i % 3 == 1 ? kInf : -kInf);
    shapes.push_back({"NaN and infinities" + len, holes});
  }
  for (auto level :
       {bl::SimdLevel::Portable, bl::SimdLevel::Sse2, bl::SimdLevel::Avx2, bl::SimdLevel::Avx512}) {
    if (static_cast<int>(level) > static_cast<int>(bl::simd_level_supported())) continue;
    bl::SimdLevelCap cap(level);
    for (const auto& shape : shapes) {
      std::vector<double> finite;
      // Infinities are dropped along with NaN, so they must not count as very large or very small
      // samples in the median.
      for (double v : shape.x)
        if (std::isfinite(v)) finite.push_back(v);
      std::sort(finite.begin(), finite.end());
      const std::size_t m = finite.size();
      // An odd count takes the middle value, an even one the mean of the two middle values: 2049
      // values use index 1024, 2048 use 1023 and 1024. The comparison below has no tolerance, so
      // median() must round this mean the same way.
      const double want = m % 2 ? finite[m / 2] : (finite[m / 2 - 1] + finite[m / 2]) / 2.0;
      EXPECT_EQ(bl::median(shape.x), want) << shape.name << " " << bl::simd_level_name(level);
    }
  }
}
