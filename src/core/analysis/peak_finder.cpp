// Single-peak finders and the peak list.
#include "analysis/peak_finder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "numerics/interpolation.h"
#include "numerics/length_check.h"
#include "numerics/number_text.h"
#include "numerics/peak_detection.h"
#include "numerics/simd.h"
#include "numerics/statistics.h"

#if BL_SIMD_X86
#include <immintrin.h>
#endif

namespace bl {

namespace {

double snr_of(double peak, std::span<const double> values) {
  return peak / (median(values) + 1e-6);
}

// The first sample of [from, n) inside the range whose value is `largest`,
// else the first sample inside the range (first_inside when it came before
// from); throws when the range holds no sample at all.
std::size_t first_index_of(const double* wl, const double* values, std::size_t from, std::size_t n,
                           double wl_start, double wl_end, double largest, std::size_t first_inside) {
  for (std::size_t k = from; k < n; ++k) {
    if (!(wl[k] >= wl_start && wl[k] <= wl_end)) continue;
    if (first_inside == n) first_inside = k;
    if (values[k] == largest) return k;
  }
  if (first_inside == n) throw InvalidArgument("搜索范围无数据点");
  return first_inside;
}

#if BL_SIMD_X86
// Which of the four samples from i lie inside [lo, hi].
__attribute__((target("avx2"), always_inline)) inline __m256d inside4(const double* wl, std::size_t i,
                                                                      __m256d lo, __m256d hi) {
  const __m256d w = _mm256_loadu_pd(wl + i);
  return _mm256_and_pd(_mm256_cmp_pd(w, lo, _CMP_GE_OQ), _mm256_cmp_pd(w, hi, _CMP_LE_OQ));
}

// The two passes of peak_in_range four samples at a time (lane j holds the
// running maximum of samples j mod 4, as the plain loop's top[j]); the second
// pass stops at the first block that holds the value or an inside sample
// before it and finishes there one by one.
__attribute__((target("avx2"))) std::size_t peak_index_avx2(const double* wl, const double* values,
                                                            std::size_t n, double wl_start, double wl_end) {
  const __m256d lo = _mm256_set1_pd(wl_start), hi = _mm256_set1_pd(wl_end);
  __m256d top = _mm256_set1_pd(-INFINITY);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(values + i);
    top = _mm256_blendv_pd(top, v, _mm256_and_pd(inside4(wl, i, lo, hi), _mm256_cmp_pd(v, top, _CMP_GT_OQ)));
  }
  alignas(32) double t[4];
  _mm256_store_pd(t, top);
  for (; i < n; ++i) t[0] = wl[i] >= wl_start && wl[i] <= wl_end && values[i] > t[0] ? values[i] : t[0];
  const double largest = std::max(std::max(t[0], t[1]), std::max(t[2], t[3]));
  const __m256d target = _mm256_set1_pd(largest);
  std::size_t k = 0, first_inside = n;
  for (; k + 4 <= n; k += 4) {
    const __m256d in = inside4(wl, k, lo, hi);
    if (_mm256_movemask_pd(in) == 0) continue;
    if (first_inside == n) first_inside = k + static_cast<std::size_t>(__builtin_ctz(_mm256_movemask_pd(in)));
    const int hit =
        _mm256_movemask_pd(_mm256_and_pd(in, _mm256_cmp_pd(_mm256_loadu_pd(values + k), target, _CMP_EQ_OQ)));
    if (hit != 0) return k + static_cast<std::size_t>(__builtin_ctz(hit));
  }
  return first_index_of(wl, values, k, n, wl_start, wl_end, largest, first_inside);
}
#endif

// Index of the peak sample of the range, after the range checks.
std::size_t peak_in_range(std::span<const double> wl, std::span<const double> values, double wl_start,
                          double wl_end) {
  check_same_length(wl.size(), values.size());
  if (wl.empty()) throw InvalidArgument("搜索范围无数据点");
  const double wl_min = wl.front(), wl_max = wl.back();
  if (wl_start < wl_min || wl_end > wl_max)
    throw InvalidArgument("搜索范围超出波长范围（谱线范围 " + format_fixed(wl_min, 2) + "–" +
                          format_fixed(wl_max, 2) + "nm）");
  // The peak is the first sample of the range holding its largest non-NaN
  // value (the first sample of the range when all are NaN). Found in two
  // passes without a data-dependent branch per sample: the largest value over
  // four running maxima (NaN never wins a comparison), then its first index.
  const std::size_t n = wl.size();
#if BL_SIMD_X86
  if (simd_level() >= SimdLevel::Avx2) return peak_index_avx2(wl.data(), values.data(), n, wl_start, wl_end);
#endif
  const auto inside = [&](std::size_t i) { return wl[i] >= wl_start && wl[i] <= wl_end; };
  double top[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t j = 0; j < 4; ++j) {
      const double v = values[i + j];
      top[j] = inside(i + j) && v > top[j] ? v : top[j];
    }
  for (; i < n; ++i) top[0] = inside(i) && values[i] > top[0] ? values[i] : top[0];
  const double largest = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
  return first_index_of(wl.data(), values.data(), 0, n, wl_start, wl_end, largest, n);
}

}  // namespace

