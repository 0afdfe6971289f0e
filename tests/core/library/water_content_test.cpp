// Water content from the 1400–1500 nm and 1900–2000 nm absorption bands.
#include "library/water_content_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "common/errors.h"

namespace bl {
namespace {

struct Spectrum {
  std::vector<double> wl, refl;
};

// Samples f from first to last, both ends included. The 1e-9 keeps the last point when repeated
// adding of step lands slightly above it.
Spectrum make(double first, double last, double step, const std::function<double(double)>& f) {
  Spectrum s;
  for (double w = first; w <= last + 1e-9; w += step) {
    s.wl.push_back(w);
    s.refl.push_back(f(w));
  }
  return s;
}

TEST(WaterContent, RangeMustCover1400To2000) {
  struct Case {
    double first, last;
    const char* message;
  };
  // Too short at the end, then at the start, then by just 0.06 nm at the end. The message rounds
  // to one decimal, so 1999.94 is shown as 1999.9.
  const Case cases[] = {
      {1350.0, 1990.0, "需要覆盖 1400–2000nm 波段，当前波长范围 1350.0–1990.0nm"},
      {1400.5, 2100.0, "需要覆盖 1400–2000nm 波段，当前波长范围 1400.5–2100.0nm"},
      {900.0, 1999.94, "需要覆盖 1400–2000nm 波段，当前波长范围 900.0–1999.9nm"},
  };
  for (const auto& c : cases) {
    const std::vector<double> wl = {c.first, (c.first + c.last) / 2, c.last};
    const std::vector<double> refl(3, 0.5);
    try {
      estimate_water_content(wl, refl);
      ADD_FAILURE() << c.message;
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Touching both limits exactly is enough.
  const Spectrum exact = make(1400.0, 2000.0, 5.0, [](double) { return 0.5; });
  EXPECT_NO_THROW(estimate_water_content(exact.wl, exact.refl));
}

TEST(WaterContent, BandDepthsGiveTheEstimate) {
  const Spectrum flat = make(1000.0, 2500.0, 2.0, [](double) { return 0.5; });
  const WaterEstimate w0 = estimate_water_content(flat.wl, flat.refl);
  // On a flat spectrum each band equals the baseline, so both depths are 0 and the constant 5.0
  // remains.
  EXPECT_DOUBLE_EQ(w0.water_pct, 5.0);
  EXPECT_EQ(w0.ci_pct, 1.5);

  // 0.3 inside the first band, 0.5 elsewhere, sampled every 1 nm so the grid is exact:
  // 101 of the 601 grid points are 0.3.
  const Spectrum dip = make(1300.0, 2100.0, 1.0, [](double w) { return w >= 1400 && w <= 1500 ? 0.3 : 0.5; });
  // The baseline is the mean over 1400 to 2000 nm, bands included: 280.3 / 601, about 0.466. The
  // depths are then about 0.357 and -0.072, giving 5 + 10.70 - 1.80, about 13.9. The negative
  // depth of the second band counts in full.
  const double baseline = (101 * 0.3 + 500 * 0.5) / 601.0;
  const double expected = 5.0 + 30.0 * (1 - 0.3 / baseline) + 25.0 * (1 - 0.5 / baseline);
  EXPECT_NEAR(estimate_water_content(dip.wl, dip.refl).water_pct, expected, 1e-12);
}

TEST(WaterContent, EstimateStaysWithin0To100) {
  // Bands brighter than the rest: negative depths push the formula below 0.
  const Spectrum bright =
      make(1300.0, 2100.0, 1.0, [](double w) { return (w <= 1500 || w >= 1900) ? 0.9 : 0.1; });
  // The mean is (202 * 0.9 + 399 * 0.1) / 601, about 0.369, so each depth is about -1.44 and the
  // formula gives about -74 before it is limited to 0.
  EXPECT_EQ(estimate_water_content(bright.wl, bright.refl).water_pct, 0.0);
  // Negative reflectance in the bands (a bad dark reference) pushes it above 100.
  const Spectrum deep =
      make(1300.0, 2100.0, 1.0, [](double w) { return (w <= 1500 || w >= 1900) ? -3.0 : 4.0; });
  // The mean is (202 * -3 + 399 * 4) / 601, about 1.65, so each depth is about 2.82 and the
  // formula gives about 160 before the limit.
  EXPECT_EQ(estimate_water_content(deep.wl, deep.refl).water_pct, 100.0);
  // A zero baseline falls back to 1.0.
  const Spectrum zero = make(1300.0, 2100.0, 1.0, [](double) { return 0.0; });
  // With 1.0 as divisor each depth is 1 - 0 / 1 = 1, so both weights count in full and the result
  // is 60 instead of NaN.
  EXPECT_DOUBLE_EQ(estimate_water_content(zero.wl, zero.refl).water_pct, 5.0 + 30.0 + 25.0);
}

TEST(WaterContent, UnusableInputIsRefused) {
  // The wavelengths cover the range, so the refusal must come from the values, none of which is a
  // number.
  const Spectrum s = make(1300.0, 2100.0, 10.0, [](double) { return NAN; });
  EXPECT_THROW(estimate_water_content(s.wl, s.refl), InvalidArgument);
  // 80 valid values against 81 wavelengths, so the length is the one thing wrong.
  std::vector<double> short_refl(s.wl.size() - 1, 0.5);
  EXPECT_THROW(estimate_water_content(s.wl, short_refl), InvalidArgument);
  EXPECT_THROW(estimate_water_content({}, {}), InvalidArgument);
}

}  // namespace
}  // namespace bl
