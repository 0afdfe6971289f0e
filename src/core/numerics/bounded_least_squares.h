// Box-bounded non-linear least squares for the source-type and Raman band
// fits: the model supplies residuals and their Jacobian, the solver ends at a point where no
// feasible direction lowers the residual sum (parameters on a bound stay
// there only while the gradient pushes outward).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace bl {

/// Fills residuals[m] and, when jacobian is not null, jacobian[m × n] (row
/// major, d residual_i / d p_j) at the parameters p[n]. Returns false when the
/// model cannot be evaluated there.
using LsqEvaluate = std::function<bool(const double* p, double* residuals, double* jacobian)>;

struct LsqProblem {
  int num_residuals = 0;
  LsqEvaluate evaluate;
  std::vector<double> start;
  std::vector<double> lower;  ///< -inf for an unbounded parameter
  std::vector<double> upper;  ///< +inf for an unbounded parameter
  int max_evaluations = 20000;
  double tolerance = 1e-10;           ///< relative decrease of the cost and of the step
  double gradient_tolerance = 1e-12;  ///< of the projected gradient
  int max_active_set_rounds = 30;     ///< hold/release rounds before giving up
};

struct LsqResult {
  std::vector<double> params;
  double cost = 0.0;  ///< ½ Σ r² at params
  int evaluations = 0;
  bool converged = false;  ///< false: the budget ran out or the model failed
  std::string message;     ///< why it did not converge
};

/// Solves the problem from its start (which must lie inside the box) with a
/// trust-region method, holding parameters that come to rest on a bound as
/// long as the gradient pushes them outward. Throws InvalidArgument for a
/// start outside the bounds, a lower bound not below its upper bound, or
/// inconsistent sizes.
LsqResult bounded_least_squares(const LsqProblem& problem);

}  // namespace bl
