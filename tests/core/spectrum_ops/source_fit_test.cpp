// Source-type fits (discharge, LED, fluorescence, mixed), the classifier, the
// dispatching entry and the dual-detector merge against SciPy reference fits
// (gen_source_fit_fixtures.py), and the profiles and solver beneath them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>

#include "common/errors.h"
#include "common/json.h"
#include "numerics/bounded_least_squares.h"
#include "spectrum_ops/dual_detector_merge.h"
#include "spectrum_ops/line_profiles.h"
#include "spectrum_ops/source_fitting.h"

namespace {

// Compares the fitting functions with reference curves, statistics and parameters held in one JSON
// fixture file, which is parsed on first use and then shared read-only by the tests. A spectrum is
// looked up by name, rebuilt from its start, step and count, and passed to a fit;
// expect_matches_reference() then judges the curve, and num_param() and text_param() read single
// values out of the result's name/value list. The profile and solver tests leave the fixtures
// alone and check against finite differences, limiting cases and problems whose answer is known
// beforehand. No test depends on another having run.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The function-local static is filled by the lambda on the first call only, so the file is parsed
// once however many tests ask for it. The reference stays valid for the rest of the run.
const bl::Json& fixtures() {
  static const bl::Json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/source_fit_fixtures.json");
    return bl::Json::parse(in);
  }();
  return j;
}

// JSON has no NaN literal, so null stands for it in the fixtures. The merge test relies on this to
// tell grid points without data from real values.
std::vector<double> vec(const bl::Json& a) {
  std::vector<double> v;
  for (const auto& e : a) v.push_back(e.is_null() ? kNaN : e.get<double>());
  return v;
}

struct Spectrum {
  std::vector<double> wl, irr;
};

Spectrum spectrum(const bl::Json& s) {
  Spectrum out;
  // Each wavelength is computed from its index rather than by adding the step repeatedly, so
  // rounding errors do not build up along the axis. The irradiance array is taken as stored, and
  // its length has to agree with n.
  const double wl0 = s["wl0"].get<double>(), step = s["step"].get<double>();
  for (int i = 0; i < s["n"].get<int>(); ++i) out.wl.push_back(wl0 + step * i);
  out.irr = vec(s["irr"]);
  return out;
}

Spectrum named(const std::string& name) {
  return spectrum(fixtures()["spectra"][name]);
}

// The returned pointer looks into r.params, so it must not outlive the result it came from. The
// first entry with the name wins, and nullptr means that there is none.
const bl::FitParamValue* find_param(const bl::FitResult& r, const std::string& name) {
  for (const auto& [n, v] : r.params)
    if (n == name) return &v;
  return nullptr;
}

// Numbers are stored in the result as text, so the value read back has only the printed digits and
// a tolerance on it cannot be tighter than that. A missing name records a failure and yields NaN,
// which lets the remaining checks of the test still run.
double num_param(const bl::FitResult& r, const std::string& name) {
  const auto* v = find_param(r, name);
  if (!v) {
    ADD_FAILURE() << "missing parameter " << name;
    return kNaN;
  }
  return std::stod(std::get<std::string>(*v));
}

// Gives a marker text instead of failing, so that a test can also assert that a parameter is
// absent, as the Hg-Ar test does for a ninth line.
std::string text_param(const bl::FitResult& r, const std::string& name) {
  const auto* v = find_param(r, name);
  return v ? std::get<std::string>(*v) : "<missing>";
}

// Largest difference between two curves relative to the larger curve maximum.
double curve_gap(const std::vector<double>& a, const std::vector<double>& b) {
  // NaN makes the caller's EXPECT_LT fail, because a comparison with NaN is false. Curves of
  // different length therefore cannot pass as equal.
  if (a.size() != b.size()) return kNaN;
  double gap = 0.0, scale = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    gap = std::max(gap, std::abs(a[i] - b[i]));
    // The scale is the maximum of both curves together, so the gap is relative to the peak and not
    // to each sample. Weak tails where both curves are near zero do not inflate it.
    scale = std::max({scale, std::abs(a[i]), std::abs(b[i])});
  }
  return gap / scale;
}

