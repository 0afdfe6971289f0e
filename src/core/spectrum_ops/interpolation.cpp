// Linear interpolation and percentiles with numpy's conventions.
#include "spectrum_ops/interpolation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/errors.h"

namespace bl {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_table(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size())
    throw InvalidArgument("插值表长度不一致（x " + std::to_string(x.size()) + "，y " + std::to_string(y.size()) + "）");
}

// Value inside [x.front(), x.back()], with numpy.interp's fall-backs when the
// straight formula yields NaN (infinite neighbours).
double interp_inside(double q, std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  // The last knot is answered directly, because the formula below needs a right-hand neighbour.
  if (q == x[n - 1]) return y[n - 1];
  // upper_bound finds the first knot above q, so j becomes the last knot not above it. With
  // repeated x values this picks the last of them, which keeps x[j + 1] - x[j] above zero. For x =
  // {400, 410}, y = {2, 4} and q = 405, j is 0, the slope 0.2 and the result 3.
  std::size_t j = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), q) - x.begin());
  j = j == 0 ? 0 : j - 1;
  if (j >= n - 1) return y[n - 1];
  const double slope = (y[j + 1] - y[j]) / (x[j + 1] - x[j]);
  double r = slope * (q - x[j]) + y[j];
  if (std::isnan(r)) {
    r = slope * (q - x[j + 1]) + y[j + 1];
    if (std::isnan(r) && y[j] == y[j + 1]) r = y[j];
  }
  return r;
}

double lerp_np(double a, double b, double t) {
  // numpy's _lerp: symmetric formula so the result never overshoots b.
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// Drops NaN and infinities but keeps the input order; percentile and median do their own partial
// ordering on the copy.
std::vector<double> finite_sorted(std::span<const double> x) {
  std::vector<double> v;
  v.reserve(x.size());
  for (double d : x)
    if (std::isfinite(d)) v.push_back(d);
  return v;
}

}  // namespace

std::vector<double> interp_linear(std::span<const double> xq, std::span<const double> x,
                                  std::span<const double> y) {
  check_table(x, y);
  // Prefilled with NaN: a query that is NaN or outside the table fails the range test below and
  // keeps it.
  std::vector<double> out(xq.size(), kNaN);
  if (x.empty()) return out;
  for (std::size_t i = 0; i < xq.size(); ++i) {
    const double q = xq[i];
    if (q >= x.front() && q <= x.back()) out[i] = interp_inside(q, x, y);
  }
  return out;
}

std::vector<double> interp_clamped(std::span<const double> xq, std::span<const double> x,
                                   std::span<const double> y) {
  check_table(x, y);
  std::vector<double> out(xq.size(), kNaN);
  if (x.empty()) return out;
  for (std::size_t i = 0; i < xq.size(); ++i) {
    const double q = xq[i];
    if (std::isnan(q)) continue;
    if (q < x.front()) out[i] = y.front();
    else if (q > x.back()) out[i] = y.back();
    else out[i] = interp_inside(q, x, y);
  }
  return out;
}

double percentile(std::span<const double> x, double q) {
  if (!(q >= 0.0 && q <= 100.0)) throw InvalidArgument("百分位数必须在 0 到 100 之间");
  std::vector<double> v = finite_sorted(x);
  if (v.empty()) return kNaN;
  // idx is a fractional rank. For {10, 20, 30, 40} and q = 25 it is 0.75, so lo is 0, hi is 1 and
  // the result is 17.5.
  const double idx = q / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(idx));
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(lo), v.end());
  const double a = v[lo];
  if (hi == lo) return a;
  // nth_element leaves nothing smaller than v[lo] after position lo, so the minimum of that part
  // is the next rank without a full sort.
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
  // The lower middle value is the largest of those left before mid: {1, 2, 3, 4} gives (2 + 3) / 2
  // = 2.5.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
  return (lower + upper) / 2.0;
}

}  // namespace bl
