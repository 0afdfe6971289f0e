// Run-time choice of the kernels' instruction set.
#include "numerics/simd.h"

#include <algorithm>
#include <atomic>

namespace bl {

namespace {

SimdLevel detect() {
#if BL_SIMD_X86
  // The compiler's CPU check also asks the operating system whether it saves
  // the wide registers, so a level is only reported when it can really run.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return SimdLevel::Avx512;
  // The AVX2 kernels use multiply-adds as exact additions (numerics/filters.cpp).
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::Avx2;
  return SimdLevel::Sse2;
#else
  return SimdLevel::Portable;
#endif
}

std::atomic<int>& cap() {
  static std::atomic<int> c{static_cast<int>(SimdLevel::Avx512)};
  return c;
}

}  // namespace

SimdLevel simd_level_supported() {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel simd_level() {
  return static_cast<SimdLevel>(
      std::min(static_cast<int>(simd_level_supported()), cap().load(std::memory_order_relaxed)));
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Portable:
      return "portable";
    case SimdLevel::Sse2:
      return "sse2";
    case SimdLevel::Avx2:
      return "avx2";
    case SimdLevel::Avx512:
      return "avx512";
  }
  return "portable";
}

SimdLevelCap::SimdLevelCap(SimdLevel level) : previous_(static_cast<SimdLevel>(cap().load())) {
  cap().store(std::min(static_cast<int>(level), static_cast<int>(previous_)));
}

SimdLevelCap::~SimdLevelCap() {
  cap().store(static_cast<int>(previous_));
}

}  // namespace bl