void expect_matches_reference(const bl::FitResult& r, const bl::Json& ref, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_LT(curve_gap(r.irr_fit, vec(ref["irr_fit"])), 2e-5);
  EXPECT_NEAR(r.R2, ref["R2"].get<double>(), 1e-6);
  // The relative tolerance vanishes when the reference noise is close to zero; the added 1e-9
  // keeps the check meaningful there.
  EXPECT_NEAR(r.noise_std, ref["noise_std"].get<double>(), 1e-4 * ref["noise_std"].get<double>() + 1e-9);
  // ASSERT leaves only this helper and not the calling test, but that is enough to keep the loop
  // below from indexing past the residuals.
  ASSERT_EQ(r.residuals.size(), r.irr_raw.size());
  // Residuals are defined as raw minus fit, and the sign matters here. Every 37th sample is
  // checked, which covers the whole axis without a check for each point.
  for (size_t i = 0; i < r.residuals.size(); i += 37)
    EXPECT_DOUBLE_EQ(r.residuals[i], r.irr_raw[i] - r.irr_fit[i]);
}

// ---- profiles and solver ---------------------------------------------------

TEST(LineProfiles, AnalyticDerivativesMatchCentralDifferences) {
  struct Case {
    bl::LineProfile profile;
    std::vector<double> p;
    const char* name;
  };
  // The parameter order is fixed per profile: position first, then the widths or shape values. The
  // log-normal position is given as a logarithm, hence std::log(500.0), while the others are in
  // the unit of x.
  const std::vector<Case> cases = {
      {bl::LineProfile::GaussianFwhm, {500.0, 2.0, 3.0}, "gauss fwhm"},
      {bl::LineProfile::Lorentzian, {500.0, 2.0, 3.0}, "lorentz"},
      {bl::LineProfile::Voigt, {500.0, 1.3, 0.7, 3.0}, "voigt"},
      {bl::LineProfile::Voigt, {500.0, 1.3, 0.0, 3.0}, "voigt, no Lorentzian width"},
      {bl::LineProfile::AsymmetricGauss, {500.0, 10.0, 25.0, 2.0}, "asymmetric gauss"},
      {bl::LineProfile::Gaussian, {500.0, 4.0, 2.0}, "gauss"},
      {bl::LineProfile::LogNormal, {std::log(500.0), 0.08, 50.0}, "lognormal"},
      {bl::LineProfile::SkewNormal, {500.0, 30.0, -2.5, 40.0}, "skew normal"},
      {bl::LineProfile::GeneralisedGauss, {500.0, 30.0, 2.7, 1.5}, "generalised gauss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t k = static_cast<size_t>(bl::profile_param_count(c.profile));
    // profile_value() receives bare pointers without a length, so the parameter count has to agree
    // before p and grad are handed over.
    ASSERT_EQ(k, c.p.size());
    // The points lie on both sides of the centre at 500, near it and far out, but not on it. The
    // centre is shifted by only 5e-4, so even 499.9 stays on its own side of the asymmetric
    // profile's join during the difference.
    for (double x : {470.0, 497.3, 499.9, 500.6, 508.0, 560.0}) {
      std::vector<double> grad(k);
      bl::profile_value(c.profile, x, c.p.data(), grad.data());
      for (size_t j = 0; j < k; ++j) {
        std::vector<double> up = c.p, dn = c.p;
        // The step grows with the parameter: 5e-4 for a centre of 500, but 1e-6 for a width of
        // 0.7. A fixed tiny step would lose its digits to rounding at the large values.
        const double h = 1e-6 * std::max(1.0, std::abs(c.p[j]));
        up[j] += h;
        dn[j] -= h;
        // A Lorentzian width of zero cannot be stepped downwards without becoming negative, so the
        // difference is taken one-sided from 0 to 2h. Dividing by up[j] - dn[j] below gives the
        // right slope in both cases.
        if (c.profile == bl::LineProfile::Voigt && j == 2 && c.p[2] == 0.0) dn[j] = 0.0, up[j] = 2 * h;
        const double num = (bl::profile_value(c.profile, x, up.data(), nullptr) -
                            bl::profile_value(c.profile, x, dn.data(), nullptr)) /
                           (up[j] - dn[j]);
        // Acts as a relative tolerance for slopes above 1 and as an absolute one of 1e-5 below, so
        // that derivatives near zero do not ask for impossible precision.
        EXPECT_NEAR(grad[j], num, 1e-5 * std::max(1.0, std::abs(num))) << "x=" << x << " parameter " << j;
      }
    }
  }
}

TEST(LineProfiles, VoigtIsPeakNormalisedAndReducesToItsLimits) {
  // Centre, Gaussian FWHM, Lorentzian FWHM and height at the centre. The height is the value at
  // the peak and not an area, which is why 5.0 comes back at 600 nm.
  const double p[] = {600.0, 2.0, 1.0, 5.0};
  EXPECT_NEAR(bl::profile_value(bl::LineProfile::Voigt, 600.0, p, nullptr), 5.0, 1e-12);
  // Half maximum at half the Voigt FWHM on either side.
  const double half = 0.5 * bl::voigt_fwhm(2.0, 1.0);
  // A Voigt width has no simple closed form, so the half-height check allows 0.05 % (0.00125 on
  // 2.5), while the peak itself is held to 1e-12.
  EXPECT_NEAR(bl::profile_value(bl::LineProfile::Voigt, 600.0 + half, p, nullptr), 2.5, 2.5 * 5e-4);
  const double g[] = {600.0, 2.0, 0.0, 5.0}, gauss[] = {600.0, 2.0, 5.0};
  // The Lorentzian limit is approached with a Gaussian width of 1e-9 instead of zero and gets the
  // looser tolerance of 1e-6. The Gaussian limit uses a Lorentzian width of exactly zero.
  const double l[] = {600.0, 1e-9, 2.0, 5.0}, lorentz[] = {600.0, 2.0, 5.0};
  for (double x : {598.0, 599.5, 601.7}) {
    EXPECT_NEAR(bl::profile_value(bl::LineProfile::Voigt, x, g, nullptr),
                bl::profile_value(bl::LineProfile::GaussianFwhm, x, gauss, nullptr), 1e-12);
    EXPECT_NEAR(bl::profile_value(bl::LineProfile::Voigt, x, l, nullptr),
                bl::profile_value(bl::LineProfile::Lorentzian, x, lorentz, nullptr), 1e-6);
  }
}

TEST(BoundedLeastSquares, EndsOnTheBoundWhenTheOptimumLiesBeyondIt) {
  // y = 2x + 1 with the slope capped at 1.5: the intercept must move to the
  // best value for the capped slope, not stay where the projection left it.
  const std::vector<double> x = {0, 1, 2, 3, 4, 5};
  bl::LsqProblem pb;
  pb.num_residuals = 6;
  pb.start = {0.5, 0.0};
  pb.lower = {-10.0, -10.0};
  pb.upper = {1.5, 10.0};
  pb.evaluate = [&](const double* p, double* r, double* jac) {
    for (size_t i = 0; i < x.size(); ++i) {
      r[i] = p[0] * x[i] + p[1] - (2.0 * x[i] + 1.0);
      // The Jacobian is stored row by row, with residual i and parameter j at 2 * i + j. The
      // pointer is null when the solver wants residuals only, so it must be tested before writing.
      if (jac) jac[2 * i] = x[i], jac[2 * i + 1] = 1.0;
    }
    return true;
  };
  const bl::LsqResult r = bl::bounded_least_squares(pb);
  ASSERT_TRUE(r.converged) << r.message;
  // Exact equality is intended: a capped parameter has to sit on its bound and not merely close to
  // it.
  EXPECT_DOUBLE_EQ(r.params[0], 1.5);
  // With the slope held at 1.5 the residuals are p[1] - 1 - 0.5·x, and their squares are least
  // when they average zero. The mean of x is 2.5, so the intercept is 2.25.
  EXPECT_NEAR(r.params[1], 1.0 + 0.5 * 2.5, 1e-7);  // mean of 0.5·x + 1

  // A start outside the bounds is refused rather than moved inside: the slope starts at 2.0 with a
  // limit of 1.5.
  pb.start = {2.0, 0.0};
  EXPECT_THROW(bl::bounded_least_squares(pb), bl::InvalidArgument);
  pb.start = {0.5, 0.0};
  // The start is back at its earlier value, so this refusal comes from the new limit alone: the
  // upper slope bound now equals the lower one, -10, and leaves no interval.
  pb.upper = {-10.0, 10.0};
  EXPECT_THROW(bl::bounded_least_squares(pb), bl::InvalidArgument);
}

TEST(BoundedLeastSquares, ReportsASpentBudgetAsNotConverged) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8};
  bl::LsqProblem pb;
  pb.num_residuals = 8;
  // The start has a growing exponential, whereas the data decay as 3·exp(-0.7·x), so two
  // evaluations cannot reach the optimum.
  pb.start = {1.0, 0.1};
  pb.lower = {-100.0, -5.0};
  pb.upper = {100.0, 5.0};
  pb.max_evaluations = 2;
  pb.evaluate = [&](const double* p, double* r, double* jac) {
    for (size_t i = 0; i < x.size(); ++i) {
      const double e = std::exp(p[1] * x[i]);
      r[i] = p[0] * e - 3.0 * std::exp(-0.7 * x[i]);
      if (jac) jac[2 * i] = e, jac[2 * i + 1] = p[0] * x[i] * e;
    }
    return true;
  };
  // Running out of evaluations is reported through the flag and not by an exception, so callers
  // have to look at converged before using the parameters.
  EXPECT_FALSE(bl::bounded_least_squares(pb).converged);
  // Only the budget changes between the two runs, which shows that the first one failed for lack
  // of evaluations and not because of the problem itself.
  pb.max_evaluations = 2000;
  const bl::LsqResult r = bl::bounded_least_squares(pb);
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.params[0], 3.0, 1e-8);
  EXPECT_NEAR(r.params[1], -0.7, 1e-8);
}

