/*
 * Fits a polynomial by least squares in a scaled variable t and evaluates it with the same
 * scaling, so the coefficients never leave the function.
 */
#include "numerics/polynomial.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

#include "numerics/errors.h"
#include "numerics/length_check.h"

namespace bl {

std::vector<double> polyfit_values(std::span<const double> x, std::span<const double> y, int deg,
                                   std::span<const double> at) {
  check_same_length(x.size(), y.size());
  if (deg < 0) throw InvalidArgument("多项式阶数不能为负");
  // Relies on the sign check above: a deg of -1 would wrap to 0 here and pass.
  if (x.size() < static_cast<size_t>(deg) + 1) throw InvalidArgument("数据点少于多项式系数个数");
  const auto [lo_it, hi_it] = std::minmax_element(x.begin(), x.end());
  const double centre = 0.5 * (*lo_it + *hi_it);
  // For x from 400 to 600, centre is 500 and half 100, so 450 maps to -0.5. Identical x values
  // would give half = 0, hence the 1.0.
  const double half = 0.5 * (*hi_it - *lo_it) > 0.0 ? 0.5 * (*hi_it - *lo_it) : 1.0;
  const auto rows = static_cast<Eigen::Index>(x.size());
  Eigen::MatrixXd V(rows, deg + 1);
  Eigen::VectorXd b(rows);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double t = (x[static_cast<size_t>(i)] - centre) / half;
    double p = 1.0;
    for (int k = 0; k <= deg; ++k, p *= t) V(i, k) = p;
    b(i) = y[static_cast<size_t>(i)];
  }
  const Eigen::VectorXd c = V.colPivHouseholderQr().solve(b);
  std::vector<double> out(at.size());
  for (size_t i = 0; i < at.size(); ++i) {
    const double t = (at[i] - centre) / half;
    double v = 0.0;
    // Horner's scheme from the highest power down.
    for (int k = deg; k >= 0; --k) v = v * t + c(k);
    out[i] = v;
  }
  return out;
}

}  // namespace bl
