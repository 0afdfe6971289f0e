#include "plugins/plugin_manager.h"

#include <QDir>
#include <QFile>
#include <algorithm>

namespace bl {

PluginManager::PluginManager(Json& settings) : settings_(settings) {}

std::vector<PluginInfo> PluginManager::discover_plugins(const std::string& plugin_dir) const {
  std::vector<PluginInfo> out;
  QDir dir(QString::fromStdString(plugin_dir));
  if (!dir.exists()) return out;
  for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    QFile f(dir.filePath(sub + "/plugin.json"));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = f.readAll();
    const Json m = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!m.is_object() || !m.contains("plugin_id") || !m.contains("name") || !m.contains("version")) continue;
    auto text = [&](const char* key, const std::string& def) {
      return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : def;
    };
    PluginInfo info;
    info.plugin_id = text("plugin_id", "");
    info.name = text("name", "");
    info.version = text("version", "");
    info.author = text("author", "");
    info.description = text("description", "");
    info.input_type = text("input_type", "spectrum");
    info.output_type = text("output_type", "json");
    info.requires_stop = m.contains("requires_stop") && m["requires_stop"].is_boolean()
                             ? m["requires_stop"].get<bool>()
                             : true;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::shared_ptr<PluginInterface>> PluginManager::auto_scan_on_startup(const std::string&,
                                                                                  Json&) {
  // Loading code from the plug-in directory arrives with the plug-in loader;
  // until then only in-process plug-ins are available.
  return loaded_;
}

void PluginManager::add_loaded_plugin(std::shared_ptr<PluginInterface> plugin) {
  if (plugin) loaded_.push_back(std::move(plugin));
}

void PluginManager::unload_plugin(const std::string& plugin_id) {
  loaded_.erase(std::remove_if(loaded_.begin(), loaded_.end(),
                               [&](const auto& p) { return p->get_info().plugin_id == plugin_id; }),
                loaded_.end());
}

std::vector<std::shared_ptr<PluginInterface>> PluginManager::loaded_plugins() const { return loaded_; }

void PluginManager::set_plugin_enabled(const std::string& plugin_id, bool enabled) {
  if (!settings_.is_object()) settings_ = Json::object();
  if (!settings_.contains("plugin_states") || !settings_["plugin_states"].is_object()) {
    settings_["plugin_states"] = Json::object();
  }
  settings_["plugin_states"][plugin_id] = enabled;
}

bool PluginManager::is_plugin_enabled(const std::string& plugin_id) const {
  if (!settings_.is_object() || !settings_.contains("plugin_states")) return false;
  const Json& states = settings_["plugin_states"];
  return states.is_object() && states.contains(plugin_id) && states[plugin_id].is_boolean() &&
         states[plugin_id].get<bool>();
}

}  // namespace bl
