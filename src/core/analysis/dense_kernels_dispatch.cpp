// Picks the build of the dense kernels for this CPU (dense_kernels.h).
#include "analysis/dense_kernels.h"

#include "numerics/simd.h"

namespace bl::dense {

namespace baseline {
// These signatures must match the definitions in dense_kernels.cpp, which land in this namespace
// through BL_DENSE_BUILD; a mismatch shows up only at link time.
void min_norm_lstsq(const double* a, long rows, long cols, const double* y, double* x, double* u, double* s);
void min_norm_lstsq_tall(double* tall, long rows, long cols, const double* y, double* x, double* u,
                         double* s);
void gram_lower(const double* x, long rows, long cols, bool transpose, double* gram);
}  // namespace baseline

#if BL_HAVE_DENSE_KERNELS_AVX2
namespace avx2_fma {
void min_norm_lstsq(const double* a, long rows, long cols, const double* y, double* x, double* u, double* s);
void min_norm_lstsq_tall(double* tall, long rows, long cols, const double* y, double* x, double* u,
                         double* s);
void gram_lower(const double* x, long rows, long cols, bool transpose, double* gram);
}  // namespace avx2_fma
#endif

namespace {

// The FMA answer is fixed for the process and cached on first use, while simd_level() is asked
// again on every call.
bool use_avx2_fma() {
#if BL_HAVE_DENSE_KERNELS_AVX2
  // AVX2 alone does not promise FMA (the kernels' SIMD level asks for AVX2 only).
  static const bool fma = [] {
    // Fills in the CPU data that __builtin_cpu_supports reads, which matters if a kernel is called
    // before constructors have run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  // Both conditions are needed: the wide build is compiled with -mavx2 -mfma, so a CPU lacking
  // either could hit an illegal instruction.
  return fma && simd_level() >= SimdLevel::Avx2;
#else
  return false;
#endif
}

}  // namespace

void min_norm_lstsq(const double* a, long rows, long cols, const double* y, double* x, double* u, double* s) {
#if BL_HAVE_DENSE_KERNELS_AVX2
  if (use_avx2_fma()) return avx2_fma::min_norm_lstsq(a, rows, cols, y, x, u, s);
#endif
  baseline::min_norm_lstsq(a, rows, cols, y, x, u, s);
}

void min_norm_lstsq_tall(double* tall, long rows, long cols, const double* y, double* x, double* u,
                         double* s) {
#if BL_HAVE_DENSE_KERNELS_AVX2
  // The return must end the call here: tall is overwritten by its factorisation, so falling
  // through to the baseline would factor the wrong matrix.
  if (use_avx2_fma()) return avx2_fma::min_norm_lstsq_tall(tall, rows, cols, y, x, u, s);
#endif
  baseline::min_norm_lstsq_tall(tall, rows, cols, y, x, u, s);
}

void gram_lower(const double* x, long rows, long cols, bool transpose, double* gram) {
#if BL_HAVE_DENSE_KERNELS_AVX2
  if (use_avx2_fma()) return avx2_fma::gram_lower(x, rows, cols, transpose, gram);
#endif
  baseline::gram_lower(x, rows, cols, transpose, gram);
}

// Uses the same test as the kernels, so the name matches what a call made now would run.
const char* kernel_build() {
  return use_avx2_fma() ? "avx2+fma" : "baseline";
}

}  // namespace bl::dense
