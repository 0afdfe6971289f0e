// Finds plug-ins in the plug-in directory and keeps the loaded ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "plugins/base_plugin.h"

namespace bl {

class PluginManager {
 public:
  // The settings object is shared with the AppManager: enable states written
  // here are saved with the settings.
  explicit PluginManager(Json& settings);

  // Manifests only; no code is loaded.
  std::vector<PluginInfo> discover_plugins(const std::string& plugin_dir) const;
  std::vector<std::shared_ptr<PluginInterface>> auto_scan_on_startup(const std::string& plugin_dir,
                                                                     Json& settings);
  // Adds an in-process plug-in (built-ins and tests).
  void add_loaded_plugin(std::shared_ptr<PluginInterface> plugin);
  void unload_plugin(const std::string& plugin_id);
  // Loaded plug-ins in load order.
  std::vector<std::shared_ptr<PluginInterface>> loaded_plugins() const;
  void set_plugin_enabled(const std::string& plugin_id, bool enabled);
  bool is_plugin_enabled(const std::string& plugin_id) const;

 private:
  Json& settings_;
  std::vector<std::shared_ptr<PluginInterface>> loaded_;
};

}  // namespace bl
