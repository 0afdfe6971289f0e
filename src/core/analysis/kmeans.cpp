// One start of Lloyd's algorithm lands in a local minimum that depends on
// the rows it starts from: four well-separated groups of five spectra were
// merged by half of all seeds. Several starts, keeping the lowest inertia,
// find the groups; the seed still fixes the result.
//
// The iterations work on the Gram matrix of the centred rows instead of the
// spectra: a centroid is the mean of its members, so its distance to row i
// is G_ii − 2·mean_j∈S G_ij + mean_j,l∈S G_jl, and an iteration costs n²
// instead of n·k·(wavelengths). Ten starts on hundreds of spectra of
// thousands of points then cost less than one start on the spectra did.
// Beyond a few thousand rows the Gram matrix would not fit in memory; there
// the distances are taken from the centroids directly.
#include "analysis/kmeans.h"

#include <Eigen/Dense>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

namespace bl {
namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr int MAX_ITERATIONS = 50;
constexpr Eigen::Index GRAM_MAX_ROWS = 4096;

// Uniform integer in [0, range) from the raw 64-bit output, by rejection of
// the incomplete top block (std::uniform_int_distribution differs between
// standard libraries, which would change the clusters from build to build).
std::uint64_t draw_below(std::mt19937_64& gen, std::uint64_t range) {
  const std::uint64_t threshold = (0 - range) % range;  // 2^64 mod range
  for (;;) {
    const std::uint64_t r = gen();
    if (r >= threshold) return r % range;
  }
}

std::vector<Eigen::Index> draw_rows(std::mt19937_64& gen, Eigen::Index n, Eigen::Index k) {
  std::vector<Eigen::Index> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  for (Eigen::Index c = 0; c < k; ++c) {
    const auto j = c + static_cast<Eigen::Index>(draw_below(gen, static_cast<std::uint64_t>(n - c)));
    std::swap(order[static_cast<size_t>(c)], order[static_cast<size_t>(j)]);
  }
  order.resize(static_cast<size_t>(k));
  return order;
}

// Squared distances of every row to every centroid, up to a per-row
// constant (which does not change the nearest centroid): column c of the
// result for centroid c.
class GramSpace {
 public:
  explicit GramSpace(const Eigen::MatrixXd& x) {
    const RowMatrix xc = x.rowwise() - x.colwise().mean();
    gram_ = Eigen::MatrixXd::Zero(x.rows(), x.rows());
    gram_.selfadjointView<Eigen::Lower>().rankUpdate(xc);
    gram_.triangularView<Eigen::StrictlyUpper>() = gram_.transpose();
  }
  double self(Eigen::Index i) const { return gram_(i, i); }
  // A centroid as the mean of `members`: G·w and wᵀG w.
  void centroid(const std::vector<Eigen::Index>& members, Eigen::VectorXd& gw, double& wgw) const {
    gw.setZero(gram_.rows());
    for (Eigen::Index j : members) gw += gram_.col(j);
    gw /= static_cast<double>(members.size());
    wgw = 0.0;
    for (Eigen::Index j : members) wgw += gw(j);
    wgw /= static_cast<double>(members.size());
  }

 private:
  Eigen::MatrixXd gram_;
};

struct Start {
  std::vector<int> labels;
  std::vector<std::vector<Eigen::Index>> members;  ///< per cluster; a start row until it gains members
  double inertia = std::numeric_limits<double>::infinity();
};

// Lloyd's algorithm on the Gram matrix from the given start rows.
Start lloyd_gram(const GramSpace& space, Eigen::Index n, const std::vector<Eigen::Index>& start_rows) {
  const auto k = static_cast<Eigen::Index>(start_rows.size());
  Start s;
  for (Eigen::Index r : start_rows) s.members.push_back({r});
  s.labels.assign(static_cast<size_t>(n), -1);
  std::vector<Eigen::VectorXd> gw(static_cast<size_t>(k));
  std::vector<double> wgw(static_cast<size_t>(k));
  auto refresh = [&](Eigen::Index c) {
    space.centroid(s.members[static_cast<size_t>(c)], gw[static_cast<size_t>(c)],
                   wgw[static_cast<size_t>(c)]);
  };
  for (Eigen::Index c = 0; c < k; ++c) refresh(c);
  auto assign = [&] {
    bool changed = false;
    s.inertia = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      int best = 0;
      double best_d = std::numeric_limits<double>::infinity();
      for (Eigen::Index c = 0; c < k; ++c) {
        const double d = wgw[static_cast<size_t>(c)] - 2.0 * gw[static_cast<size_t>(c)](i);
        if (d < best_d) {  // ties go to the lower cluster index
          best_d = d;
          best = static_cast<int>(c);
        }
      }
      changed = changed || s.labels[static_cast<size_t>(i)] != best;
      s.labels[static_cast<size_t>(i)] = best;
      s.inertia += std::max(0.0, space.self(i) + best_d);
    }
    return changed;
  };
  for (int iter = 0; iter < MAX_ITERATIONS; ++iter) {
    // An unchanged assignment moves no centroid: a fixed point.
    if (!assign()) return s;
    std::vector<std::vector<Eigen::Index>> next(static_cast<size_t>(k));
    for (Eigen::Index i = 0; i < n; ++i)
      next[static_cast<size_t>(s.labels[static_cast<size_t>(i)])].push_back(i);
    for (Eigen::Index c = 0; c < k; ++c) {
      if (next[static_cast<size_t>(c)].empty()) continue;  // stays where it was
      s.members[static_cast<size_t>(c)] = std::move(next[static_cast<size_t>(c)]);
      refresh(c);
    }
  }
  assign();
  return s;
}

