// Colour rendering index (CIE 13.3) and the CIE daylight illuminant.
#pragma once

#include <array>

#include "photometry/cie_tables.h"

namespace bl {

/// Below this CCT the reference is a Planckian radiator, from it on CIE daylight.
inline constexpr double CRI_DAYLIGHT_FROM_K = 5000.0;
/// CIE 13.3: beyond this distance from the locus the CRI means little.
inline constexpr double CRI_DUV_MEANINGFUL = 5.4e-3;

/// Relative spectral power of CIE daylight of correlated colour temperature
/// kelvin on the CIE grid (S0 + M1·S1 + M2·S2, M1 and M2 unrounded). The
/// chromaticity formula is the CIE one for 4000–25000 K, used as it stands
/// outside that range.
CieGrid cie_daylight(double kelvin);

struct CriResult {
  double ra = 0.0;                           ///< mean of R1–R8
  std::array<double, CIE_TEST_SAMPLES> r{};  ///< R1–R14
};

/// CIE 13.3 colour rendering of the spectrum (on the CIE grid) whose CCT is
/// cct_k: the reference illuminant at that CCT, von Kries adaptation in
/// CIE 1960 UCS, colour differences in U*V*W*; 2° observer.
CriResult colour_rendering(const CieGrid& spectrum, double cct_k);

}  // namespace bl
