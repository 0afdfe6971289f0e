// Fits of model curves to calibrated spectra: the fit result record and the
// thermal (Planck) fit of incandescent sources.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bl {

/// A parameter value: text already formatted for display, or a plain number.
using FitParamValue = std::variant<std::string, double>;

struct FitResult {
  std::string model_name;
  std::vector<double> wl;       ///< nm
  std::vector<double> irr_raw;  ///< measured values
  std::vector<double> irr_fit;  ///< fitted (or blended) curve
  std::vector<std::pair<std::string, FitParamValue>> params;
  double R2 = 0.0;
  std::vector<double> residuals;  ///< measured − fitted
  double noise_std = 0.0;
  std::string notes;
  /// false when the least-squares search failed and the result stands on a
  /// fallback (start values, a smoothed copy); `notes` then says why.
  bool converged = true;

  /// Multi-line text: model, R² and noise, one line per parameter, notes.
  std::string summary() const;
};

/// A point of the segment means: (segment centre in nm, trimmed mean).
struct SegmentMean {
  double wl;
  double value;
};

/// Trimmed means over consecutive segments of seg_width nm (segments with fewer
/// than 3 samples are skipped; from 5 samples the extremes are dropped).
std::vector<SegmentMean> robust_segment_means(std::span<const double> wl, std::span<const double> irr,
                                              double seg_width = 80.0);

/// Planck model with λ in µm: A ÷ (λ⁵ (e^x − 1)), x = C₂ ÷ λ limited to [0, 500].
double planck_model(double lambda_um, double A, double C2);

/// Fits A and C₂ of the Planck model to the segment means and blends the curve
/// with a Savitzky–Golay smoothed copy of the input (planck_weight = share of the
/// model). Throws bl::Error when the fit cannot be made.
FitResult fit_thermal(std::span<const double> wl, std::span<const double> irr, double planck_weight = 0.8,
                      double seg_width = 80.0);

}  // namespace bl
