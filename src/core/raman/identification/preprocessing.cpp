/*
 * Takes the slowly varying background off a spectrum so that the narrow bands remain.
 * preprocess_full feeds the output of each step to the next: smoothing, then a polynomial lower
 * envelope, then a smooth weighted least-squares baseline. remove_fluorescence already runs
 * baseline_als on what its polynomial leaves, so with the default switches that solver works
 * twice, first with lam 10000 and then with 100000. The functions share no state. The numeric
 * helpers throw, and the step that has a fallback catches: a failed order is passed over, a failed
 * baseline becomes zeros.
 */
#include "raman/identification/preprocessing.h"

#include <spdlog/spdlog.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/errors.h"
#include "numerics/filters.h"
#include "numerics/length_check.h"
#include "raman/raman_text.h"

namespace bl {
namespace {

using raman_detail::printf_text;

void check_shapes(std::span<const double> shift_cm, std::span<const double> intensity) {
  check_same_length(shift_cm.size(), intensity.size(), "shift_cm 与 intensity 长度必须一致");
}

// Solves (diag(w) + lam·DᵀD) z = w∘y by a banded Cholesky factorisation; the
// matrix is pentadiagonal, so this is linear in n. Throws std::runtime_error
// when the matrix is not positive definite.
std::vector<double> solve_penta(const std::vector<double>& w, std::span<const double> y, double lam) {
  const size_t n = w.size();
  // Bands of lam·DᵀD: diagonal, first and second super-diagonal.
  std::vector<double> a0(n, 0.0), a1(n, 0.0), a2(n, 0.0);
  // Each k adds the outer product of one second-difference row (1, −2, 1). For n = 4 the diagonal
  // becomes lam·(1, 5, 5, 1) and the first super-diagonal lam·(−2, −4, −2). The bound is written k
  // + 2 < n because n − 2 would wrap around for n below 2.
  for (size_t k = 0; k + 2 < n; ++k) {
    a0[k] += lam;
    a0[k + 1] += 4.0 * lam;
    a0[k + 2] += lam;
    a1[k] += -2.0 * lam;
    a1[k + 1] += -2.0 * lam;
    a2[k] += lam;
  }
  for (size_t i = 0; i < n; ++i) a0[i] += w[i];

  // L has the diagonal l0, sub-diagonal l1 (row i, col i−1) and l2 (row i, col i−2).
  std::vector<double> l0(n), l1(n, 0.0), l2(n, 0.0);
  // Row i needs only the two rows before it, and within the row l2 must come before l1 and both
  // before the diagonal.
  for (size_t i = 0; i < n; ++i) {
    if (i >= 2) l2[i] = a2[i - 2] / l0[i - 2];
    if (i >= 1) l1[i] = (a1[i - 1] - (i >= 2 ? l2[i] * l1[i - 1] : 0.0)) / l0[i - 1];
    const double d = a0[i] - l1[i] * l1[i] - l2[i] * l2[i];
    // Written as !(d > 0.0) so that a NaN pivot is caught as well as a zero or negative one.
    if (!(d > 0.0) || !std::isfinite(d)) throw std::runtime_error("matrix is not positive definite");
    l0[i] = std::sqrt(d);
  }
  std::vector<double> z(n);
  // Forward substitution with L; z holds the intermediate vector for now.
  for (size_t i = 0; i < n; ++i) {
    double s = w[i] * y[i];
    if (i >= 1) s -= l1[i] * z[i - 1];
    if (i >= 2) s -= l2[i] * z[i - 2];
    z[i] = s / l0[i];
  }
  // Backward substitution with the transpose of L, in place: z[ii + 1] and z[ii + 2] are already
  // final when row ii reads them. The decrement sits in the condition because ii is unsigned.
  for (size_t ii = n; ii-- > 0;) {
    double s = z[ii];
    if (ii + 1 < n) s -= l1[ii + 1] * z[ii + 1];
    if (ii + 2 < n) s -= l2[ii + 2] * z[ii + 2];
    z[ii] = s / l0[ii];
  }
  return z;
}

// Least-squares polynomial of one order on a fixed axis. The axis never
// changes during the envelope iteration, so it is factorised once.
class PolyFitter {
 public:
  // Column j holds x to the power j. The caller scales the axis to 0…1, which keeps every power
  // within 0…1; an unscaled shift of 3000 would reach about 2·10²⁴ at order 7.
  PolyFitter(const Eigen::VectorXd& x, int order) : v_(x.size(), order + 1) {
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      double p = 1.0;
      for (int j = 0; j <= order; ++j) {
        v_(i, j) = p;
        p *= x[i];
      }
    }
    // This decomposition copes with a rank-deficient matrix, so repeated axis values still give a
    // least-squares solution.
    cod_.compute(v_);
  }
  // Fitted values at the axis.
  Eigen::VectorXd fit(const Eigen::VectorXd& b) const {
    const Eigen::VectorXd coef = cod_.solve(b);
    Eigen::VectorXd f = v_ * coef;
    if (!f.allFinite()) throw std::runtime_error("polynomial fit produced non-finite values");
    return f;
  }