// ---- fits against SciPy ------------------------------------------------------------

TEST(SourceFit, DischargeLinesMatchScipyForEveryLineshape) {
  const Spectrum s = named("hg_ar");
  for (const auto& ref : fixtures()["discharge"]) {
    const std::string shape = ref["lineshape"].get<std::string>();
    const bl::FitResult r = bl::fit_discharge(s.wl, s.irr, std::nullopt, std::nullopt, 2.0, shape);
    expect_matches_reference(r, ref, shape);
    const std::vector<double> peaks = vec(ref["peaks"]);
    const std::vector<double> p = vec(ref["params"]);
    // Values per line in the flat reference array: centre, width or widths, then height. For Voigt
    // the second line (i = 1) has its centre at p[4], the two widths at p[5] and p[6] and its
    // height at p[7].
    const size_t k = shape == "voigt" ? 4 : 3;
    // The reference array holds line parameters only, with no background coefficients behind them.
    // The check also guards the indexing below.
    ASSERT_EQ(p.size(), peaks.size() * k);
    std::string title = shape;
    // The model name carries the shape with a capital, as in "Voigt", while the notes keep it as
    // it was passed in.
    title[0] = static_cast<char>(std::toupper(title[0]));
    EXPECT_EQ(r.model_name, "Discharge (" + title + ", " + std::to_string(peaks.size()) + "峰)");
    EXPECT_EQ(r.notes,
              "谱线形状: " + shape + "，背景多项式阶数: " + std::to_string(ref["degree"].get<int>()));
    for (size_t i = 0; i < peaks.size(); ++i) {
      const std::string key = "峰" + std::to_string(i + 1);
      EXPECT_NEAR(num_param(r, key + "_λ₀(nm)"), p[i * k], 2e-3) << key;
      EXPECT_NEAR(num_param(r, key + "_强度"), p[i * k + k - 1], 2e-4 + 1e-4 * p[i * k + k - 1]) << key;
      if (shape == "voigt") {
        EXPECT_NEAR(num_param(r, key + "_FWHM_G(nm)"), p[i * k + 1], 2e-3) << key;
        EXPECT_NEAR(num_param(r, key + "_FWHM_L(nm)"), p[i * k + 2], 2e-3) << key;
        // The total width is derived from the two fitted widths, so it is compared with the same
        // formula applied to the reference values.
        EXPECT_NEAR(num_param(r, key + "_FWHM(nm)"), bl::voigt_fwhm(p[i * k + 1], p[i * k + 2]), 2e-3) << key;
      } else {
        EXPECT_NEAR(num_param(r, key + "_FWHM(nm)"), p[i * k + 1], 2e-3) << key;
      }
    }
  }
}

