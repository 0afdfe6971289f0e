// Model fits for the emission spectra of light sources: gas discharge lines,
// LED bands, fluorescence bands and continuous-plus-line (mixed) spectra,
// the automatic source classifier and the single dispatching entry.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "spectrum_ops/spectrum_fitting_module.h"

namespace bl {

/// Multiple narrow lines on a polynomial background. lineshape "voigt"
/// (Voigt lines), "lorentz" (Lorentzian), "gauss" or anything else
/// (Gaussian). n_peaks and min_peak_height: absent or 0 means "from the data".
/// A failed line fit returns the start values.
FitResult fit_discharge(std::span<const double> wl, std::span<const double> irr,
                        std::optional<int> n_peaks = std::nullopt,
                        std::optional<double> min_peak_height = std::nullopt,
                        double min_peak_distance_nm = 2.0, std::string_view lineshape = "voigt");

/// One or more Gaussian bands (asymmetric when allowed, falling back to
/// symmetric ones when that fit fails). Throws bl::Error when the symmetric
/// fit fails, InvalidArgument for n_peaks below 1.
FitResult fit_led(std::span<const double> wl, std::span<const double> irr, int n_peaks = 1,
                  bool allow_asymmetric = true);

/// Broad bands: model "lognormal", "skew_gauss" or anything else (generalised
/// Gaussian). A failed fit returns a smoothed copy of the input with the start
/// values. Throws InvalidArgument for n_bands below 1.
FitResult fit_fluorescence(std::span<const double> wl, std::span<const double> irr, int n_bands = 1,
                           std::string_view model = "lognormal");

/// Continuous background (bg_type "thermal", "exponential" or anything else:
/// cubic polynomial) plus Gaussian lines on the remainder.
FitResult fit_mixed(std::span<const double> wl, std::span<const double> irr,
                    std::string_view bg_type = "thermal", std::optional<int> n_lines = std::nullopt);

/// "thermal", "discharge", "led", "fluorescence" or "mixed" from the shape of
/// the spectrum (ascending wavelengths, at least 7 samples).
std::string auto_detect_source(std::span<const double> wl, std::span<const double> irr);

/// The further options of fit_spectrum, each passed to the fit that takes
/// it; an option the chosen fit does not take is refused.
struct SourceFitOptions {
  // discharge
  std::optional<int> n_peaks;  ///< also led
  std::optional<double> min_peak_height;
  std::optional<double> min_peak_distance_nm;
  std::optional<std::string> lineshape;
  // led
  std::optional<bool> allow_asymmetric;
  // fluorescence
  std::optional<int> n_bands;
  std::optional<std::string> model;
  // mixed
  std::optional<std::string> bg_type;
  std::optional<int> n_lines;
  // thermal
  std::optional<double> planck_weight;
  std::optional<double> seg_width;
};

/// Sorts the samples by wavelength, picks the source type ("auto": the
/// classifier's answer) and runs its fit. Throws InvalidArgument
/// "未知光源类型: …" for any other type and for an option the fit does not take.
FitResult fit_spectrum(std::span<const double> wl, std::span<const double> irr,
                       std::string_view source_type = "auto", const SourceFitOptions& options = {});

}  // namespace bl
