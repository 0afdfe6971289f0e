// The bounded Lorentzian band fit against SciPy's least_squares (trust-region
// reflective) on windows whose optimum lies inside the box, on either bound of
// γ, on the amplitude cap and with the centre on its bound.
#include "raman/identification/lorentz_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/json.h"

namespace bl {
namespace {

const Json& fixtures() {
  static const Json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/fixtures/lorentz_fit_fixtures.json");
    return Json::parse(in);
  }();
  return j;
}

TEST(LorentzFit, ReachesSciPyConstrainedMinimum) {
  ASSERT_GE(fixtures()["cases"].size(), 8u);
  for (const Json& c : fixtures()["cases"]) {
    const std::string name = c["name"];
    const auto x = c["x"].get<std::vector<double>>();
    const auto y = c["y"].get<std::vector<double>>();
    const auto s = c["start"].get<std::vector<double>>();
    LorentzBounds b;
    for (int k = 0; k < 3; ++k) {
      b.lower[k] = c["lower"][k].get<double>();
      b.upper[k] = c["upper"][k].get<double>();
    }
    const LorentzFitResult r = fit_lorentzian_bounded(x, y, {s[0], s[1], s[2], s[3]}, b);
    ASSERT_TRUE(r.converged) << name;
    EXPECT_LE(r.evaluations, LORENTZ_MAX_EVALUATIONS) << name;
    // The constrained minimum (SciPy's TRF point, polished with its bounds
    // held), and never above TRF's own end point.
    const double want = c["ssr"].get<double>();
    EXPECT_NEAR(r.ssr, want, 1e-6 * want) << name << ": " << r.params.amp << " " << r.params.centre << " "
                                          << r.params.gamma << " " << r.params.base;
    EXPECT_LE(r.ssr, c["ssr_trf"].get<double>() * (1.0 + 1e-6)) << name;
    // The same bounds are active, to the digits the optimum is defined by.
    const auto p = c["params"].get<std::vector<double>>();
    EXPECT_NEAR(r.params.gamma, p[2], 1e-3 * p[2]) << name;
    EXPECT_NEAR(r.params.centre, p[1], 1e-3) << name;
    for (int k = 0; k < 3; ++k) {
      const double v = k == 0 ? r.params.amp : k == 1 ? r.params.centre : r.params.gamma;
      EXPECT_GE(v, b.lower[k]) << name;
      EXPECT_LE(v, b.upper[k]) << name;
    }
    EXPECT_DOUBLE_EQ(r.ssr, lorentz_ssr(x, y, r.params)) << name;
  }
}

TEST(LorentzFit, EvaluationBudgetAndBadInput) {
  const Json& c = fixtures()["cases"][0];
  const auto x = c["x"].get<std::vector<double>>();
  const auto y = c["y"].get<std::vector<double>>();
  LorentzBounds b{{0.0, 1540.0, 0.5}, {5000.0, 1620.0, 40.0}};
  // Too small a budget: no result, and the budget is respected.
  const LorentzFitResult tight = fit_lorentzian_bounded(x, y, {1.0, 1600.0, 30.0, 0.0}, b, 3);
  EXPECT_FALSE(tight.converged);
  EXPECT_LE(tight.evaluations, 6);
  // A start outside the box is moved into it; a non-finite start or sample fails.
  EXPECT_TRUE(fit_lorentzian_bounded(x, y, {1e9, 1500.0, 100.0, 0.0}, b).converged);
  EXPECT_FALSE(fit_lorentzian_bounded(x, y, {NAN, 1580.0, 8.0, 0.0}, b).converged);
  std::vector<double> holed = y;
  holed[10] = NAN;
  EXPECT_FALSE(fit_lorentzian_bounded(x, holed, {800.0, 1580.0, 8.0, 50.0}, b).converged);
  EXPECT_FALSE(
      fit_lorentzian_bounded(std::vector<double>{}, std::vector<double>{}, {1, 1580, 8, 0}, b).converged);
}

}  // namespace
}  // namespace bl
