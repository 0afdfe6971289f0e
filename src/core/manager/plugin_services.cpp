/*
 * Fills the manager's registry with one shared snapshot manager and three newly made function
 * tables. Callers look modules up by these strings, so renaming one breaks them.
 */
#include "manager/plugin_services.h"

#include <memory>

#include "manager/app_manager.h"
#include "spectrum_ops/spectrum_session.h"

namespace bl {

void register_plugin_services(AppManager& manager) {
  manager.register_module("spectrum_session", shared_snapshot_manager_ptr());
  manager.register_module("spectrum_fwhm", std::make_shared<FwhmService>());
  manager.register_module("external_api", std::make_shared<ExternalApiService>());
  manager.register_module("spectrum_fitting", std::make_shared<SpectrumFittingService>());
}

}  // namespace bl
