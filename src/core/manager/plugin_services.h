// The services the application offers to plug-ins and other in-process
// callers through the manager's module registry, registered in one place.
#pragma once

#include <span>
#include <string>

#include "spectrum_ops/external_api.h"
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

/// Registers "spectrum_session" (the process-wide SnapshotManager),
/// "spectrum_fwhm" and "external_api". Both builds of the core call it, so
/// a service added here is offered by either.
void register_plugin_services(AppManager& manager);

}  // namespace bl
