// Band integration by the trapezoid rule.
#include "analysis/band_integrator.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "numerics/length_check.h"

namespace bl {

// Sums trapezoids over the samples inside the inclusive band, without interpolating at its limits:
// samples at 400, 410 and 420 nm with a band of 405–425 give an integral over 410–420, and the
// result reports those two as its limits. wl must ascend, since a descending step would subtract
// its area.
BandIntegrationResult integrate_band(std::span<const double> wl, std::span<const double> values,
                                     double wl_start, double wl_end, const std::string& data_type) {
  check_same_length(wl.size(), values.size());
  // Written as a negation so that a NaN limit is rejected too.
  if (!(wl_start < wl_end)) throw InvalidArgument("起始波长必须小于结束波长");
  std::vector<std::size_t> band;
  for (std::size_t i = 0; i < wl.size(); ++i)
    if (wl[i] >= wl_start && wl[i] <= wl_end) band.push_back(i);
  if (band.size() < 2) throw InvalidArgument("波段范围内数据点不足（需 ≥ 2 点）");

  BandIntegrationResult r;
  r.data_type = data_type;
  if (data_type == "auto") {
    double vmax = -INFINITY;
    for (std::size_t i : band)
      if (values[i] > vmax) vmax = values[i];
    // The peak within the band decides, and exactly 5000.0 still gives "irradiance".
    r.data_type = vmax > 5000.0 ? "count" : "irradiance";
  }
  r.unit = r.data_type == "count" ? "count·nm" : "µW/cm²";
  double sum = 0.0;
  for (std::size_t k = 0; k + 1 < band.size(); ++k) {
    const std::size_t a = band[k], b = band[k + 1];
    // Values 2 and 4 at 500 and 510 nm add 10 · 6 / 2 = 30.
    sum += (wl[b] - wl[a]) * (values[a] + values[b]) / 2.0;
  }
  r.wl_start = wl[band.front()];
  r.wl_end = wl[band.back()];
  r.integral = sum;
  r.point_count = static_cast<int>(band.size());
  r.method = "trapezoid";
  return r;
}

}  // namespace bl
