// The CIE tables on the 1-nm integration grid of the light-source metrics.
#pragma once

#include <array>

namespace bl {

inline constexpr int CIE_FIRST_NM = 360;
inline constexpr int CIE_LAST_NM = 830;
inline constexpr int CIE_GRID_POINTS = CIE_LAST_NM - CIE_FIRST_NM + 1;  // 471
inline constexpr int CIE_TEST_SAMPLES = 14;

using CieGrid = std::array<double, CIE_GRID_POINTS>;

/// Colour-matching functions of one observer on the 1-nm grid.
struct CieObserver {
  CieGrid x, y, z;
};

/// The CIE 5-nm tables interpolated linearly onto 360, 361, …, 830 nm.
struct CieTables {
  CieObserver deg2;                           ///< CIE 1931 2°
  CieObserver deg10;                          ///< CIE 1964 10°
  CieGrid s0, s1, s2;                         ///< daylight basis
  std::array<CieGrid, CIE_TEST_SAMPLES> tcs;  ///< CIE 13.3 test-colour samples 1–14
};

/// Built once, on first use (thread-safe).
const CieTables& cie_tables();

/// Wavelength of grid point k, nm.
inline constexpr double cie_grid_nm(int k) {
  return CIE_FIRST_NM + k;
}

}  // namespace bl
