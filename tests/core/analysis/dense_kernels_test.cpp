// The AVX2/FMA build of the dense kernels gives the baseline build's results
// to well within 1e-9 relative, for the analyses that use them.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "analysis/dense_kernels.h"
#include "analysis/line_analytics.h"
#include "numerics/simd.h"

namespace {

// Spectra as a batch looks: three bands with varying weights over a slope,
// plus noise; `rank` > 0 builds every row from that many shapes only.
Eigen::MatrixXd batch(int n, int m, unsigned seed, int rank = 0) {
  // A fixed seed makes repeated calls return the same batch, so a failing problem can be
  // reproduced.
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, rank > 0 ? 0.0 : 3.0);
  std::uniform_real_distribution<double> weight(0.2, 1.0);
  Eigen::MatrixXd x(n, m);
  for (int i = 0; i < n; ++i) {
    // Braced initialisers are evaluated left to right, so the draws reach the weights in a fixed
    // order. For rank 2 the third weight is still drawn, but its band is left out below, which
    // leaves the slope and one band.
    const double w[3] = {weight(gen), rank == 1 ? 0.0 : weight(gen), weight(gen)};
    for (int j = 0; j < m; ++j) {
      const double t = static_cast<double>(j) / m;
      x(i, j) = 100.0 * w[0] * t + 2000.0 * w[1] * std::exp(-0.5 * std::pow((t - 0.4) / 0.07, 2)) +
                (rank > 0 ? 0.0 : 700.0 * w[2] * std::exp(-0.5 * std::pow((t - 0.75) / 0.04, 2))) +
                noise(gen);
    }
  }
  return x;
}

std::vector<std::string> names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("s" + std::to_string(i));
  return v;
}

// The largest difference is divided by the largest magnitude in b, not element by element, so
// entries near zero do not inflate the result: {1000, 1e-12} against {1000, 0} gives 1e-15. If b
// is all zero the absolute difference is returned. b must be at least as long as a.
double max_rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double diff = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return scale > 0.0 ? diff / scale : diff;
}

// Copies the values in storage order; the caller passes one score column at a time.
std::vector<double> flat(const Eigen::MatrixXd& m) {
  return {m.data(), m.data() + m.size()};
}

struct Problem {
  std::string name;
  Eigen::MatrixXd x;
};

// The shapes put the smaller dimension once on the samples and once on the wavelengths. The rank 2
// batch has no variance left for a third component.
std::vector<Problem> problems() {
  return {
      {"wide: 40 spectra of 600 points", batch(40, 600, 1)},
      {"tall: 300 spectra of 50 points", batch(300, 50, 2)},
      {"rank 2 among 30 spectra of 200 points", batch(30, 200, 3, 2)},
  };
}

class DenseKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bl::simd_level_supported() < bl::SimdLevel::Avx2 ||
        std::string(bl::dense::kernel_build()) != "avx2+fma")
      GTEST_SKIP() << "this CPU or build has no AVX2/FMA kernels; the baseline build is the only one";
  }
};

TEST_F(DenseKernels, MlrOfBothBuildsAgrees) {
  for (const Problem& p : problems()) {
    const Eigen::Index n = p.x.rows();
    std::vector<double> y;
    // The property is the mean of five points starting a third of the way along (columns 200 to
    // 204 of 600), scaled, plus a repeating 0 to 0.3 that depends on the row number alone.
    for (Eigen::Index i = 0; i < n; ++i)
      y.push_back(p.x.row(i).segment(p.x.cols() / 3, 5).mean() / 50.0 + 0.1 * (i % 4));
    const auto fast = bl::run_mlr(p.x, y, 0, names(static_cast<int>(n)), {});
    bl::MLRResult base;
    {
      // The cap lives only in this block, and base is declared outside to outlive it. The next
      // problem's first run must not find the cap in force.
      bl::SimdLevelCap cap(bl::SimdLevel::Sse2);
      // Without this check both runs could use the same build and agree trivially.
      ASSERT_STREQ(bl::dense::kernel_build(), "baseline");
      base = bl::run_mlr(p.x, y, 0, names(static_cast<int>(n)), {});
    }
    EXPECT_LE(max_rel_diff(fast.y_pred_train, base.y_pred_train), 1e-9) << p.name;
    EXPECT_LE(std::abs(fast.y_pred_target - base.y_pred_target), 1e-9 * std::abs(base.y_pred_target))
        << p.name;
    EXPECT_LE(std::abs(fast.r2_train - base.r2_train), 1e-9) << p.name;
    EXPECT_LE(max_rel_diff(fast.coefficients, base.coefficients), 1e-9) << p.name;
  }
}

TEST_F(DenseKernels, PcaOfBothBuildsAgrees) {
  for (const Problem& p : problems()) {
    const int n = static_cast<int>(p.x.rows());
    const auto fast = bl::run_pca(p.x, names(n), {}, 3);
    bl::PCAResult base;
    {
      bl::SimdLevelCap cap(bl::SimdLevel::Sse2);
      base = bl::run_pca(p.x, names(n), {}, 3);
    }
    // Components without variance are left out of the comparison: their
    // direction is rounding noise in either build.
    for (int k = 0; k < 3; ++k) {
      if (base.explained_variance_ratio[k] < 1e-9) continue;
      // No sign is aligned here, so both builds must also pick the same direction for a component.
      EXPECT_LE(max_rel_diff(flat(fast.scores.col(k)), flat(base.scores.col(k))), 1e-9)
          << p.name << " PC" << k + 1;
      EXPECT_NEAR(fast.explained_variance_ratio[k], base.explained_variance_ratio[k], 1e-9) << p.name;
    }
  }
}

}  // namespace
