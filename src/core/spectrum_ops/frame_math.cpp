// Vectorised per-pixel arithmetic of the frame pipeline.
#include "spectrum_ops/frame_math.h"

#include <algorithm>

#include "numerics/simd.h"

namespace bl {

namespace {

template <int N>
BL_SIMD_INLINE void subtract_kernel(const double* a, const double* b, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + N <= n; i += N) simd::store<N>(out + i, simd::load<N>(a + i) - simd::load<N>(b + i));
  for (; i < n; ++i) out[i] = a[i] - b[i];
}
BL_SIMD_VARIANTS(subtract_kernel)

// How a column sum is finished before it is stored.
enum class Finish { AS_IS, DIVIDE, MULTIPLY };

// Inlined into each instruction set's kernel (a lambda would not be, and
// would take the vectors by another convention in an unoptimised build).
template <int N>
BL_SIMD_INLINE simd::Vec<N> finished(simd::Vec<N> a, Finish finish, simd::Vec<N> s) {
  return finish == Finish::DIVIDE ? a / s : finish == Finish::MULTIPLY ? a * s : a;
}

template <int N>
BL_SIMD_INLINE void column_sums_kernel(const double* const* rows, std::size_t count, double* out,
                                       std::size_t n, Finish finish, double s) {
  using V = simd::Vec<N>;
  const V sv = simd::broadcast<N>(s);
  // Four vectors per pass keep the loads of every row streaming.
  std::size_t i = 0;
  for (; i + 4 * N <= n; i += 4 * N) {
    V a0 = simd::broadcast<N>(0.0), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t r = 0; r < count; ++r) {
      const double* p = rows[r] + i;
      a0 += simd::load<N>(p);
      a1 += simd::load<N>(p + N);
      a2 += simd::load<N>(p + 2 * N);
      a3 += simd::load<N>(p + 3 * N);
    }
    simd::store<N>(out + i, finished<N>(a0, finish, sv));
    simd::store<N>(out + i + N, finished<N>(a1, finish, sv));
    simd::store<N>(out + i + 2 * N, finished<N>(a2, finish, sv));
    simd::store<N>(out + i + 3 * N, finished<N>(a3, finish, sv));
  }
  for (; i < n; ++i) {
    double a = 0.0;
    for (std::size_t r = 0; r < count; ++r) a += rows[r][i];
    out[i] = finish == Finish::DIVIDE ? a / s : finish == Finish::MULTIPLY ? a * s : a;
  }
}
BL_SIMD_VARIANTS(column_sums_kernel)

inline double gate_one(double v, double s, double k) {
  const double band = k * std::max(s, 1e-12);
  const double t = (band * band) * (band * band);
  const double v2 = v * v;
  const double v4 = v2 * v2;
  // v * v4 / (v4 + t) rearranged so huge values cannot overflow to inf/inf.
  return v4 == 0.0 ? 0.0 : v / (1.0 + t / v4);
}

template <int N>
BL_SIMD_INLINE void soft_gate_kernel(double* v, const double* sigma, double k, std::size_t n) {
  std::size_t i = 0;
  if constexpr (N > 1) {
    using V = simd::Vec<N>;
    const V kk = simd::broadcast<N>(k);
    const V floor = simd::broadcast<N>(1e-12);
    const V zero = simd::broadcast<N>(0.0);
    for (; i + N <= n; i += N) {
      const V s = simd::load<N>(sigma + i);
      // max(s, 1e-12) as std::max has it: s unless s < 1e-12 (NaN stays).
      const V band = kk * (s < floor ? floor : s);
      const V t = (band * band) * (band * band);
      const V x = simd::load<N>(v + i);
      const V x2 = x * x;
      const V x4 = x2 * x2;
      const V gated = x / (1.0 + t / x4);
      simd::store<N>(v + i, x4 == zero ? zero : gated);
    }
  }
  for (; i < n; ++i) v[i] = gate_one(v[i], sigma[i], k);
}
BL_SIMD_VARIANTS(soft_gate_kernel)

}  // namespace

void subtract_into(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  BL_SIMD_CALL(subtract_kernel, a.data(), b.data(), out.data(), out.size());
}

void column_sums(std::span<const double* const> rows, std::span<double> out) {
  BL_SIMD_CALL(column_sums_kernel, rows.data(), rows.size(), out.data(), out.size(), Finish::AS_IS, 1.0);
}

void column_means(std::span<const double* const> rows, double divisor, std::span<double> out) {
  BL_SIMD_CALL(column_sums_kernel, rows.data(), rows.size(), out.data(), out.size(), Finish::DIVIDE, divisor);
}

void column_sums_times(std::span<const double* const> rows, double factor, std::span<double> out) {
  BL_SIMD_CALL(column_sums_kernel, rows.data(), rows.size(), out.data(), out.size(), Finish::MULTIPLY,
               factor);
}

void soft_gate(std::span<double> v, std::span<const double> sigma, double k) {
  BL_SIMD_CALL(soft_gate_kernel, v.data(), sigma.data(), k, v.size());
}

}  // namespace bl
