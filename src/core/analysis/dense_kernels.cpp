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
  // Wide: A = Rᵀ Qᵀ, so decompose Rᵀ; tall: A = Q R.
  const Eigen::BDCSVD<Matrix> svd(wide ? Matrix(rfac.transpose()) : rfac,
                                  Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Vector& s = svd.singularValues();
  if (s_data) Eigen::Map<Vector>(s_data, p) = s;
  const double cutoff = s.size() ? eps * static_cast<double>(std::max(r, c)) * s(0) : 0.0;
  Vector sinv(s.size());
  for (Eigen::Index i = 0; i < s.size(); ++i) sinv(i) = s(i) > cutoff ? 1.0 / s(i) : 0.0;
  if (wide) {
    // A = U S (Q W)ᵀ → x = Q W S⁺ Uᵀ y
    const Vector z = svd.matrixV() * (sinv.asDiagonal() * (svd.matrixU().transpose() * y));
    Vector full = Vector::Zero(c);
    full.head(p) = z;
    x = qr.householderQ() * full;
    if (u_data) Eigen::Map<Matrix>(u_data, r, p) = svd.matrixU();
    return;
  }
  // A = (Q U) S Wᵀ → x = W S⁺ Uᵀ (Qᵀ y)
  const Vector qty = (qr.householderQ().transpose() * y).head(p);
  x = svd.matrixV() * (sinv.asDiagonal() * (svd.matrixU().transpose() * qty));
  if (u_data) {
    // A's left singular vectors are Q U.
    Matrix u = Matrix::Zero(r, p);
    u.topRows(p) = svd.matrixU();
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
