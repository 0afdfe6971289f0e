// Line and band profiles of the source-type fits, with their derivatives for
// the least-squares solver, and the sum-of-profiles model built from them.
#pragma once

#include <span>
#include <vector>

#include "numerics/bounded_least_squares.h"

namespace bl {

enum class LineProfile {
  GaussianFwhm,      ///< x₀, FWHM, height
  Lorentzian,        ///< x₀, FWHM, height
  Voigt,             ///< x₀, Gaussian FWHM, Lorentzian FWHM, height (peak-normalised)
  AsymmetricGauss,   ///< x₀, σ_left, σ_right, height
  Gaussian,          ///< x₀, σ, height
  LogNormal,         ///< μ, s, area
  SkewNormal,        ///< x₀, σ, α, area
  GeneralisedGauss,  ///< x₀, σ, β, height
};

/// Number of parameters of one profile.
int profile_param_count(LineProfile profile);

/// Value of the profile at x with parameters p; when grad is not null it
/// receives d value / d p for every parameter.
double profile_value(LineProfile profile, double x, const double* p, double* grad);

/// Sum of all profiles (parameters one profile after the other) at every x.
std::vector<double> profile_sum(LineProfile profile, std::span<const double> x,
                                std::span<const double> params);

/// Full width at half maximum of a Voigt line from its Gaussian and
/// Lorentzian widths (Olivero & Longbothum, better than 0.02 %).
double voigt_fwhm(double fwhm_gauss, double fwhm_lorentz);

/// Least-squares problem "sum of profiles − y" over (x, y) with the given
/// start and bounds. x and y must outlive the problem.
LsqProblem profile_sum_problem(LineProfile profile, std::span<const double> x, std::span<const double> y,
                               std::vector<double> start, std::vector<double> lower,
                               std::vector<double> upper, int max_evaluations);

}  // namespace bl
