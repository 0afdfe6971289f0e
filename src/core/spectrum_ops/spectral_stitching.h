// Joins a silicon VIS channel and an InGaAs NIR channel into one spectrum on a
// uniform grid: junction search, NIR level scaling, raised-cosine cross-fade,
// junction smoothing, water-band bridge and a quality grade.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "spectrum_ops/stitch_config.h"

namespace bl {

/// Channel record of the stitching; only wavelengths and intensities are read.
struct StitchChannel {
  int channel_id = 0;
  std::vector<double> wavelengths;  ///< nm, ascending
  std::vector<double> intensities;  ///< same length
  double integration_ms = 0.0;
  double timestamp = 0.0;
  std::string serial_number;
};

/// Grade of a stitched result.
struct QualityScore {
  double quality_total = 0.0;          ///< weighted total 0–100, one decimal
  double quality_continuity = 0.0;     ///< from the junction cost
  double quality_smoothness = 0.0;     ///< from the point-to-point jumps of the output
  double quality_peak_fidelity = 0.0;  ///< 90.0 in results
  double quality_stitch = 0.0;         ///< from |scale − 1|
  double stitch_nm = 0.0;              ///< junction wavelength
  double scale_factor = 1.0;           ///< applied to the NIR channel, four decimals
  std::string source_type_used = "continuous";
  std::string stitch_method = "A";
  std::string source_label;
  /// Why the result cannot be trusted, for the user; empty when nothing is
  /// wrong. Set when the channels have no usable overlap (the total is then
  /// graded C, whatever the smoothness of the parts).
  std::string note;

  /// "A" from 85, "B" from 70, otherwise "C".
  std::string grade() const;
};

/// Width of common range below which two channels cannot be aligned in
/// level: the junction search keeps 8 nm from either end.
inline constexpr double MIN_USABLE_OVERLAP_NM = 16.0;

struct StitchResult {
  std::vector<double> wl;
  std::vector<double> intensities;  ///< NaN where neither channel covers
  QualityScore quality;
};

/// Stitches vis (the channel with the lower first wavelength) and nir. Inputs are
/// not changed. Throws bl::Error when no method can stitch (an empty channel,
/// unequal or non-ascending arrays, a bad output step).
StitchResult stitch_spectrum(const StitchChannel& vis, const StitchChannel& nir, const StitchConfig& config);

// Building blocks of stitch_spectrum, exposed for tests and the stitcher dialog.
namespace stitching {

/// Result of one method before grading.
struct MethodResult {
  std::vector<double> wl, y;
  double stitch_nm = 0.0;
  double scale = 1.0;
  double stitch_cost = 0.0;
};

struct JunctionSearch {
  double stitch_nm = 0.0;
  double scale = 1.0;
  double cost = 0.0;
  double scan_min = 0.0, scan_max = 0.0;  ///< first and last candidate bounds
  int n_candidates = 0;
};

std::vector<double> smooth_nir_for_stitch(std::span<const double> wl, std::span<const double> y,
                                          std::string_view source_type, double strength);
std::vector<double> preserve_narrow_peaks(std::span<const double> wl, std::span<const double> raw,
                                          std::span<const double> smoothed, double keep_ratio = 0.7,
                                          double max_peak_width_nm = 10.0);
std::vector<double> smooth_nir_output_band(std::span<const double> wl, std::span<const double> y,
                                           double handoff, std::string_view source_type);
std::vector<double> smooth_si_tail_for_stitch(std::span<const double> wl, std::span<const double> y);
double estimate_scale(std::span<const double> vis_wl, std::span<const double> vis_y,
                      std::span<const double> nir_wl, std::span<const double> nir_y, double center,
                      double half_width = 25.0);
double estimate_scale_planck_ref(std::span<const double> vis_wl, std::span<const double> vis_y,
                                 std::span<const double> nir_wl, std::span<const double> nir_y,
                                 std::span<const double> env_wl, std::span<const double> env_val,
                                 double center = 1080.0, double half_width = 28.0);
/// Output grid: from max(first VIS wavelength, 180) to min(last NIR wavelength, 2600).
std::vector<double> output_grid(double vis_first, double nir_last, double step);
MethodResult assemble_blend(std::span<const double> vis_wl, std::span<const double> vis_y,
                            std::span<const double> nir_wl, std::span<const double> nir_y_scaled,
                            double blend_width_nm, double output_step_nm, double stitch_nm, double scale);
std::vector<double> smooth_junction_band(std::span<const double> wl, std::span<const double> y,
                                         double stitch_nm, double half);
double junction_cost(std::span<const double> wl, std::span<const double> y, double stitch_nm, double half);
JunctionSearch search_best_stitch(std::span<const double> vis_wl, std::span<const double> vis_y,
                                  std::span<const double> nir_wl, std::span<const double> nir_y,
                                  const StitchConfig& config);
MethodResult stitch_a_overlap(std::span<const double> vis_wl, std::span<const double> vis_y,
                              std::span<const double> nir_wl, std::span<const double> nir_y,
                              const StitchConfig& config);
MethodResult stitch_b_partition(std::span<const double> vis_wl, std::span<const double> vis_y,
                                std::span<const double> nir_wl, std::span<const double> nir_y,
                                const StitchConfig& config);
MethodResult stitch_c_planck_ref(std::span<const double> vis_wl, std::span<const double> vis_y,
                                 std::span<const double> nir_wl, std::span<const double> nir_y,
                                 const StitchConfig& config);
MethodResult stitch_d_dual_scale(std::span<const double> vis_wl, std::span<const double> vis_y,
                                 std::span<const double> nir_wl, std::span<const double> nir_y,
                                 const StitchConfig& config);
std::vector<double> apply_water_band_bridge(std::span<const double> wl, std::span<const double> y,
                                            double band_lo = 930.0, double band_hi = 950.0,
                                            double anchor_margin = 4.0);
QualityScore calc_quality(std::span<const double> y, double stitch_nm, double scale, double stitch_cost,
                          const std::string& source_type, const std::string& method);

// Holds a pair without usable overlap down to grade C and names the gap in
// `note` (see MIN_USABLE_OVERLAP_NM).
void grade_overlap(std::span<const double> vis_wl, std::span<const double> nir_wl, QualityScore& q);

}  // namespace stitching
}  // namespace bl
