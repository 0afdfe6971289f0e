// Gaussian, median and Savitzky-Golay kernels.
#include "numerics/filters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "numerics/errors.h"
#include "numerics/simd.h"

#if BL_SIMD_X86
#include <immintrin.h>
#endif

namespace bl {

namespace {

// Index of the sample that stands at position i of the extended signal.
inline std::size_t extend_index(long long i, long long n, EdgeMode mode) {
  if (mode == EdgeMode::Nearest) return static_cast<std::size_t>(std::clamp(i, 0LL, n - 1));
  // Mirroring including the edge sample repeats with period 2n, which also
  // covers kernels longer than the signal.
  const long long period = 2 * n;
  long long m = i % period;
  if (m < 0) m += period;
  if (m >= n) m = period - 1 - m;
  return static_cast<std::size_t>(m);
}

// Symmetric FIR over N interleaved lanes. The signal is cut into N segments of
// `rows` outputs; row t of `x` holds sample t of every segment (N doubles, the
// segment's r samples of context on either side included). One vector then
// carries one output of every segment and every load is a whole aligned row;
// kRows outputs per segment stay in registers while kTaps taps share their
// loads. Each output is summed as centre * w0, then + (right + left) * wk for
// k = 1 ... r, the order of scipy's correlate1d.
template <int N>
BL_SIMD_INLINE void fir_rows(const double* x, double* y, long long rows, const double* w, long long r) {
  using V = simd::Vec<N>;
  constexpr int kRows = N == 8 ? 8 : 4;  // AVX-512 has 32 vector registers, the others 16
  constexpr int kTaps = N == 8 ? 4 : 2;
  const double* in = x + r * N;
  const V w0 = simd::broadcast<N>(w[0]);
  for (long long i = 0; i < rows; i += kRows) {
    V acc[kRows];
    for (int j = 0; j < kRows; ++j) acc[j] = simd::load<N>(in + (i + j) * N) * w0;
    long long k = 1;
    for (; k + kTaps - 1 <= r; k += kTaps) {
      V right[kRows + kTaps - 1], left[kRows + kTaps - 1];
      for (int j = 0; j < kRows + kTaps - 1; ++j) {
        right[j] = simd::load<N>(in + (i + j + k) * N);
        left[j] = simd::load<N>(in + (i + j - k - (kTaps - 1)) * N);
      }
      for (int q = 0; q < kTaps; ++q) {
        const V wk = simd::broadcast<N>(w[k + q]);
        for (int j = 0; j < kRows; ++j) acc[j] += (right[j + q] + left[j + kTaps - 1 - q]) * wk;
      }
    }
    for (; k <= r; ++k) {
      const V wk = simd::broadcast<N>(w[k]);
      for (int j = 0; j < kRows; ++j)
        acc[j] += (simd::load<N>(in + (i + j + k) * N) + simd::load<N>(in + (i + j - k) * N)) * wk;
    }
    for (int j = 0; j < kRows; ++j) simd::store<N>(y + (i + j) * N, acc[j]);
  }
}
#if BL_SIMD_X86
// fir_rows<4> for CPUs with AVX2 and FMA. The filter is limited by its
// additions; every other pair sum right + left runs as right * 1 + left on
// the multiply-add units instead, which is exact (the product by 1 is exact,
// the sum rounded once), so the bits are those of fir_rows<4>, while CPUs
// with separate add and multiply units share the work out. The weights come
// as whole vectors (wv[k] holds w[k] four times): a broadcast per tap costs
// the shuffle unit that the additions need.
template <bool kWholeWeights>
__attribute__((target("avx2,fma"), always_inline)) inline void fir_rows_avx2_fma_with(
    const double* x, double* y, long long rows, const double* w, const __m256d* wv, long long r) {
  using V = __m256d;
  constexpr int kRows = 4;
  constexpr int kTaps = 2;
  const double* in = x + r * 4;
  const V w0 = _mm256_set1_pd(w[0]);
  V one = _mm256_set1_pd(1.0);
  asm("" : "+x"(one));  // hidden, or the optimiser turns the multiply-add back into an addition
  for (long long i = 0; i < rows; i += kRows) {
    V acc[kRows];
    for (int j = 0; j < kRows; ++j) acc[j] = _mm256_mul_pd(_mm256_load_pd(in + (i + j) * 4), w0);
    long long k = 1;
    for (; k + kTaps - 1 <= r; k += kTaps) {
      V right[kRows + kTaps - 1], left[kRows + kTaps - 1];
      for (int j = 0; j < kRows + kTaps - 1; ++j) {
        right[j] = _mm256_load_pd(in + (i + j + k) * 4);
        left[j] = _mm256_load_pd(in + (i + j - k - (kTaps - 1)) * 4);
      }
      const V wa = kWholeWeights ? wv[k] : _mm256_broadcast_sd(w + k);
      const V wb = kWholeWeights ? wv[k + 1] : _mm256_broadcast_sd(w + k + 1);
      for (int j = 0; j < kRows; ++j) {
        acc[j] = _mm256_add_pd(acc[j], _mm256_mul_pd(_mm256_fmadd_pd(right[j], one, left[j + 1]), wa));
        acc[j] = _mm256_add_pd(acc[j], _mm256_mul_pd(_mm256_add_pd(right[j + 1], left[j]), wb));
      }
    }
    for (; k <= r; ++k) {
      const V wk = kWholeWeights ? wv[k] : _mm256_broadcast_sd(w + k);
      for (int j = 0; j < kRows; ++j)
        acc[j] = _mm256_add_pd(acc[j], _mm256_mul_pd(_mm256_add_pd(_mm256_load_pd(in + (i + j + k) * 4),
                                                                   _mm256_load_pd(in + (i + j - k) * 4)),
                                                     wk));
    }
    for (int j = 0; j < kRows; ++j) _mm256_store_pd(y + (i + j) * 4, acc[j]);
  }
}

__attribute__((target("avx2,fma"))) void fir_rows_avx2_fma(const double* x, double* y, long long rows,
                                                           const double* w, long long r) {
  // The Gaussians of the pipeline reach 140 taps a side; far longer kernels
  // broadcast each weight where it is used instead of taking stack room.
  constexpr long long kMaxWhole = 512;
  if (r > kMaxWhole) {
    fir_rows_avx2_fma_with<false>(x, y, rows, w, nullptr, r);
    return;
  }
  __m256d wv[kMaxWhole + 1];
  for (long long k = 0; k <= r; ++k) wv[k] = _mm256_set1_pd(w[k]);
  fir_rows_avx2_fma_with<true>(x, y, rows, w, wv, r);
}
#endif

#if BL_SIMD_X86
// The lane layout of 4 lanes from whole blocks of 4 rows, by 4 × 4
// transposes: rows t ... of `in` for t in [from, to), every one of which has
// all its lanes inside the signal. Returns where it stopped (a block short of
// `to` at most).
__attribute__((target("avx2"))) long long interleave4(const double* x, long long rows, long long r,
                                                      long long from, long long to, double* in) {
  long long t = from;
  for (; t + 4 <= to; t += 4) {
    const double* p = x + (t - r);
    const __m256d a0 = _mm256_loadu_pd(p), a1 = _mm256_loadu_pd(p + rows), a2 = _mm256_loadu_pd(p + 2 * rows),
                  a3 = _mm256_loadu_pd(p + 3 * rows);
    const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
    const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
    double* row = in + t * 4;
    _mm256_store_pd(row, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_store_pd(row + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_store_pd(row + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_store_pd(row + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
  }
  return t;
}

// Back to signal order for output rows [0, full) in whole blocks of 4, whose
// every lane is kept. Returns where it stopped.
__attribute__((target("avx2"))) long long deinterleave4(const double* res, long long rows, long long full,
                                                        double* out) {
  long long i = 0;
  for (; i + 4 <= full; i += 4) {
    const double* row = res + i * 4;
    const __m256d r0 = _mm256_load_pd(row), r1 = _mm256_load_pd(row + 4), r2 = _mm256_load_pd(row + 8),
                  r3 = _mm256_load_pd(row + 12);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    _mm256_storeu_pd(out + i, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(out + rows + i, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(out + 2 * rows + i, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(out + 3 * rows + i, _mm256_permute2f128_pd(t1, t3, 0x31));
  }
  return i;
}
#endif

// The whole filter for N lanes: interleave (edge values included), filter,
// and back to signal order. `in` holds N * (rows + 2r) doubles, `res` N * rows,
// both 64-byte aligned. With N known at compile time the per-row lane loops
// unroll into straight loads and stores.
template <int N>
BL_SIMD_INLINE void fir_lanes(const double* x, long long n, const double* w, long long r, EdgeMode mode,
                              long long rows, double* in, double* res, double* out) {
  // Lane l holds samples l * rows - r ... with the edge mode's values beyond the
  // ends; rows past the last output's context are never read by a kept output.
  const long long height = rows + 2 * r;
  // Rows [r, inside_end) have every lane inside the signal.
  const long long inside_end = std::max(r, std::min(height, n - (N - 1) * rows + r));
  long long done_end = r;  // rows [r, done_end) written in blocks
#if BL_SIMD_X86
  if constexpr (N == 4) done_end = interleave4(x, rows, r, r, inside_end, in);
#endif
  for (long long t = 0; t < height; ++t) {
    if (t == r && done_end > r) t = done_end;
    if (t >= height) break;
    double* row = in + t * N;
    const long long first = t - r;
    if (first >= 0 && first + (N - 1) * rows < n) {
      for (int l = 0; l < N; ++l) row[l] = x[first + l * rows];
      continue;
    }
    for (int l = 0; l < N; ++l) {
      const long long idx = first + l * rows;
      double v = 0.0;
      if (idx >= 0 && idx < n) {
        v = x[idx];
      } else if (idx < n + r) {
        v = x[extend_index(idx, n, mode)];
      }
      row[l] = v;
    }
  }
#if BL_SIMD_X86
  if constexpr (N == 4) {
    fir_rows_avx2_fma(in, res, rows, w, r);
  } else {
    fir_rows<N>(in, res, rows, w, r);
  }
#else
  fir_rows<N>(in, res, rows, w, r);
#endif
  const long long full = std::min(rows, n - (N - 1) * rows);  // rows whose every lane is kept
  long long i0 = 0;
#if BL_SIMD_X86
  if constexpr (N == 4) i0 = full > 0 ? deinterleave4(res, rows, full, out) : 0;
#endif
  for (long long i = i0; i < rows; ++i) {
    const double* row = res + i * N;
    if (i < full) {
      for (int l = 0; l < N; ++l) out[l * rows + i] = row[l];
      continue;
    }
    for (int l = 0; l < N && l * rows + i < n; ++l) out[l * rows + i] = row[l];
  }
}
BL_SIMD_VARIANTS(fir_lanes)

int simd_lanes(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512:
      return 8;
    case SimdLevel::Avx2:
      return 4;
    case SimdLevel::Sse2:
      return 2;
    case SimdLevel::Portable:
      break;
  }
  return 1;
}

// 64-byte aligned scratch of doubles whose contents are all written before use.
// The frame pipeline filters every frame with the same sizes, so each thread
// keeps its buffers (a slot each) up to kKeptScratch doubles for the next call; larger
// ones live for one call only.
constexpr std::size_t kKeptScratch = std::size_t{1} << 16;

class AlignedScratch {
 public:
  AlignedScratch(int slot, std::size_t n) {
    thread_local std::unique_ptr<double[]> kept[3];
    thread_local std::size_t kept_size[3] = {0, 0, 0};
    double* base = nullptr;
    if (n <= kKeptScratch) {
      if (kept_size[slot] < n) {
        kept[slot] = std::make_unique_for_overwrite<double[]>(kKeptScratch + 8);
        kept_size[slot] = kKeptScratch;
      }
      base = kept[slot].get();
    } else {
      own_ = std::make_unique_for_overwrite<double[]>(n + 8);
      base = own_.get();
    }
    const auto addr = reinterpret_cast<std::uintptr_t>(base);
    data_ = base + ((64 - addr % 64) % 64) / sizeof(double);
  }
  double* data() { return data_; }

 private:
  std::unique_ptr<double[]> own_;
  double* data_ = nullptr;
};

// Normalised weights w[0 ... radius] of a Gaussian. The frame pipeline asks
// for the same few sigmas on every frame, so the last ones are kept per thread.
std::span<const double> gaussian_weights(double sigma, long long radius) {
  struct Entry {
    double sigma = 0.0;
    std::vector<double> w;
  };
  thread_local std::array<Entry, 4> cache;
  thread_local std::size_t next = 0;
  for (const Entry& e : cache)
    if (e.sigma == sigma && static_cast<long long>(e.w.size()) == radius + 1) return e.w;
  Entry& e = cache[next];
  next = (next + 1) % cache.size();
  e.sigma = sigma;
  e.w.assign(static_cast<std::size_t>(radius) + 1, 0.0);
  const double c = -0.5 / (sigma * sigma);
  double sum = 0.0;
  for (long long k = 0; k <= radius; ++k) {
    e.w[static_cast<std::size_t>(k)] = std::exp(c * static_cast<double>(k * k));
    sum += (k == 0 ? 1.0 : 2.0) * e.w[static_cast<std::size_t>(k)];
  }
  for (double& v : e.w) v /= sum;
  return e.w;
}

// Above this many doubles the interleaved copy (which repeats the kernel's
// context once per lane) is not worth its memory; a single lane then runs.
constexpr long long kMaxInterleaved = 1LL << 22;

double small_median(double* w, int k) {
  for (int i = 0; i < k; ++i)
    if (std::isnan(w[i])) return std::numeric_limits<double>::quiet_NaN();
  std::nth_element(w, w + k / 2, w + k);
  return w[k / 2];
}

}  // namespace

void symmetric_fir(std::span<const double> x, std::span<const double> w, EdgeMode mode,
                   std::span<double> out) {
  if (w.empty()) throw InvalidArgument("FIR 权重为空");
  if (out.size() != x.size()) throw InvalidArgument("FIR 输出长度与输入不一致");
  const long long n = static_cast<long long>(x.size());
  if (n == 0) return;
  const long long r = static_cast<long long>(w.size()) - 1;

  SimdLevel level = simd_level();
  long long lanes = simd_lanes(level);
  const auto rows_for = [&](long long l) {
    const long long per_lane = (n + l - 1) / l;
    return (per_lane + 7) / 8 * 8;  // whole register blocks of every variant
  };
  if (lanes > 1 && lanes * (rows_for(lanes) + 2 * r) > std::max(kMaxInterleaved, 2 * (n + 2 * r))) {
    level = SimdLevel::Portable;
    lanes = 1;
  }
  const long long rows = rows_for(lanes);
  AlignedScratch in(0, static_cast<std::size_t>(lanes * (rows + 2 * r)));
  AlignedScratch res(1, static_cast<std::size_t>(lanes * rows));
  switch (level) {
#if BL_SIMD_X86
    case SimdLevel::Avx512:
      fir_lanes_avx512(x.data(), n, w.data(), r, mode, rows, in.data(), res.data(), out.data());
      break;
    case SimdLevel::Avx2:
      fir_lanes_avx2(x.data(), n, w.data(), r, mode, rows, in.data(), res.data(), out.data());
      break;
    case SimdLevel::Sse2:
      fir_lanes_sse2(x.data(), n, w.data(), r, mode, rows, in.data(), res.data(), out.data());
      break;
#endif
    default:
      fir_lanes_portable(x.data(), n, w.data(), r, mode, rows, in.data(), res.data(), out.data());
      break;
  }
}

namespace {

long long gaussian_radius(std::span<const double> x, double sigma, double truncate) {
  return x.empty() || !(sigma > 0.0) || !std::isfinite(sigma)
             ? 0
             : static_cast<long long>(truncate * sigma + 0.5);
}

}  // namespace

std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma, EdgeMode mode,
                                      double truncate) {
  const long long radius = gaussian_radius(x, sigma, truncate);
  if (radius <= 0) return {x.begin(), x.end()};
  std::vector<double> out(x.size());
  symmetric_fir(x, gaussian_weights(sigma, radius), mode, out);
  return out;
}

void gaussian_filter1d_into(std::span<const double> x, double sigma, EdgeMode mode, double truncate,
                            std::span<double> out) {
  if (out.size() != x.size()) throw InvalidArgument("高斯滤波输出长度与输入不一致");
  const long long radius = gaussian_radius(x, sigma, truncate);
  if (radius <= 0) {
    if (out.data() != x.data()) std::copy(x.begin(), x.end(), out.begin());
    return;
  }
  // symmetric_fir reads all of x before it writes out.
  symmetric_fir(x, gaussian_weights(sigma, radius), mode, out);
}

// Median of five with six comparisons (NaN-free input only): each step drops
// the smallest of four values, which can never be the median.
inline double median5(double a, double b, double c, double d, double e) {
  if (b < a) std::swap(a, b);
  if (d < c) std::swap(c, d);
  if (c < a) {
    std::swap(b, d);
    c = a;
  }
  a = e;
  if (b < a) std::swap(a, b);
  if (a < c) {
    std::swap(b, d);
    a = c;
  }
  return std::min(d, a);
}

namespace {

// Median of five by minima and maxima (NaN-free input only): the smaller of
// the two pair minima and the larger of the two pair maxima can never be the
// median, which leaves the median of three. Branch-free, so it vectorises.
template <int N>
BL_SIMD_INLINE simd::Vec<N> median5_vec(simd::Vec<N> a, simd::Vec<N> b, simd::Vec<N> c, simd::Vec<N> d,
                                        simd::Vec<N> e) {
  using V = simd::Vec<N>;
  const V lo1 = b < a ? b : a, hi1 = b < a ? a : b;
  const V lo2 = d < c ? d : c, hi2 = d < c ? c : d;
  const V p = lo2 < lo1 ? lo1 : lo2;  // max(lo1, lo2)
  const V q = hi2 < hi1 ? hi2 : hi1;  // min(hi1, hi2)
  const V lo = q < p ? q : p, hi = q < p ? p : q;
  const V m = e < hi ? e : hi;
  return m < lo ? lo : m;
}

template <int N>
BL_SIMD_INLINE void median5_kernel(const double* v, double* out, long long from, long long to) {
  for (long long i = from; i + N <= to; i += N) {
    simd::store<N>(out + i,
                   median5_vec<N>(simd::load<N>(v + i - 2), simd::load<N>(v + i - 1), simd::load<N>(v + i),
                                  simd::load<N>(v + i + 1), simd::load<N>(v + i + 2)));
  }
}
BL_SIMD_VARIANTS(median5_kernel)

// Medians of the interior [2, n - 2), vectors first, the rest one by one.
void median5_interior(const double* v, double* out, long long n) {
  long long done = 2;
#if BL_SIMD_X86
  const long long count = n - 4;
  const auto vectors = [&](long long lanes) { return 2 + count / lanes * lanes; };
  switch (simd_level()) {
    case SimdLevel::Avx512:
      median5_kernel_avx512(v, out, 2LL, n - 2);
      done = vectors(8);
      break;
    case SimdLevel::Avx2:
      median5_kernel_avx2(v, out, 2LL, n - 2);
      done = vectors(4);
      break;
    case SimdLevel::Sse2:
      median5_kernel_sse2(v, out, 2LL, n - 2);
      done = vectors(2);
      break;
    case SimdLevel::Portable:
      break;
  }
#endif
  for (long long i = done; i < n - 2; ++i) out[i] = median5(v[i - 2], v[i - 1], v[i], v[i + 1], v[i + 2]);
}

}  // namespace

std::vector<double> medfilt(std::span<const double> x, int kernel_size) {
  if (kernel_size <= 0 || kernel_size % 2 != 1)
    throw InvalidArgument("中值滤波窗口必须为正奇数（当前 " + std::to_string(kernel_size) + "）");
  const long long n = static_cast<long long>(x.size());
  const long long half = kernel_size / 2;
  std::vector<double> out(x.size());
  const bool has_nan = std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
  if (kernel_size == 5 && !has_nan && n >= 5) {
    // The display smoothing runs this on every frame: a fixed network is far
    // cheaper than a selection per sample.
    const double* v = x.data();
    auto at = [&](long long j) { return (j < 0 || j >= n) ? 0.0 : v[j]; };
    for (long long i = 0; i < 2; ++i)
      out[static_cast<std::size_t>(i)] = median5(at(i - 2), at(i - 1), at(i), at(i + 1), at(i + 2));
    median5_interior(v, out.data(), n);
    for (long long i = n - 2; i < n; ++i)
      out[static_cast<std::size_t>(i)] = median5(at(i - 2), at(i - 1), at(i), at(i + 1), at(i + 2));
    return out;
  }
  std::vector<double> win(static_cast<std::size_t>(kernel_size));
  for (long long i = 0; i < n; ++i) {
    for (long long k = -half; k <= half; ++k) {
      const long long j = i + k;
      win[static_cast<std::size_t>(k + half)] = (j < 0 || j >= n) ? 0.0 : x[static_cast<std::size_t>(j)];
    }
    out[static_cast<std::size_t>(i)] = small_median(win.data(), kernel_size);
  }
  return out;
}

namespace {

// One run of the fused display smoothing: the signal, the Gaussians' weights
// and radii, and the buffers of the lane layout of fir_lanes. a and b hold
// N * (rows + 2 * margin) doubles (64-byte aligned, margin >= 2 and >= every
// radius), row t of either at (t + margin) * N; ext holds N * rows + 2 * margin.
struct ChainJob {
  double* x;
  long long n;
  const double* const* weights;
  const long long* radii;
  int count;
  long long rows;
  long long margin;
  double* a;
  double* b;
  double* ext;
};

// extend_index for reflect, without its division for the usual distances.
inline long long mirrored(long long j, long long n) {
  if (j < 0 && j >= -n) return -1 - j;
  if (j >= n && j < 2 * n) return 2 * n - 1 - j;
  return static_cast<long long>(extend_index(j, n, EdgeMode::Reflect));
}

// The signal's order back from the lane layout: sample l * rows + t is row t's
// lane l, for the n samples of the signal (`inside` rows have all lanes in it).
template <int N>
BL_SIMD_INLINE void lanes_to_signal(const double* rows_in, long long rows, long long inside, long long n,
                                    double* out) {
  long long i = 0;
#if BL_SIMD_X86
  if constexpr (N == 4) i = inside > 0 ? deinterleave4(rows_in, rows, inside, out) : 0;
#endif
  for (; i < rows; ++i)
    for (int l = 0; l < N && l * rows + i < n; ++l) out[l * rows + i] = rows_in[i * N + l];
}

// Gives every place of the lane layout that a filter of radius r reads beyond
// a lane's own samples the value the filter sees there: rows [-r, 0) and
// [own, rows + r) of each lane, where rows [0, own) hold the lane's own
// samples. They are taken from the signal in its own order, extended by its
// mirror: e[j] for j in [-r, N * rows + r).
template <int N>
BL_SIMD_INLINE void fill_lane_context(double* row0, long long rows, long long n, long long r, double* ext) {
  double* e = ext + r;
  const long long inside = std::clamp(n - (N - 1) * rows, 0LL, rows);  // rows with every lane in the signal
  lanes_to_signal<N>(row0, rows, inside, n, e);
  for (long long j = -r; j < 0; ++j) e[j] = e[mirrored(j, n)];
  for (long long j = n; j < N * rows + r; ++j) e[j] = e[mirrored(j, n)];
  for (int l = 0; l < N; ++l) {
    const double* lane = e + l * rows;
    for (long long t = -r; t < 0; ++t) row0[t * N + l] = lane[t];
    for (long long t = std::clamp(n - l * rows, 0LL, rows); t < rows + r; ++t) row0[t * N + l] = lane[t];
  }
}

// The width-5 median and the Gaussians on one copy of x in the lane layout.
// Each step reads one buffer and writes the other; only the context rows are
// refilled between the steps. x is written at the end, and only when no
// sample is NaN (false: x untouched).
template <int N>
BL_SIMD_INLINE bool median_gaussians_lanes(ChainJob job) {
  const long long rows = job.rows, n = job.n;
  double* const x = job.x;
  double* src = job.a + job.margin * N;
  double* dst = job.b + job.margin * N;
  // The median sees zeros beyond the signal's ends.
  const long long inside = std::clamp(n - (N - 1) * rows, 0LL, rows);
  long long t = 0;
#if BL_SIMD_X86
  if constexpr (N == 4) t = interleave4(x, rows, 0, 0, inside, src);
#endif
  for (; t < inside; ++t)
    for (int l = 0; l < N; ++l) src[t * N + l] = x[l * rows + t];
  const auto zero_padded = [&](long long row) {
    for (int l = 0; l < N; ++l) {
      const long long idx = l * rows + row;
      src[row * N + l] = idx >= 0 && idx < n ? x[idx] : 0.0;
    }
  };
  for (long long row = -2; row < 0; ++row) zero_padded(row);
  for (long long row = inside; row < rows + 2; ++row) zero_padded(row);
  using V = simd::Vec<N>;
  decltype(V{} != V{}) nan{};
  for (long long i = 0; i < rows; ++i) {
    const double* p = src + i * N;
    const V c = simd::load<N>(p);
    nan = nan | (c != c);
    simd::store<N>(dst + i * N, median5_vec<N>(simd::load<N>(p - 2 * N), simd::load<N>(p - N), c,
                                               simd::load<N>(p + N), simd::load<N>(p + 2 * N)));
  }
  if constexpr (N == 1) {
    if (nan) return false;
  } else {
    for (int l = 0; l < N; ++l)
      if (nan[l]) return false;
  }
  std::swap(src, dst);
  for (int s = 0; s < job.count; ++s) {
    const long long r = job.radii[s];
    fill_lane_context<N>(src, rows, n, r, job.ext);
#if BL_SIMD_X86
    if constexpr (N == 4) {
      fir_rows_avx2_fma(src - r * N, dst, rows, job.weights[s], r);
    } else {
      fir_rows<N>(src - r * N, dst, rows, job.weights[s], r);
    }
#else
    fir_rows<N>(src - r * N, dst, rows, job.weights[s], r);
#endif
    std::swap(src, dst);
  }
  lanes_to_signal<N>(src, rows, inside, n, x);
  return true;
}
BL_SIMD_VARIANTS(median_gaussians_lanes)

}  // namespace

void median5_gaussians_in_place(std::span<double> x, std::span<const double> sigmas) {
  const long long n = static_cast<long long>(x.size());
  constexpr int kMaxSteps = 4;
  std::array<long long, kMaxSteps> radii{};
  std::array<double, kMaxSteps> kept_sigmas{};
  int count = 0;
  long long margin = 2;
  const bool fits = sigmas.size() <= kMaxSteps;
  for (std::size_t s = 0; fits && s < sigmas.size(); ++s) {
    const double sigma = sigmas[s];
    const long long r =
        !(sigma > 0.0) || !std::isfinite(sigma) ? 0 : static_cast<long long>(4.0 * sigma + 0.5);
    if (r <= 0) continue;  // a copy, as gaussian_filter1d has it
    kept_sigmas[count] = sigma;
    radii[count++] = r;
    margin = std::max(margin, r);
  }
  const SimdLevel level = simd_level();
  const long long lanes = simd_lanes(level);
  const long long rows = ((n + lanes - 1) / lanes + 7) / 8 * 8;
  const long long size = lanes * (rows + 2 * margin);
  bool done = false;
  if (n >= 5 && fits && size <= kMaxInterleaved) {
    // The weights side by side in one kept buffer: the cache of
    // gaussian_weights may reuse an entry while another step's are wanted.
    thread_local std::vector<double> weights;
    std::array<const double*, kMaxSteps> wp{};
    std::size_t total = 0;
    for (int s = 0; s < count; ++s) total += static_cast<std::size_t>(radii[s]) + 1;
    weights.resize(total);
    for (std::size_t s = 0, at = 0; s < static_cast<std::size_t>(count); ++s) {
      const std::span<const double> w = gaussian_weights(kept_sigmas[s], radii[s]);
      std::copy(w.begin(), w.end(), weights.begin() + static_cast<std::ptrdiff_t>(at));
      wp[s] = weights.data() + at;
      at += w.size();
    }
    AlignedScratch a(0, static_cast<std::size_t>(size));
    AlignedScratch b(1, static_cast<std::size_t>(size));
    AlignedScratch ext(2, static_cast<std::size_t>(size));
    const ChainJob job{x.data(), n,      wp.data(), radii.data(), count,
                       rows,     margin, a.data(),  b.data(),     ext.data()};
    switch (level) {
#if BL_SIMD_X86
      case SimdLevel::Avx512:
        done = median_gaussians_lanes_avx512(job);
        break;
      case SimdLevel::Avx2:
        done = median_gaussians_lanes_avx2(job);
        break;
      case SimdLevel::Sse2:
        done = median_gaussians_lanes_sse2(job);
        break;
#endif
      default:
        done = median_gaussians_lanes_portable(job);
        break;
    }
  }
  // NaN needs the median's own rule; very long signals are filtered step by
  // step as symmetric_fir would run them.
  if (!done) {
    std::vector<double> y = medfilt(x, 5);
    for (const double sigma : sigmas) y = gaussian_filter1d(y, sigma, EdgeMode::Reflect);
    std::copy(y.begin(), y.end(), x.begin());
  }
}

}  // namespace bl
