// The services the application offers to plug-ins and other in-process
// callers through the manager's module registry, registered in one place.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "spectrum_ops/dual_detector_merge.h"
#include "spectrum_ops/external_api.h"
#include "spectrum_ops/source_fitting.h"
#include "spectrum_ops/spectrum_fwhm.h"

namespace bl {

class AppManager;

/// Registry entry "spectrum_fwhm": the entry point of a stateless service,
/// so a caller looks it up like any other module.
struct FwhmService {
  FwhmResult (*calc_fwhm)(std::span<const double> wl, std::span<const double> irr, double start_nm,
                          double end_nm) = &bl::calc_fwhm;
};

/// Registry entry "external_api".
struct ExternalApiService {
  ProcessSummary (*process_spectrum_file)(const std::string& input_path, const std::string& output_path,
                                          const ProcessOptions& options) = &bl::process_spectrum_file;
};

/// Registry entry "spectrum_fitting": the source-type fits. Entries carry no
/// default arguments; fit_spectrum with SourceFitOptions{} is the usual call.
struct SpectrumFittingService {
  FitResult (*fit_spectrum)(std::span<const double> wl, std::span<const double> irr,
                            std::string_view source_type,
                            const SourceFitOptions& options) = &bl::fit_spectrum;
  std::string (*auto_detect_source)(std::span<const double> wl,
                                    std::span<const double> irr) = &bl::auto_detect_source;
  FitResult (*fit_thermal)(std::span<const double> wl, std::span<const double> irr, double planck_weight,
                           double seg_width) = &bl::fit_thermal;
  FitResult (*fit_discharge)(std::span<const double> wl, std::span<const double> irr,
                             std::optional<int> n_peaks, std::optional<double> min_peak_height,
                             double min_peak_distance_nm, std::string_view lineshape) = &bl::fit_discharge;
  FitResult (*fit_led)(std::span<const double> wl, std::span<const double> irr, int n_peaks,
                       bool allow_asymmetric) = &bl::fit_led;
  FitResult (*fit_fluorescence)(std::span<const double> wl, std::span<const double> irr, int n_bands,
                                std::string_view model) = &bl::fit_fluorescence;
  FitResult (*fit_mixed)(std::span<const double> wl, std::span<const double> irr, std::string_view bg_type,
                         std::optional<int> n_lines) = &bl::fit_mixed;
  DualDetectorMerge (*merge_dual_detector)(std::span<const double> wl_si, std::span<const double> irr_si,
                                           std::span<const double> wl_inga, std::span<const double> irr_inga,
                                           double si_cutoff, double inga_start, double planck_weight,
                                           double output_step) = &bl::merge_dual_detector;
};

/// Registers "spectrum_session" (the process-wide SnapshotManager),
/// "spectrum_fwhm", "external_api" and "spectrum_fitting". Both builds of the core call it, so
/// a service added here is offered by either.
void register_plugin_services(AppManager& manager);

}  // namespace bl
