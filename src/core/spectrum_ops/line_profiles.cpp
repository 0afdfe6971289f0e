// Profiles with analytic derivatives: the fits have up to a hundred
// parameters over a few thousand samples, where numeric differences would
// cost one model evaluation per parameter and step.
#include "spectrum_ops/line_profiles.h"

#include <cerf.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "common/errors.h"

namespace bl {
namespace {

constexpr double SQRT2 = std::numbers::sqrt2;
constexpr double SQRT_2PI = 2.5066282746310002;
constexpr double TWO_OVER_SQRT_PI = 2.0 * std::numbers::inv_sqrtpi;
// FWHM = 2 √(2 ln 2) σ for a Gaussian.
const double FWHM_PER_SIGMA = 2.0 * std::sqrt(2.0 * std::numbers::ln2);

// Faddeeva function w(x + iy) from libcerf.
std::complex<double> faddeeva(double x, double y) {
  const auto w = w_of_z(std::complex<double>(x, y).__rep());
  return {__real__ w, __imag__ w};
}

// Only g_x0 is tested, so the three gradient pointers must be all null or all valid. g_sigma is
// the derivative by the sigma passed in, which callers convert to their own parameter.
double gaussian(double x, double x0, double sigma, double A, double* g_x0, double* g_sigma, double* g_A) {
  const double z = (x - x0) / sigma;
  const double e = std::exp(-0.5 * z * z);
  const double f = A * e;
  if (g_x0) {
    *g_x0 = f * z / sigma;
    *g_sigma = f * z * z / sigma;
    *g_A = e;
  }
  return f;
}

// Peak-normalised Voigt: A · Re w(z) ÷ erfcx(v) with z = (d + iγ) ÷ (σ√2),
// v = γ ÷ (σ√2), so A is the height whatever the two widths.
double voigt_line(double x, const double* p, double* grad) {
  // Both widths arrive as full widths: p[1] = 2.3548 becomes σ = 1 and p[2] = 2 becomes γ = 1.
  // p[1] must not be zero, because u and v are both divided by s2.
  const double sigma = p[1] / FWHM_PER_SIGMA;
  const double gamma = 0.5 * p[2];
  const double A = p[3];
  const double s2 = sigma * SQRT2;
  const double u = (x - p[0]) / s2;
  const double v = gamma / s2;
  const std::complex<double> W = faddeeva(u, v);
  const double E = erfcx(v);
  const double R = W.real();
  const double ratio = R / E;
  if (grad) {
    // w'(z) = −2 z w(z) + 2i/√π
    const double wp_r = -2.0 * (u * W.real() - v * W.imag());
    const double wp_i = -2.0 * (u * W.imag() + v * W.real()) + TWO_OVER_SQRT_PI;
    // Chain rule on z = u + iv: ∂u/∂x₀ = −1/s2 gives minus the real part of w', while ∂v/∂γ = 1/s2
    // brings a factor i and so minus the imaginary part. σ scales u and v alike, hence ∂z/∂σ =
    // −z/σ.
    const double dR_dx0 = -wp_r / s2;
    const double dR_dgamma = -wp_i / s2;
    const double dR_dsigma = -(wp_r * u - wp_i * v) / sigma;
    const double dE_dv = 2.0 * v * E - TWO_OVER_SQRT_PI;
    const double dE_dgamma = dE_dv / s2;
    const double dE_dsigma = -dE_dv * v / sigma;
    const double inv_E2 = 1.0 / (E * E);
    // E does not depend on x₀, so only the widths need the quotient rule; their last factors
    // convert from σ and γ to full widths.
    grad[0] = A * dR_dx0 / E;
    grad[1] = A * (dR_dsigma * E - R * dE_dsigma) * inv_E2 / FWHM_PER_SIGMA;
    grad[2] = A * (dR_dgamma * E - R * dE_dgamma) * inv_E2 * 0.5;
    grad[3] = ratio;
  }
  return A * ratio;
}

}  // namespace

int profile_param_count(LineProfile profile) {
  switch (profile) {
    case LineProfile::GaussianFwhm:
    case LineProfile::Lorentzian:
    case LineProfile::Gaussian:
    case LineProfile::LogNormal:
      return 3;
    case LineProfile::Voigt:
    case LineProfile::AsymmetricGauss:
    case LineProfile::SkewNormal:
    case LineProfile::GeneralisedGauss:
      return 4;
  }
  return 0;
}

double profile_value(LineProfile profile, double x, const double* p, double* grad) {
  switch (profile) {
    case LineProfile::GaussianFwhm: {
      const double f = gaussian(x, p[0], p[1] / FWHM_PER_SIGMA, p[2], grad, grad ? grad + 1 : nullptr,
                                grad ? grad + 2 : nullptr);
      if (grad) grad[1] /= FWHM_PER_SIGMA;
      return f;
    }
    case LineProfile::Gaussian:
      return gaussian(x, p[0], p[1], p[2], grad, grad ? grad + 1 : nullptr, grad ? grad + 2 : nullptr);
    case LineProfile::AsymmetricGauss: {
      // A sample exactly at x₀ counts as right-hand; both halves equal the height there, so the
      // curve has no step. Only the width of the sample's own side gets a derivative.
      const bool left = x < p[0];
      double g_sigma = 0.0;
      const double f = gaussian(x, p[0], left ? p[1] : p[2], p[3], grad, grad ? &g_sigma : nullptr,
                                grad ? grad + 3 : nullptr);
      if (grad) {
        grad[1] = left ? g_sigma : 0.0;
        grad[2] = left ? 0.0 : g_sigma;
      }
      return f;
    }
    case LineProfile::Lorentzian: {
      const double d = x - p[0];
      // h is the half width: with p[1] = 4 and d = 2, den = 8 and L = 0.5. The same halving
      // supplies the 0.5 in grad[1].
      const double h = 0.5 * p[1];
      const double den = d * d + h * h;
      const double L = h * h / den;
      if (grad) {
        const double den2 = den * den;
        grad[0] = p[2] * h * h * 2.0 * d / den2;
        grad[1] = p[2] * 0.5 * (2.0 * h * d * d / den2);
        grad[2] = L;
      }
      return p[2] * L;
    }
    case LineProfile::Voigt:
      return voigt_line(x, p, grad);
    case LineProfile::LogNormal: {
      // The logarithm needs a positive x; samples at or below zero contribute neither value nor
      // gradient.
      if (x <= 0.0) {
        if (grad) std::fill(grad, grad + 3, 0.0);
        return 0.0;
      }
      const double s = p[1];
      const double q = (std::log(std::max(x, 1e-9)) - p[0]) / s;
      // p[0] and p[1] act on ln x, so the peak sits at exp(μ − s²) rather than at p[0].
      const double shape = std::exp(-0.5 * q * q) / (x * s * SQRT_2PI);
      const double f = p[2] * shape;
      if (grad) {
        grad[0] = f * q / s;
        grad[1] = f * (q * q - 1.0) / s;
        grad[2] = shape;
      }
      return f;
    }
    case LineProfile::SkewNormal: {
      const double sigma = p[1], alpha = p[2], A = p[3];
      const double z = (x - p[0]) / sigma;
      const double phi = std::exp(-0.5 * z * z) / SQRT_2PI;
      // Standard normal distribution function of αz. With α = 0 it is 0.5, which cancels the
      // leading 2 and leaves a plain Gaussian of area A.
      const double Phi = 0.5 * std::erfc(-alpha * z / SQRT2);
      const double shape = 2.0 / sigma * phi * Phi;
      const double f = A * shape;
      if (grad) {
        const double phi_az = std::exp(-0.5 * alpha * alpha * z * z) / SQRT_2PI;
        const double df_dz = A * 2.0 / sigma * (-z * phi * Phi + phi * alpha * phi_az);
        grad[0] = -df_dz / sigma;
        grad[1] = -f / sigma - df_dz * z / sigma;
        grad[2] = A * 2.0 / sigma * phi * phi_az * z;
        grad[3] = shape;
      }
      return f;
    }
    case LineProfile::GeneralisedGauss: {
      const double d = x - p[0];
      const double sigma = p[1], beta = p[2], A = p[3];
      const double t = std::fabs(d) / sigma;
      // The exponent has no factor ½, so at |d| = σ the value is A/e whatever β is.
      const double tb = std::pow(t, beta);
      const double e = std::exp(-tb);
      const double f = A * e;
      if (grad) {
        // At the centre tb/t is 0/0 and log(t) is infinite; the zeros keep NaN out of the
        // Jacobian.
        if (t > 0.0) {
          const double df_dt = -f * beta * tb / t;
          grad[0] = df_dt * (d > 0.0 ? -1.0 : 1.0) / sigma;
          grad[1] = f * beta * tb / sigma;
          grad[2] = -f * tb * std::log(t);
        } else {
          grad[0] = grad[1] = grad[2] = 0.0;
        }
        grad[3] = e;
      }
      return f;
    }
  }
  return 0.0;
}

std::vector<double> profile_sum(LineProfile profile, std::span<const double> x,
                                std::span<const double> params) {
  const auto k = static_cast<size_t>(profile_param_count(profile));
  std::vector<double> out(x.size(), 0.0);
  // An incomplete group at the end is ignored: seven values with k = 3 give two profiles.
  for (size_t j = 0; j + k <= params.size(); j += k) {
    for (size_t i = 0; i < x.size(); ++i) out[i] += profile_value(profile, x[i], params.data() + j, nullptr);
  }
  return out;
}

// Reduces to the Gaussian width when fwhm_lorentz is 0, and to the Lorentzian width, within
// rounding of the coefficients, when fwhm_gauss is 0. Two widths of 1 give about 1.638.
double voigt_fwhm(double fwhm_gauss, double fwhm_lorentz) {
  return 0.5346 * fwhm_lorentz + std::sqrt(0.2166 * fwhm_lorentz * fwhm_lorentz + fwhm_gauss * fwhm_gauss);
}

LsqProblem profile_sum_problem(LineProfile profile, std::span<const double> x, std::span<const double> y,
                               std::vector<double> start, std::vector<double> lower,
                               std::vector<double> upper, int max_evaluations) {
  if (x.size() != y.size()) throw InvalidArgument("波长与强度长度不一致");
  const auto k = static_cast<size_t>(profile_param_count(profile));
  LsqProblem pb;
  pb.num_residuals = static_cast<int>(x.size());
  pb.start = std::move(start);
  pb.lower = std::move(lower);
  pb.upper = std::move(upper);
  pb.max_evaluations = max_evaluations;
  // Taken from pb.start because start has been moved from.
  const size_t n = pb.start.size();
  pb.evaluate = [profile, x, y, k, n](const double* p, double* r, double* jac) {
    for (size_t i = 0; i < x.size(); ++i) {
      double v = 0.0;
      for (size_t j = 0; j + k <= n; j += k) {
        // The Jacobian is row-major, one row of n per sample: with n = 6 and k = 3, sample 2 and
        // the second profile write from index 2·6 + 3 = 15.
        v += profile_value(profile, x[i], p + j, jac ? jac + i * n + j : nullptr);
      }
      r[i] = v - y[i];
    }
    return true;
  };
  return pb;
}

}  // namespace bl
