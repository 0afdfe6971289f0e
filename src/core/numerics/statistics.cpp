// Order statistics with numpy's conventions.
#include "numerics/statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "numerics/errors.h"
#include "numerics/simd.h"

#if BL_SIMD_X86
#include <immintrin.h>
#endif

namespace bl {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double lerp_np(double a, double b, double t) {
  // numpy's _lerp: symmetric formula so the result never overshoots b.
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

std::vector<double> finite_sorted(std::span<const double> x) {
  // Without a branch per value: every value is written, only finite ones kept.
  std::vector<double> v(x.size());
  std::size_t m = 0;
  for (const double d : x) {
    v[m] = d;
    m += std::isfinite(d) ? 1 : 0;
  }
  v.resize(m);
  return v;
}

// Doubles kept per thread between calls: the frame pipeline takes a median of
// every frame, and two arrays of its length per frame would be two
// allocations and two clearings each time. Longer arrays than a spectrum's
// are not kept.
class Scratch {
 public:
  double* get(std::size_t n) {
    constexpr std::size_t kKept = std::size_t{1} << 16;
    thread_local std::unique_ptr<double[]> kept[2];
    thread_local std::size_t kept_size[2] = {0, 0};
    if (n > kKept) {
      own_ = std::make_unique_for_overwrite<double[]>(n);
      return own_.get();
    }
    if (kept_size[slot_] < n) {
      kept[slot_] = std::make_unique_for_overwrite<double[]>(n);
      kept_size[slot_] = n;
    }
    return kept[slot_].get();
  }
  explicit Scratch(int slot) : slot_(slot) {}

 private:
  int slot_;
  std::unique_ptr<double[]> own_;
};

template <int N>
BL_SIMD_INLINE std::size_t count_finite_kernel(const double* v, std::size_t n) {
  std::size_t i = 0, count = 0;
  if constexpr (N > 1) {
    using V = simd::Vec<N>;
    decltype(V{} == V{}) finite{};
    // x - x is 0 for every finite x, NaN for infinities and NaN.
    for (; i + N <= n; i += N) {
      const V x = simd::load<N>(v + i);
      finite -= (x - x) == V{};
    }
    for (int l = 0; l < N; ++l) count += static_cast<std::size_t>(finite[l]);
  }
  for (; i < n; ++i) count += std::isfinite(v[i]) ? 1 : 0;
  return count;
}
BL_SIMD_VARIANTS(count_finite_kernel)

// The values of v[0 ... n) inside [lo, hi], in order, into out (room for
// n + 4); returns how many, with the count of those below lo.
std::size_t bracket_plain(const double* v, std::size_t n, double lo, double hi, double* out,
                          std::size_t& below) {
  std::size_t m = 0, b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    b += x < lo;
    out[m] = x;
    m += (x >= lo) & (x <= hi);
  }
  below = b;
  return m;
}

#if BL_SIMD_X86
// For each 4-bit mask, the 32-bit lanes that bring the masked doubles of a
// vector to its front, in order.
struct PackTable {
  alignas(32) std::int32_t lanes[16][8];
  constexpr PackTable() : lanes{} {
    for (int mask = 0; mask < 16; ++mask) {
      int at = 0;
      for (int j = 0; j < 4; ++j) {
        if (!(mask >> j & 1)) continue;
        lanes[mask][at++] = 2 * j;
        lanes[mask][at++] = 2 * j + 1;
      }
    }
  }
};
constexpr PackTable kPack;

// bracket_plain four values at a time: a compare gives the mask, a lane
// permutation packs the kept values, and the write runs on past them into
// room that the next write or nobody reads.
__attribute__((target("avx2,popcnt"))) std::size_t bracket_avx2(const double* v, std::size_t n, double lo,
                                                                double hi, double* out, std::size_t& below) {
  const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi);
  std::size_t m = 0, b = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(v + i);
    const int under = _mm256_movemask_pd(_mm256_cmp_pd(x, vlo, _CMP_LT_OQ));
    const int keep = _mm256_movemask_pd(
        _mm256_and_pd(_mm256_cmp_pd(x, vlo, _CMP_GE_OQ), _mm256_cmp_pd(x, vhi, _CMP_LE_OQ)));
    const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.lanes[keep]));
    _mm256_storeu_ps(reinterpret_cast<float*>(out + m), _mm256_permutevar8x32_ps(_mm256_castpd_ps(x), lanes));
    m += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(keep)));
    b += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(under)));
  }
  std::size_t tail_below = 0;
  m += bracket_plain(v + i, n - i, lo, hi, out + m, tail_below);
  below = b + tail_below;
  return m;
}
#endif

