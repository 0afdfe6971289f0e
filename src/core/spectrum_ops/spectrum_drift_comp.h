// Compensation of slow gain drift from a recorded long-run dark series: G(t) is
// the mean of dark frame t over the mean of the first one, and live frames are
// divided by G at their elapsed acquisition time.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace bl {

/// Gain curve read from a drift reference file.
struct DriftReference {
  std::vector<double> times;  ///< elapsed seconds per reference frame, first 0, strictly increasing
  std::vector<double>
      gain_curve;  ///< G per frame, first exactly 1, each clipped to 0.5 ... 2 (NaN for an all-NaN frame)
  double wl_min = 0.0;          ///< smallest wavelength of the file, nm
  double wl_max = 0.0;          ///< largest wavelength of the file, nm
  std::string serial;           ///< "SerialNumber", empty when absent
  double integration_ms = 0.0;  ///< "IntegrationTime", 0 when absent
  std::string source_file;      ///< base name of the file
  int n_frames = 0;
  double duration_s = 0.0;       ///< last entry of times
  double total_drift_pct = 0.0;  ///< (last G - 1) x 100
  std::vector<double> wl;        ///< the file's wavelengths
  bool one_device = true;        ///< the columns' SerialNumber / TypeName / PixelNumber cells agree
};

/// Reads a wide CSV (the multi-acquire layout: metadata rows, a
/// "Wavelength [nm]" header, one intensity column per frame). Throws bl::Error
/// with the reason when the file cannot be read or holds no usable series.
DriftReference load_drift_reference(const std::string& path);

/// G at an elapsed time: held at the first / last value outside the recorded
/// span, linear in between. NaN for an empty or inconsistent reference.
double gain_at(const DriftReference& reference, double elapsed_s);

/// Whether a channel's axis belongs to the reference's detector: its median
/// wavelength lies within wl_min ... wl_max. False for an empty axis.
bool channel_matches(const DriftReference& reference, std::span<const double> wl);

/// raw / G(elapsed_s) for a matching channel; an unchanged copy when the
/// channel does not match or no valid (finite, positive) gain exists.
std::vector<double> compensate_frame(std::span<const double> raw, std::span<const double> wl,
                                     const DriftReference& reference, double elapsed_s);

}  // namespace bl
