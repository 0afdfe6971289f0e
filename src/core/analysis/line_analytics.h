// Batch analytics on spectra for the spectrum analysis wizard: absolute
// irradiance from a calibration table, resampling several spectra onto one
// grid, PCA, k-means clustering and multiple linear regression of a sample
// property on whole spectra. Never used by the acquisition pipeline.
//
// Failures are bl::InvalidArgument with the user-facing message.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace bl {

/// An absolute calibration table: irradiance per count at each wavelength.
struct AbsoluteCalData {
  std::vector<double> wavelengths;  ///< ascending, nm
  std::vector<double> factors;      ///< finite and > 0, one per wavelength
  std::string source_file;
  std::string unit_hint = "µW·cm⁻²·nm⁻¹ per count";
  std::string model;   ///< "Model" of a JSON table, when it names its detector
  std::string serial;  ///< "SerialNumber" of a JSON table
};

/// A spectrum converted to absolute irradiance.
struct CalibratedSpectrum {
  std::vector<double> wavelengths;
  std::vector<double> irradiance;  ///< NaN outside the calibration table
  std::string y_unit = "Irradiance [μW/cm²/nm]";
};

/// One spectrum taking part in an analysis.
struct AnalysisSample {
  std::string name;
  std::vector<double> wavelengths;
  std::vector<double> intensities;
};

/// Spectra resampled onto one wavelength grid, one row per spectrum.
struct SpectraMatrix {
  Eigen::MatrixXd matrix;           ///< samples × wavelengths
  std::vector<double> grid;         ///< the kept wavelengths
  std::vector<std::string> labels;  ///< one per row
  std::vector<int> source_index;    ///< the row's position in the input samples
};

struct PCAResult {
  Eigen::MatrixXd scores;                        ///< samples × components
  Eigen::MatrixXd components;                    ///< components × wavelengths
  std::vector<double> explained_variance_ratio;  ///< share of the total variance
  std::vector<double>
      explained_variance_ratio_of_kept;  ///< share of the kept components' variance (adds up to 1)
  std::vector<std::string> sample_labels;
  std::vector<double> wavelength_grid;
};

struct ClusterResult {
  std::vector<int> labels;    ///< cluster per sample, from 0
  Eigen::MatrixXd centroids;  ///< clusters × wavelengths
  std::vector<std::string> sample_labels;
  int target_cluster = 0;
  std::vector<double> wavelength_grid;
  Eigen::MatrixXd spectra_matrix;
};

struct MLRResult {
  std::vector<double> coefficients;  ///< one per wavelength of the grid
  double intercept = 0.0;
  std::vector<double> y_train;
  std::vector<double> y_pred_train;
  double y_pred_target = 0.0;
  double r2_train = 0.0;
  /// Leave-one-out cross-validation: each training sample predicted by the
  /// fit of the others. Q² = 1 − PRESS ÷ SS_tot (0 when the property does
  /// not vary), RMSECV = √(PRESS ÷ n); NaN and empty when fewer than two
  /// training samples (or a sample no other one can predict) leave it
  /// undefined. An underdetermined fit always has R² = 1; Q² says how well
  /// it predicts.
  double q2 = std::numeric_limits<double>::quiet_NaN();
  double rmsecv = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> y_pred_cv;
  std::vector<std::string> train_names;
  std::vector<double> wavelength_grid;
};

/// E(λ) = I(λ) × K(λ), divided by the integration time when one above 0 ms
/// is given. K is the table interpolated linearly; E is NaN outside it.
CalibratedSpectrum apply_absolute_calibration(const std::vector<double>& wl,
                                              const std::vector<double>& intensities,
                                              const AbsoluteCalData& cal,
                                              std::optional<double> integration_time_ms = std::nullopt);

/// Resamples the samples onto `ref_wl` (default: the first sample's
/// wavelengths) and keeps the grid points at which every spectrum is defined;
/// fewer than 3 such points fail. Samples with fewer than 3 points are
/// dropped.
SpectraMatrix build_spectra_matrix(const std::vector<AnalysisSample>& samples,
                                   const std::optional<std::vector<double>>& ref_wl = std::nullopt);

/// PCA of the column-centred matrix; explained_variance_ratio holds each
/// component's share of the total variance, explained_variance_ratio_of_kept
/// its share of the kept components' variance (those add up to 1). Each component's sign is fixed
/// so that its largest score (by magnitude) is positive.
PCAResult run_pca(const Eigen::MatrixXd& matrix, const std::vector<std::string>& labels,
                  const std::vector<double>& grid, int n_components = 2);

/// k-means with max(2, min(n_clusters, samples)) clusters: the lowest
/// inertia of ten starts, each from k distinct rows drawn from
/// std::mt19937_64 seeded with `seed` (see kmeans()), so the same seed gives
/// the same clusters.
ClusterResult run_clustering(const Eigen::MatrixXd& matrix, const std::vector<std::string>& labels,
                             const std::vector<double>& grid, int target_index, int n_clusters = 3,
                             std::uint64_t seed = 42);

/// Least-squares fit of y on the spectra of every row but `target_index`
/// (spectra and property centred, the intercept from the means; minimum-norm
/// coefficients when the system is underdetermined), its leave-one-out
/// cross-validation, and the prediction for the target row. `y_property` has one value per row; the
/// target's is a placeholder.
MLRResult run_mlr(const Eigen::MatrixXd& matrix, const std::vector<double>& y_property, int target_index,
                  const std::vector<std::string>& train_names, const std::vector<double>& grid);

}  // namespace bl
