// Order statistics with numpy's conventions.
#include "numerics/statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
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

// The k-th and (k-1)-th smallest of v[0 ... n) (finite values; v is
// reordered). A selection over the whole array is slow on a spectrum's shape
// (long sorted runs around one peak), so the two are first bracketed between
// values of an evenly spaced sample; one pass then keeps only the values
// inside the bracket, and the selection runs on those. Exact either way: when
// the bracket misses, the whole array is selected.
std::pair<double, double> select_pair(double* v, std::size_t n, std::size_t k) {
  constexpr std::size_t kSample = 64, kMargin = 4;
  if (n >= 16 * kSample && k >= 1) {
    std::array<double, kSample> sample;
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = v[i * n / kSample + (n / kSample) / 2];
    std::sort(sample.begin(), sample.end());
    const std::size_t at = k * kSample / n;
    const double lo = sample[at >= kMargin ? at - kMargin : 0];
    const double hi = sample[std::min(kSample - 1, at + kMargin)];
    Scratch scratch(1);
    double* inside = scratch.get(n);
    std::size_t below = 0, m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = v[i];
      below += x < lo;
      inside[m] = x;
      m += (x >= lo) & (x <= hi);
    }
    if (below <= k - 1 && below + m > k) {
      double* kth = inside + (k - below);
      std::nth_element(inside, kth, inside + m);
      return {*kth, *std::max_element(inside, kth)};
    }
  }
  double* kth = v + k;
  std::nth_element(v, kth, v + n);
  return {*kth, k >= 1 ? *std::max_element(v, kth) : *kth};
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
  // Without a branch per value: every value is written, only finite ones kept.
  Scratch scratch(0);
  double* v = scratch.get(x.size());
  std::size_t m = 0;
  for (const double d : x) {
    v[m] = d;
    m += std::isfinite(d) ? 1 : 0;
  }
  if (m == 0) return kNaN;
  const auto [upper, lower] = select_pair(v, m, m / 2);
  if (m % 2 == 1) return upper;
  return (lower + upper) / 2.0;
}

}  // namespace bl