TEST(SourceFit, HgArLinesComeOutAtTheirWavelengthsWithTheirVoigtWidths) {
  // The lamp was made of Voigt lines with a 1.1 nm Gaussian and a 0.4 nm
  // Lorentzian width; a Gaussian profile would fold both into one width.
  const Spectrum s = named("hg_ar");
  const bl::FitResult r = bl::fit_discharge(s.wl, s.irr);
  const double lines[] = {404.66, 435.83, 546.07, 576.96, 579.07, 696.54, 763.51, 811.53};
  // Lines are matched by index, so an extra one would shift all that follow. The missing ninth
  // name rules out more than eight lines, and num_param() fails below if there are fewer.
  ASSERT_EQ(text_param(r, "峰9_λ₀(nm)"), "<missing>");
  for (size_t i = 0; i < std::size(lines); ++i) {
    const std::string key = "峰" + std::to_string(i + 1);
    EXPECT_NEAR(num_param(r, key + "_λ₀(nm)"), lines[i], 0.02) << key;
    EXPECT_NEAR(num_param(r, key + "_FWHM_G(nm)"), 1.1, 0.15) << key;
    EXPECT_NEAR(num_param(r, key + "_FWHM_L(nm)"), 0.4, 0.15) << key;
  }
  EXPECT_GT(r.R2, 0.99);
}

