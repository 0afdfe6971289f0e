// The vectorised symmetric FIR (the Gaussian smoothing of the frame pipeline)
// against a direct convolution written out plainly, on awkward inputs, for
// every instruction set this CPU runs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "numerics/filters.h"
#include "numerics/simd.h"

namespace {

// Checks bl::symmetric_fir and bl::gaussian_filter1d against direct(), a scalar convolution that
// reads each sample through extended(). cases() supplies the signals and kernels, and levels()
// lists the instruction sets to try; a bl::SimdLevelCap holds the library to one of them for a
// single loop pass. Kernels are stored as the centre weight followed by one side. Agreement with
// the reference is needed to 1e-12 relative, while results from different instruction sets have to
// match bit for bit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sample i of the signal extended beyond its ends, reflecting step by step
// (d c b a | a b c d | d c b a, again and again for kernels longer than x).
double extended(const std::vector<double>& x, long long i, bl::EdgeMode mode) {
  // Signed, because i runs below zero near the start. x must not be empty: with n = 0 the
  // reflection would never end.
  const long long n = static_cast<long long>(x.size());
  if (mode == bl::EdgeMode::Nearest) return x[static_cast<std::size_t>(std::clamp(i, 0LL, n - 1))];
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
  // With n = 3, i = -5 first reflects to 4, which is past the end, and then to 1.
  return x[static_cast<std::size_t>(i)];
}

std::vector<double> direct(const std::vector<double>& x, const std::vector<double>& w, bl::EdgeMode mode) {
  std::vector<double> y(x.size());
  for (long long i = 0; i < static_cast<long long>(x.size()); ++i) {
    // w[0] is the centre and counts once; each later weight is applied to the sum of the two
    // samples at distance k.
    double acc = extended(x, i, mode) * w[0];
    for (long long k = 1; k < static_cast<long long>(w.size()); ++k)
      acc += (extended(x, i + k, mode) + extended(x, i - k, mode)) * w[static_cast<std::size_t>(k)];
    y[static_cast<std::size_t>(i)] = acc;
  }
  return y;
}

// scipy.ndimage's Gaussian weights w[0 ... r].
std::vector<double> gaussian_weights(double sigma, double truncate = 4.0) {
  // Rounds the radius to the nearest integer: sigma 35 gives 140, so 281 taps, and sigma 4.955
  // gives 20, so 41 taps.
  const long long r = static_cast<long long>(truncate * sigma + 0.5);
  std::vector<double> w(static_cast<std::size_t>(r) + 1);
  double sum = 0.0;
  for (long long k = 0; k <= r; ++k) {
    // A later test compares with the library exactly, so rearranging this expression could change
    // the last bit and fail it.
    w[static_cast<std::size_t>(k)] = std::exp(-0.5 / (sigma * sigma) * static_cast<double>(k * k));
    // Only one side is stored, so each weight except the centre counts twice; the full kernel then
    // sums to 1.
    sum += (k == 0 ? 1.0 : 2.0) * w[static_cast<std::size_t>(k)];
  }
  for (double& v : w) v /= sum;
  return w;
}

std::vector<bl::SimdLevel> levels() {
  std::vector<bl::SimdLevel> out;
  // Relies on the enumerators rising in value from Portable upwards. Portable comes first and so
  // serves as the baseline in the bit comparison.
  for (auto l : {bl::SimdLevel::Portable, bl::SimdLevel::Sse2, bl::SimdLevel::Avx2, bl::SimdLevel::Avx512})
    if (static_cast<int>(l) <= static_cast<int>(bl::simd_level_supported())) out.push_back(l);
  return out;
}

// Uneven but repeatable values, starting 0.5, 1.4, 4.3, 9.2. The scale moves the same shape to
// extreme magnitudes.
std::vector<double> ramp(std::size_t n, double scale = 1.0) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = scale * (0.5 + static_cast<double>(i * i % 17) - 0.1 * static_cast<double>(i));
  return x;
}

// A baseline near 1e-6 with a few spikes of 1e9 and a sign change: each output
// is a sum of terms of very different size.
std::vector<double> wide_range(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 1e-6 * (1.0 + 0.3 * std::sin(static_cast<double>(i)));
  x[n / 3] = 1e9;
  x[n / 2] = -4e8;
  // The last sample is a spike too, so reflection brings it into the sum a second time.
  x[n - 1] = 7e9;
  return x;
}

std::vector<double> with(std::vector<double> x, std::initializer_list<std::pair<std::size_t, double>> set) {
  for (const auto& [i, v] : set) x[i] = v;
  return x;
}

// w holds the centre and one side, so a kernel of 281 taps is stored as 141 numbers.
struct Case {
  std::string name;
  std::vector<double> x;
  std::vector<double> w;
};

