// Thermal (Planck) fit: recovery of known temperatures, SciPy reference fits,
// segment means and the exact texts of the result.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "common/errors.h"
#include "common/json.h"
#include "numerics/filters.h"
#include "spectrum_ops/spectrum_fitting_module.h"

namespace {

// Checks the Planck fit and its helpers by feeding them curves with a known answer, or JSON
// fixtures with reference results, and comparing numbers and formatted texts. planck_curve builds
// input from the same bl::planck_model that the expectations rest on, with C₂ = 14388 / T in μm,
// so a temperature and a C₂ convert into one another throughout. Fitted parameters come back as
// text through text_param, so comparisons made from them can be no finer than the printed digits.
// The tests share no state and can run in any order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> vec(const bl::Json& a) {
  std::vector<double> v;
  // JSON has no NaN, so a null in a fixture stands for a missing sample and becomes NaN here.
  for (const auto& e : a) v.push_back(e.is_null() ? kNaN : e.get<double>());
  return v;
}

struct Curve {
  std::vector<double> wl, y;
};

Curve planck_curve(double from, double to, double step, double A, double T) {
  Curve c;
  // The 1e-9 slack keeps the end point when repeated addition lands slightly above it; 900 to 2500
  // in steps of 8 gives 201 samples.
  for (double w = from; w <= to + 1e-9; w += step) {
    c.wl.push_back(w);
    // Wavelengths are stored in nm but the model takes μm, hence the factor 0.001. For 3081 K the
    // third argument is 14388 / 3081 ≈ 4.670 μm.
    c.y.push_back(bl::planck_model(w * 0.001, A, 14388.0 / T));
  }
  return c;
}

// Works for parameters stored as text; std::get throws std::bad_variant_access on one held as a
// double, such as planck_weight. An absent name yields "<missing>", which std::stod then rejects
// with an exception instead of passing as a number.
std::string text_param(const bl::FitResult& r, const std::string& name) {
  for (const auto& [n, v] : r.params)
    if (n == name) return std::get<std::string>(v);
  return "<missing>";
}

TEST(ThermalFit, RecoversANoiselessPlanckCurve) {
  // The model is fitted to trimmed 80 nm segment means, which sit slightly off
  // the curve; the optimum (SciPy agrees) is 3073.0 K for a 3081 K curve.
  const Curve c = planck_curve(900, 2500, 8, 380.0, 3081.0);
  const bl::FitResult r = bl::fit_thermal(c.wl, c.y, 1.0);
  const double T = std::stod(text_param(r, "T_eff (K)"));
  EXPECT_NEAR(T, 3081.0, 10.0);
  EXPECT_EQ(text_param(r, "T_eff (K)"), "3073");
  // Consistent with the temperature above: 14388 / 4.6820 ≈ 3073.
  EXPECT_EQ(text_param(r, "C₂ (μm)"), "4.6820");
  EXPECT_GT(r.R2, 0.9999);
  // The loop below indexes by c.y.size(), so a length mismatch has to end the test here.
  ASSERT_EQ(r.irr_fit.size(), c.y.size());
  double max_rel = 0.0;
  for (size_t i = 0; i < c.y.size(); ++i) max_rel = std::max(max_rel, std::abs(r.residuals[i]) / c.y[i]);
  EXPECT_LT(max_rel, 0.01);
  EXPECT_EQ(r.wl, c.wl);
  EXPECT_EQ(r.irr_raw, c.y);
}

TEST(ThermalFit, BlendsWithTheSmoothedMeasurementAndFormatsItsTexts) {
  const Curve c = planck_curve(900, 2500, 8, 380.0, 3081.0);
  const bl::FitResult pure = bl::fit_thermal(c.wl, c.y, 1.0);
  const bl::FitResult r = bl::fit_thermal(c.wl, c.y, 0.8);
  // Smoothing is repeated here with a 7-sample window and cubic polynomial. The blend check holds
  // only if fit_thermal smooths with the same two settings and finds the same Planck curve
  // whatever the weight.
  const std::vector<double> S = bl::savgol_filter(c.y, 7, 3);
  for (size_t i = 0; i < c.y.size(); ++i) {
    EXPECT_NEAR(r.irr_fit[i], 0.8 * pure.irr_fit[i] + 0.2 * S[i], 1e-12 * c.y[i]);
    EXPECT_DOUBLE_EQ(r.residuals[i], c.y[i] - r.irr_fit[i]);
  }

  ASSERT_EQ(r.params.size(), 4u);
  EXPECT_EQ(r.params[0].first, "A");
  EXPECT_EQ(r.params[1].first, "C₂ (μm)");
  EXPECT_EQ(r.params[2].first, "T_eff (K)");
  EXPECT_EQ(r.params[3].first, "planck_weight");
  EXPECT_EQ(r.model_name, "Thermal (Planck)");
  EXPECT_EQ(text_param(r, "A"), "3.8492e+02");
  EXPECT_DOUBLE_EQ(std::get<double>(r.params[3].second), 0.8);
  EXPECT_EQ(r.notes, "等效色温 3073 K，混合权重 80% 普朗克");
  EXPECT_EQ(bl::fit_thermal(c.wl, c.y, 0.92).notes, "等效色温 3073 K，混合权重 92% 普朗克");

  char head[128];
  // R² and the noise are formatted from the result itself, so the summary check pins their layout
  // and digits without hard-coding their values.
  std::snprintf(head, sizeof head, "[Thermal (Planck)]  R²=%.4f  noise_σ=%.4f", r.R2, r.noise_std);
  EXPECT_EQ(r.summary(), std::string(head) +
                             "\n  A = 3.8492e+02\n  C₂ (μm) = 4.6820\n  T_eff (K) = 3073\n"
                             "  planck_weight = 0.8\n  注: 等效色温 3073 K，混合权重 80% 普朗克");
}

