// Carbon-material analysis of a Raman spectrum: material decision, Lorentzian
// fits of the D, G, 2D and D+G bands and the nanotube RBM, band ratios, layer
// estimate, nanotube diameter and a defect grade with its reason text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bl {

struct CarbonPeak {
  std::string name;  // "D", "G", "2D", "D+G" or "RBM"
  double center_cm = 0.0;
  double intensity = 0.0;  // fitted amplitude above the fitted local base
  double fwhm_cm = 0.0;
  bool found = false;
};

struct CarbonQuality {
  std::string material = "unknown";  // "graphene", "cnt", "graphite" or "unknown"
  std::vector<CarbonPeak> peaks;     // D, G, 2D, D+G, then the RBM when found
  std::optional<double> id_over_ig;
  std::optional<double> i2d_over_ig;
  std::optional<double> g_fwhm;
  std::optional<std::string> layers_estimate;
  std::optional<double> cnt_diameter_nm;
  std::string grade = "差";
  std::string grade_reason;
};

/// Robust noise deviation of a spectrum: the median absolute deviation of its
/// first differences, scaled to σ of white noise. Lines and smooth backgrounds
/// hardly change it. 0 when fewer than three finite samples.
double robust_noise_level(std::span<const double> intensity);

/// Bounded Lorentzian fit of one band inside centre ± half_window. The line
/// is at least two sample steps wide at half maximum. A band that cannot be
/// fitted or whose amplitude is below 3 noise deviations (the larger of the
/// residual deviation and `noise_floor`) comes back not found, at the guessed
/// centre with zero intensity and width. Without a floor, the robust noise
/// level of `intensity` is used.
CarbonPeak fit_carbon_band(std::span<const double> shift_cm, std::span<const double> intensity,
                           const std::string& name, double center_cm, double half_window_cm);
CarbonPeak fit_carbon_band(std::span<const double> shift_cm, std::span<const double> intensity,
                           const std::string& name, double center_cm, double half_window_cm,
                           double noise_floor);

/// The strongest radial breathing mode in 150–350 cm⁻¹, when one stands out
/// of its window and passes the bands' found-test.
std::optional<CarbonPeak> detect_rbm(std::span<const double> shift_cm, std::span<const double> intensity);
std::optional<CarbonPeak> detect_rbm(std::span<const double> shift_cm, std::span<const double> intensity,
                                     double noise_floor);

/// "graphene", "cnt", "graphite" or "unknown".
std::string detect_material(std::span<const double> shift_cm, std::span<const double> intensity);
std::string detect_material(std::span<const double> shift_cm, std::span<const double> intensity,
                            double noise_floor);

/// Layer count text of a graphene spectrum from its 2D/G ratio and 2D width.
std::string estimate_layers(double i2d_over_ig, double fwhm_2d_cm);

/// Grade and reason from the D/G ratio (none when D was not measured).
std::pair<std::string, std::string> grade_carbon(std::optional<double> id_over_ig, bool g_found);

/// Full analysis. Throws bl::InvalidArgument when the arrays differ in length.
CarbonQuality analyze_carbon(std::span<const double> shift_cm, std::span<const double> intensity_raw,
                             bool apply_preprocessing = true);

}  // namespace bl
