// Bounded least-squares fit of one Lorentzian on a flat base,
//   f(x) = base + amp·γ² / ((x − centre)² + γ²),
// that ends at the constrained minimum even when parameters sit on their bounds.
#pragma once

#include <array>
#include <span>

namespace bl {

struct LorentzParams {
  double amp = 0.0;
  double centre = 0.0;
  double gamma = 1.0;  // half width at half maximum
  double base = 0.0;
};

struct LorentzBounds {
  // Bounds of amp, centre and γ; the base is unbounded.
  std::array<double, 3> lower{};
  std::array<double, 3> upper{};
};

struct LorentzFitResult {
  LorentzParams params;
  double ssr = 0.0;        // sum of squared residuals at params
  int evaluations = 0;     // model evaluations spent
  bool converged = false;  // false: no start, non-finite values or the evaluation budget ran out
};

inline constexpr int LORENTZ_MAX_EVALUATIONS = 2000;
inline constexpr double LORENTZ_TOLERANCE = 1e-8;

/// Fits the model to (x, y) from `start` (clamped into the bounds) within `bounds`.
/// The result is a point where no feasible direction lowers the residual sum:
/// interior parameters have a vanishing gradient and parameters on a bound
/// are held there only while the gradient pushes outward.
LorentzFitResult fit_lorentzian_bounded(std::span<const double> x, std::span<const double> y,
                                        const LorentzParams& start, const LorentzBounds& bounds,
                                        int max_evaluations = LORENTZ_MAX_EVALUATIONS);

/// Sum of squared residuals of the model with `p` on (x, y).
double lorentz_ssr(std::span<const double> x, std::span<const double> y, const LorentzParams& p);

}  // namespace bl
