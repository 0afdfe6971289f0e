// Peak detection with scipy.signal.find_peaks conventions.
#include "numerics/peak_detection.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "numerics/errors.h"

namespace bl {

namespace {

void check_wlen(int wlen) {
  if (wlen == 0 || wlen == 1)
    throw InvalidArgument("峰突出度窗口长度必须大于 1（当前 " + std::to_string(wlen) + "）");
}

template <typename T>
void keep_only(std::vector<T>& v, const std::vector<char>& keep) {
  if (v.empty()) return;
  std::size_t o = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (keep[i]) v[o++] = v[i];
  v.resize(o);
}

void apply_keep(PeakDetectResult& r, const std::vector<char>& keep) {
  keep_only(r.peaks, keep);
  keep_only(r.peak_heights, keep);
  keep_only(r.prominences, keep);
  keep_only(r.left_bases, keep);
  keep_only(r.right_bases, keep);
  keep_only(r.widths, keep);
  keep_only(r.width_heights, keep);
  keep_only(r.left_ips, keep);
  keep_only(r.right_ips, keep);
}

// Comparisons are written so that NaN bounds or values never select.
bool in_bounds(double v, const std::optional<double>& lo, const std::optional<double>& hi) {
  if (lo && !(*lo <= v)) return false;
  if (hi && !(v <= *hi)) return false;
  return true;
}

std::vector<int> local_maxima(std::span<const double> x) {
  std::vector<int> peaks;
  const long long n = static_cast<long long>(x.size());
  const long long i_max = n - 1;
  long long i = 1;
  while (i < i_max) {
    if (x[i - 1] < x[i]) {
      long long ahead = i + 1;
      while (ahead < i_max && x[ahead] == x[i]) ++ahead;
      if (x[ahead] < x[i]) {
        peaks.push_back(static_cast<int>((i + ahead - 1) / 2));
        i = ahead;
      }
    }
    ++i;
  }
  return peaks;
}

std::vector<char> select_by_distance(const std::vector<int>& peaks, const std::vector<double>& priority,
                                     double distance) {
  const std::size_t n = peaks.size();
  std::vector<char> keep(n, 1);
  const double d = std::ceil(distance);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Ascending by height; visiting from the back makes the highest peak (and,
  // among equal heights, the later one) claim its neighbourhood first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double pa = priority[a], pb = priority[b];
    if (std::isnan(pb)) return !std::isnan(pa);
    return pa < pb;
  });
  for (std::size_t r = n; r-- > 0;) {
    const std::size_t j = order[r];
    if (!keep[j]) continue;
    for (std::size_t k = j; k-- > 0 && peaks[j] - peaks[k] < d;) keep[k] = 0;
    for (std::size_t k = j + 1; k < n && peaks[k] - peaks[j] < d; ++k) keep[k] = 0;
  }
  return keep;
}

// For every sample i of finite x, the lowest sample between i and the
// nearest higher sample on one side (i itself included; among equal samples
// the one nearest i), as the scan from a peak finds its base. One pass with a
// stack of the samples not yet overtaken, each with the lowest sample of the
// stretch it closes: a sample overtakes the ones it is not lower than and
// takes over their stretches.
std::vector<int> bases_towards(std::span<const double> x, bool leftwards) {
  const long long n = static_cast<long long>(x.size());
  std::vector<int> base(x.size());
  std::vector<std::pair<long long, int>> stack;  // sample, lowest sample of its stretch
  for (long long k = 0; k < n; ++k) {
    const long long i = leftwards ? k : n - 1 - k;
    int low = static_cast<int>(i);
    while (!stack.empty() && x[stack.back().first] <= x[i]) {
      // Strictly lower only: among equal samples the one nearer i stays.
      if (x[stack.back().second] < x[low]) low = stack.back().second;
      stack.pop_back();
    }
    base[i] = low;
    stack.emplace_back(i, low);
  }
  return base;
}

// The bases over the whole signal of finite x for many peaks: the same bases
// as the scan in peak_prominences, ties included, without its up to n steps
// per peak (a noisy spectrum has hundreds of local maxima).
void whole_signal_bases(std::span<const double> x, std::span<const int> peaks, PeakProminences& out) {
  const std::vector<int> left = bases_towards(x, true), right = bases_towards(x, false);
  for (std::size_t p = 0; p < peaks.size(); ++p) {
    const auto peak = static_cast<std::size_t>(peaks[p]);
    const auto l = static_cast<std::size_t>(left[peak]), r = static_cast<std::size_t>(right[peak]);
    out.prominences[p] = x[peak] - std::max(x[l], x[r]);
    out.left_bases[p] = left[peak];
    out.right_bases[p] = right[peak];
  }
}

// Below this many peaks the scan is as quick as building the tables.
constexpr std::size_t MANY_PEAKS = 8;

}  // namespace

