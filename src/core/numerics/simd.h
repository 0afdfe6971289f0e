// Vector instruction sets for the per-pixel kernels of the frame pipeline.
// The program is built for the baseline of its architecture; each kernel that
// matters is compiled once per instruction set (a template instantiated inside
// a function carrying the set's target attribute) and the widest set the CPU
// runs is picked at run time. Every variant performs the same additions and
// multiplications in the same order, and multiply-adds are never fused (the
// sources with kernels are built with -ffp-contract=off), so results do not
// depend on the CPU.
// Compilers other than GCC/Clang on x86-64 get the plain C++ variant only.
#pragma once

#include <cstring>
#include <utility>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define BL_SIMD_X86 1
#define BL_SIMD_INLINE __attribute__((always_inline)) inline
#define BL_TARGET_AVX2 __attribute__((target("avx2")))
#define BL_TARGET_AVX512 __attribute__((target("avx512f")))
#else
#define BL_SIMD_X86 0
#define BL_SIMD_INLINE inline
#endif

namespace bl {

/// Instruction sets the kernels are compiled for, narrowest first.
enum class SimdLevel {
  Portable,  ///< plain C++, one double at a time
  Sse2,      ///< 2 doubles per vector (every x86-64 CPU)
  Avx2,      ///< 4 doubles per vector, on CPUs that also have FMA
  Avx512,    ///< 8 doubles per vector
};

/// Widest level this CPU (and this build) runs.
SimdLevel simd_level_supported();
/// Level the kernels use now: the supported one unless a SimdLevelCap holds.
SimdLevel simd_level();
/// "portable", "sse2", "avx2", "avx512".
const char* simd_level_name(SimdLevel level);

/// Limits the kernels to at most `level` while it lives, so tests and
/// benchmarks can run every variant on one machine. Caps nest; they are meant
/// for one thread at a time (a test or a benchmark), not for production code.
class SimdLevelCap {
 public:
  explicit SimdLevelCap(SimdLevel level);
  ~SimdLevelCap();
  SimdLevelCap(const SimdLevelCap&) = delete;
  SimdLevelCap& operator=(const SimdLevelCap&) = delete;

 private:
  SimdLevel previous_;
};

namespace simd {

/// A vector of N doubles; N = 1 is a plain double.
template <int N>
struct VecOf;
template <>
struct VecOf<1> {
  using type = double;
};
#if BL_SIMD_X86
template <>
struct VecOf<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct VecOf<4> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct VecOf<8> {
  typedef double type __attribute__((vector_size(64)));
};
#endif
template <int N>
using Vec = typename VecOf<N>::type;

template <int N>
BL_SIMD_INLINE Vec<N> load(const double* p) {
  Vec<N> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int N>
BL_SIMD_INLINE void store(double* p, const Vec<N>& v) {
  std::memcpy(p, &v, sizeof v);
}

template <int N, std::size_t... I>
BL_SIMD_INLINE Vec<N> broadcast_lanes(double d, std::index_sequence<I...>) {
  return Vec<N>{((void)I, d)...};
}

template <int N>
BL_SIMD_INLINE Vec<N> broadcast(double d) {
  if constexpr (N == 1) {
    return d;
  } else {
    return broadcast_lanes<N>(d, std::make_index_sequence<N>{});
  }
}

}  // namespace simd
}  // namespace bl

// BL_SIMD_VARIANTS(kernel) defines kernel_avx512, kernel_avx2, kernel_sse2 and
// kernel_portable, each running kernel<lanes>(args...) compiled for its
// instruction set; BL_SIMD_CALL(kernel, args...) runs the one of simd_level().
// The kernel is a function template over the lane count, declared
// BL_SIMD_INLINE so its body is compiled inside each variant.
#if BL_SIMD_X86
#define BL_SIMD_VARIANTS(kernel)                  \
  template <class... A>                           \
  BL_TARGET_AVX512 auto kernel##_avx512(A... a) { \
    return kernel<8>(a...);                       \
  }                                               \
  template <class... A>                           \
  BL_TARGET_AVX2 auto kernel##_avx2(A... a) {     \
    return kernel<4>(a...);                       \
  }                                               \
  template <class... A>                           \
  auto kernel##_sse2(A... a) {                    \
    return kernel<2>(a...);                       \
  }                                               \
  template <class... A>                           \
  auto kernel##_portable(A... a) {                \
    return kernel<1>(a...);                       \
  }
#define BL_SIMD_CALL(kernel, ...)            \
  [&]() {                                    \
    switch (::bl::simd_level()) {            \
      case ::bl::SimdLevel::Avx512:          \
        return kernel##_avx512(__VA_ARGS__); \
      case ::bl::SimdLevel::Avx2:            \
        return kernel##_avx2(__VA_ARGS__);   \
      case ::bl::SimdLevel::Sse2:            \
        return kernel##_sse2(__VA_ARGS__);   \
      case ::bl::SimdLevel::Portable:        \
        break;                               \
    }                                        \
    return kernel##_portable(__VA_ARGS__);   \
  }()
#else
#define BL_SIMD_VARIANTS(kernel)   \
  template <class... A>            \
  auto kernel##_portable(A... a) { \
    return kernel<1>(a...);        \
  }
#define BL_SIMD_CALL(kernel, ...) kernel##_portable(__VA_ARGS__)
#endif