PeakResult find_peak_realtime(std::span<const double> wl, std::span<const double> values, double wl_start,
                              double wl_end) {
  const std::size_t i = peak_in_range(wl, values, wl_start, wl_end);
  PeakResult r;
  r.wl_nm = wl[i];
  r.intensity = values[i];
  r.snr = snr_of(values[i], values);
  r.prominence = 0.0;
  r.peak_index = static_cast<int>(i);
  r.wl_range = std::make_pair(wl_start, wl_end);
  r.is_realtime = true;
  return r;
}

PeakResult find_peak_static(std::span<const double> wl, std::span<const double> values, double wl_start,
                            double wl_end) {
  PeakResult r = find_peak_realtime(wl, values, wl_start, wl_end);
  r.is_realtime = false;
  const auto i = static_cast<std::size_t>(r.peak_index);
  if (i > 0 && i + 1 < values.size()) {
    const double ym = values[i - 1], y0 = values[i], yp = values[i + 1];
    const double d = ym - 2.0 * y0 + yp;
    if (d != 0.0 && std::isfinite(d)) {
      const double delta = 0.5 * (ym - yp) / d;
      r.wl_nm = wl[i] + delta * (wl[i + 1] - wl[i]);
    }
  }
  return r;
}

std::vector<PeakResult> find_all_peaks(std::span<const double> wl, std::span<const double> values,
                                       double prominence, double distance_nm) {
  check_same_length(wl.size(), values.size());
  std::vector<PeakResult> out;
  if (values.size() < 3) return out;
  double vmax = -INFINITY;
  for (double v : values)
    if (v > vmax) vmax = v;
  const double abs_prom = prominence * vmax;

  std::vector<double> steps(wl.size() - 1);
  for (std::size_t i = 0; i + 1 < wl.size(); ++i) steps[i] = wl[i + 1] - wl[i];
  const double step = median(steps);
  if (!(step > 0.0)) return out;
  const double spacing = std::max(1.0, std::floor(distance_nm / step));

  PeakDetectOptions opt;
  opt.distance = std::isfinite(spacing) ? spacing : 1.0;
  opt.prominence_min = abs_prom;
  const PeakDetectResult found = find_peaks(values, opt);

  const double med = median(values);
  for (std::size_t k = 0; k < found.peaks.size(); ++k) {
    const auto i = static_cast<std::size_t>(found.peaks[k]);
    PeakResult r;
    r.wl_nm = wl[i];
    r.intensity = values[i];
    r.snr = values[i] / (med + 1e-6);
    r.prominence = found.prominences[k];
    r.peak_index = static_cast<int>(i);
    r.wl_range = std::make_pair(wl.front(), wl.back());
    r.is_realtime = false;
    out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PeakResult& a, const PeakResult& b) { return a.intensity > b.intensity; });
  return out;
}

}  // namespace bl
