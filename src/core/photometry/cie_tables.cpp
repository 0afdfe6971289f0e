// The 5-nm tables are refined to 1 nm by linear interpolation: the method is
// simple to state and to reproduce, and every integral of the metrics is a
// 1-nm sum over these grids.
#include "photometry/cie_tables.h"

#include "photometry/cie_tables_data.h"

namespace bl {
namespace {

CieGrid refine(const double (&t)[cie_data::TABLE_POINTS]) {
  CieGrid g{};
  for (int k = 0; k < CIE_GRID_POINTS; ++k) {
    const int i = k / 5;
    const int r = k % 5;
    g[k] = r == 0 ? t[i] : t[i] + (t[i + 1] - t[i]) * (r / 5.0);
  }
  return g;
}

CieTables build() {
  CieTables t;
  t.deg2 = {refine(cie_data::kX2), refine(cie_data::kY2), refine(cie_data::kZ2)};
  t.deg10 = {refine(cie_data::kX10), refine(cie_data::kY10), refine(cie_data::kZ10)};
  t.s0 = refine(cie_data::kS0);
  t.s1 = refine(cie_data::kS1);
  t.s2 = refine(cie_data::kS2);
  for (int i = 0; i < CIE_TEST_SAMPLES; ++i) t.tcs[i] = refine(cie_data::kTcs[i]);
  return t;
}

}  // namespace

const CieTables& cie_tables() {
  static const CieTables tables = build();
  return tables;
}

}  // namespace bl