std::size_t bracket(const double* v, std::size_t n, double lo, double hi, double* out, std::size_t& below) {
#if BL_SIMD_X86
  if (simd_level() >= SimdLevel::Avx2) return bracket_avx2(v, n, lo, hi, out, below);
#endif
  return bracket_plain(v, n, lo, hi, out, below);
}

// The k-th and (k-1)-th smallest of v[0 ... n) (finite values, left as they
// are). A selection over the whole array is slow on a spectrum's shape (long
// sorted runs around one peak), so the two are first bracketed between values
// of an evenly spaced sample; one pass then keeps only the values inside the
// bracket, and the selection runs on those. Exact either way: when the
// bracket misses, the whole array is selected.
std::pair<double, double> select_pair(const double* v, std::size_t n, std::size_t k) {
  constexpr std::size_t kSample = 128, kMargin = 3;
  if (n >= 16 * kSample && k >= 1) {
    std::array<double, kSample> sample;
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = v[i * n / kSample + (n / kSample) / 2];
    const std::size_t at = k * kSample / n;
    const std::size_t lo_at = at >= kMargin ? at - kMargin : 0, hi_at = std::min(kSample - 1, at + kMargin);
    std::nth_element(sample.begin(), sample.begin() + static_cast<long>(lo_at), sample.end());
    std::nth_element(sample.begin() + static_cast<long>(lo_at), sample.begin() + static_cast<long>(hi_at),
                     sample.end());
    const double lo = sample[lo_at], hi = sample[hi_at];
    Scratch scratch(1);
    double* inside = scratch.get(n + 4);
    std::size_t below = 0;
    const std::size_t m = bracket(v, n, lo, hi, inside, below);
    if (below <= k - 1 && below + m > k) {
      double* kth = inside + (k - below);
      std::nth_element(inside, kth, inside + m);
      return {*kth, *std::max_element(inside, kth)};
    }
  }
  Scratch scratch(1);
  double* all = scratch.get(n);
  std::copy(v, v + n, all);
  double* kth = all + k;
  std::nth_element(all, kth, all + n);
  return {*kth, k >= 1 ? *std::max_element(all, kth) : *kth};
}

}  // namespace

double percentile(std::span<const double> x, double q) {
  if (!(q >= 0.0 && q <= 100.0)) throw InvalidArgument("百分位数必须在 0 到 100 之间");
  std::vector<double> v = finite_sorted(x);
  if (v.empty()) return kNaN;
  const double idx = q / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(idx));
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(lo), v.end());
  const double a = v[lo];
  if (hi == lo) return a;
  const double b = *std::min_element(v.begin() + static_cast<long>(lo) + 1, v.end());
  return lerp_np(a, b, idx - static_cast<double>(lo));
}

double median(std::span<const double> x) {
  const std::size_t finite = BL_SIMD_CALL(count_finite_kernel, x.data(), x.size());
  if (finite == 0) return kNaN;
  const double* v = x.data();
  if (finite < x.size()) {
    // Without a branch per value: every value is written, only finite ones kept.
    Scratch scratch(0);
    double* kept = scratch.get(x.size());
    std::size_t m = 0;
    for (const double d : x) {
      kept[m] = d;
      m += std::isfinite(d) ? 1 : 0;
    }
    v = kept;
  }
  const auto [upper, lower] = select_pair(v, finite, finite / 2);
  if (finite % 2 == 1) return upper;
  return (lower + upper) / 2.0;
}

}  // namespace bl