TEST(SourceFit, LedBandsMatchScipy) {
  const Spectrum s = named("white_led");
  for (const auto& ref : fixtures()["led"]) {
    const int n = ref["n_peaks"].get<int>();
    const bool asym = ref["asymmetric"].get<bool>();
    const bl::FitResult r = bl::fit_led(s.wl, s.irr, n, asym);
    if (n == 1) {
      // One band for pump and phosphor together has several local minima;
      // which one a solver reaches depends on its path. Ours must be at least
      // as good as SciPy's, and must have started on the stronger band: the
      // blue pump (the centre may move at most 30 nm from its start).
      EXPECT_GE(r.R2, ref["R2"].get<double>() - 1e-9);
      EXPECT_NEAR(num_param(r, "峰1_λ₀(nm)"), 452.0, 30.0);
      EXPECT_EQ(r.model_name, "LED (非对称高斯×1)");
      continue;
    }
    expect_matches_reference(r, ref, std::to_string(n) + (asym ? " asymmetric" : " symmetric"));
    EXPECT_EQ(r.model_name,
              std::string("LED (") + (asym ? "非对称" : "对称") + "高斯×" + std::to_string(n) + ")");
    EXPECT_EQ(r.notes, "白光LED建议 n_peaks=2~3");
    const std::vector<double> p = vec(ref["params"]);
    // Asymmetric bands have one sigma for each side of the centre, which moves the start of the
    // next band from 3 to 4 values on.
    const size_t k = asym ? 4 : 3;
    for (int i = 0; i < n; ++i) {
      const std::string key = "峰" + std::to_string(i + 1);
      EXPECT_NEAR(num_param(r, key + "_λ₀(nm)"), p[i * k], 0.006);
      if (asym) {
        // The reference stores sigmas and the result reports full widths at half maximum; the
        // factor 2.355 converts one to the other, so a sigma of 10 nm appears as 23.55 nm.
        EXPECT_NEAR(num_param(r, key + "_FWHM_L(nm)"), 2.355 * p[i * k + 1], 0.006);
        EXPECT_NEAR(num_param(r, key + "_FWHM_R(nm)"), 2.355 * p[i * k + 2], 0.006);
      } else {
        EXPECT_NEAR(num_param(r, key + "_FWHM(nm)"), 2.355 * p[i * k + 1], 0.006);
      }
    }
  }
}

TEST(SourceFit, FluorescenceBandsMatchScipy) {
  const Spectrum s = named("fluorescence");
  for (const auto& ref : fixtures()["fluorescence"]) {
    const std::string model = ref["model"].get<std::string>();
    const bl::FitResult r = bl::fit_fluorescence(s.wl, s.irr, 1, model);
    expect_matches_reference(r, ref, model);
    EXPECT_EQ(r.model_name, "Fluorescence (" + model + "×1)");
    // Guards the direct access to params[0] below. The position matters as well as the content:
    // "model" has to be the first entry.
    ASSERT_GE(r.params.size(), 3u);
    EXPECT_EQ(r.params[0].first, "model");
    EXPECT_EQ(text_param(r, "model"), model);
    EXPECT_EQ(text_param(r, "bands"), "1");
    const std::vector<double> p = vec(ref["params"]);
    // The first log-normal parameter is a logarithm and not a wavelength in nm, so the width is
    // compared here instead. The next test covers the position of the peak.
    if (model == "lognormal") {
      EXPECT_NEAR(num_param(r, "带1_σ_ln"), p[1], 2e-4);
    } else {
      EXPECT_NEAR(num_param(r, "带1_λ₀(nm)"), p[0], 0.006);
    }
  }
}