// The same iterations on the spectra themselves, for more rows than the
// Gram matrix can hold.
Start lloyd_direct(const RowMatrix& x, const std::vector<Eigen::Index>& start_rows) {
  const Eigen::Index n = x.rows(), m = x.cols();
  const auto k = static_cast<Eigen::Index>(start_rows.size());
  Start s;
  RowMatrix centroids(k, m);
  for (Eigen::Index c = 0; c < k; ++c) {
    centroids.row(c) = x.row(start_rows[static_cast<size_t>(c)]);
    s.members.push_back({start_rows[static_cast<size_t>(c)]});
  }
  s.labels.assign(static_cast<size_t>(n), -1);
  auto assign = [&] {
    bool changed = false;
    s.inertia = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      int best = 0;
      double best_d = std::numeric_limits<double>::infinity();
      for (Eigen::Index c = 0; c < k; ++c) {
        const double d = (x.row(i) - centroids.row(c)).squaredNorm();
        if (d < best_d) {
          best_d = d;
          best = static_cast<int>(c);
        }
      }
      changed = changed || s.labels[static_cast<size_t>(i)] != best;
      s.labels[static_cast<size_t>(i)] = best;
      s.inertia += best_d;
    }
    return changed;
  };
  for (int iter = 0; iter < MAX_ITERATIONS; ++iter) {
    if (!assign()) return s;
    std::vector<std::vector<Eigen::Index>> next(static_cast<size_t>(k));
    for (Eigen::Index i = 0; i < n; ++i)
      next[static_cast<size_t>(s.labels[static_cast<size_t>(i)])].push_back(i);
    for (Eigen::Index c = 0; c < k; ++c) {
      if (next[static_cast<size_t>(c)].empty()) continue;
      s.members[static_cast<size_t>(c)] = std::move(next[static_cast<size_t>(c)]);
      centroids.row(c).setZero();
      for (Eigen::Index j : s.members[static_cast<size_t>(c)]) centroids.row(c) += x.row(j);
      centroids.row(c) /= static_cast<double>(s.members[static_cast<size_t>(c)].size());
    }
  }
  assign();
  return s;
}

}  // namespace

KMeansResult kmeans(const Eigen::MatrixXd& x, int k, std::uint64_t seed, int starts) {
  const Eigen::Index n = x.rows();
  const auto kk = static_cast<Eigen::Index>(k);
  std::mt19937_64 gen(seed);
  Start best;
  const bool by_gram = n <= GRAM_MAX_ROWS;
  const GramSpace gram = by_gram ? GramSpace(x) : GramSpace(Eigen::MatrixXd(0, 0));
  const RowMatrix rows = by_gram ? RowMatrix() : RowMatrix(x);
  for (int s = 0; s < std::max(1, starts); ++s) {
    const std::vector<Eigen::Index> start_rows = draw_rows(gen, n, kk);
    Start run = by_gram ? lloyd_gram(gram, n, start_rows) : lloyd_direct(rows, start_rows);
    if (run.inertia < best.inertia || best.labels.empty()) best = std::move(run);
  }
  KMeansResult out;
  out.labels = best.labels;
  out.inertia = best.inertia;
  out.centroids = Eigen::MatrixXd::Zero(kk, x.cols());
  for (Eigen::Index c = 0; c < kk; ++c) {
    const auto& members = best.members[static_cast<size_t>(c)];
    for (Eigen::Index j : members) out.centroids.row(c) += x.row(j);
    out.centroids.row(c) /= static_cast<double>(members.size());
  }
  return out;
}

}  // namespace bl
