// CCT as the exact minimum-distance solution: a seed table of the locus in
// reciprocal temperature narrows the search to one interval, then Brent's
// method on the exactly computed locus finds the minimum to ~1e-10 mired.
#include "photometry/colour_temperature.h"

#include <array>
#include <cmath>
#include <vector>

namespace bl {
namespace {

// Reciprocal temperature swaps the ends: the hottest limit gives the smallest mired value.
constexpr double MIRED_MIN = 1e6 / CCT_MAX_K;  // 10
constexpr double MIRED_MAX = 1e6 / CCT_MIN_K;  // 1000
constexpr int SEED_POINTS = 600;

// The factors of Planck's law that do not depend on temperature, kept because each locus
// evaluation runs over the whole grid and would otherwise repeat the pow.
struct Grid {
  CieGrid inv5;            // λ⁻⁵, λ in m
  CieGrid c2_over_lambda;  // c₂ / λ, K
};

const Grid& grid() {
  static const Grid g = [] {
    Grid out{};
    for (int k = 0; k < CIE_GRID_POINTS; ++k) {
      const double m = cie_grid_nm(k) * 1e-9;
      out.inv5[k] = std::pow(m, -5.0);
      out.c2_over_lambda[k] = PLANCK_C2 / m;
    }
    return out;
  }();
  return g;
}

double distance(double mired, double u, double v) {
  const auto [lu, lv] = planckian_uv(1e6 / mired);
  return std::hypot(lu - u, lv - v);
}

// The two arrays share an index: uv[i] is the locus point at mired[i], in ascending mired order.
struct Seed {
  std::array<double, SEED_POINTS> mired;
  std::array<std::pair<double, double>, SEED_POINTS> uv;
};

const Seed& seed() {
  static const Seed s = [] {
    Seed out{};
    for (int i = 0; i < SEED_POINTS; ++i) {
      const double t = double(i) / (SEED_POINTS - 1);
      // Geometric spacing, 10 · 100^t: each entry is about 0.77 % above the one before, so the
      // relative resolution is the same at both ends.
      out.mired[i] = MIRED_MIN * std::pow(MIRED_MAX / MIRED_MIN, t);
      out.uv[i] = planckian_uv(1e6 / out.mired[i]);
    }
    return out;
  }();
  return s;
}

// Brent's minimisation of f on [a, b].
template <class F>
double brent_minimum(F&& f, double a, double b, double tol) {
  constexpr double golden = 0.3819660112501051;
  // x is the best point so far, w the second best and vv the earlier w; a parabola through the
  // three proposes the next step.
  double x = a + golden * (b - a), w = x, vv = x;
  double fx = f(x), fw = fx, fv = fx;
  double d = 0.0, e = 0.0;
  for (int iter = 0; iter < 200; ++iter) {
    const double m = 0.5 * (a + b);
    // The tolerance is relative to x; the small constant keeps it above zero when x is near 0.
    const double tol1 = tol * std::abs(x) + 1e-15, tol2 = 2.0 * tol1;
    if (std::abs(x - m) <= tol2 - 0.5 * (b - a)) break;
    bool golden_step = true;
    if (std::abs(e) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - vv) * (fx - fw);
      double p = (x - vv) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::abs(q);
      const double e_prev = e;
      // The parabolic step is taken only if it is shorter than half the step before last and lands
      // inside (a, b); otherwise the golden section guarantees progress.
      if (std::abs(p) < std::abs(0.5 * q * e_prev) && p > q * (a - x) && p < q * (b - x)) {
        e = d;
        d = p / q;
        const double u = x + d;
        if (u - a < tol2 || b - u < tol2) d = x < m ? tol1 : -tol1;
        golden_step = false;
      }
    }
    if (golden_step) {
      // The golden step goes into the longer of the two parts beside x.
      e = (x < m ? b : a) - x;
      d = golden * e;
    }
    // A trial closer than tol1 to x would compare values that differ only by rounding, so the step
    // is stretched to tol1.
    const double u = std::abs(d) >= tol1 ? x + d : x + (d > 0 ? tol1 : -tol1);
    const double fu = f(u);
    // On success the old x becomes an end of the bracket, otherwise u does; either way the best
    // point stays inside [a, b].
    if (fu <= fx) {
      (u < x ? b : a) = x;
      vv = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      (u < x ? a : b) = u;
      if (fu <= fw || w == x) {
        vv = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || vv == x || vv == w) {
        vv = u;
        fv = fu;
      }
    }
  }
  return x;
}

}  // namespace

double planck_relative(double nm, double kelvin) {
  const double m = nm * 1e-9;
  // expm1 keeps its digits when the exponent is small, where exp(x) - 1 would cancel.
  return std::pow(m, -5.0) / std::expm1(PLANCK_C2 / (m * kelvin));
}

CieGrid planck_on_grid(double kelvin) {
  const Grid& g = grid();
  CieGrid out{};
  for (int k = 0; k < CIE_GRID_POINTS; ++k) out[k] = g.inv5[k] / std::expm1(g.c2_over_lambda[k] / kelvin);
  return out;
}

