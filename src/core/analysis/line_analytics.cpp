// Absolute calibration, the spectra matrix and the three analyses.
//
// The linear algebra is Eigen's. PCA needs only the leading components, so it
// decomposes the Gram matrix of the centred data (samples × samples, or
// wavelengths × wavelengths when there are more samples) instead of running a
// full SVD of the data: for 500 spectra of 2,048 points that is several times
// faster, and the leading singular triplets it yields are accurate to well
// below the printed digits. MLR needs every singular value for its rank
// cut-off, so it takes a QR factorisation first and the SVD of the small
// triangular factor, which keeps the singular values as accurate as a direct
// SVD of the whole system.
#include "analysis/line_analytics.h"

#include "analysis/kmeans.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "analysis/dense_kernels.h"
#include "common/errors.h"
#include "numerics/interpolation.h"

namespace bl {
namespace {

void require_finite(const Eigen::MatrixXd& m) {
  if (!m.allFinite()) {
    // Happens when the spectra share fewer than 3 wavelengths: the matrix then
    // keeps the points where only some of them are defined.
    throw InvalidArgument("谱线在工作波段内存在无效值（波长范围不重叠），无法分析");
  }
}

void require_labels(const Eigen::MatrixXd& m, const std::vector<std::string>& labels) {
  if (static_cast<Eigen::Index>(labels.size()) != m.rows())
    throw InvalidArgument("谱线名称数(" + std::to_string(labels.size()) + ")与谱线数(" +
                          std::to_string(m.rows()) + ")不一致");
}

void require_target(int target_index, Eigen::Index rows) {
  if (target_index < 0 || target_index >= rows)
    throw InvalidArgument("待分析谱线序号(" + std::to_string(target_index) + ")超出范围");
}

// Pairs sorted by wavelength, without NaN wavelengths: interpolation needs an
// ascending axis, and files may list wavelengths in descending order.
AnalysisSample ascending(const AnalysisSample& s) {
  const size_t n = std::min(s.wavelengths.size(), s.intensities.size());
  std::vector<size_t> idx;
  idx.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (!std::isnan(s.wavelengths[i])) idx.push_back(i);
  if (!std::is_sorted(idx.begin(), idx.end(),
                      [&](size_t a, size_t b) { return s.wavelengths[a] < s.wavelengths[b]; })) {
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return s.wavelengths[a] < s.wavelengths[b]; });
  }
  AnalysisSample out;
  out.name = s.name;
  out.wavelengths.reserve(idx.size());
  out.intensities.reserve(idx.size());
  for (size_t i : idx) {
    out.wavelengths.push_back(s.wavelengths[i]);
    out.intensities.push_back(s.intensities[i]);
  }
  return out;
}

// Minimum-norm least-squares solution of A x ≈ y with the left singular
// vectors and the singular values of A, which the leave-one-out predictions
// reuse instead of decomposing the Gram matrix A Aᵀ again.
struct MinNormFit {
  Eigen::VectorXd x;
  Eigen::MatrixXd u;  // rows × min(rows, cols)
  Eigen::VectorXd s;  // descending
};

// The centred rows of x (x minus its column means) as the tall one of the
// system and its transpose, in the layout the solver factors in place. The
// transpose goes tile by tile, so that neither side is read or written with a
// stride through the whole matrix.
Eigen::MatrixXd centred_tall(const Eigen::MatrixXd& x, const Eigen::RowVectorXd& mean) {
  const Eigen::Index n = x.rows(), m = x.cols();
  if (n >= m) return x.rowwise() - mean;
  Eigen::MatrixXd t(m, n);
  constexpr Eigen::Index kTile = 32;
  for (Eigen::Index r0 = 0; r0 < n; r0 += kTile) {
    const Eigen::Index r1 = std::min(n, r0 + kTile);
    for (Eigen::Index j0 = 0; j0 < m; j0 += kTile) {
      const Eigen::Index j1 = std::min(m, j0 + kTile);
      for (Eigen::Index r = r0; r < r1; ++r)
        for (Eigen::Index j = j0; j < j1; ++j) t(j, r) = x(r, j) - mean(j);
    }
  }
  return t;
}

