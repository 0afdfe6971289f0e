// Order statistics with numpy's conventions.
#include "numerics/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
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
  std::vector<double> v;
  v.reserve(x.size());
  for (double d : x)
    if (std::isfinite(d)) v.push_back(d);
  return v;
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
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
  return (lower + upper) / 2.0;
}

}  // namespace bl