std::pair<double, double> planckian_uv(double kelvin) {
  const CieObserver& o = cie_tables().deg2;
  const CieGrid p = planck_on_grid(kelvin);
  double X = 0.0, Y = 0.0, Z = 0.0;
  for (int k = 0; k < CIE_GRID_POINTS; ++k) {
    X += p[k] * o.x[k];
    Y += p[k] * o.y[k];
    Z += p[k] * o.z[k];
  }
  const double d = X + 15.0 * Y + 3.0 * Z;
  return {4.0 * X / d, 6.0 * Y / d};
}

namespace {

// The locus point at kelvin and its slope d(u, v)/dT.
struct LocusPoint {
  double u, v, du, dv;
};

// dm is the temperature derivative of m = λ⁻⁵ / (eˣ - 1) with x = c₂ / (λT), namely m · x · eˣ /
// ((eˣ - 1) · T). em1 + 1.0 supplies eˣ without a second exponential. The quotient rule then gives
// the slopes of u and v.
LocusPoint locus_with_slope(double kelvin) {
  const Grid& g = grid();
  const CieObserver& o = cie_tables().deg2;
  double X = 0, Y = 0, Z = 0, dX = 0, dY = 0, dZ = 0;
  for (int k = 0; k < CIE_GRID_POINTS; ++k) {
    const double x = g.c2_over_lambda[k] / kelvin;
    const double em1 = std::expm1(x);
    const double m = g.inv5[k] / em1;
    const double dm = m * x * (em1 + 1.0) / (em1 * kelvin);
    X += m * o.x[k];
    Y += m * o.y[k];
    Z += m * o.z[k];
    dX += dm * o.x[k];
    dY += dm * o.y[k];
    dZ += dm * o.z[k];
  }
  const double d = X + 15.0 * Y + 3.0 * Z, dd = dX + 15.0 * dY + 3.0 * dZ;
  return {4.0 * X / d, 6.0 * Y / d, 4.0 * (dX * d - X * dd) / (d * d), 6.0 * (dY * d - Y * dd) / (d * d)};
}

// The minimum distance is where the locus tangent is normal to the way to
// (u, v); a few secant steps on that condition reach machine precision where
// the flat minimum of the distance itself cannot.
double polish(double kelvin, double u, double v) {
  auto g = [&](double t) {
    const LocusPoint p = locus_with_slope(t);
    // Half the derivative of the squared distance to (u, v), so its zero is the stationary point
    // sought.
    return (p.u - u) * p.du + (p.v - v) * p.dv;
  };
  double t0 = kelvin, t1 = kelvin * (1.0 + 1e-7);
  double g0 = g(t0), g1 = g(t1);
  // Equal values would make the secant divide by zero, so the loop ends there as well.
  for (int i = 0; i < 8 && g1 != g0; ++i) {
    const double t2 = t1 - g1 * (t1 - t0) / (g1 - g0);
    // The limit is 0.1 % of the start, 6.5 K at 6500 K; a step beyond it has left the minimum that
    // Brent's method found.
    if (!std::isfinite(t2) || std::abs(t2 - kelvin) > 1e-3 * kelvin) return kelvin;  // keep Brent's answer
    t0 = t1;
    g0 = g1;
    t1 = t2;
    if (std::abs(t1 - t0) <= 1e-13 * t1) break;
    g1 = g(t1);
  }
  return t1;
}

}  // namespace

std::optional<CctResult> cct_from_uv(double u, double v) {
  if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
  const Seed& s = seed();
  int best = 0;
  double best_d = INFINITY;
  for (int i = 0; i < SEED_POINTS; ++i) {
    const double d = std::hypot(s.uv[i].first - u, s.uv[i].second - v);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  // The neighbours of the nearest seed bracket the minimum. At either end of the table the missing
  // neighbour is replaced by the end itself, so the interval is one step wide.
  const double lo = s.mired[best > 0 ? best - 1 : 0];
  const double hi = s.mired[best + 1 < SEED_POINTS ? best + 1 : SEED_POINTS - 1];
  const double m = brent_minimum([&](double x) { return distance(x, u, v); }, lo, hi, 1e-10);
  // A minimum pressed against either end of the range lies outside it.
  const double edge = 1e-6;
  // Brent's method stops just short of a bracket end, so an exact comparison would miss it. The
  // margins put the accepted range between 10.00001 and 999.999 mired.
  if (m <= MIRED_MIN * (1 + edge) || m >= MIRED_MAX * (1 - edge)) return std::nullopt;
  const double kelvin = polish(1e6 / m, u, v);
  const auto [lu, lv] = planckian_uv(kelvin);
  // hypot gives only the size; the sign is that of v minus the locus v.
  const double duv = std::copysign(std::hypot(u - lu, v - lv), v - lv);
  if (std::abs(duv) > DUV_LIMIT) return std::nullopt;
  return CctResult{kelvin, duv};
}

}  // namespace bl