// Singular values below eps × max(rows, cols) × the largest count as zero.
// `tall` is centred_tall's matrix of the rows × cols system; it is consumed.
MinNormFit min_norm_lstsq(Eigen::MatrixXd& tall, Eigen::Index rows, Eigen::Index cols,
                          const Eigen::VectorXd& y) {
  const Eigen::Index p = std::min(rows, cols);
  MinNormFit fit{Eigen::VectorXd(cols), Eigen::MatrixXd(rows, p), Eigen::VectorXd(p)};
  dense::min_norm_lstsq_tall(tall.data(), rows, cols, y.data(), fit.x.data(), fit.u.data(), fit.s.data());
  return fit;
}

// Leave-one-out predictions of the centred minimum-norm regression with a
// free intercept (yc centred, fit the minimum-norm fit of the centred
// spectra xc, fitted_c the training fit, centred), without refitting once
// per sample. The fit of each fold is the minimum-norm solution of the
// others. With K = xc xcᵀ = U S² Uᵀ:
// - when the samples are affinely independent (the usual case of more
//   wavelengths than samples) the training fit interpolates and leaving
//   sample i out changes its prediction by c_i / (M⁻¹)_ii with
//   c = M⁻¹ [yc; 0], M the bordered kernel system [K 1; 1ᵀ 0] (Rippa's rule
//   for interpolants with a constant term). Centred rows make K 1 = 0, so
//   M⁻¹ = [K⁺ 1/n; 1ᵀ/n 0]: the change is (K⁺ yc)_i / (K⁺)_ii;
// - otherwise the hat matrix H = 11ᵀ/n + U Uᵀ gives the residual
//   r_i / (1 − h_ii).
// Empty when fewer than 2 samples or a sample that no other sample can
// predict (h_ii = 1 without interpolation) leave it undefined.
Eigen::VectorXd loo_predictions(const MinNormFit& fit, const Eigen::VectorXd& yc,
                                const Eigen::VectorXd& fitted_c) {
  const Eigen::Index n = fit.u.rows();
  if (n < 2) return {};
  // Centred rows span at most n − 1 directions. K's eigenvalues S² carry
  // rounding of about eps × the largest, so a direction counts only well
  // above that.
  const double top = fit.s.size() ? fit.s(0) * fit.s(0) : 0.0;
  const double floor = top * 1e3 * std::numeric_limits<double>::epsilon() * static_cast<double>(n);
  Eigen::Index rank = 0;
  while (rank < fit.s.size() && fit.s(rank) * fit.s(rank) > floor) ++rank;
  const auto u = fit.u.leftCols(rank);
  Eigen::VectorXd out(n);
  if (top > 0.0 && rank == n - 1) {
    const Eigen::VectorXd inv_s2 = fit.s.head(rank).array().square().inverse();
    const Eigen::VectorXd c = u * (inv_s2.asDiagonal() * (u.transpose() * yc));
    const Eigen::VectorXd diag = u.array().square().matrix() * inv_s2;
    for (Eigen::Index i = 0; i < n; ++i) {
      if (!(std::fabs(diag(i)) > 0.0)) return {};
      out(i) = yc(i) - c(i) / diag(i);
    }
    return out.allFinite() ? out : Eigen::VectorXd();
  }
  const Eigen::VectorXd h = (u.array().square().rowwise().sum() + 1.0 / static_cast<double>(n)).matrix();
  for (Eigen::Index i = 0; i < n; ++i) {
    const double leave = 1.0 - h(i);
    if (!(leave > 1e-9)) return {};
    out(i) = yc(i) - (yc(i) - fitted_c(i)) / leave;
  }
  return out;
}

