#include "spectrum_fwhm.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "numerics/length_check.h"
#include "numerics/number_text.h"

namespace bl {

namespace {

// Two neighbouring samples both exactly at half height make the
// interpolation 0/0; the crossing is then the one nearer the peak, where the
// walk reached half height first.
double left_crossing(double x0, double y0, double x1, double y1, double half) {
  if (y1 == y0) return x1;
  return x0 + (half - y0) / (y1 - y0) * (x1 - x0);
}
double right_crossing(double x0, double y0, double x1, double y1, double half) {
  if (y1 == y0) return x0;
  return x0 + (y0 - half) / (y0 - y1) * (x1 - x0);
}

struct Crossings {
  double left, right;
};

// Walks from the peak outwards to the first sample pair that brackets
// `half` on each flank; nullopt when a flank leaves the range above it.
template <class X, class Y>
std::optional<Crossings> crossings(X x, Y y, std::size_t count, std::size_t p, double half) {
  std::optional<double> left;
  for (std::size_t k = p; k >= 1; --k) {
    if (y(k - 1) <= half && half <= y(k)) {
      left = left_crossing(x(k - 1), y(k - 1), x(k), y(k), half);
      break;
    }
  }
  std::optional<double> right;
  for (std::size_t k = p; k + 1 < count; ++k) {
    if (y(k) >= half && half >= y(k + 1)) {
      right = right_crossing(x(k), y(k), x(k + 1), y(k + 1), half);
      break;
    }
  }
  if (!left || !right) return std::nullopt;
  return Crossings{*left, *right};
}

}  // namespace

FwhmResult calc_fwhm(std::span<const double> wl, std::span<const double> irr, double start_nm,
                     double end_nm) {
  check_same_length(wl.size(), irr.size());
  std::vector<std::size_t> range;
  for (std::size_t i = 0; i < wl.size(); ++i) {
    if (wl[i] >= start_nm && wl[i] <= end_nm) range.push_back(i);
  }
  if (range.size() < 3) {
    throw InvalidArgument("区间 [" + format_repr(start_nm) + ", " + format_repr(end_nm) +
                          "] nm 内数据点不足（" + std::to_string(range.size()) + " 点），无法计算 FWHM");
  }
  // A descending or unsorted axis would turn the width negative or pair
  // samples that are not neighbours; refused rather than answered wrongly.
  for (std::size_t k = 1; k < range.size(); ++k) {
    if (!(wl[range[k]] > wl[range[k - 1]])) throw InvalidArgument("波长轴必须严格递增，无法计算 FWHM");
  }

  std::optional<std::size_t> peak_pos;
  for (std::size_t k = 0; k < range.size(); ++k) {
    const double v = irr[range[k]];
    if (std::isnan(v)) continue;
    if (!peak_pos || v > irr[range[*peak_pos]]) peak_pos = k;
  }
  if (!peak_pos || !(irr[range[*peak_pos]] > 0.0)) throw InvalidArgument("区间内峰值 ≤ 0，无法计算 FWHM");
  const double peak_value = irr[range[*peak_pos]];

  // The baseline is the interval's lowest sample. A straight line between
  // the interval's ends would follow a slope too, but where the interval
  // cuts a flank it rises under the peak and turns a fragment of the peak
  // into a "peak" of its own; the minimum keeps that case a refusal.
  double floor = peak_value;
  for (std::size_t k = 0; k < range.size(); ++k) {
    const double v = irr[range[k]];
    if (!std::isnan(v)) floor = std::min(floor, v);
  }
  const auto x = [&](std::size_t k) { return wl[range[k]]; };
  const auto y = [&](std::size_t k) { return irr[range[k]]; };
  const std::optional<Crossings> above =
      crossings(x, y, range.size(), *peak_pos, floor + (peak_value - floor) / 2.0);
  if (!above) throw InvalidArgument("区间内峰形不完整，无法找到半高交叉点（请扩大区间范围）");
  const std::optional<Crossings> from_zero = crossings(x, y, range.size(), *peak_pos, peak_value / 2.0);

  FwhmResult r;
  r.center_nm = (above->left + above->right) / 2.0;
  r.fwhm_nm = above->right - above->left;
  r.peak_value = peak_value;
  r.baseline = floor;
  r.fwhm_from_zero_nm = from_zero ? from_zero->right - from_zero->left : std::nan("");
  return r;
}

}  // namespace bl
