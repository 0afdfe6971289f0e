// Finds plug-ins in the plug-in directory, loads, enables and runs them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "plugins/base_plugin.h"

namespace bl {

/// A plug-in that start-up found enabled (or built in) but could not load.
struct PluginLoadFailure {
  PluginInfo info;     ///< from its manifest; only the folder name as id and name when that is unreadable
  std::string path;    ///< its folder
  std::string reason;  ///< the load error's message
};

class PluginManager {
 public:
  // The settings object is shared with the AppManager: enable states written
  // here are saved with the settings.
  explicit PluginManager(Json& settings);

  // Manifests only; no code is loaded. Sorted by plugin_id.
  std::vector<PluginInfo> discover_plugins(const std::string& plugin_dir) const;
  // (valid, the first reason found otherwise).
  std::pair<bool, std::string> validate_plugin(const std::string& plugin_path) const;
  // The instance of the plug-in in that directory; the one already loaded
  // when its id is loaded. Throws PluginLoadError.
  std::shared_ptr<PluginInterface> load_plugin(const std::string& plugin_path);
  void unload_plugin(const std::string& plugin_id);
  // Loads the enabled and the built-in plug-ins of the directory; bad ones
  // are logged, skipped and kept in load_failures().
  std::vector<std::shared_ptr<PluginInterface>> auto_scan_on_startup(const std::string& plugin_dir,
                                                                     Json& settings);
  // The plug-ins the last start-up scan could not load, in folder order,
  // without those loaded since.
  std::vector<PluginLoadFailure> load_failures() const;
  // Runs the plug-in on its own thread and waits at most timeout_s. Throws
  // PluginLoadError, PluginInputError, PluginTimeoutError, or whatever the
  // plug-in's run threw, unchanged.
  PluginOutput run_plugin(const std::string& plugin_id, const PluginInput& input, double timeout_s = 60.0);

  void set_plugin_enabled(const std::string& plugin_id, bool enabled);
  bool is_plugin_enabled(const std::string& plugin_id) const;
  // Loaded plug-ins in load order.
  std::vector<std::shared_ptr<PluginInterface>> get_enabled_plugins() const;
  std::vector<std::shared_ptr<PluginInterface>> get_loaded_plugins() const;

  // Adds an in-process plug-in (built-ins compiled into the program, tests),
  // enabled.
  void add_loaded_plugin(std::shared_ptr<PluginInterface> plugin);

 private:
  struct Run;
  std::shared_ptr<PluginInterface> find_loaded(const std::string& plugin_id) const;

  Json* settings_;
  // Guards the three tables; never held while plug-in code runs or while
  // waiting for a run.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<PluginInterface>>> loaded_;
  std::map<std::string, bool> enabled_;
  std::map<std::string, std::shared_ptr<Run>> running_;
  std::vector<PluginLoadFailure> failures_;
};

}  // namespace bl