struct TopEigen {
  Eigen::VectorXd values;   // descending
  Eigen::MatrixXd vectors;  // one column per value; zero where the value is not above `floor`
  double floor = 0.0;
};

// Solves (T − λI) x = b for a symmetric tridiagonal T (diagonal d,
// off-diagonal e) by Gaussian elimination with partial pivoting, as LAPACK's
// dgtsv; a zero pivot is replaced by `tiny`, which is what inverse iteration
// wants when λ is an eigenvalue.
void solve_shifted_tridiagonal(const Eigen::VectorXd& d, const Eigen::VectorXd& e, double lambda, double tiny,
                               Eigen::VectorXd& b) {
  const Eigen::Index n = d.size();
  Eigen::VectorXd dd = d.array() - lambda, du = e, dl = e,
                  du2 = Eigen::VectorXd::Zero(std::max<Eigen::Index>(n, 1));
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    if (std::abs(dd(i)) >= std::abs(dl(i))) {
      if (dd(i) == 0.0) dd(i) = tiny;
      const double f = dl(i) / dd(i);
      dd(i + 1) -= f * du(i);
      b(i + 1) -= f * b(i);
    } else {
      const double f = dd(i) / dl(i);
      dd(i) = dl(i);
      const double t = dd(i + 1);
      dd(i + 1) = du(i) - f * t;
      if (i + 2 < n) {
        du2(i) = du(i + 1);
        du(i + 1) = -f * du2(i);
      }
      du(i) = t;
      std::swap(b(i), b(i + 1));
      b(i + 1) -= f * b(i);
    }
  }
  if (n > 0 && dd(n - 1) == 0.0) dd(n - 1) = tiny;
  for (Eigen::Index i = n - 1; i >= 0; --i) {
    double v = b(i);
    if (i + 1 < n) v -= du(i) * b(i + 1);
    if (i + 2 < n) v -= du2(i) * b(i + 2);
    b(i) = v / dd(i);
  }
}

// The k largest eigenvalues of a symmetric matrix and their eigenvectors:
// Householder tridiagonalisation, all eigenvalues of the tridiagonal matrix
// (implicit QR, no vectors), inverse iteration for the k vectors wanted
// (re-orthogonalised against each other, as LAPACK's dstein does for close
// eigenvalues) and the back-transformation. The full eigen-decomposition
// spends most of its time on vectors PCA never uses.
// Values not above floor_factor × the largest count as zero: no vector is
// computed for them.
TopEigen top_eigenpairs(const Eigen::MatrixXd& sym, Eigen::Index k, double floor_factor) {
  const Eigen::Index n = sym.rows();
  TopEigen out;
  if (n <= 16) {  // small: the full solver is cheap and simplest
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(sym);
    if (eig.info() != Eigen::Success) throw InvalidArgument("PCA 计算失败：特征分解未收敛");
    out.values = eig.eigenvalues().reverse().head(k);
    out.vectors = eig.eigenvectors().rowwise().reverse().leftCols(k);
    out.floor = floor_factor * std::max(out.values(0), 0.0);
    return out;
  }
  const Eigen::Tridiagonalization<Eigen::MatrixXd> tri(sym);
  const Eigen::VectorXd d = tri.diagonal(), e = tri.subDiagonal();
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> values_only;
  values_only.computeFromTridiagonal(d, e, Eigen::EigenvaluesOnly);
  if (values_only.info() != Eigen::Success) throw InvalidArgument("PCA 计算失败：特征分解未收敛");
  out.values = values_only.eigenvalues().reverse().head(k);
  out.floor = floor_factor * std::max(out.values(0), 0.0);

  const double norm = std::max(d.cwiseAbs().maxCoeff() + 2.0 * (e.size() ? e.cwiseAbs().maxCoeff() : 0.0),
                               std::numeric_limits<double>::min());
  const double tiny = std::numeric_limits<double>::epsilon() * norm;
  Eigen::MatrixXd z = Eigen::MatrixXd::Zero(n, k);  // eigenvectors of the tridiagonal matrix
  for (Eigen::Index j = 0; j < k; ++j) {
    if (!(out.values(j) > out.floor)) break;  // values descend: the rest are zero too
    Eigen::VectorXd x(n);
    for (Eigen::Index i = 0; i < n; ++i)
      x(i) = 1.0 + 0.5 * std::sin(1.0 + 0.7 * static_cast<double>(i * (j + 1)));
    x.normalize();
    for (int iter = 0; iter < 4; ++iter) {
      solve_shifted_tridiagonal(d, e, out.values(j), tiny, x);
      for (Eigen::Index p = 0; p < j; ++p) x -= z.col(p).dot(x) * z.col(p);
      const double len = x.norm();
      if (!(len > 0.0) || !std::isfinite(len)) throw InvalidArgument("PCA 计算失败：特征向量迭代未收敛");
      x /= len;
    }
    z.col(j) = x;
  }
  out.vectors = tri.matrixQ() * z;
  return out;
}
}  // namespace

