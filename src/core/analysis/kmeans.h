// k-means clustering of the rows of a matrix from several seeded starts.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace bl {

struct KMeansResult {
  std::vector<int> labels;    ///< cluster per row, from 0
  Eigen::MatrixXd centroids;  ///< clusters × columns
  double inertia = 0.0;       ///< Σ squared distance of each row to its centroid
};

/// Lloyd's algorithm from `starts` starts, keeping the one with the lowest
/// inertia (the first on equal inertia). Each start takes k distinct rows as
/// its centroids, drawn from one std::mt19937_64 seeded with `seed` (a
/// partial Fisher–Yates shuffle, every index drawn by rejection from the
/// generator's raw output, so the draw is the same with every standard
/// library); the first start is the draw a single-start run makes. A start
/// iterates until the assignment no longer changes (at most 50 iterations)
/// and ends with a final assignment; a centroid without members stays where
/// it is. Requires 2 <= k <= rows and finite values.
KMeansResult kmeans(const Eigen::MatrixXd& x, int k, std::uint64_t seed, int starts = 10);

}  // namespace bl
