// Peak finding on one spectrum: the highest point of a range (per frame, or
// refined to sub-sample position) and the list of all significant peaks.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace bl {

/// One peak of a spectrum.
struct PeakResult {
  double wl_nm = 0.0;                                 ///< position (nm, or the unit of the axis)
  double intensity = 0.0;                             ///< value at the peak sample
  double snr = 0.0;                                   ///< intensity / (median of the whole spectrum + 1e-6)
  double prominence = 0.0;                            ///< 0 from the single-peak finders
  int peak_index = 0;                                 ///< index of the peak sample in the whole array
  std::optional<std::pair<double, double>> wl_range;  ///< the searched range
  bool is_realtime = true;                            ///< true only from find_peak_realtime

  double center_wl() const { return wl_nm; }
  double peak_intensity() const { return intensity; }
};

/// Highest sample with wl_start <= wl <= wl_end (the first on equal values; NaN
/// values are passed over). Plain maximum search, cheap enough for every frame.
/// Throws InvalidArgument when the range leaves the axis or holds no sample.
PeakResult find_peak_realtime(std::span<const double> wl, std::span<const double> values, double wl_start,
                              double wl_end);

/// As find_peak_realtime, with the position moved to the vertex of the parabola
/// through the peak sample and its two neighbours (when both exist in the whole
/// array). The intensity stays the sample value.
PeakResult find_peak_static(std::span<const double> wl, std::span<const double> values, double wl_start,
                            double wl_end);

/// All local maxima with a prominence of at least prominence x the largest
/// value, at least distance_nm apart (the higher peak wins), highest first.
/// Empty for fewer than 3 samples or a non-ascending axis.
std::vector<PeakResult> find_all_peaks(std::span<const double> wl, std::span<const double> values,
                                       double prominence = 0.05, double distance_nm = 5.0);

}  // namespace bl
