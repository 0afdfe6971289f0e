// The CIE tables as colord-data holds them: 5-nm steps from 360 to 830 nm
// (95 values). Generated into cie_tables_data.cpp by gen_cie_tables.py.
#pragma once

namespace bl::cie_data {

inline constexpr int TABLE_POINTS = 95;

// CIE 1931 2° and CIE 1964 10° colour-matching functions.
extern const double kX2[95], kY2[95], kZ2[95];
extern const double kX10[95], kY10[95], kZ10[95];
// CIE daylight basis S0, S1, S2.
extern const double kS0[95], kS1[95], kS2[95];
// CIE 13.3 test-colour samples 1–14 (spectral reflectance factors).
extern const double kTcs[14][95];

}  // namespace bl::cie_data
