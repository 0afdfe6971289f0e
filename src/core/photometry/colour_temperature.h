// Planckian radiator, Planckian locus and correlated colour temperature.
#pragma once

#include <optional>
#include <utility>

#include "photometry/cie_tables.h"

namespace bl {

/// Second radiation constant, m·K (CIE 15:2004).
inline constexpr double PLANCK_C2 = 1.4388e-2;
/// The range within which the CCT is reported.
inline constexpr double CCT_MIN_K = 1000.0;
inline constexpr double CCT_MAX_K = 100000.0;
inline constexpr double DUV_LIMIT = 0.05;

/// Relative spectral radiance λ⁻⁵ / (exp(c₂/λT) − 1) of a black body, λ in nm.
double planck_relative(double nm, double kelvin);
/// The radiator at kelvin on the CIE grid (point values).
CieGrid planck_on_grid(double kelvin);

/// CIE 1960 (u, v) of a radiator at kelvin through the 2° observer.
std::pair<double, double> planckian_uv(double kelvin);

struct CctResult {
  double cct_k = 0.0;
  double duv = 0.0;  ///< signed: positive above the locus (greater v)
};

/// The temperature of the locus point nearest to (u, v) in CIE 1960 and the
/// signed distance to it; nothing when that point is not inside
/// [CCT_MIN_K, CCT_MAX_K] or |Duv| exceeds DUV_LIMIT.
std::optional<CctResult> cct_from_uv(double u, double v);

}  // namespace bl
