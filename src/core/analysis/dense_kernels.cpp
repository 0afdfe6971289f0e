// The kernels of dense_kernels.h, compiled once per instruction set: the
// build system compiles this file a second time with -mavx2 -mfma and
// BL_DENSE_KERNELS_AVX2 defined. That copy puts Eigen in a namespace of its
// own: the linker keeps one copy of every inline function and template, and
// an AVX2 copy of Eigen's must never stand in for the baseline one on a CPU
// without AVX2.
#if defined(BL_DENSE_KERNELS_AVX2)
#define Eigen bl_eigen_avx2
#define BL_DENSE_BUILD avx2_fma
#else
#define BL_DENSE_BUILD baseline
#endif

#include <Eigen/Dense>
#include <algorithm>
#include <limits>

namespace bl::dense::BL_DENSE_BUILD {

namespace {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;
using ConstMap = Eigen::Map<const Matrix>;

}  // namespace

void min_norm_lstsq_tall(double* tall_data, long rows, long cols, const double* y_data, double* x_data,
                         double* u_data, double* s_data) {
  const Eigen::Map<const Vector> y(y_data, rows);
  Eigen::Map<Vector> x(x_data, cols);
  const Eigen::Index r = rows, c = cols;
  const double eps = std::numeric_limits<double>::epsilon();
  const bool wide = r < c;
  // Factor the tall one of A and Aᵀ in place: M = Q R with R square (p × p).
  Eigen::Map<Matrix> tall(tall_data, std::max(r, c), std::min(r, c));
  const Eigen::HouseholderQR<Eigen::Ref<Matrix>> qr(tall);
  const Eigen::Index p = std::min(r, c);
  const Matrix rfac = qr.matrixQR().topRows(p).triangularView<Eigen::Upper>();
  // Wide: A = Rᵀ Qᵀ, so decompose M = Rᵀ; tall: A = Q R, M = R. With
  // M = U S Wᵀ the minimum-norm solution of M z ≈ b is W S⁺ Uᵀ b, and since
  // W S = Mᵀ U that is Mᵀ U S⁺² Uᵀ b: the SVD need not compute W, which
  // takes about a fifth of its time. The product loses accuracy along
  // directions of small singular values (it divides by S² and multiplies by
  // M again), so one step of iterative refinement on the residual follows;
  // it brings the solution back to what W itself gives (the residual to
  // rounding level, agreement far below 1e-9 relative on spectra).
  const Eigen::BDCSVD<Matrix> svd(wide ? Matrix(rfac.transpose()) : rfac, Eigen::ComputeFullU);
  const Vector& s = svd.singularValues();
  const Matrix& su = svd.matrixU();
  if (s_data) Eigen::Map<Vector>(s_data, p) = s;
  const double cutoff = s.size() ? eps * static_cast<double>(std::max(r, c)) * s(0) : 0.0;
  Vector sinv2(s.size());
  for (Eigen::Index i = 0; i < s.size(); ++i) sinv2(i) = s(i) > cutoff ? 1.0 / (s(i) * s(i)) : 0.0;
  // Mᵀ is R itself when wide and Rᵀ when tall; M = Mᵀᵀ.
  const auto mt = [&](const Vector& v) -> Vector {
    return wide ? Vector(rfac * v) : Vector(rfac.transpose() * v);
  };
  const auto m = [&](const Vector& v) -> Vector {
    return wide ? Vector(rfac.transpose() * v) : Vector(rfac * v);
  };
  const auto solve = [&](const Vector& b) {
    Vector z = mt(su * (sinv2.asDiagonal() * (su.transpose() * b)));
    const Vector residual = b - m(z);
    z += mt(su * (sinv2.asDiagonal() * (su.transpose() * residual)));
    return z;
  };
  if (wide) {
    // x = Q [z; 0]
    Vector full = Vector::Zero(c);
    full.head(p) = solve(y);
    x = qr.householderQ() * full;
    if (u_data) Eigen::Map<Matrix>(u_data, r, p) = su;
    return;
  }
  // x = z for b = (Qᵀ y) restricted to R's rows
  x = solve((qr.householderQ().transpose() * y).head(p));
  if (u_data) {
    // A's left singular vectors are Q U.
    Matrix u = Matrix::Zero(r, p);
    u.topRows(p) = su;
    Eigen::Map<Matrix>(u_data, r, p) = qr.householderQ() * u;
  }
}

void min_norm_lstsq(const double* a_data, long rows, long cols, const double* y_data, double* x_data,
                    double* u_data, double* s_data) {
  const ConstMap a(a_data, rows, cols);
  Matrix tall = rows < cols ? Matrix(a.transpose()) : Matrix(a);
  min_norm_lstsq_tall(tall.data(), rows, cols, y_data, x_data, u_data, s_data);
}

void gram_lower(const double* x_data, long rows, long cols, bool transpose, double* gram_data) {
  const ConstMap x(x_data, rows, cols);
  const Eigen::Index g = transpose ? cols : rows;
  Eigen::Map<Matrix> gram(gram_data, g, g);
  gram.setZero();
  if (transpose)
    gram.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
  else
    gram.selfadjointView<Eigen::Lower>().rankUpdate(x);
}

}  // namespace bl::dense::BL_DENSE_BUILD
