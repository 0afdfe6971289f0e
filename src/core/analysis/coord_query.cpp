// Coordinate read-outs on one spectrum.
#include "analysis/coord_query.h"

#include <cmath>
#include <string>

#include "analysis/peak_lines.h"
#include "common/errors.h"
#include "numerics/interpolation.h"
#include "numerics/length_check.h"
#include "numerics/number_text.h"

namespace bl {

namespace {

// Guards the reads of front(), back() and wl[best] below, which are undefined on an empty span.
void check_lengths(std::span<const double> wl, std::span<const double> values) {
  check_same_length(wl.size(), values.size());
  if (wl.empty()) throw InvalidArgument("谱线无数据点");
}

}  // namespace

double query_y_from_x(std::span<const double> wl, std::span<const double> values, double target_wl) {
  check_lengths(wl, values);
  const double wl_min = wl.front(), wl_max = wl.back();
  // Written as a negated range test so that a NaN target also throws: every comparison with NaN is
  // false. Both ends of the axis are accepted.
  if (!(target_wl >= wl_min && target_wl <= wl_max))
    throw InvalidArgument("波长 " + format_fixed(target_wl, 2) + "nm 超出谱线范围（" +
                          format_fixed(wl_min, 2) + "–" + format_fixed(wl_max, 2) + "nm）");
  const double q[1] = {target_wl};
  return interp_clamped(q, wl, values)[0];
}

std::vector<double> query_x_from_y(std::span<const double> wl, std::span<const double> values,
                                   double target_intensity) {
  if (target_intensity < 0.0) throw InvalidArgument("强度值不能为负");
  return level_crossings(wl, values, target_intensity);
}

std::pair<double, double> query_point_at_cursor(std::span<const double> wl, std::span<const double> values,
                                                double cursor_wl) {
  check_lengths(wl, values);
  // Index 0 is the answer if no distance compares below infinity, as with a NaN cursor.
  std::size_t best = 0;
  double best_d = INFINITY;
  for (std::size_t i = 0; i < wl.size(); ++i) {
    const double d = std::abs(wl[i] - cursor_wl);
    // The strict comparison keeps the earlier sample on a tie: for samples at 400 and 402 and a
    // cursor at 401, both distances are 1 and 400 stays. The full scan needs no sorted axis.
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return {wl[best], values[best]};
}

}  // namespace bl
