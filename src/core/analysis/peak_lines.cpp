// Percentage peak lines and band widths.
#include "analysis/peak_lines.h"

#include <algorithm>
#include <string>

#include "common/errors.h"
#include "numerics/length_check.h"
#include "numerics/number_text.h"

namespace bl {

std::vector<double> level_crossings(std::span<const double> wl, std::span<const double> values,
                                    double level) {
  check_same_length(wl.size(), values.size());
  std::vector<double> out;
  // Writing the bound as k + 1 < size keeps an empty span from wrapping the unsigned count.
  for (std::size_t k = 0; k + 1 < values.size(); ++k) {
    const double a = values[k] - level, b = values[k + 1] - level;
    // A negative product means the two samples lie on opposite sides of the level. With level 50
    // and values 40 and 80 at 500 and 501, a is -10 and b is 30, so the fraction is 0.25 and the
    // crossing 500.25. A sample exactly on the level makes the product zero in both intervals it
    // touches, and only the one it starts records it.
    if (a * b < 0.0)
      out.push_back(wl[k] + a / (a - b) * (wl[k + 1] - wl[k]));
    else if (a == 0.0)
      out.push_back(wl[k]);
  }
  // Crossings arrive in array order, so a descending axis would leave them reversed, and the band
  // width takes front and back as its lower and upper edges.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PeakLine> calc_peak_lines(std::span<const double> wl, std::span<const double> values,
                                      const PeakResult& peak, std::span<const double> percentages) {
  // The negated test also rejects NaN, which fails both comparisons.
  for (double p : percentages)
    if (!(p > 0.0 && p < 100.0))
      throw InvalidArgument("百分比 " + format_repr(p) + " 超出有效范围（必须在 0 到 100 之间，开区间）");
  std::vector<PeakLine> lines;
  lines.reserve(percentages.size());
  for (double p : percentages) {
    PeakLine line;
    line.percentage = p;
    line.intensity_value = peak.peak_intensity() * p / 100.0;
    line.wl_intersects = level_crossings(wl, values, line.intensity_value);
    lines.push_back(std::move(line));
  }
  return lines;
}

BandWidthResult calc_band_width_at_percentage(std::span<const double> wl, std::span<const double> values,
                                              const PeakResult& peak, double percentage) {
  if (!(percentage >= 10.0 && percentage <= 60.0)) throw InvalidArgument("比例取值范围为10%~60%");
  BandWidthResult r;
  r.percentage = percentage;
  r.intensity_value = peak.peak_intensity() * percentage / 100.0;
  r.all_intersects = level_crossings(wl, values, r.intensity_value);
  if (r.all_intersects.size() < 2)
    throw InvalidArgument("在" + format_fixed(percentage, 0) + "%处未找到有效波段边界（交叉点不足2个）");
  r.wl_lower = r.all_intersects.front();
  r.wl_upper = r.all_intersects.back();
  r.delta_wl = r.wl_upper - r.wl_lower;
  r.peak_center_wl = peak.center_wl();
  return r;
}

}  // namespace bl
