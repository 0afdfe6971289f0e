// Bounded least squares in two searches.
//
// First Ceres inside an active-set loop. Ceres keeps a box by projecting each
// trust-region step onto it; once a parameter rests on a bound the projected
// steps shrink and the relative-decrease test can stop the solver short of
// the constrained minimum. So parameters that reach a bound are held there
// as constants while the free ones are solved, and a held parameter is
// released again when the gradient points back into the box. On clean data
// this ends in a few rounds at the first-order (KKT) point that
// scipy.optimize.least_squares' trust-region reflective method reaches, by
// much the same path.
//
// With many line parameters on their bounds (heights at 0, widths at their
// floor, as noisy discharge spectra give) holding and releasing one
// parameter per round cycles and runs out of rounds. Then a projected
// Levenberg–Marquardt search takes over: every iteration holds exactly the
// parameters that sit on a bound with the gradient pushing outward, solves
// the damped normal equations for the others, projects the step onto the box
// and accepts it only when the cost falls. For a large damping the step is a
// scaled gradient step whose projection always lowers the cost, so this
// search cannot cycle. Its stopping rules follow SciPy's: relative cost
// decrease (ftol), step length (xtol) and the largest cosine between the
// residual and a free Jacobian column (gtol, as MINPACK measures it).
#include "numerics/bounded_least_squares.h"

#include <ceres/ceres.h>
#include <Eigen/Dense>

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

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct Point {
  Eigen::VectorXd p;
  Eigen::VectorXd r;
  RowMatrix J;
  double cost = 0.0;
};

class Evaluator {
 public:
  Evaluator(const LsqProblem& pb, int* evaluations) : pb_(pb), evaluations_(evaluations) {}
  // Residuals and Jacobian at pt.p; false when the model fails or gives a
  // value that is not finite.
  bool operator()(Point& pt) const {
    ++*evaluations_;
    const auto m = static_cast<Eigen::Index>(pb_.num_residuals);
    const auto n = static_cast<Eigen::Index>(pb_.start.size());
    pt.r.resize(m);
    pt.J.setZero(m, n);
    if (!pb_.evaluate(pt.p.data(), pt.r.data(), pt.J.data())) return false;
    if (!pt.r.allFinite() || !pt.J.allFinite()) return false;
    pt.cost = 0.5 * pt.r.squaredNorm();
    return std::isfinite(pt.cost);
  }

 private:
  const LsqProblem& pb_;
  int* evaluations_;
};

bool at_lower(double v, double lo) {
  return std::isfinite(lo) && v <= lo;
}
bool at_upper(double v, double hi) {
  return std::isfinite(hi) && v >= hi;
}

