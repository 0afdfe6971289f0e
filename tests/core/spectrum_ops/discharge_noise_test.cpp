// The discharge line fit on noisy spectra (gen_discharge_noise_fixtures.py):
// the bounded solver converges where SciPy's trust-region reflective method
// does with dozens of parameters on their bounds, the peak picking counts
// lines rather than noise, and a fit that fails says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "common/json.h"
#include "numerics/bounded_least_squares.h"
#include "spectrum_ops/line_profiles.h"
#include "spectrum_ops/source_fitting.h"

namespace {

const bl::Json& fixtures() {
  static const bl::Json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/discharge_noise_fixtures.json");
    return bl::Json::parse(in);
  }();
  return j;
}

std::vector<double> axis() {
  const bl::Json& f = fixtures();
  std::vector<double> wl;
  for (int i = 0; i < f["n"].get<int>(); ++i)
    wl.push_back(f["wl0"].get<double>() + f["step"].get<double>() * i);
  return wl;
}

std::vector<double> line_positions(const bl::FitResult& r) {
  std::vector<double> out;
  for (const auto& [name, value] : r.params) {
    if (name.ends_with("_λ₀(nm)")) out.push_back(std::stod(std::get<std::string>(value)));
  }
  return out;
}

// R² of a fit of y with cost ½ Σ r².
double net_r2(const std::vector<double>& y, double cost) {
  double mean = 0.0, ss = 0.0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(y.size());
  for (double v : y) ss += (v - mean) * (v - mean);
  return 1.0 - 2.0 * cost / ss;
}

TEST(DischargeNoise, SolverConvergesWithMostLinesOnTheirBounds) {
  const std::vector<double> wl = axis();
  for (const auto& c : fixtures()["solver"]) {
    SCOPED_TRACE("seed " + std::to_string(c["seed"].get<int>()));
    const auto net = c["net"].get<std::vector<double>>();
    const bl::LsqProblem pb = bl::profile_sum_problem(
        bl::LineProfile::GaussianFwhm, wl, net, c["start"].get<std::vector<double>>(),
        c["lower"].get<std::vector<double>>(), c["upper"].get<std::vector<double>>(), 20000);
    const bl::LsqResult r = bl::bounded_least_squares(pb);
    ASSERT_TRUE(r.converged) << r.message;
    EXPECT_LE(r.evaluations, 20000);
    // Forty-odd lines have many local minima, and two searches need not end
    // in the same one; the fit must be as good as SciPy's to 0.1 % of R².
    EXPECT_GE(net_r2(net, r.cost), net_r2(net, c["cost"].get<double>()) - 1e-3);
  }
}

TEST(DischargeNoise, VoigtFitOfTheRawStartsConvergesToo) {
  // The default lineshape on the same crowded starts (every local maximum
  // above the height threshold) that the spectra produced.
  const std::vector<double> wl = axis();
  const bl::Json& c = fixtures()["solver"][0];
  const auto net = c["net"].get<std::vector<double>>();
  const auto s3 = c["start"].get<std::vector<double>>();
  std::vector<double> start, lo, hi;
  for (size_t j = 0; j < s3.size(); j += 3) {
    const double x0 = s3[j], h = s3[j + 2];
    start.insert(start.end(), {x0, 0.8, 0.35, h});
    lo.insert(lo.end(), {x0 - 5.0, 0.05, 0.0, 0.0});
    hi.insert(hi.end(), {x0 + 5.0, 50.0, 50.0, 5.0 * h + 1e-6});
  }
  const bl::LsqResult r = bl::bounded_least_squares(
      bl::profile_sum_problem(bl::LineProfile::Voigt, wl, net, start, lo, hi, 20000));
  ASSERT_TRUE(r.converged) << r.message;
  EXPECT_GE(net_r2(net, r.cost), net_r2(net, c["cost"].get<double>()) - 1e-3);
}

TEST(DischargeNoise, FindsTheTrueLinesOnNoisySpectra) {
  const std::vector<double> wl = axis();
  for (const auto& c : fixtures()["table"]) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    const auto irr = c["irr"].get<std::vector<double>>();
    const auto truth = c["lines"].get<std::vector<double>>();
    const bl::FitResult r = bl::fit_discharge(wl, irr);
    EXPECT_TRUE(r.converged) << r.notes;
    const std::vector<double> pos = line_positions(r);
    EXPECT_LE(std::abs(static_cast<double>(pos.size()) - static_cast<double>(truth.size())), 1.0)
        << pos.size() << " lines (the height rule alone gives " << c["part_rule_count"].get<int>() << ")";
    EXPECT_EQ(static_cast<int>(pos.size()), c["scipy_count"].get<int>());
    // A flat saturated top is no line shape: only its position is asked for.
    if (!c["saturated"].get<bool>()) {
      EXPECT_GE(r.R2, 0.99);
    }
    for (double t : truth) {
      double best = 1e9;
      for (double p : pos) best = std::min(best, std::abs(p - t));
      EXPECT_LE(best, 0.05) << "line at " << t;
    }
  }
}

TEST(DischargeNoise, AFailedFitSaysSo) {
  const std::vector<double> wl = axis();
  std::vector<double> irr = fixtures()["table"][0]["irr"].get<std::vector<double>>();
  const bl::FitResult ok = bl::fit_discharge(wl, irr);
  EXPECT_TRUE(ok.converged);
  EXPECT_EQ(ok.notes.find("未收敛"), std::string::npos);
  // A sample the detector could not deliver makes every residual sum
  // undefined: the start values stand, and the result says it is no fit.
  irr[200] = std::nan("");
  const bl::FitResult failed = bl::fit_discharge(wl, irr);
  EXPECT_FALSE(failed.converged);
  EXPECT_NE(failed.notes.find("谱线拟合未收敛"), std::string::npos) << failed.notes;
  EXPECT_EQ(failed.notes.rfind("谱线形状: voigt", 0), 0u) << failed.notes;
}

}  // namespace
