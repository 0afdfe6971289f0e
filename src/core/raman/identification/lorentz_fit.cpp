// Bounded Lorentzian fit. Ceres handles bounds by projecting each trust-region
// step onto the box; once a parameter rests on a bound the projected steps
// shrink and the relative-decrease test stops the solver short of the
// constrained minimum (the residual sum can stay several per cent too high).
// So the box is handled by an active-set loop around Ceres instead: parameters
// that reach a bound are held there as constants while the free ones are
// solved, and a held parameter is released again when the gradient points
// back into the box. The loop ends at a point that satisfies the first-order
// (KKT) conditions of the bounded problem.
#include "raman/identification/lorentz_fit.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace bl {
namespace {

constexpr int N_PARAMS = 4;  // amp, centre, γ, base
constexpr int MAX_ACTIVE_SET_ROUNDS = 12;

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

// One residual block over four scalar parameter blocks, so that any of them
// can be held constant on its own.
class LorentzCost : public ceres::CostFunction {
 public:
  LorentzCost(std::span<const double> x, std::span<const double> y, int* evaluations)
      : x_(x), y_(y), evaluations_(evaluations) {
    set_num_residuals(static_cast<int>(x_.size()));
    for (int k = 0; k < N_PARAMS; ++k) mutable_parameter_block_sizes()->push_back(1);
  }
  bool Evaluate(double const* const* params, double* residuals, double** jacobians) const override {
    ++*evaluations_;
    const double p[N_PARAMS] = {params[0][0], params[1][0], params[2][0], params[3][0]};
    double grad[N_PARAMS];
    for (size_t i = 0; i < x_.size(); ++i) {
      double v = 0.0;
      model_terms(x_[i], p, v, jacobians ? grad : nullptr);
      residuals[i] = v - y_[i];
      if (!std::isfinite(residuals[i])) return false;
      if (jacobians) {
        for (int k = 0; k < N_PARAMS; ++k) {
          if (jacobians[k]) jacobians[k][i] = grad[k];
        }
      }
    }
    return true;
  }

 private:
  std::span<const double> x_, y_;
  int* evaluations_;
};

// Stops the solver once the evaluation budget is spent.
class BudgetCallback : public ceres::IterationCallback {
 public:
  BudgetCallback(const int* evaluations, int budget) : evaluations_(evaluations), budget_(budget) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return *evaluations_ >= budget_ ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
  }

 private:
  const int* evaluations_;
  int budget_;
};

// Gradient of ½·Σ r² with respect to the four parameters.
void gradient(std::span<const double> x, std::span<const double> y, const double* p, double* g) {
  std::fill(g, g + N_PARAMS, 0.0);
  double terms[N_PARAMS];
  for (size_t i = 0; i < x.size(); ++i) {
    double v = 0.0;
    model_terms(x[i], p, v, terms);
    const double r = v - y[i];
    for (int k = 0; k < N_PARAMS; ++k) g[k] += r * terms[k];
  }
}

bool on_bound(double v, double bound) { return std::fabs(v - bound) <= 1e-12 * std::max(1.0, std::fabs(bound)); }

}  // namespace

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
  double p[N_PARAMS] = {start.amp, start.centre, start.gamma, start.base};
  for (int k = 0; k < 3; ++k) p[k] = std::clamp(p[k], bounds.lower[k], bounds.upper[k]);
  const auto finite = [](double v) { return std::isfinite(v); };
  if (n == 0 || !std::all_of(p, p + N_PARAMS, finite) || !std::all_of(x.begin(), x.end(), finite) ||
      !std::all_of(y.begin(), y.end(), finite)) {
    return out;
  }

  // 0 free, -1 held on the lower bound, +1 held on the upper bound.
  int held[N_PARAMS] = {0, 0, 0, 0};
  int evaluations = 0;
  bool kkt = false;
  for (int round = 0; round < MAX_ACTIVE_SET_ROUNDS && !kkt; ++round) {
    ceres::Problem::Options popt;
    popt.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    ceres::Problem problem(popt);
    problem.AddResidualBlock(new LorentzCost(x, y, &evaluations), nullptr, &p[0], &p[1], &p[2], &p[3]);
    for (int k = 0; k < 3; ++k) {
      if (held[k] != 0) {
        p[k] = held[k] < 0 ? bounds.lower[k] : bounds.upper[k];
        problem.SetParameterBlockConstant(&p[k]);
      } else {
        problem.SetParameterLowerBound(&p[k], 0, bounds.lower[k]);
        problem.SetParameterUpperBound(&p[k], 0, bounds.upper[k]);
      }
    }

    BudgetCallback budget(&evaluations, max_evaluations);
    ceres::Solver::Options opt;
    opt.linear_solver_type = ceres::DENSE_QR;
    opt.max_num_iterations = max_evaluations;  // the evaluation budget is the real limit
    opt.function_tolerance = LORENTZ_TOLERANCE;
    opt.gradient_tolerance = LORENTZ_TOLERANCE;
    opt.parameter_tolerance = LORENTZ_TOLERANCE;
    opt.logging_type = ceres::SILENT;
    opt.minimizer_progress_to_stdout = false;
    opt.num_threads = 1;
    opt.callbacks.push_back(&budget);
    ceres::Solver::Summary summary;
    ceres::Solve(opt, &problem, &summary);
    if (summary.termination_type != ceres::CONVERGENCE ||
        !std::all_of(p, p + N_PARAMS, [](double v) { return std::isfinite(v); })) {
      out.evaluations = evaluations;
      return out;
    }

    // Free parameters that came to rest on a bound are held there next round;
    // held ones whose gradient points into the box are released.
    double g[N_PARAMS];
    gradient(x, y, p, g);
    double scale = 0.0;
    for (int k = 0; k < N_PARAMS; ++k) scale = std::max(scale, std::fabs(g[k]));
    const double g_tol = 1e-10 * std::max(scale, 1e-300);
    bool changed = false;
    for (int k = 0; k < 3; ++k) {
      if (held[k] == 0) {
        if (on_bound(p[k], bounds.lower[k]) && g[k] > 0.0) held[k] = -1, changed = true;
        else if (on_bound(p[k], bounds.upper[k]) && g[k] < 0.0) held[k] = +1, changed = true;
      }
    }
    // Release the held parameter that most wants to move inward (one at a time).
    int release = -1;
    double worst = g_tol;
    for (int k = 0; k < 3; ++k) {
      const double inward = held[k] < 0 ? -g[k] : held[k] > 0 ? g[k] : 0.0;
      if (inward > worst) worst = inward, release = k;
    }
    if (release >= 0) held[release] = 0, changed = true;
    kkt = !changed;
  }
  out.evaluations = evaluations;
  if (!kkt) return out;
  out.params = LorentzParams{p[0], p[1], p[2], p[3]};
  out.ssr = lorentz_ssr(x, y, out.params);
  out.converged = true;
  return out;
}

}  // namespace bl