CalibratedSpectrum apply_absolute_calibration(const std::vector<double>& wl,
                                              const std::vector<double>& intensities,
                                              const AbsoluteCalData& cal,
                                              std::optional<double> integration_time_ms) {
  if (wl.empty() || wl.size() != intensities.size()) throw InvalidArgument("谱线波长与强度长度不一致或为空");
  const size_t nt = std::min(cal.wavelengths.size(), cal.factors.size());
  const std::vector<double> k =
      interp_linear(wl, std::span(cal.wavelengths.data(), nt), std::span(cal.factors.data(), nt));
  const bool divide =
      integration_time_ms && std::isfinite(*integration_time_ms) && *integration_time_ms > 0.0;
  CalibratedSpectrum out;
  out.wavelengths = wl;
  out.irradiance.resize(wl.size());
  for (size_t i = 0; i < wl.size(); ++i) {
    double e = intensities[i] * k[i];  // NaN wherever k is
    if (divide) e /= *integration_time_ms;
    out.irradiance[i] = std::isnan(k[i]) ? std::nan("") : e;
  }
  return out;
}

SpectraMatrix build_spectra_matrix(const std::vector<AnalysisSample>& samples,
                                   const std::optional<std::vector<double>>& ref_wl) {
  if (samples.empty()) throw InvalidArgument("没有可用于分析的谱线");
  const std::vector<double>& grid = ref_wl ? *ref_wl : samples.front().wavelengths;
  if (grid.size() < 3) throw InvalidArgument("波长点过少，无法分析");

  std::vector<std::vector<double>> rows;
  SpectraMatrix out;
  for (size_t i = 0; i < samples.size(); ++i) {
    const AnalysisSample s = ascending(samples[i]);
    if (s.wavelengths.size() < 3) continue;
    rows.push_back(interp_linear(grid, s.wavelengths, s.intensities));
    out.labels.push_back(samples[i].name);
    out.source_index.push_back(static_cast<int>(i));
  }
  if (rows.empty()) throw InvalidArgument("有效谱线不足");

  // Only the points where every spectrum is defined: a matrix with gaps
  // cannot be centred, decomposed or clustered, so when the spectra share
  // fewer than 3 points the analysis stops here with the reason.
  std::vector<size_t> keep;
  for (size_t j = 0; j < grid.size(); ++j) {
    if (std::all_of(rows.begin(), rows.end(),
                    [&](const std::vector<double>& r) { return !std::isnan(r[j]); }))
      keep.push_back(j);
  }
  if (keep.size() < 3) throw InvalidArgument("工作波段内有效波长点不足 3 个");

  out.matrix.resize(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(keep.size()));
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t j = 0; j < keep.size(); ++j)
      out.matrix(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) = rows[r][keep[j]];
  out.grid.reserve(keep.size());
  for (size_t j : keep) out.grid.push_back(grid[j]);
  return out;
}

