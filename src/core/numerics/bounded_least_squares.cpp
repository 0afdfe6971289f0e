// Bounded least squares around Ceres. Ceres keeps a box by projecting each
// trust-region step onto it; once a parameter rests on a bound the projected
// steps shrink and the relative-decrease test can stop the solver short of
// the constrained minimum. So bounds are kept by an active-set loop instead:
// parameters that reach a bound are held there as constants while the free
// ones are solved, and a held parameter is released again when the gradient
// points back into the box. The loop ends at a first-order (KKT) point of the
// bounded problem, the point scipy.optimize.least_squares' trust-region
// reflective method converges to.
#include "numerics/bounded_least_squares.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>

#include "numerics/errors.h"

namespace bl {
namespace {

class Cost : public ceres::CostFunction {
 public:
  Cost(const LsqProblem& problem, int* evaluations) : problem_(problem), evaluations_(evaluations) {
    set_num_residuals(problem.num_residuals);
    mutable_parameter_block_sizes()->push_back(static_cast<int>(problem.start.size()));
  }
  bool Evaluate(double const* const* params, double* residuals, double** jacobians) const override {
    ++*evaluations_;
    if (!problem_.evaluate(params[0], residuals, jacobians ? jacobians[0] : nullptr)) return false;
    for (int i = 0; i < problem_.num_residuals; ++i) {
      if (!std::isfinite(residuals[i])) return false;
    }
    return true;
  }

 private:
  const LsqProblem& problem_;
  int* evaluations_;
};

bool on_bound(double v, double bound) {
  return std::isfinite(bound) && std::fabs(v - bound) <= 1e-12 * std::max(1.0, std::fabs(bound));
}

// Stops the solver once the evaluation budget is spent (failure) and, when
// asked, as soon as a free parameter has rested on a bound for two steps in
// a row (success): from there projected steps only crawl, and the outer loop
// holds that parameter instead.
class Watch : public ceres::IterationCallback {
 public:
  Watch(const int* evaluations, const LsqProblem& problem, const double* p, const std::vector<int>& held,
        bool stop_on_bound)
      : evaluations_(evaluations), problem_(problem), p_(p), held_(held), stop_on_bound_(stop_on_bound) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    if (*evaluations_ >= problem_.max_evaluations) return ceres::SOLVER_ABORT;
    if (!stop_on_bound_) return ceres::SOLVER_CONTINUE;
    bool resting = false;
    for (size_t k = 0; k < held_.size(); ++k) {
      if (held_[k] == 0 && (on_bound(p_[k], problem_.lower[k]) || on_bound(p_[k], problem_.upper[k]))) {
        resting = true;
      }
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
  const LsqProblem& problem_;
  const double* p_;
  const std::vector<int>& held_;
  bool stop_on_bound_;
  int streak_ = 0;
};

// Gradient J^T r of ½ Σ r²; false when the model fails at p.
bool gradient(const LsqProblem& pb, const double* p, std::vector<double>& g, double& cost) {
  const size_t n = pb.start.size();
  const size_t m = static_cast<size_t>(pb.num_residuals);
  std::vector<double> r(m), jac(m * n);
  if (!pb.evaluate(p, r.data(), jac.data())) return false;
  g.assign(n, 0.0);
  cost = 0.0;
  for (size_t i = 0; i < m; ++i) {
    cost += 0.5 * r[i] * r[i];
    for (size_t k = 0; k < n; ++k) g[k] += r[i] * jac[i * n + k];
  }
  return std::isfinite(cost);
}

}  // namespace

LsqResult bounded_least_squares(const LsqProblem& pb) {
  const size_t n = pb.start.size();
  if (n == 0 || pb.lower.size() != n || pb.upper.size() != n || pb.num_residuals <= 0 || !pb.evaluate) {
    throw InvalidArgument("最小二乘问题的参数个数或残差个数无效");
  }
  for (size_t k = 0; k < n; ++k) {
    if (!(pb.lower[k] < pb.upper[k])) throw InvalidArgument("最小二乘参数的下界必须小于上界");
    if (!(pb.start[k] >= pb.lower[k] && pb.start[k] <= pb.upper[k])) {
      throw InvalidArgument("最小二乘的初值不在边界之内");
    }
  }

  LsqResult out;
  std::vector<double> p = pb.start;
  // 0 free, -1 held on the lower bound, +1 held on the upper bound.
  std::vector<int> held(n, 0);
  int evaluations = 0;
  bool kkt = false;
  bool stop_on_bound = true;
  for (int round = 0; round < pb.max_active_set_rounds && !kkt; ++round) {
    std::vector<int> constant;
    for (size_t k = 0; k < n; ++k) {
      if (held[k] != 0) {
        p[k] = held[k] < 0 ? pb.lower[k] : pb.upper[k];
        constant.push_back(static_cast<int>(k));
      }
    }
    bool stopped_on_bound = false;
    if (constant.size() < n) {
      ceres::Problem::Options popt;
      popt.cost_function_ownership = ceres::TAKE_OWNERSHIP;
      popt.manifold_ownership = ceres::TAKE_OWNERSHIP;
      ceres::Problem problem(popt);
      problem.AddResidualBlock(new Cost(pb, &evaluations), nullptr, p.data());
      for (size_t k = 0; k < n; ++k) {
        if (std::isfinite(pb.lower[k])) problem.SetParameterLowerBound(p.data(), static_cast<int>(k), pb.lower[k]);
        if (std::isfinite(pb.upper[k])) problem.SetParameterUpperBound(p.data(), static_cast<int>(k), pb.upper[k]);
      }
      if (!constant.empty()) {
        problem.SetManifold(p.data(), new ceres::SubsetManifold(static_cast<int>(n), constant));
      }
      Watch watch(&evaluations, pb, p.data(), held, stop_on_bound);
      ceres::Solver::Options opt;
      // Normal equations: with dozens of line parameters over a few thousand
      // samples a dense QR per step costs several times more, and the
      // problems are well scaled enough by Ceres' Jacobi scaling.
      opt.linear_solver_type = n > 12 ? ceres::DENSE_NORMAL_CHOLESKY : ceres::DENSE_QR;
      opt.max_num_iterations = pb.max_evaluations;  // the evaluation budget is the real limit
      opt.function_tolerance = pb.tolerance;
      opt.gradient_tolerance = pb.gradient_tolerance;
      opt.parameter_tolerance = pb.tolerance;
      opt.logging_type = ceres::SILENT;
      opt.minimizer_progress_to_stdout = false;
      opt.num_threads = 1;
      opt.callbacks.push_back(&watch);
      opt.update_state_every_iteration = true;  // the callback reads the parameters
      ceres::Solver::Summary summary;
      ceres::Solve(opt, &problem, &summary);
      stopped_on_bound = watch.stopped_on_bound;
      const bool ended = summary.termination_type == ceres::CONVERGENCE ||
                         (summary.termination_type == ceres::USER_SUCCESS && stopped_on_bound);
      if (!ended || !std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); })) {
        out.evaluations = evaluations;
        out.params = p;
        out.message = evaluations >= pb.max_evaluations
                          ? "超过最大评估次数 " + std::to_string(pb.max_evaluations) + " 仍未收敛"
                          : summary.message;
        return out;
      }
    }

