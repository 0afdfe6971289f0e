// CIE 13.3 step by step; every sample and both illuminants through one
// tristimulus routine so the test and reference sides cannot drift apart.
#include "photometry/colour_rendering.h"

#include <cmath>

#include "photometry/colour_temperature.h"

namespace bl {
namespace {

// Holds unnormalised sums or values scaled to Y = 100; uv60 takes either, since a common factor
// cancels.
struct Xyz {
  double X = 0.0, Y = 0.0, Z = 0.0;
};

struct Uv {
  double u = 0.0, v = 0.0;
};

// Needs a stimulus that is not black: with X = Y = Z = 0 both quotients are 0/0 and NaN runs on
// into the indices.
Uv uv60(const Xyz& t) {
  const double d = t.X + 15.0 * t.Y + 3.0 * t.Z;
  return {4.0 * t.X / d, 6.0 * t.Y / d};
}

// The c and d of the von Kries transform.
struct Cd {
  double c = 0.0, d = 0.0;
};

// Divides by v, so it relies on uv60 having been given a positive Y.
Cd cd_of(const Uv& p) {
  return {(4.0 - p.u - 10.0 * p.v) / p.v, (1.708 * p.v + 0.404 - 1.481 * p.u) / p.v};
}

// The illuminant itself (Y = 100) and the 14 samples lit by it.
struct Lit {
  Xyz source;
  std::array<Xyz, CIE_TEST_SAMPLES> sample;
};

Lit light_samples(const CieGrid& s) {
  const CieTables& t = cie_tables();
  const CieObserver& o = t.deg2;
  Lit out;
  double sy = 0.0, sx = 0.0, sz = 0.0;
  for (int k = 0; k < CIE_GRID_POINTS; ++k) {
    sx += s[k] * o.x[k];
    sy += s[k] * o.y[k];
    sz += s[k] * o.z[k];
  }
  // The source alone sets the scale and the samples reuse it, so a sample's Y is its luminance in
  // percent of the illuminant's. A flat reflectance of 0.5 would give Y = 50.
  const double norm = 100.0 / sy;
  out.source = {norm * sx, 100.0, norm * sz};
  for (int i = 0; i < CIE_TEST_SAMPLES; ++i) {
    double X = 0.0, Y = 0.0, Z = 0.0;
    const CieGrid& r = t.tcs[i];
    for (int k = 0; k < CIE_GRID_POINTS; ++k) {
      const double sr = s[k] * r[k];
      X += sr * o.x[k];
      Y += sr * o.y[k];
      Z += sr * o.z[k];
    }
    out.sample[i] = {norm * X, norm * Y, norm * Z};
  }
  return out;
}

}  // namespace

CieGrid cie_daylight(double kelvin) {
  const double t = kelvin;
  const double xd = t < 7000.0 ? -4.6070e9 / (t * t * t) + 2.9678e6 / (t * t) + 0.09911e3 / t + 0.244063
                               : -2.0064e9 / (t * t * t) + 1.9018e6 / (t * t) + 0.24748e3 / t + 0.237040;
  const double yd = -3.000 * xd * xd + 2.870 * xd - 0.275;
  const double m = 0.0241 + 0.2562 * xd - 0.7341 * yd;
  // M1 and M2 share the divisor m. The result is not normalised; light_samples divides any overall
  // scale out.
  const double m1 = (-1.3515 - 1.7703 * xd + 5.9114 * yd) / m;
  const double m2 = (0.0300 - 31.4424 * xd + 30.0717 * yd) / m;
  const CieTables& tab = cie_tables();
  CieGrid out{};
  for (int k = 0; k < CIE_GRID_POINTS; ++k) out[k] = tab.s0[k] + m1 * tab.s1[k] + m2 * tab.s2[k];
  return out;
}

CriResult colour_rendering(const CieGrid& spectrum, double cct_k) {
  // Exactly 5000 K already takes the daylight branch.
  const CieGrid ref = cct_k < CRI_DAYLIGHT_FROM_K ? planck_on_grid(cct_k) : cie_daylight(cct_k);
  const Lit test = light_samples(spectrum);
  const Lit refl = light_samples(ref);
  const Uv uk = uv60(test.source), ur = uv60(refl.source);
  const Cd ck = cd_of(uk), cr = cd_of(ur);
  CriResult out;
  double sum8 = 0.0;
  for (int i = 0; i < CIE_TEST_SAMPLES; ++i) {
    const Cd cki = cd_of(uv60(test.sample[i]));
    // The ratios cr/ck carry the sample from the test white to the reference white. With equal
    // illuminants they are 1, den reduces to 5.520 / v, and (ua, va) is the sample's own (u, v).
    const double den = 16.518 + 1.481 * cr.c / ck.c * cki.c - cr.d / ck.d * cki.d;
    const double ua = (10.872 + 0.404 * cr.c / ck.c * cki.c - 4.0 * cr.d / ck.d * cki.d) / den;
    const double va = 5.520 / den;
    const Uv uri = uv60(refl.sample[i]);
    // The cube root expects Y on the 0 to 100 scale set in light_samples; Y = 100 gives about
    // 99.04.
    const double wr = 25.0 * std::cbrt(refl.sample[i].Y) - 17.0;
    const double wk = 25.0 * std::cbrt(test.sample[i].Y) - 17.0;
    // Both terms are taken from the reference white ur, because the test sample has already been
    // adapted to it.
    const double du = 13.0 * wk * (ua - ur.u) - 13.0 * wr * (uri.u - ur.u);
    const double dv = 13.0 * wk * (va - ur.v) - 13.0 * wr * (uri.v - ur.v);
    const double de = std::sqrt(du * du + dv * dv + (wk - wr) * (wk - wr));
    // Not clamped: a difference of 10 gives 54, and one of 25 gives -15.
    out.r[i] = 100.0 - 4.6 * de;
    // Only the first eight samples enter the mean; the other six are reported in r alone.
    if (i < 8) sum8 += out.r[i];
  }
  out.ra = sum8 / 8.0;
  return out;
}

}  // namespace bl