PeakProminences peak_prominences(std::span<const double> x, std::span<const int> peaks, int wlen) {
  check_wlen(wlen);
  const long long n = static_cast<long long>(x.size());
  PeakProminences out;
  out.prominences.resize(peaks.size());
  out.left_bases.resize(peaks.size());
  out.right_bases.resize(peaks.size());
  for (const int peak : peaks) {
    if (peak < 0 || peak >= n) throw InvalidArgument("峰位索引 " + std::to_string(peak) + " 超出数据范围");
  }
  if (wlen < 2 && peaks.size() >= MANY_PEAKS &&
      std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })) {
    whole_signal_bases(x, peaks, out);
    return out;
  }
  for (std::size_t p = 0; p < peaks.size(); ++p) {
    const long long peak = peaks[p];
    long long i_min = 0, i_max = n - 1;
    if (wlen >= 2) {
      i_min = std::max(peak - wlen / 2, i_min);
      i_max = std::min(peak + wlen / 2, i_max);
    }
    const double top = x[peak];

    long long i = peak, left_base = peak;
    double left_min = top;
    while (i_min <= i && x[i] <= top) {
      if (x[i] < left_min) {
        left_min = x[i];
        left_base = i;
      }
      --i;
    }
    i = peak;
    long long right_base = peak;
    double right_min = top;
    while (i <= i_max && x[i] <= top) {
      if (x[i] < right_min) {
        right_min = x[i];
        right_base = i;
      }
      ++i;
    }
    out.prominences[p] = top - (right_min > left_min ? right_min : left_min);
    out.left_bases[p] = static_cast<int>(left_base);
    out.right_bases[p] = static_cast<int>(right_base);
  }
  return out;
}

PeakWidths peak_widths(std::span<const double> x, std::span<const int> peaks, double rel_height,
                       const PeakProminences* prom) {
  if (!(rel_height >= 0.0)) throw InvalidArgument("相对高度必须大于等于 0");
  PeakProminences own;
  if (prom == nullptr) {
    own = peak_prominences(x, peaks);
    prom = &own;
  }
  const std::size_t m = peaks.size();
  if (prom->prominences.size() != m || prom->left_bases.size() != m || prom->right_bases.size() != m)
    throw InvalidArgument("峰突出度数据与峰数量不一致");
  const long long n = static_cast<long long>(x.size());
  PeakWidths out;
  out.widths.resize(m);
  out.width_heights.resize(m);
  out.left_ips.resize(m);
  out.right_ips.resize(m);
  for (std::size_t p = 0; p < m; ++p) {
    const long long i_min = prom->left_bases[p], i_max = prom->right_bases[p], peak = peaks[p];
    if (!(0 <= i_min && i_min <= peak && peak <= i_max && i_max < n))
      throw InvalidArgument("第 " + std::to_string(p) + " 个峰的突出度数据无效");
    const double height = x[peak] - prom->prominences[p] * rel_height;
    out.width_heights[p] = height;

    long long i = peak;
    while (i_min < i && height < x[i]) --i;
    double left_ip = static_cast<double>(i);
    if (x[i] < height) left_ip += (height - x[i]) / (x[i + 1] - x[i]);

    i = peak;
    while (i < i_max && height < x[i]) ++i;
    double right_ip = static_cast<double>(i);
    if (x[i] < height) right_ip -= (height - x[i]) / (x[i - 1] - x[i]);

    out.widths[p] = right_ip - left_ip;
    out.left_ips[p] = left_ip;
    out.right_ips[p] = right_ip;
  }
  return out;
}

PeakDetectResult find_peaks(std::span<const double> x, const PeakDetectOptions& opt) {
  if (opt.distance && !(*opt.distance >= 1.0)) throw InvalidArgument("峰间距必须大于等于 1 个采样点");
  if (!(opt.rel_height >= 0.0)) throw InvalidArgument("相对高度必须大于等于 0");
  const bool need_prom = opt.prominence_min || opt.prominence_max;
  const bool need_width = opt.width_min || opt.width_max;
  if (need_prom || need_width) check_wlen(opt.wlen);

  PeakDetectResult r;
  r.peaks = local_maxima(x);
  r.peak_heights.reserve(r.peaks.size());
  for (int p : r.peaks) r.peak_heights.push_back(x[static_cast<std::size_t>(p)]);

  if (opt.height_min || opt.height_max) {
    std::vector<char> keep(r.peaks.size());
    for (std::size_t i = 0; i < keep.size(); ++i)
      keep[i] = in_bounds(r.peak_heights[i], opt.height_min, opt.height_max);
    apply_keep(r, keep);
  }
  if (opt.threshold_min) {
    std::vector<char> keep(r.peaks.size());
    for (std::size_t i = 0; i < keep.size(); ++i) {
      const auto p = static_cast<std::size_t>(r.peaks[i]);
      const double left = x[p] - x[p - 1], right = x[p] - x[p + 1];
      keep[i] = *opt.threshold_min <= std::min(left, right);
    }
    apply_keep(r, keep);
  }
  if (opt.distance) apply_keep(r, select_by_distance(r.peaks, r.peak_heights, *opt.distance));

  if (need_prom || need_width) {
    PeakProminences pr = peak_prominences(x, r.peaks, opt.wlen);
    r.prominences = std::move(pr.prominences);
    r.left_bases = std::move(pr.left_bases);
    r.right_bases = std::move(pr.right_bases);
  }
  if (need_prom) {
    std::vector<char> keep(r.peaks.size());
    for (std::size_t i = 0; i < keep.size(); ++i)
      keep[i] = in_bounds(r.prominences[i], opt.prominence_min, opt.prominence_max);
    apply_keep(r, keep);
  }
  if (need_width) {
    PeakProminences pr{r.prominences, r.left_bases, r.right_bases};
    PeakWidths w = peak_widths(x, r.peaks, opt.rel_height, &pr);
    r.widths = std::move(w.widths);
    r.width_heights = std::move(w.width_heights);
    r.left_ips = std::move(w.left_ips);
    r.right_ips = std::move(w.right_ips);
    std::vector<char> keep(r.peaks.size());
    for (std::size_t i = 0; i < keep.size(); ++i)
      keep[i] = in_bounds(r.widths[i], opt.width_min, opt.width_max);
    apply_keep(r, keep);
  }
  return r;
}

}  // namespace bl