TEST(SourceFit, LogNormalPeakValueIsWhereTheFittedBandPeaks) {
  // exp(μ) is the band's median; its maximum lies at exp(μ − s²), here about
  // 3 nm to the blue of exp(μ) for a 640 nm band with s = 0.07.
  const Spectrum s = named("fluorescence");
  const bl::FitResult r = bl::fit_fluorescence(s.wl, s.irr, 1, "lognormal");
  const auto top = std::max_element(r.irr_fit.begin(), r.irr_fit.end()) - r.irr_fit.begin();
  // The maximum of the sampled curve can only fall on a grid point, hence the wider tolerance than
  // for the analytic value of about 636.9 nm below.
  EXPECT_NEAR(num_param(r, "带1_峰值(nm)"), r.wl[static_cast<size_t>(top)], 1.5);
  EXPECT_NEAR(num_param(r, "带1_峰值(nm)"), 640.0 * std::exp(-0.07 * 0.07), 0.5);
}

TEST(SourceFit, MixedSpectraMatchScipyForEveryBackground) {
  for (const auto& ref : fixtures()["mixed"]) {
    const std::string bg = ref["bg_type"].get<std::string>();
    const Spectrum s = named(ref["spectrum"].get<std::string>());
    const bl::FitResult r = bl::fit_mixed(s.wl, s.irr, bg);
    expect_matches_reference(r, ref, bg);
    const std::vector<double> lines = vec(ref["lines"]);
    EXPECT_EQ(r.model_name, "Mixed (bg=" + bg + ", " + std::to_string(lines.size()) + "lines)");
    EXPECT_EQ(text_param(r, "背景类型"), bg);
    EXPECT_EQ(text_param(r, "叠加谱线数"), std::to_string(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NEAR(num_param(r, "线" + std::to_string(i + 1) + "_λ(nm)"), lines[i], 0.006);
    }
    EXPECT_EQ(r.notes, "连续背景 + 叠加谱线分离");
  }
}

// ---- classifier and dispatch ------------------------------------------------------------

TEST(SourceFit, ClassifierNamesEveryLampItsKind) {
  // The reference model's bare decision table names the line lamp, the
  // halogen lamp and the lamp with metal lines rightly, and those answers
  // stay, as does "led" for the single broad band over most of the axis
  // (a broad phosphor LED looks the same); it calls the white LED
  // fluorescence and two lines on a decaying continuum thermal.
  const std::map<std::string, std::string> kind = {{"hg_ar", "discharge"},  {"halogen", "thermal"},
                                                   {"mixed_lamp", "mixed"}, {"white_led", "led"},
                                                   {"fluorescence", "led"}, {"exp_background", "mixed"}};
  const auto& reference = fixtures()["classify"];
  // Fails when a spectrum is added to or dropped from the fixtures without the table above being
  // brought in line.
  ASSERT_EQ(reference.size(), kind.size());
  for (const auto& [name, type] : kind) {
    const Spectrum s = named(name);
    EXPECT_EQ(bl::auto_detect_source(s.wl, s.irr), type) << name;
  }
  for (const char* name : {"hg_ar", "halogen", "mixed_lamp", "fluorescence"}) {
    EXPECT_EQ(reference[name], kind.at(name)) << name;
  }
}

TEST(SourceFit, AutoDispatchSortsTheSamplesAndFitsTheDetectedType) {
  const Spectrum s = named("halogen");
  // Reversed order, as some instruments export.
  std::vector<double> wl(s.wl.rbegin(), s.wl.rend()), irr(s.irr.rbegin(), s.irr.rend());
  const bl::FitResult r = bl::fit_spectrum(wl, irr);
  EXPECT_EQ(r.model_name, "Thermal (Planck)");
  // The result must carry the ascending axis although the input was descending. The curve check
  // further down would fail if the irradiance were not reordered together with the wavelengths.
  EXPECT_EQ(r.wl, s.wl);
  const auto& ref = fixtures()["thermal"];
  EXPECT_NEAR(num_param(r, "C₂ (μm)"), ref["C2"].get<double>(), 1e-4);
  EXPECT_LT(curve_gap(r.irr_fit, vec(ref["irr_fit"])), 1e-5);

  const Spectrum hg = named("hg_ar");
  // Equal names show that detection led to the discharge fit with its default settings, since the
  // name includes both the lineshape and the number of lines.
  EXPECT_EQ(bl::fit_spectrum(hg.wl, hg.irr).model_name, bl::fit_discharge(hg.wl, hg.irr).model_name);
  bl::SourceFitOptions o;
  o.lineshape = "gauss";
  o.n_peaks = 3;
  EXPECT_EQ(bl::fit_spectrum(hg.wl, hg.irr, "discharge", o).model_name, "Discharge (Gauss, 3峰)");
}

TEST(SourceFit, DispatchRefusesUnknownTypesAndForeignOptions) {
  const Spectrum s = named("halogen");
  // Written as try and catch because the message is checked too, including the list of accepted
  // types; EXPECT_THROW would see only the exception type.
  try {
    bl::fit_spectrum(s.wl, s.irr, "plasma");
    FAIL() << "plasma accepted";
  } catch (const bl::InvalidArgument& e) {
    EXPECT_STREQ(e.what(),
                 "未知光源类型: plasma，可选: ['thermal', 'discharge', 'led', 'fluorescence', 'mixed']");
  }
  bl::SourceFitOptions o;
  // An option that does not belong to the chosen source type is an error and is not silently
  // ignored.
  o.n_bands = 2;
  EXPECT_THROW(bl::fit_spectrum(s.wl, s.irr, "led", o), bl::InvalidArgument);
}

TEST(SourceFit, RefusesInputsItCannotFit) {
  const Spectrum s = named("fluorescence");
  // A fit with no band would hand back the smoothed input as if it were one.
  EXPECT_THROW(bl::fit_fluorescence(s.wl, s.irr, 0), bl::InvalidArgument);
  EXPECT_THROW(bl::fit_led(s.wl, s.irr, 0), bl::InvalidArgument);
  // Shorter than the smoothing window.
  const std::vector<double> wl = {500, 501, 502, 503, 504, 505}, y = {1, 2, 3, 2, 1, 0};
  EXPECT_THROW(bl::fit_led(wl, y), bl::InvalidArgument);
  EXPECT_THROW(bl::fit_fluorescence(wl, y), bl::InvalidArgument);
  // Six wavelengths against three irradiance values: a length mismatch is refused.
  EXPECT_THROW(bl::fit_discharge(wl, std::vector<double>{1, 2, 3}), bl::InvalidArgument);
}

// ---- dual-detector merge -----------------------------------------------------------------

TEST(DualDetectorMerge, Joins3000KVisAndNirOnTheReferenceGrid) {
  const auto& ref = fixtures()["merge"];
  const Spectrum si = spectrum(ref["si"]), in = spectrum(ref["inga"]);
  const bl::DualDetectorMerge m = bl::merge_dual_detector(si.wl, si.irr, in.wl, in.irr);
  // The grid has 1 nm steps with both ends included: 2500 - 200 + 1 = 2301 points. Index i is
  // therefore 200 + i nm.
  ASSERT_EQ(m.wl.size(), 2301u);
  EXPECT_EQ(m.wl.front(), 200.0);
  EXPECT_EQ(m.wl.back(), 2500.0);
  const std::vector<double> want = vec(ref["values"]);
  ASSERT_EQ(m.values.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // NaN never compares as near to anything, so points without data need their own branch, and
    // they must be NaN in both results.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(m.values[i])) << m.wl[i];
    } else {
      EXPECT_NEAR(m.values[i], want[i], 1e-6 * std::abs(want[i])) << m.wl[i];
    }
  }
  // NaN below the first silicon and above the last InGaAs wavelength.
  EXPECT_TRUE(std::isnan(m.values[99]));     // 299 nm
  EXPECT_FALSE(std::isnan(m.values[100]));   // 300 nm
  EXPECT_FALSE(std::isnan(m.values[1501]));  // 1701 nm
  EXPECT_TRUE(std::isnan(m.values[1502]));
  EXPECT_EQ(m.inga_fit.model_name, "Thermal (Planck)");
}

TEST(DualDetectorMerge, RefusesASiliconSpectrumThatStopsBefore1050nm) {
  // Nothing to scale the InGaAs part to: a NaN scale would blank the whole
  // near-infrared range of the result without a word.
  const auto& ref = fixtures()["merge"];
  Spectrum si = spectrum(ref["si"]);
  const Spectrum in = spectrum(ref["inga"]);
  // Both vectors are cut to the same length, so the refusal stems from the missing overlap and not
  // from unequal sizes.
  si.wl.resize(700);  // 300 … 999 nm
  si.irr.resize(700);
  EXPECT_THROW(bl::merge_dual_detector(si.wl, si.irr, in.wl, in.irr), bl::Error);
}

}  // namespace
