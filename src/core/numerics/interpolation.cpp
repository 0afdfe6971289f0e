// Linear interpolation with numpy's conventions.
#include "numerics/interpolation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "numerics/errors.h"

namespace bl {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_table(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size())
    throw InvalidArgument("插值表长度不一致（x " + std::to_string(x.size()) + "，y " +
                          std::to_string(y.size()) + "）");
}

// Value inside [x.front(), x.back()], with numpy.interp's fall-backs when the
// straight formula yields NaN (infinite neighbours).
double interp_inside(double q, std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  // A query on the last knot takes its y directly; this also answers a one-entry table, which has
  // no segment.
  if (q == x[n - 1]) return y[n - 1];
  // upper_bound finds the first knot above q, so one step back gives the last knot not above it.
  // With x = 1, 2, 4 and q = 2 it finds index 2, and j = 1 selects the segment 2 to 4. Among
  // repeated knots the last is used, which keeps the divisor below nonzero.
  std::size_t j = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), q) - x.begin());
  j = j == 0 ? 0 : j - 1;
  if (j >= n - 1) return y[n - 1];
  const double slope = (y[j + 1] - y[j]) / (x[j + 1] - x[j]);
  double r = slope * (q - x[j]) + y[j];
  // With y = inf, 0 the slope is -inf and the left form gives -inf + inf = NaN; anchored on the
  // right knot it gives inf.
  if (std::isnan(r)) {
    r = slope * (q - x[j + 1]) + y[j + 1];
    if (std::isnan(r) && y[j] == y[j + 1]) r = y[j];
  }
  return r;
}

}  // namespace

std::vector<double> interp_linear(std::span<const double> xq, std::span<const double> x,
                                  std::span<const double> y) {
  check_table(x, y);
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
    // Needed before the comparisons: NaN fails both and would come back from interp_inside as the
    // last y.
    if (std::isnan(q)) continue;
    if (q < x.front())
      out[i] = y.front();
    else if (q > x.back())
      out[i] = y.back();
    else
      out[i] = interp_inside(q, x, y);
  }
  return out;
}

}  // namespace bl