TEST(ThermalFit, MatchesScipyLeastSquares) {
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/thermal_fixtures.json");
  const bl::Json fx = bl::Json::parse(in);
  for (const auto& c : fx["thermal"]) {
    const std::string name = c["name"];
    const auto wl = vec(c["wl"]), irr = vec(c["irr"]);
    // The segment means are compared before the fit, so a mismatch shows up as a segmentation
    // difference and not merely as wrong fit parameters.
    const auto seg = bl::robust_segment_means(wl, irr, c["seg_width"].get<double>());
    const auto sx = vec(c["seg_x"]), sy = vec(c["seg_y"]);
    ASSERT_EQ(seg.size(), sx.size()) << name;
    for (size_t i = 0; i < seg.size(); ++i) {
      EXPECT_NEAR(seg[i].wl, sx[i], 1e-9) << name;
      EXPECT_NEAR(seg[i].value, sy[i], 1e-12 * std::abs(sy[i]) + 1e-15) << name;
    }
    const bl::FitResult r =
        bl::fit_thermal(wl, irr, c["planck_weight"].get<double>(), c["seg_width"].get<double>());
    const double C2 = c["C2"].get<double>();
    const double fit_C2 = std::stod(text_param(r, "C₂ (μm)"));
    const double fit_A = std::stod(text_param(r, "A"));
    // The absolute 1e-4 covers the four-decimal text, whose rounding alone can shift C₂ by
    // 0.00005.
    EXPECT_NEAR(fit_C2, C2, 1e-4 + 1e-4 * C2) << name;
    EXPECT_NEAR(fit_A, c["A"].get<double>(), 1e-3 * c["A"].get<double>()) << name;
    EXPECT_NEAR(r.R2, c["R2"].get<double>(), 1e-5) << name;
    EXPECT_NEAR(r.noise_std, c["noise_std"].get<double>(), 1e-3 * c["noise_std"].get<double>()) << name;
    const auto want = vec(c["irr_fit"]);
    ASSERT_EQ(r.irr_fit.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(r.irr_fit[i], want[i], 1e-3 * std::abs(want[i]) + 1e-9) << name << " [" << i << "]";
  }
}

TEST(ThermalFit, TemperatureDoesNotDependOnTheDataScale) {
  // Counts-sized data (a peak of 30,000) once put A on its bound and the
  // temperature thousands of kelvin off.
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/thermal_fixtures.json");
  const bl::Json fx = bl::Json::parse(in);
  std::vector<double> wl;
  for (double w = 400.0; w < 1100.0; w += 1.0) wl.push_back(w);
  for (const auto& c : fx["scales"]) {
    const double T = c["T"].get<double>(), peak = c["peak"].get<double>();
    const std::string name = std::to_string(T) + " K, peak " + std::to_string(peak);
    std::vector<double> irr;
    double top = 0.0;
    // The first pass finds the highest value on this grid and the second scales by it, so the
    // largest sample equals `peak` even where the true Planck maximum lies outside 400–1099 nm.
    for (double w : wl) top = std::max(top, bl::planck_model(w * 0.001, 1.0, 14388.0 / T));
    for (double w : wl) irr.push_back(bl::planck_model(w * 0.001, 1.0, 14388.0 / T) / top * peak);
    const bl::FitResult r = bl::fit_thermal(wl, irr, 1.0);
    // Derived from C₂ because T_eff is printed in whole kelvins, too coarse for the 1 K comparison
    // below.
    const double fit_T = 14388.0 / std::stod(text_param(r, "C₂ (μm)"));
    EXPECT_LE(std::abs(fit_T - T), 0.01 * T) << name;
    EXPECT_NEAR(fit_T, c["T_fit"].get<double>(), 1.0) << name;
    EXPECT_GT(r.R2, 0.999) << name;
  }
}

TEST(ThermalFit, SteepBlueSpectrumStopsAtTheTemperatureBound) {
  std::vector<double> wl, y;
  for (double w = 350; w < 900; w += 2) {
    wl.push_back(w);
    // A Planck curve falls no faster than λ⁻⁴, so λ⁻⁸ data pushes the fit towards ever higher
    // temperatures until C₂ meets its lower bound: 14388 / 2.0 = 7194 K.
    y.push_back(5.0 * std::pow(w / 350.0, -8.0));
  }
  const bl::FitResult r = bl::fit_thermal(wl, y);
  EXPECT_EQ(text_param(r, "C₂ (μm)"), "2.0000");
  EXPECT_EQ(text_param(r, "T_eff (K)"), "7194");
}

TEST(SegmentMeans, TrimOnlyFromFiveSamples) {
  // Segment 0 (0 ≤ λ < 10) holds 4 samples, segment 1 holds 5, segment 2 holds 2
  // (skipped); the last sample sits on the grid end and belongs to no segment.
  const std::vector<double> wl{0, 1, 2, 3, 10, 11, 12, 13, 14, 20, 21, 30};
  const std::vector<double> y{1, 2, 3, 100, 1, 2, 3, 4, 100, 7, 7, 9};
  const auto seg = bl::robust_segment_means(wl, y, 10.0);
  ASSERT_EQ(seg.size(), 2u);
  // The position is the middle of the segment, not the mean of its wavelengths, which would be
  // 1.5.
  EXPECT_DOUBLE_EQ(seg[0].wl, 5.0);
  // Four samples are averaged untrimmed: (1 + 2 + 3 + 100) / 4 = 26.5.
  EXPECT_DOUBLE_EQ(seg[0].value, 26.5);
  EXPECT_DOUBLE_EQ(seg[1].wl, 15.0);
  // With five samples the lowest and highest drop out: (2 + 3 + 4) / 3 = 3, where a plain mean
  // would give 22.
  EXPECT_DOUBLE_EQ(seg[1].value, 3.0);
  EXPECT_TRUE(bl::robust_segment_means({}, {}, 10.0).empty());
  EXPECT_THROW(bl::robust_segment_means(wl, y, 0.0), bl::InvalidArgument);
  // NaN compares false with everything, so a plain "width <= 0" test would let it through.
  EXPECT_THROW(bl::robust_segment_means(wl, y, kNaN), bl::InvalidArgument);
}

TEST(ThermalFit, FailsCleanlyOnUnfittableData) {
  const Curve narrow = planck_curve(1000, 1080, 2, 380, 3000);  // one segment only
  EXPECT_THROW(bl::fit_thermal(narrow.wl, narrow.y), bl::Error);
  const Curve six = planck_curve(900, 1400, 100, 380, 3000);
  EXPECT_THROW(bl::fit_thermal(six.wl, six.y, 0.8), bl::Error);  // too short to smooth
  std::vector<double> nan_y(200, kNaN), wl200;
  for (int i = 0; i < 200; ++i) wl200.push_back(900 + 3 * i);
  EXPECT_THROW(bl::fit_thermal(wl200, nan_y), bl::Error);
  // Arrays of unequal length are a caller's mistake and raise InvalidArgument.
  EXPECT_THROW(bl::fit_thermal(wl200, std::vector<double>(10, 1.0)), bl::InvalidArgument);
  EXPECT_THROW(bl::fit_thermal({}, {}), bl::Error);
}

TEST(FitResultSummary, NumbersPrintAsPythonWouldAndNotesAreOptional) {
  bl::FitResult r;
  r.model_name = "Gaussian";
  r.R2 = 0.99996;
  r.noise_std = 1.23456;
  // The values straddle the points where Python's repr changes form: whole floats keep ".0", while
  // 1e-5 and 1e16 switch to an exponent. With notes left empty, the summary ends after the last
  // parameter, without a newline.
  r.params = {{"w", 1.0}, {"x", 0.92}, {"y", 1e-5}, {"z", 1e16}, {"t", "text"}, {"n", -2.5e-3}};
  EXPECT_EQ(r.summary(),
            "[Gaussian]  R²=1.0000  noise_σ=1.2346\n  w = 1.0\n  x = 0.92\n  y = 1e-05\n"
            "  z = 1e+16\n  t = text\n  n = -0.0025");
}

}  // namespace