    // Free parameters that came to rest on a bound are held there next round;
    // held ones whose gradient points into the box are released.
    std::vector<double> g;
    double cost = 0.0;
    if (!gradient(pb, p.data(), g, cost)) {
      out.evaluations = evaluations;
      out.params = p;
      out.message = "模型在拟合结果处无法求值";
      return out;
    }
    double scale = 0.0;
    for (double v : g) scale = std::max(scale, std::fabs(v));
    const double g_tol = 1e-10 * std::max(scale, 1e-300);
    bool changed = false;
    for (size_t k = 0; k < n; ++k) {
      if (held[k] != 0) continue;
      if (on_bound(p[k], pb.lower[k]) && g[k] > 0.0) held[k] = -1, changed = true;
      else if (on_bound(p[k], pb.upper[k]) && g[k] < 0.0) held[k] = +1, changed = true;
    }
    // Release the held parameter that most wants to move inward (one at a time).
    int release = -1;
    double worst = g_tol;
    for (size_t k = 0; k < n; ++k) {
      const double inward = held[k] < 0 ? -g[k] : held[k] > 0 ? g[k] : 0.0;
      if (inward > worst) worst = inward, release = static_cast<int>(k);
    }
    if (release >= 0) held[static_cast<size_t>(release)] = 0, changed = true;
    // A solve cut short on a bound whose parameter may stay free has not
    // converged: solve again, this time to the end.
    if (!changed && stopped_on_bound) {
      stop_on_bound = false;
      continue;
    }
    kkt = !changed;
    out.cost = cost;
  }
  out.evaluations = evaluations;
  out.params = p;
  if (!kkt) {
    out.message = "边界约束的活动集未能稳定";
    return out;
  }
  out.converged = true;
  return out;
}

}  // namespace bl
