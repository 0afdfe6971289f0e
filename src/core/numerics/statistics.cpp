// Order statistics with numpy's conventions.
#include "numerics/statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "numerics/errors.h"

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

// The k-th and (k-1)-th smallest of v (finite values; v is reordered). A
// selection over the whole array is slow on a spectrum's shape (long sorted
// runs around one peak), so the two are first bracketed between values of an
// evenly spaced sample; one pass then keeps only the values inside the
// bracket, and the selection runs on those. Exact either way: when the
// bracket misses, the whole array is selected.
std::pair<double, double> select_pair(std::vector<double>& v, std::size_t k) {
  const std::size_t n = v.size();
  constexpr std::size_t kSample = 64, kMargin = 4;
  if (n >= 16 * kSample && k >= 1) {
    std::array<double, kSample> sample;
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = v[i * n / kSample + (n / kSample) / 2];
    std::sort(sample.begin(), sample.end());
    const std::size_t at = k * kSample / n;
    const double lo = sample[at >= kMargin ? at - kMargin : 0];
    const double hi = sample[std::min(kSample - 1, at + kMargin)];
    std::vector<double> inside(n);
    std::size_t below = 0, m = 0;
    for (const double x : v) {
      below += x < lo;
      inside[m] = x;
      m += (x >= lo) & (x <= hi);
    }
    if (below <= k - 1 && below + m > k) {
      inside.resize(m);
      const auto kth = inside.begin() + static_cast<long>(k - below);
      std::nth_element(inside.begin(), kth, inside.end());
      return {*kth, *std::max_element(inside.begin(), kth)};
    }
  }
  const auto kth = v.begin() + static_cast<long>(k);
  std::nth_element(v.begin(), kth, v.end());
  return {*kth, k >= 1 ? *std::max_element(v.begin(), kth) : *kth};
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
  std::vector<double> v = finite_sorted(x);
  if (v.empty()) return kNaN;
  const auto [upper, lower] = select_pair(v, v.size() / 2);
  if (v.size() % 2 == 1) return upper;
  return (lower + upper) / 2.0;
}

}  // namespace bl