 private:
  Eigen::MatrixXd v_;
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod_;
};

// Fits, lowers every sample above the fit down to it, and fits again. With a fit of 6 a sample of
// 10 becomes 6 and one of 4 stays, so b can only fall and bands lose their pull on the curve. The
// result is a last fit to the lowered samples, not the samples themselves.
Eigen::VectorXd lower_envelope(const Eigen::VectorXd& xn, const Eigen::VectorXd& y, int order) {
  constexpr int max_iter = 40;
  constexpr double tol = 0.0001;
  const PolyFitter fitter(xn, order);
  // The limit scales with the spectrum: for a largest magnitude of 5000 the loop stops once no
  // sample moves by 0.5 or more. The small addend keeps the limit above zero for an all-zero
  // input.
  const double limit = tol * (y.cwiseAbs().maxCoeff() + 1e-12);
  Eigen::VectorXd b = y;
  for (int it = 0; it < max_iter; ++it) {
    const Eigen::VectorXd f = fitter.fit(b);
    const Eigen::VectorXd nb = b.cwiseMin(f);
    const double change = (nb - b).cwiseAbs().maxCoeff();
    b = nb;
    if (it > 0 && change < limit) break;
  }
  return fitter.fit(b);
}

// Each further order costs 2, so with 1000 samples it must lower the residual sum by about 0.2 %
// to win. A zero or NaN residual gives infinity, which the strict comparison in
// remove_fluorescence does not select.
double aic(const Eigen::VectorXd& y, const Eigen::VectorXd& base, int order) {
  const double n = static_cast<double>(y.size());
  const double rss = (y - base).squaredNorm();
  if (!(rss > 0.0) || n <= 0.0) return std::numeric_limits<double>::infinity();
  return n * std::log(rss / n) + 2.0 * (order + 1);
}

}  // namespace

std::vector<double> denoise(std::span<const double> intensity, int window, int polyorder) {
  const int n = static_cast<int>(intensity.size());
  std::vector<double> copy(intensity.begin(), intensity.end());
  if (n < 3) return copy;
  int w = window;
  // Afterwards w is odd and no larger than n: a window of 10 becomes 11, and with 8 samples 11
  // becomes 7. The order is then held between 0 and w − 1.
  if (w % 2 == 0) ++w;
  if (w > n) w = (n % 2 == 1) ? n : n - 1;
  if (w < 3) return copy;
  int order = polyorder;
  if (order >= w) order = w - 1;
  if (order < 0) order = 0;
  return savgol_filter(intensity, w, order);
}

std::vector<double> baseline_als(std::span<const double> intensity, double lam, double p, int n_iter) {
  const size_t n = intensity.size();
  if (n < 3) return std::vector<double>(n, 0.0);
  std::vector<double> w(n, 1.0);
  std::vector<double> z(intensity.begin(), intensity.end());
  try {
    // At least one solve is forced, since z starts as the intensity itself and subtracting that
    // would leave nothing.
    for (int it = 0; it < std::max(1, n_iter); ++it) {
      z = solve_penta(w, intensity, lam);
      for (size_t i = 0; i < n; ++i) {
        const double y = intensity[i];
        // With p = 0.01 a sample above the curve weighs 0.01 and one below it 0.99, so the next
        // solve settles under the bands.
        w[i] = y > z[i] ? p : (y < z[i] ? 1.0 - p : 0.0);
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn(printf_text("ALS 求解失败，回退为零基线：%s", {e.what()}));
    return std::vector<double>(n, 0.0);
  }
  return z;
}

std::vector<double> remove_fluorescence(std::span<const double> shift_cm, std::span<const double> intensity,
                                        int max_poly_order) {
  check_shapes(shift_cm, intensity);
  const Eigen::Index n = static_cast<Eigen::Index>(intensity.size());
  if (n < 8) return {intensity.begin(), intensity.end()};

  const Eigen::Map<const Eigen::VectorXd> y(intensity.data(), n);
  const Eigen::Map<const Eigen::VectorXd> x(shift_cm.data(), n);
  const double xmin = x.minCoeff();
  const double span = std::max(x.maxCoeff() - xmin, 1e-12);
  // Maps the axis to 0…1: on an axis from 100 to 3100 a shift of 1600 becomes 0.5. The floor on
  // span avoids a division by zero when all shifts are equal.
  const Eigen::VectorXd xn = (x.array() - xmin) / span;

  std::optional<Eigen::VectorXd> best;
  double best_aic = std::numeric_limits<double>::infinity();
  // Order 4 is tried even when max_poly_order is smaller. On equal scores the lower order stays,
  // as only a strictly smaller one replaces it.
  for (int order = 4; order <= std::max(4, max_poly_order); ++order) {
    try {
      Eigen::VectorXd base = lower_envelope(xn, y, order);
      const double score = aic(y, base, order);
      if (score < best_aic) {
        best_aic = score;
        best = std::move(base);
      }
    } catch (const std::exception& e) {
      spdlog::warn(printf_text("多项式基线拟合失败(order=%d)：%s", {std::to_string(order), e.what()}));
    }
  }
  if (!best) {
    spdlog::warn("去荧光多项式全部失败，返回原始强度");
    return {intensity.begin(), intensity.end()};
  }
  std::vector<double> rest(static_cast<size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) rest[static_cast<size_t>(i)] = y[i] - (*best)[i];
  const std::vector<double> als = baseline_als(rest, 10000.0, 0.01, 10);
  for (size_t i = 0; i < rest.size(); ++i) rest[i] -= als[i];
  return rest;
}

std::vector<double> preprocess_full(std::span<const double> shift_cm, std::span<const double> intensity,
                                    bool do_denoise, bool do_baseline, bool do_fluorescence) {
  check_shapes(shift_cm, intensity);
  std::vector<double> y(intensity.begin(), intensity.end());
  // Smoothing comes first because the envelope follows the low samples, and noise dips would drag
  // it down.
  if (do_denoise) y = denoise(y);
  if (do_fluorescence) y = remove_fluorescence(shift_cm, y);
  if (do_baseline) {
    const std::vector<double> base = baseline_als(y);
    for (size_t i = 0; i < y.size(); ++i) y[i] -= base[i];
  }
  return y;
}

}  // namespace bl