LsqResult active_set_search(const LsqProblem& pb) {
  const size_t n = pb.start.size();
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
        if (std::isfinite(pb.lower[k]))
          problem.SetParameterLowerBound(p.data(), static_cast<int>(k), pb.lower[k]);
        if (std::isfinite(pb.upper[k]))
          problem.SetParameterUpperBound(p.data(), static_cast<int>(k), pb.upper[k]);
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
      if (on_bound(p[k], pb.lower[k]) && g[k] > 0.0)
        held[k] = -1, changed = true;
      else if (on_bound(p[k], pb.upper[k]) && g[k] < 0.0)
        held[k] = +1, changed = true;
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

LsqResult projected_lm(const LsqProblem& pb) {
  const size_t n = pb.start.size();
  const auto N = static_cast<Eigen::Index>(n);
  const Eigen::Map<const Eigen::VectorXd> lower(pb.lower.data(), N), upper(pb.upper.data(), N);

  LsqResult out;
  int evaluations = 0;
  const Evaluator evaluate(pb, &evaluations);
  Point cur, trial;
  cur.p = Eigen::Map<const Eigen::VectorXd>(pb.start.data(), N);
  const auto finish = [&](bool converged, std::string message) {
    out.params.assign(cur.p.data(), cur.p.data() + N);
    out.cost = cur.cost;
    out.evaluations = evaluations;
    out.converged = converged;
    out.message = std::move(message);
    return out;
  };
  if (!evaluate(cur)) return finish(false, "模型在初值处无法求值");

  const double xtol = pb.tolerance, ftol = pb.tolerance, gtol = pb.gradient_tolerance;
  double mu = 1e-3;  // damping relative to the Marquardt scale
  double nu = 2.0;
  // Marquardt scale: the largest diagonal of JᵀJ seen so far per parameter,
  // which makes the steps independent of the parameters' units.
  Eigen::VectorXd scale = Eigen::VectorXd::Zero(N);
  std::vector<Eigen::Index> free;
  while (true) {
    const Eigen::VectorXd g = cur.J.transpose() * cur.r;
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(N, N);
    H.selfadjointView<Eigen::Lower>().rankUpdate(cur.J.transpose());
    H.triangularView<Eigen::StrictlyUpper>() = H.transpose();
    scale = H.diagonal();

    // Held this iteration: on a bound with the gradient pushing outward.
    free.clear();
    const double r_norm = std::sqrt(2.0 * cur.cost);
    double cosine = 0.0;
    for (Eigen::Index k = 0; k < N; ++k) {
      if ((at_lower(cur.p[k], lower[k]) && g[k] > 0.0) || (at_upper(cur.p[k], upper[k]) && g[k] < 0.0))
        continue;
      free.push_back(k);
      const double col = std::sqrt(H(k, k));
      if (col > 0.0 && r_norm > 0.0) cosine = std::max(cosine, std::fabs(g[k]) / (col * r_norm));
    }
    if (free.empty() || cosine <= gtol || cur.cost == 0.0) return finish(true, {});

    const auto nf = static_cast<Eigen::Index>(free.size());
    Eigen::MatrixXd Hf(nf, nf);
    Eigen::VectorXd gf(nf), df(nf);
    for (Eigen::Index a = 0; a < nf; ++a) {
      gf[a] = g[free[static_cast<size_t>(a)]];
      df[a] = scale[free[static_cast<size_t>(a)]];
      for (Eigen::Index b = 0; b < nf; ++b)
        Hf(a, b) = H(free[static_cast<size_t>(a)], free[static_cast<size_t>(b)]);
    }
    const double d_floor = std::max(df.maxCoeff(), 1e-300) * 1e-15;
    df = df.cwiseMax(d_floor);

    // Inner loop: raise the damping until a step lowers the cost.
    while (true) {
      if (evaluations >= pb.max_evaluations) {
        return finish(false, "超过最大评估次数 " + std::to_string(pb.max_evaluations) + " 仍未收敛");
      }
      Eigen::MatrixXd A = Hf;
      A.diagonal() += mu * df;
      const Eigen::LDLT<Eigen::MatrixXd> ldlt(A);
      Eigen::VectorXd step = Eigen::VectorXd::Zero(N);
      if (ldlt.info() == Eigen::Success) {
        const Eigen::VectorXd sf = ldlt.solve(-gf);
        for (Eigen::Index a = 0; a < nf; ++a) step[free[static_cast<size_t>(a)]] = sf[a];
      }
      trial.p = (cur.p + step).cwiseMax(lower).cwiseMin(upper);
      const Eigen::VectorXd s = trial.p - cur.p;
      const double s_norm = s.norm();
      if (!step.allFinite() || ldlt.info() != Eigen::Success) {
        mu *= nu;
        nu *= 2.0;
        if (!std::isfinite(mu)) return finish(false, "线性方程组无法求解");
        continue;
      }
      const bool tiny_step = s_norm <= xtol * (xtol + cur.p.norm());
      const bool ok = evaluate(trial);
      const double actual = ok ? cur.cost - trial.cost : -1.0;
      const double predicted = -(g.dot(s) + 0.5 * s.dot(H * s));
      const double rho = predicted > 0.0 ? actual / predicted : -1.0;
      if (ok && actual > 0.0) {
        const bool small_decrease = actual < ftol * cur.cost && rho > 0.25;
        std::swap(cur, trial);
        mu *= rho > 0.0 ? std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3)) : 1.0;
        nu = 2.0;
        if (small_decrease || tiny_step) return finish(true, {});
        break;
      }
      if (tiny_step) return finish(true, {});
      mu *= nu;
      nu *= 2.0;
    }
  }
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

  LsqResult first = active_set_search(pb);
  if (first.converged || first.evaluations >= pb.max_evaluations) return first;
  // The second search gets what is left of the budget.
  LsqProblem rest = pb;
  rest.max_evaluations = pb.max_evaluations - first.evaluations;
  LsqResult second = projected_lm(rest);
  second.evaluations += first.evaluations;
  if (!second.converged && second.evaluations < pb.max_evaluations && second.message.empty()) {
    second.message = first.message;
  }
  if (!second.converged && second.evaluations >= pb.max_evaluations) {
    second.message = "超过最大评估次数 " + std::to_string(pb.max_evaluations) + " 仍未收敛";
  }
  return second;
}

}  // namespace bl