PCAResult run_pca(const Eigen::MatrixXd& matrix, const std::vector<std::string>& labels,
                  const std::vector<double>& grid, int n_components) {
  const Eigen::Index n = matrix.rows(), m = matrix.cols();
  if (n < 2) throw InvalidArgument("PCA 至少需要 2 条谱线，请勾选其它谱线或导入参考谱");
  require_labels(matrix, labels);
  require_finite(matrix);
  const Eigen::Index k = std::max<Eigen::Index>(1, std::min<Eigen::Index>({n_components, n - 1, m}));

  const Eigen::MatrixXd xc = matrix.rowwise() - matrix.colwise().mean();
  // X = U S Vᵀ: the eigenvectors of X Xᵀ are U, those of Xᵀ X are V, and the
  // eigenvalues of both are S².
  const bool by_samples = n <= m;
  const Eigen::Index g = by_samples ? n : m;
  Eigen::MatrixXd gram(g, g);
  dense::gram_lower(xc.data(), n, m, !by_samples, gram.data());
  // Below eps × max(n, m) × the largest eigenvalue the Gram matrix cannot
  // tell a component from rounding noise.
  const TopEigen eig =
      top_eigenpairs(gram, k, std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(n, m)));
  const double lambda_floor = eig.floor;

  PCAResult res;
  res.scores = Eigen::MatrixXd::Zero(n, k);
  res.components = Eigen::MatrixXd::Zero(k, m);
  std::vector<double> s2(static_cast<size_t>(k), 0.0);
  for (Eigen::Index i = 0; i < k; ++i) {
    const double lambda = eig.values(i);
    if (!(lambda > lambda_floor)) continue;  // no variance left: zero scores and loadings
    const double s = std::sqrt(lambda);
    s2[static_cast<size_t>(i)] = lambda;
    Eigen::VectorXd u, v;
    if (by_samples) {
      u = eig.vectors.col(i);
      v = xc.transpose() * u / s;
    } else {
      v = eig.vectors.col(i);
      u = xc * v / s;
    }
    // A singular vector's sign is arbitrary; fix it so the largest score is positive.
    Eigen::Index imax = 0;
    u.cwiseAbs().maxCoeff(&imax);
    if (u(imax) < 0) {
      u = -u;
      v = -v;
    }
    res.scores.col(i) = u * s;
    res.components.row(i) = v.transpose();
  }
  // Shares of the total variance (the sum of all squared singular values,
  // the centred matrix's squared norm), as a reader of "方差贡献率" takes
  // them; the shares of the kept components alone, which always add up to
  // 100 %, stay beside them.
  double kept = std::accumulate(s2.begin(), s2.end(), 0.0);
  if (kept == 0.0) kept = 1.0;
  double total = xc.squaredNorm();
  if (!(total > 0.0)) total = 1.0;
  for (double v : s2) {
    res.explained_variance_ratio.push_back(std::min(1.0, v / total));
    res.explained_variance_ratio_of_kept.push_back(v / kept);
  }
  res.sample_labels = labels;
  res.wavelength_grid = grid;
  return res;
}

ClusterResult run_clustering(const Eigen::MatrixXd& matrix, const std::vector<std::string>& labels,
                             const std::vector<double>& grid, int target_index, int n_clusters,
                             std::uint64_t seed) {
  const Eigen::Index n = matrix.rows();
  if (n < 2) throw InvalidArgument("聚类至少需要 2 条谱线");
  require_labels(matrix, labels);
  require_target(target_index, n);
  require_finite(matrix);
  const Eigen::Index k = std::max<Eigen::Index>(2, std::min<Eigen::Index>(n_clusters, n));

  const KMeansResult km = kmeans(matrix, static_cast<int>(k), seed);

  ClusterResult res;
  res.labels = km.labels;
  res.centroids = km.centroids;
  res.sample_labels = labels;
  res.target_cluster = km.labels[static_cast<size_t>(target_index)];
  res.wavelength_grid = grid;
  res.spectra_matrix = matrix;
  return res;
}