std::vector<Case> cases() {
  const std::vector<double> w35 = gaussian_weights(35.0);  // the live view's widest, 281 taps
  const std::vector<double> w5 = gaussian_weights(4.955);
  // The full kernel still sums to 1: 1.5 - 0.8 + 0.3.
  const std::vector<double> sharpen{1.5, -0.4, 0.15};  // negative weights cancel
  return {
      {"live width 2048", ramp(2048), w35},
      {"live width 512", ramp(512), w35},
      {"length not a multiple of any lane count 2047", ramp(2047), w35},
      {"length 2049, narrow kernel", ramp(2049), w5},
      {"length 517, kernel remainder taps", ramp(517), gaussian_weights(2.3)},
      {"single tap", ramp(37), {0.75}},
      {"one sample, kernel of 281", {3.25}, w35},
      {"two samples", {1.0, -2.0}, w35},
      {"five samples", ramp(5), w35},
      {"shorter than the kernel, 50", ramp(50), w35},
      {"shorter than one side, 139", ramp(139), w35},
      {"just longer than the kernel, 282", ramp(282), w35},
      {"NaN inside", with(ramp(600), {{300, kNaN}}), w35},
      {"NaN at both ends (mirrored)", with(ramp(400), {{0, kNaN}, {399, kNaN}}), w5},
      {"NaN in a short signal", with(ramp(9), {{4, kNaN}}), w35},
      {"infinities of both signs", with(ramp(300), {{100, kInf}, {190, -kInf}}), w5},
      {"wide dynamic range", wide_range(2048), w35},
      {"wide dynamic range, short", wide_range(64), w5},
      {"tiny and huge magnitudes", ramp(777, 1e-290), w35},
      {"huge magnitudes", ramp(777, 1e290), w5},
      {"negative weights", ramp(1001), sharpen},
  };
}

TEST(SymmetricFir, MatchesTheDirectConvolutionOnAwkwardInputs) {
  for (const auto& c : cases()) {
    for (const auto mode : {bl::EdgeMode::Reflect, bl::EdgeMode::Nearest}) {
      const std::vector<double> want = direct(c.x, c.w, mode);
      for (const auto level : levels()) {
        // Declared inside the loop so that the cap ends before the next level begins.
        bl::SimdLevelCap cap(level);
        std::vector<double> got(c.x.size());
        bl::symmetric_fir(c.x, c.w, mode, got);
        const std::string what =
            c.name + (mode == bl::EdgeMode::Reflect ? " reflect " : " nearest ") + bl::simd_level_name(level);
        ASSERT_EQ(got.size(), want.size()) << what;
        for (std::size_t i = 0; i < want.size(); ++i) {
          // NaN and infinity need branches of their own, because the difference taken below would
          // be NaN and fail even for a correct result.
          if (std::isnan(want[i])) {
            ASSERT_TRUE(std::isnan(got[i])) << what << " [" << i << "] got " << got[i];
          } else if (std::isinf(want[i])) {
            ASSERT_EQ(got[i], want[i]) << what << " [" << i << "]";
          } else {
            // The tolerance is purely relative, so an expected zero must be met exactly.
            ASSERT_LE(std::abs(got[i] - want[i]), 1e-12 * std::abs(want[i]))
                << what << " [" << i << "] got " << got[i] << " want " << want[i];
          }
        }
      }
    }
  }
}

// The same input gives the same bits on every instruction set, so a result
// never depends on the machine that computed it.
TEST(SymmetricFir, EveryInstructionSetGivesTheSameBits) {
  for (const auto& c : cases()) {
    std::vector<double> first;
    for (const auto level : levels()) {
      bl::SimdLevelCap cap(level);
      // Uses sigma 35 for every case and ignores c.w, so even the shortest signals meet a radius
      // of 140.
      const std::vector<double> y = bl::gaussian_filter1d(c.x, 35.0);
      if (first.empty()) {
        first = y;
        continue;
      }
      // Comparing bytes also works for NaN, which never equals itself, and tells -0.0 from 0.0.
      for (std::size_t i = 0; i < y.size(); ++i)
        ASSERT_TRUE(std::memcmp(&y[i], &first[i], sizeof(double)) == 0)
            << c.name << " " << bl::simd_level_name(level) << " [" << i << "] " << y[i] << " vs " << first[i];
    }
  }
}

TEST(SymmetricFir, GaussianIsTheFirWithScipyWeights) {
  const std::vector<double> x = wide_range(1500);
  for (const double sigma : {0.7, 4.955, 35.0}) {
    std::vector<double> want(x.size());
    bl::symmetric_fir(x, gaussian_weights(sigma), bl::EdgeMode::Reflect, want);
    // Exact equality also fixes the defaults of the filter: reflecting edges and a cut at 4 sigma.
    EXPECT_EQ(bl::gaussian_filter1d(x, sigma), want) << "sigma " << sigma;
  }
}

TEST(SymmetricFir, RejectsEmptyWeightsAndMismatchedOutput) {
  const std::vector<double> x{1.0, 2.0, 3.0};
  std::vector<double> out(3);
  EXPECT_THROW(bl::symmetric_fir(x, {}, bl::EdgeMode::Reflect, out), std::exception);
  // One element shorter than the input, so the call has to refuse it before writing past the end.
  std::vector<double> short_out(2);
  EXPECT_THROW(bl::symmetric_fir(x, std::vector<double>{1.0}, bl::EdgeMode::Reflect, short_out),
               std::exception);
  std::vector<double> none;
  bl::symmetric_fir({}, std::vector<double>{1.0}, bl::EdgeMode::Reflect, none);  // nothing to do, no failure
}

}  // namespace
