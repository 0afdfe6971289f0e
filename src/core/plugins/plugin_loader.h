// Reads a plug-in's manifest and creates instances from its shared library.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "plugins/base_plugin.h"

namespace bl {

// The file whose presence marks a subdirectory as a plug-in package.
inline constexpr char PLUGIN_MARKER_FILE[] = "plugin.marker";
inline constexpr char PLUGIN_MANIFEST_FILE[] = "plugin.json";

struct PluginManifest {
  PluginInfo info;
  std::string entry_module;  // empty when the manifest names none
  std::string entry_class;
  bool builtin = false;
};

// The manifest of the plug-in directory, with the defaults filled in. Throws
// Error (unreadable, not a JSON object, a required key missing, a key of the
// wrong type).
PluginManifest read_plugin_manifest(const QString& plugin_path);

// Loads the manifest's entry module from the plug-in directory and creates a
// new instance of its entry class. Throws Error with the reason: no entry
// named, a module outside the plug-in directory, a file that is not a
// library, a library that is no plug-in or lacks a symbol, another contract
// version, an unknown class.
std::shared_ptr<PluginInterface> create_plugin_instance(const QString& plugin_path,
                                                        const PluginManifest& manifest);

}  // namespace bl