MLRResult run_mlr(const Eigen::MatrixXd& matrix, const std::vector<double>& y_property, int target_index,
                  const std::vector<std::string>& train_names, const std::vector<double>& grid) {
  const Eigen::Index n = matrix.rows(), m = matrix.cols();
  if (n < 2) throw InvalidArgument("多元线性回归至少需要 2 条训练谱线");
  if (static_cast<Eigen::Index>(y_property.size()) != n)
    throw InvalidArgument("性质数据数量(" + std::to_string(y_property.size()) + ")与训练谱线数(" +
                          std::to_string(n) + ")不一致");
  require_labels(matrix, train_names);
  require_target(target_index, n);
  const Eigen::Index nt = n - 1;
  if (nt < 1) throw InvalidArgument("除待分析谱线外，至少需要 1 条训练谱线");
  require_finite(matrix);

  Eigen::MatrixXd x(nt, m);
  Eigen::VectorXd y(nt);
  MLRResult res;
  // Whole column segments rather than rows: the matrix is stored by columns.
  x.topRows(target_index) = matrix.topRows(target_index);
  x.bottomRows(nt - target_index) = matrix.bottomRows(n - target_index - 1);
  for (Eigen::Index i = 0, r = 0; i < n; ++i) {
    if (i == target_index) continue;
    y(r) = y_property[static_cast<size_t>(i)];
    res.train_names.push_back(train_names[static_cast<size_t>(i)]);
    ++r;
  }
  if (!y.allFinite()) throw InvalidArgument("训练谱线的性质数据含无效值");

  // The intercept stays outside the minimum-norm problem: with the ones
  // column inside it, an underdetermined fit shrinks the intercept along
  // with the coefficients, and spectra around 1,000 counts that all have
  // the property 2.5 predict 2.4 for a fourth. Centred, a constant
  // property is predicted exactly.
  const Eigen::RowVectorXd x_mean = x.colwise().mean();
  const double y_mean = y.mean();
  const Eigen::VectorXd yc = y.array() - y_mean;
  Eigen::MatrixXd tall = centred_tall(x, x_mean);
  const MinNormFit fit = min_norm_lstsq(tall, nt, m, yc);
  const Eigen::VectorXd& w = fit.x;
  const double intercept = y_mean - x_mean.dot(w);
  const Eigen::VectorXd fitted = (x * w).array() + intercept;
  const double ss_res = (y - fitted).squaredNorm();
  const double ss_tot = yc.squaredNorm();

  res.coefficients.assign(w.data(), w.data() + m);
  res.intercept = intercept;
  res.y_train.assign(y.data(), y.data() + nt);
  res.y_pred_train.assign(fitted.data(), fitted.data() + nt);
  res.y_pred_target = matrix.row(target_index).dot(w) + intercept;
  res.r2_train = ss_tot <= 1e-12 ? 0.0 : 1.0 - ss_res / ss_tot;
  const Eigen::VectorXd cv = loo_predictions(fit, yc, fitted.array() - y_mean);
  if (cv.size() == nt) {
    res.y_pred_cv.resize(static_cast<size_t>(nt));
    for (Eigen::Index i = 0; i < nt; ++i) res.y_pred_cv[static_cast<size_t>(i)] = cv(i) + y_mean;
    const double press = (yc - cv).squaredNorm();
    res.rmsecv = std::sqrt(press / static_cast<double>(nt));
    res.q2 = ss_tot <= 1e-12 ? 0.0 : 1.0 - press / ss_tot;
  }
  res.wavelength_grid = grid;
  return res;
}

}  // namespace bl
