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

// The residuals of the window, with analytic derivatives; one parameter
// block (amp, centre, γ, base).
class LorentzCost : public ceres::CostFunction {
 public:
  LorentzCost(std::span<const double> x, std::span<const double> y, int* evaluations)
      : x_(x), y_(y), evaluations_(evaluations) {
    set_num_residuals(static_cast<int>(x_.size()));
    mutable_parameter_block_sizes()->push_back(N_PARAMS);
  }
  bool Evaluate(double const* const* params, double* residuals, double** jacobians) const override {
    ++*evaluations_;
    const double* p = params[0];
    double* jac = jacobians ? jacobians[0] : nullptr;
    for (size_t i = 0; i < x_.size(); ++i) {
      double v = 0.0;
      model_terms(x_[i], p, v, jac ? jac + N_PARAMS * i : nullptr);
      residuals[i] = v - y_[i];
      if (!std::isfinite(residuals[i])) return false;
    }
    return true;
  }

 private:
  std::span<const double> x_, y_;
  int* evaluations_;
};

bool on_bound(double v, double bound) { return std::fabs(v - bound) <= 1e-12 * std::max(1.0, std::fabs(bound)); }

// Stops the solver once the evaluation budget is spent (failure), and, when
// asked, as soon as a free parameter has rested on a bound for two steps in
// a row (success): from there the projected steps only crawl, and the outer
// loop holds that parameter instead.
class WatchCallback : public ceres::IterationCallback {
 public:
  WatchCallback(const int* evaluations, int budget, const double* p, const LorentzBounds& bounds, const int* held,
                bool stop_on_bound)
      : evaluations_(evaluations), budget_(budget), p_(p), bounds_(bounds), held_(held), stop_on_bound_(stop_on_bound) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    if (*evaluations_ >= budget_) return ceres::SOLVER_ABORT;
    if (!stop_on_bound_) return ceres::SOLVER_CONTINUE;
    bool resting = false;
    for (int k = 0; k < 3; ++k) {
      if (held_[k] == 0 && (on_bound(p_[k], bounds_.lower[k]) || on_bound(p_[k], bounds_.upper[k]))) resting = true;
    }
    streak_ = resting ? streak_ + 1 : 0;
    if (streak_ >= 2) {
      stopped_on_bound = true;
      return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
    }
    return ceres::SOLVER_CONTINUE;
  }
  bool stopped_on_bound = false;

 private:
  const int* evaluations_;
  int budget_;
  const double* p_;
  const LorentzBounds& bounds_;
  const int* held_;
  bool stop_on_bound_;
  int streak_ = 0;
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
  bool stop_on_bound = true;
  for (int round = 0; round < MAX_ACTIVE_SET_ROUNDS && !kkt; ++round) {
    ceres::Problem::Options popt;
    popt.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    popt.manifold_ownership = ceres::TAKE_OWNERSHIP;
    ceres::Problem problem(popt);
    problem.AddResidualBlock(new LorentzCost(x, y, &evaluations), nullptr, p);
    std::vector<int> constant;
    for (int k = 0; k < 3; ++k) {
      if (held[k] != 0) {
        p[k] = held[k] < 0 ? bounds.lower[k] : bounds.upper[k];
        constant.push_back(k);
      }
      problem.SetParameterLowerBound(p, k, bounds.lower[k]);
      problem.SetParameterUpperBound(p, k, bounds.upper[k]);
    }
    if (!constant.empty()) problem.SetManifold(p, new ceres::SubsetManifold(N_PARAMS, constant));

    WatchCallback watch(&evaluations, max_evaluations, p, bounds, held, stop_on_bound);
    ceres::Solver::Options opt;
    opt.linear_solver_type = ceres::DENSE_QR;
    opt.max_num_iterations = max_evaluations;  // the evaluation budget is the real limit
    opt.function_tolerance = LORENTZ_TOLERANCE;
    opt.gradient_tolerance = LORENTZ_TOLERANCE;
    opt.parameter_tolerance = LORENTZ_TOLERANCE;
    opt.logging_type = ceres::SILENT;
    opt.minimizer_progress_to_stdout = false;
    opt.num_threads = 1;
    opt.callbacks.push_back(&watch);
    opt.update_state_every_iteration = true;  // the callback reads the parameters
    ceres::Solver::Summary summary;
    ceres::Solve(opt, &problem, &summary);
    const bool ended = summary.termination_type == ceres::CONVERGENCE ||
                       (summary.termination_type == ceres::USER_SUCCESS && watch.stopped_on_bound);
    if (!ended ||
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
    // A solve cut short on a bound whose parameter may stay free has not
    // converged: solve again, this time to the end.
    if (!changed && watch.stopped_on_bound) {
      stop_on_bound = false;
      continue;
    }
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
