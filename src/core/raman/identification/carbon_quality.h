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
  std::string name;        // "D", "G", "2D", "D+G" or "RBM"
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

/// Lorentzian fit of one band inside centre ± half_window. A band that cannot
/// be fitted or is below 3 noise deviations comes back not found, at the
/// guessed centre with zero intensity and width.
CarbonPeak fit_carbon_band(std::span<const double> shift_cm, std::span<const double> intensity,
                           const std::string& name, double center_cm, double half_window_cm);

/// The strongest radial breathing mode in 150–350 cm⁻¹, when one stands out.
std::optional<CarbonPeak> detect_rbm(std::span<const double> shift_cm, std::span<const double> intensity);

/// "graphene", "cnt", "graphite" or "unknown".
std::string detect_material(std::span<const double> shift_cm, std::span<const double> intensity);

/// Layer count text of a graphene spectrum from its 2D/G ratio and 2D width.
std::string estimate_layers(double i2d_over_ig, double fwhm_2d_cm);

/// Grade and reason from the D/G ratio (none when D was not measured).
std::pair<std::string, std::string> grade_carbon(std::optional<double> id_over_ig, bool g_found);

/// Full analysis. Throws bl::InvalidArgument when the arrays differ in length.
CarbonQuality analyze_carbon(std::span<const double> shift_cm, std::span<const double> intensity_raw,
                             bool apply_preprocessing = true);

}  // namespace bl
