// Bounded Lorentzian fit on the shared bounded least-squares solver, whose
// active-set loop ends at the constrained minimum even when amplitude,
// centre or width rest on their bounds (Ceres' own projected steps stop
// short there).
#include "raman/identification/lorentz_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/bounded_least_squares.h"

namespace bl {
namespace {

constexpr int N_PARAMS = 4;  // amp, centre, γ, base
constexpr int MAX_ACTIVE_SET_ROUNDS = 12;
constexpr double INF = std::numeric_limits<double>::infinity();

// Computes the model at one x and, when grad is given, its partial derivatives in the order amp,
// centre, γ, base. l is the shape of the line, 1 at the centre and 0.5 one γ away, so amp 10 on
// base 2 gives 7 there. γ must not be 0, or a sample exactly on the centre divides 0 by 0.
void model_terms(double x, const double* p, double& value, double* grad) {
  const double amp = p[0], c = p[1], g = p[2], base = p[3];
  const double g2 = g * g;
  const double d = x - c;
  const double den = d * d + g2;
  const double l = g2 / den;
  value = base + amp * l;
  if (grad) {
    const double den2 = den * den;
    grad[0] = l;
    grad[1] = amp * g2 * 2.0 * d / den2;
    grad[2] = amp * 2.0 * g * d * d / den2;
    grad[3] = 1.0;
  }
}

}  // namespace

// Samples beyond the shorter span are ignored; with no samples the sum is 0.
double lorentz_ssr(std::span<const double> x, std::span<const double> y, const LorentzParams& p) {
  const double q[N_PARAMS] = {p.amp, p.centre, p.gamma, p.base};
  double s = 0.0;
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    double v = 0.0;
    model_terms(x[i], q, v, nullptr);
    s += (v - y[i]) * (v - y[i]);
  }
  return s;
}

LorentzFitResult fit_lorentzian_bounded(std::span<const double> x, std::span<const double> y,
                                        const LorentzParams& start, const LorentzBounds& bounds,
                                        int max_evaluations) {
  LorentzFitResult out;
  const size_t n = std::min(x.size(), y.size());
  x = x.first(n);
  y = y.first(n);
  for (int k = 0; k < 3; ++k) {
    // Equal bounds are refused as well, so a parameter cannot be held fixed by closing its range.
    // The result then still has converged false.
    if (!(bounds.lower[k] < bounds.upper[k])) return out;  // also refuses NaN bounds before clamping
  }
  double p[N_PARAMS] = {start.amp, start.centre, start.gamma, start.base};
  for (int k = 0; k < 3; ++k) p[k] = std::clamp(p[k], bounds.lower[k], bounds.upper[k]);
  const auto finite = [](double v) { return std::isfinite(v); };
  // std::clamp lets a NaN start value through, so finiteness is tested after it. The base has no
  // bounds and is checked only here.
  if (n == 0 || !std::all_of(p, p + N_PARAMS, finite) || !std::all_of(x.begin(), x.end(), finite) ||
      !std::all_of(y.begin(), y.end(), finite)) {
    return out;
  }

  LsqProblem problem;
  problem.num_residuals = static_cast<int>(n);
  // Residuals are model minus data, so the model's derivatives are the Jacobian without a change
  // of sign. Sample i fills the row of four values starting at 4·i; a null jacobian asks for
  // residuals alone.
  problem.evaluate = [x, y](const double* q, double* residuals, double* jacobian) {
    for (size_t i = 0; i < x.size(); ++i) {
      double v = 0.0;
      model_terms(x[i], q, v, jacobian ? jacobian + N_PARAMS * i : nullptr);
      residuals[i] = v - y[i];
    }
    return true;
  };
  problem.start.assign(p, p + N_PARAMS);
  problem.lower = {bounds.lower[0], bounds.lower[1], bounds.lower[2], -INF};  // the base is free
  problem.upper = {bounds.upper[0], bounds.upper[1], bounds.upper[2], INF};
  problem.max_evaluations = max_evaluations;
  problem.tolerance = LORENTZ_TOLERANCE;
  problem.gradient_tolerance = LORENTZ_TOLERANCE;
  problem.max_active_set_rounds = MAX_ACTIVE_SET_ROUNDS;
  const LsqResult fit = bounded_least_squares(problem);
  // Copied before the convergence test, so a failed fit still reports its evaluations while params
  // and ssr keep their defaults.
  out.evaluations = fit.evaluations;
  if (!fit.converged) return out;
  const std::vector<double>& q = fit.params;
  out.params = LorentzParams{q[0], q[1], q[2], q[3]};
  out.ssr = lorentz_ssr(x, y, out.params);
  out.converged = true;
  return out;
}

}  // namespace bl
