// Light-source classification from calibrated spectra and the per-source
// stitching presets.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spectrum_ops/stitch_config.h"

namespace bl {

struct SourcePreset {
  std::string_view source_type;
  std::string_view label;
  double smooth_strength;
  double overlap_min_nm;
  double overlap_max_nm;
  double blend_width_nm;
};

/// Stitching presets, one row per source type; the first row is the fallback.
inline constexpr std::array<SourcePreset, 5> SOURCE_PRESETS{{
    {"continuous", "卤素/连续谱", 1.35, 980.0, 1100.0, 48.0},
    {"xenon", "氙灯", 1.05, 980.0, 1100.0, 36.0},
    {"mercury", "汞灯", 0.9, 980.0, 1100.0, 32.0},
    {"led", "LED", 1.1, 980.0, 1100.0, 28.0},
    {"laser", "激光/线谱", 0.75, 980.0, 1100.0, 20.0},
}};

/// Display name of each source type.
inline const std::map<std::string, std::string, std::less<>> SOURCE_TYPE_LABELS = {
    {"continuous", "卤素/连续谱"}, {"xenon", "氙灯"}, {"mercury", "汞灯"}, {"led", "LED"},
    {"laser", "激光/线谱"},
};

/// Smoothing class of a source type: "broadband", "line" or "led".
std::string normalize_source_type(std::string_view source_type);

/// A copy of config with the preset of source_type (continuous when unknown).
StitchConfig apply_source_preset(const StitchConfig& config, std::string_view source_type);

/// Running median over `kernel` samples (made odd, at least 3), the edge sample
/// repeated beyond both ends.
std::vector<double> despike_signal(std::span<const double> y, int kernel = 5);

/// Peak statistics of a normalised spectrum (maximum 1) that both classifiers use.
struct SourcePeakStats {
  std::vector<int> peaks;
  std::vector<double> widths_nm;  ///< full width at half prominence
  int n_narrow = 0;               ///< peaks narrower than 8 nm
  int n_broad = 0;                ///< peaks at least 25 nm wide
  double continuity = 0.0;        ///< share of samples above 0.08
  double top = 0.0;               ///< highest peak
  double p90 = 0.0;
  double dominance = 0.0;  ///< top ÷ p90
};
/// Peaks count only when their prominence also reaches five local noise
/// deviations of `noise_ref` (the normalised spectrum before despiking and
/// clipping; `s` itself when not given or of another length).
SourcePeakStats source_peak_stats(std::span<const double> wl, std::span<const double> s,
                                  std::span<const double> noise_ref = {});

/// The decision chain shared by both classifiers.
std::string classify_from_stats(const SourcePeakStats& st);

/// Source type from the calibrated VIS channel alone.
std::string detect_source_type_from_vis(std::span<const double> wl, std::span<const double> irr);
/// Source type from a stitched VIS + NIR spectrum.
std::string detect_source_type_from_stitched(std::span<const double> wl, std::span<const double> irr);

}  // namespace bl
