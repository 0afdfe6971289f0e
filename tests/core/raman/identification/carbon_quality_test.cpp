/*
 * Runs the carbon band fit, the grading, the layer estimate and the whole analysis on synthetic
 * spectra whose bands are known in advance. carbon() draws Lorentzian bands on a rippled base,
 * analyze_carbon() fits them, and peak() picks one band out of the result by name. Passing false
 * as the third argument leaves preprocessing out, so fitted heights and widths can be held closely
 * to the drawn ones. The grade and layer texts are compared word for word, so a change of wording
 * fails here too.
 */
#include "raman/identification/carbon_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/errors.h"
#include "common/json.h"

namespace bl {
namespace {

// amp is the height above the base at the centre, and fwhm is the full width, which the generators
// halve before using it.
struct Line {
  double centre, amp, fwhm;
};

// Lorentzian bands on a flat base with a small deterministic ripple.
struct Spectrum {
  std::vector<double> x, y;
};
// Samples lie 1 cm⁻¹ apart with both ends included, so the defaults give 3101 points.
Spectrum carbon(const std::vector<Line>& lines, double from = 100.0, double to = 3200.0, double base = 50.0,
                double hump = 0.0) {
  Spectrum s;
  int k = 0;
  for (double x = from; x <= to; x += 1.0, ++k) {
    // 7919 leaves 14 on division by 17, so k steps through all 17 residues before repeating. The
    // ripple runs from -5 to about +4.4 and is the same on each run.
    double y = base + 10.0 * (((k * 7919) % 17) / 17.0 - 0.5);  // ripple, std ≈ 2.9
    // A broad Gaussian stands in for fluorescence: full height at 1800, down to 1/e at 600 and
    // 3000.
    y += hump * std::exp(-std::pow((x - 1800.0) / 1200.0, 2));
    for (const Line& l : lines) {
      const double g = l.fwhm / 2.0;
      // At the centre this adds amp and at g away half of it: 800 high and 20 wide gives 800 at
      // 1582 and 400 at 1572 and 1592.
      y += l.amp * g * g / ((x - l.centre) * (x - l.centre) + g * g);
    }
    s.x.push_back(x);
    s.y.push_back(y);
  }
  return s;
}

// The reference points into q.peaks, so q must outlive it. A missing name throws, which fails the
// test instead of comparing some other band.
const CarbonPeak& peak(const CarbonQuality& q, const std::string& name) {
  for (const auto& p : q.peaks) {
    if (p.name == name) return p;
  }
  throw std::runtime_error("no peak " + name);
}

TEST(CarbonQuality, BandFitRecoversLorentzian) {
  const auto s = carbon({{1582.0, 800.0, 20.0}});
  // The drawn centre is 2 away from the nominal 1580 passed in, so a fit that merely returned its
  // start would fail the centre check.
  const CarbonPeak g = fit_carbon_band(s.x, s.y, "G", 1580.0, 40.0);
  EXPECT_TRUE(g.found);
  EXPECT_NEAR(g.center_cm, 1582.0, 0.05);
  EXPECT_NEAR(g.intensity, 800.0, 8.0);
  EXPECT_NEAR(g.fwhm_cm, 20.0, 0.3);
}

TEST(CarbonQuality, BandNotFoundCases) {
  const auto flat = carbon({});
  std::vector<double> constant(flat.x.size(), 5.0);
  const CarbonPeak f = fit_carbon_band(flat.x, constant, "G", 1580.0, 40.0);
  EXPECT_FALSE(f.found);
  // A band that is not found reports the nominal centre it was asked for, with zero height and
  // width. Check found before using center_cm.
  EXPECT_EQ(f.center_cm, 1580.0);
  EXPECT_EQ(f.intensity, 0.0);
  EXPECT_EQ(f.fwhm_cm, 0.0);
  EXPECT_EQ(f.name, "G");
  // Only ripple: below three noise deviations.
  EXPECT_FALSE(fit_carbon_band(flat.x, flat.y, "D", 1350.0, 50.0).found);
  // Fewer than 5 samples in the window.
  const std::vector<double> x{1570.0, 1575.0, 1580.0, 1585.0}, y{1.0, 5.0, 9.0, 2.0};
  EXPECT_FALSE(fit_carbon_band(x, y, "G", 1580.0, 40.0).found);
}

TEST(CarbonQuality, GradeThresholdsAndTexts) {
  struct Case {
    std::optional<double> ratio;
    bool g;
    const char* grade;
    const char* reason;
  };
  // Lower limits belong to the worse grade: 0.1 is already 良, 0.5 中 and 1.5 差. The grade uses the
  // unrounded ratio while the text shows two decimals, so 0.4999 prints as 0.50 and still grades
  // 良.
  const Case cases[] = {
      {0.0999, true, "优", "I_D/I_G=0.10 < 0.1，几乎无缺陷"},
      {0.1, true, "良", "I_D/I_G=0.10，缺陷较少"},
      {0.4999, true, "良", "I_D/I_G=0.50，缺陷较少"},
      {0.5, true, "中", "I_D/I_G=0.50，缺陷明显"},
      {1.5, true, "差", "I_D/I_G=1.50 ≥ 1.5，严重缺陷"},
      {3.256, true, "差", "I_D/I_G=3.26 ≥ 1.5，严重缺陷"},
      {std::nullopt, true, "中", "未检测到 D 峰或 D 峰拟合失败，仅 G 峰可见"},
      {std::nullopt, false, "差", "未检测到 G 峰，无法判断碳材料品质"},
  };
  for (const auto& c : cases) {
    const auto [grade, reason] = grade_carbon(c.ratio, c.g);
    EXPECT_EQ(grade, c.grade) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(CarbonQuality, LayerThresholds) {
  struct Case {
    double r, w;
    const char* text;
  };
  // Exactly 2.0 is bilayer and exactly 1.0 is few-layer, so those limits exclude their own value.
  // A ratio of 2.5 with a width of 40 or more goes to bulk, not down to bilayer.
  const Case cases[] = {{2.5, 30.0, "单层"}, {2.5, 45.0, "多层 / 块状"},     {2.5, 40.0, "多层 / 块状"},
                        {2.0, 30.0, "双层"}, {1.0, 60.0, "少层（3–10 层）"}, {0.4, 30.0, "多层 / 块状"},
                        {1.01, 50.0, "双层"}};
  for (const auto& c : cases) EXPECT_EQ(estimate_layers(c.r, c.w), c.text) << c.r << " " << c.w;
}

TEST(CarbonQuality, GrapheneLayersFromFittedBands) {
  for (const auto& [width, text] : {std::pair{30.0, "单层"}, {45.0, "多层 / 块状"}}) {
    // The heights give 1000 / 400 = 2.5 in both rounds, so the width alone moves the answer across
    // the limit of 40.
    const auto s = carbon({{1582.0, 400.0, 16.0}, {2680.0, 1000.0, width}});
    const CarbonQuality q = analyze_carbon(s.x, s.y, false);
    EXPECT_EQ(q.material, "graphene") << width;
    // ASSERT stops the test here; going on would dereference an empty optional.
    ASSERT_TRUE(q.i2d_over_ig.has_value());
    EXPECT_NEAR(*q.i2d_over_ig, 2.5, 0.1) << width;
    EXPECT_NEAR(peak(q, "2D").fwhm_cm, width, 1.0);
    EXPECT_EQ(q.layers_estimate, std::optional<std::string>(text)) << width;
    EXPECT_FALSE(q.cnt_diameter_nm.has_value());
    // No D band: graded on G alone.
    EXPECT_FALSE(q.id_over_ig.has_value());
    EXPECT_EQ(q.grade, "中");
    EXPECT_EQ(q.grade_reason, "未检测到 D 峰或 D 峰拟合失败，仅 G 峰可见");
    // Preprocessing flattens the broad 2D band somewhat but keeps the material.
    EXPECT_EQ(analyze_carbon(s.x, s.y).material, "graphene") << width;
  }
}

TEST(CarbonQuality, DefectiveGraphiteWithFluorescence) {
  // The hump is three times the G height. Beneath it D/G is 300 / 1000 = 0.3, inside the 良 range,
  // and 2D/G is only 0.2.
  const auto s =
      carbon({{1350.0, 300.0, 40.0}, {1580.0, 1000.0, 25.0}, {2700.0, 200.0, 60.0}, {2940.0, 100.0, 60.0}},
             100.0, 3200.0, 100.0, 3000.0);
  const CarbonQuality q = analyze_carbon(s.x, s.y);
  EXPECT_EQ(q.material, "graphite");
  // The list keeps a fixed order and also holds bands that were not found, so its size says
  // nothing about how many were fitted.
  ASSERT_EQ(q.peaks.size(), 4u);
  EXPECT_EQ(q.peaks[0].name, "D");
  EXPECT_EQ(q.peaks[1].name, "G");
  EXPECT_EQ(q.peaks[2].name, "2D");
  EXPECT_EQ(q.peaks[3].name, "D+G");
  ASSERT_TRUE(q.id_over_ig.has_value());
  EXPECT_NEAR(*q.id_over_ig, 0.3, 0.05);
  ASSERT_TRUE(q.g_fwhm.has_value());
  EXPECT_NEAR(*q.g_fwhm, 25.0, 5.0);  // the ALS pass trims the flanks a little
  EXPECT_EQ(q.grade, "良");
  // rfind with position 0 tests for a prefix. The later digits depend on what preprocessing does
  // to the heights.
  EXPECT_EQ(q.grade_reason.rfind("I_D/I_G=0.", 0), 0u) << q.grade_reason;
  EXPECT_FALSE(q.layers_estimate.has_value());
}

TEST(CarbonQuality, NanotubeRbmDecidesMaterial) {
  // Strong graphene-like 2D as well: the RBM still makes it a nanotube.
  const auto s =
      carbon({{186.0, 600.0, 8.0}, {1350.0, 100.0, 30.0}, {1590.0, 1000.0, 20.0}, {2680.0, 1500.0, 30.0}});
  EXPECT_EQ(detect_material(s.x, s.y), "cnt");
  const CarbonQuality q = analyze_carbon(s.x, s.y, false);
  EXPECT_EQ(q.material, "cnt");
  ASSERT_EQ(q.peaks.size(), 5u);
  EXPECT_EQ(q.peaks[4].name, "RBM");
  EXPECT_NEAR(q.peaks[4].center_cm, 186.0, 0.1);
  ASSERT_TRUE(q.cnt_diameter_nm.has_value());
  // 248 / 186 = 1.333. The 0.1 allowed on the centre moves this by less than 0.001.
  EXPECT_NEAR(*q.cnt_diameter_nm, 1.333, 0.001);
  EXPECT_FALSE(q.layers_estimate.has_value());
  // The drawn ratio is 100 / 1000 = 0.1, on the edge between 优 and 良, so this grade needs the
  // fitted ratio to land just under it. A change to the ripple, the heights or the fit can tip it.
  EXPECT_EQ(q.grade, "优");
}

TEST(CarbonQuality, ABandPinnedAtItsWindowEdgeIsNotFound) {
  // fixtures/gen_carbon_bound.py: SciPy's bounded fit of the D+G window puts
  // the centre on the window's lower bound, on the 2D band's tail, with an
  // amplitude of some thirty noise deviations.
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/fixtures/carbon_bound_fixtures.json");
  const Json ref = Json::parse(in);
  // These two checks guard the premise: the reference centre sits on the bound, and its height
  // would pass the three-deviation noise test, so noise cannot explain the rejection.
  ASSERT_NEAR(ref["scipy_centre"].get<double>(), ref["lower_bound"].get<double>(), 1e-6);
  ASSERT_GT(ref["scipy_amp_over_noise"].get<double>(), 3.0);
  Spectrum s;
  int k = 0;
  for (double x = 100.0; x <= 3200.0; x += 1.0, ++k) {
    // The ripple is a tenth of the one in carbon(), so the 2D tail stands clear of it. At 2940
    // that tail is still 1500 * 900 / (62500 + 900), about 21.
    double y = 50.0 + 1.0 * (((k * 7919) % 17) / 17.0 - 0.5);
    for (const Line& l : {Line{1582.0, 400.0, 16.0}, Line{2690.0, 1500.0, 60.0}}) {
      const double g = l.fwhm / 2.0;
      y += l.amp * g * g / ((x - l.centre) * (x - l.centre) + g * g);
    }
    s.x.push_back(x);
    s.y.push_back(y);
  }
  const CarbonQuality q = analyze_carbon(s.x, s.y, false);
  const CarbonPeak& dg = peak(q, "D+G");
  EXPECT_FALSE(dg.found) << "centre " << dg.center_cm;
  // The rejected band reports its nominal centre, not the bound where the fit stopped.
  EXPECT_DOUBLE_EQ(dg.center_cm, 2940.0);
  // The bands inside their windows are still found.
  EXPECT_TRUE(peak(q, "G").found);
  EXPECT_TRUE(peak(q, "2D").found);
  EXPECT_EQ(q.material, "graphene");
}

TEST(CarbonQuality, SpectrumWithoutGWindow) {
  // The spectrum ends at 1500, short of the G band near 1580, so neither a ratio nor a G width can
  // be formed.
  const auto s = carbon({{1350.0, 300.0, 40.0}}, 100.0, 1500.0);
  const CarbonQuality q = analyze_carbon(s.x, s.y);
  EXPECT_EQ(q.material, "unknown");
  EXPECT_EQ(q.grade, "差");
  EXPECT_EQ(q.grade_reason, "未检测到 G 峰，无法判断碳材料品质");
  EXPECT_FALSE(q.id_over_ig.has_value());
  EXPECT_FALSE(q.g_fwhm.has_value());
  EXPECT_EQ(detect_material(std::vector<double>(7, 1.0), std::vector<double>(7, 1.0)), "unknown");
}

TEST(CarbonQuality, BadInput) {
  try {
    analyze_carbon(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2});
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "shift_cm 与 intensity_raw 长度必须一致");
  }
  // NaNs and empty spectra degrade to not-found bands, never a failure.
  auto s = carbon({{1580.0, 1000.0, 25.0}});
  // Every third sample is lost, the first included, which leaves pairs of good samples between the
  // gaps.
  for (size_t i = 0; i < s.y.size(); i += 3) s.y[i] = NAN;
  const CarbonQuality q = analyze_carbon(s.x, s.y);
  EXPECT_EQ(q.peaks.size(), 4u);
  const CarbonQuality e = analyze_carbon(std::vector<double>{}, std::vector<double>{});
  EXPECT_EQ(e.material, "unknown");
  EXPECT_EQ(e.grade, "差");
}

}  // namespace
}  // namespace bl
