// On raw counts the cosine similarity is dominated by what all measurements
// share: the laser line at 0 cm⁻¹ and a broad fluorescence hump. Silicon then
// scored 0.56 against a carbon reference and a nanotube 0.9 against
// graphite, so a user weight of 3 on a wrong entry outranked a 0.998 match.
// Compared after the clean-up the carbon analysis uses, only the bands count.
#include "raman/identification/match_profile.h"

#include <algorithm>
#include <cmath>

#include "numerics/length_check.h"
#include "raman/identification/preprocessing.h"

namespace bl {
namespace {

// Fewer samples above the laser line than the fluorescence removal needs:
// nothing to clean up, and the intensities are compared as they are.
constexpr size_t MIN_BAND_SAMPLES = 8;

std::vector<double> minmax_normalised(std::span<const double> v) {
  std::vector<double> out(v.size(), 0.0);
  if (v.empty()) return out;
  const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
  const double lo = *mn, range = *mx - *mn;
  if (!(range >= 1e-12)) return out;  // constant: every score becomes 0
  for (size_t i = 0; i < v.size(); ++i) out[i] = std::clamp((v[i] - lo) / range, 0.0, 1.0);
  return out;
}

}  // namespace

std::vector<double> match_profile(std::span<const double> shift_cm, std::span<const double> intensity) {
  check_same_length(shift_cm.size(), intensity.size(), "shift_cm 与 intensity 长度必须一致");
  std::vector<double> out(intensity.size(), 0.0);
  std::vector<size_t> kept;
  std::vector<double> x, y;
  for (size_t i = 0; i < shift_cm.size(); ++i) {
    if (shift_cm[i] >= MATCH_MIN_SHIFT_CM && std::isfinite(intensity[i])) {
      kept.push_back(i);
      x.push_back(shift_cm[i]);
      y.push_back(intensity[i]);
    }
  }
  if (kept.size() < MIN_BAND_SAMPLES) return minmax_normalised(intensity);
  const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
  const double range = *hi - *lo;
  if (!(range >= 1e-12)) return out;  // a constant spectrum has no bands
  const std::vector<double> clean = preprocess_full(x, y);
  double top = 0.0;
  for (double v : clean) top = std::max(top, std::isfinite(v) ? v : 0.0);
  // What the clean-up leaves of a band-free spectrum is rounding noise.
  if (!(top > 1e-9 * range)) return out;
  for (size_t k = 0; k < kept.size(); ++k) {
    const double v = clean[k];
    out[kept[k]] = std::isfinite(v) ? std::max(v, 0.0) / top : 0.0;
  }
  return out;
}

}  // namespace bl
