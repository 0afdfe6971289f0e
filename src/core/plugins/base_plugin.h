// The contract every plug-in implements: its information, input, output and
// the interface the manager calls.
//
// A plug-in is a shared library in its own subdirectory of the plug-in
// directory, next to its plugin.json and the marker file plugin.marker. The
// library exports two C functions:
//
//   int bl_plugin_abi_version();                        // BL_PLUGIN_ABI_VERSION
//   bl::PluginInterface* bl_create_plugin(const char*); // new instance, or null
//
// BL_PLUGIN_DEFINE_ABI() defines the first with the version this header was
// compiled with; the loader refuses a library built against another one,
// because the layout of the records below would not match. The factory
// returns a new instance of the class named by the manifest's entry_class
// (null for a name it does not know) and must not throw. The instance is
// deleted by the application through the virtual destructor, so plug-in and
// application must share one C++ runtime.
//
// This header depends on nothing but the standard library and nlohmann/json,
// so a plug-in builds without linking any part of the application.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

class QWidget;

namespace bl {

struct PluginInfo {
  std::string plugin_id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string input_type = "spectrum";
  std::string output_type = "json";
  bool requires_stop = true;
};

struct PluginInput {
  std::vector<double> wl;
  std::vector<double> intensities;
  std::string data_type = "count";
  Json metadata = Json::object();
  int smooth_level = 2;
};

struct PluginOutput {
  std::string plugin_id;
  Json result = Json::object();
  std::string summary;
  std::string export_path;
};

class PluginLoadError : public Error {
 public:
  using Error::Error;
};
class PluginInputError : public Error {
 public:
  using Error::Error;
};
class PluginTimeoutError : public Error {
 public:
  using Error::Error;
};

// Raised to the version number whenever a record or the interface changes
// shape; old plug-ins are then refused instead of crashing.
inline constexpr int BL_PLUGIN_ABI_VERSION = 1;

class PluginInterface {
 public:
  virtual ~PluginInterface() = default;
  virtual PluginInfo get_info() const = 0;
  virtual PluginOutput run(const PluginInput& input) = 0;
  // (accepted, reason in Chinese when refused)
  virtual std::pair<bool, std::string> validate_input(const PluginInput& input) const { return {true, {}}; }
  virtual QWidget* get_ui_widget() { return nullptr; }
};

}  // namespace bl

#if defined(_WIN32)
#define BL_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define BL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The two symbols the loader looks up in a plug-in library.
#define BL_PLUGIN_ABI_SYMBOL "bl_plugin_abi_version"
#define BL_PLUGIN_FACTORY_SYMBOL "bl_create_plugin"

// Put once in a plug-in's source: exports the contract version it was built with.
#define BL_PLUGIN_DEFINE_ABI()                   \
  BL_PLUGIN_EXPORT int bl_plugin_abi_version() { \
    return ::bl::BL_PLUGIN_ABI_VERSION;          \
  }
