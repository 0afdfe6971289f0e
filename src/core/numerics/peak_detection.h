// Local-maximum peak detection with prominence and width measures, the single
// peak finder used by every analysis (real-time peak list, calibration lines,
// stitching, Raman band picking). Conventions follow scipy.signal.find_peaks.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace bl {

/// Selection criteria; an absent bound is not applied.
struct PeakDetectOptions {
  std::optional<double> height_min, height_max;
  std::optional<double> threshold_min;
  std::optional<double> distance;  ///< samples, >= 1
  std::optional<double> prominence_min, prominence_max;
  std::optional<double> width_min, width_max;
  int wlen = -1;            ///< prominence window in samples; -1: whole signal
  double rel_height = 0.5;  ///< width measured at this fraction of the prominence
};

struct PeakDetectResult {
  std::vector<int> peaks;            ///< indices, ascending
  std::vector<double> peak_heights;  ///< filled always
  std::vector<double> prominences;   ///< filled when prominence or width was asked
  std::vector<int> left_bases, right_bases;
  std::vector<double> widths, width_heights, left_ips, right_ips;  ///< filled when width was asked
};

/// Local maxima, a flat top counting once at its middle sample (rounded down);
/// then filtered in this order by height, threshold, distance (the higher peak
/// wins; among equal heights the later one), prominence and width. NaN samples
/// are never peaks and stop the base search. Throws InvalidArgument for a
/// distance below 1, a wlen of 0 or 1, or a negative rel_height.
PeakDetectResult find_peaks(std::span<const double> x, const PeakDetectOptions& opt = {});

struct PeakProminences {
  std::vector<double> prominences;
  std::vector<int> left_bases, right_bases;
};

/// Prominence of each peak: height above the higher of the two lowest points
/// reached on either side before a higher sample (or the window edge). A wlen
/// >= 2 limits the search to peak -/+ wlen / 2. Throws InvalidArgument for an
/// index outside x or a wlen of 0 or 1.
PeakProminences peak_prominences(std::span<const double> x, std::span<const int> peaks, int wlen = -1);

struct PeakWidths {
  std::vector<double> widths, width_heights, left_ips, right_ips;
};

/// Width of each peak at height x[peak] - rel_height * prominence, with the
/// crossing positions interpolated between samples. prom, when given, must hold
/// the prominence data of these peaks; otherwise it is computed over the whole
/// signal. Throws InvalidArgument for a negative rel_height or inconsistent data.
PeakWidths peak_widths(std::span<const double> x, std::span<const int> peaks, double rel_height = 0.5,
                       const PeakProminences* prom = nullptr);

}  // namespace bl
