/*
 * Finds plug-in directories, checks and loads their libraries, and runs the loaded instances under
 * a time limit. A load passes through validation, which creates a throwaway instance, before a
 * second instance is registered under the manifest's id. Each run has its own thread and a shared
 * record through which the result or exception comes back to the caller. One mutex guards the
 * tables of loaded, enabled, running and failed plug-ins, and it is released before plug-in runs
 * and waits. Enabled states are mirrored in a settings object that belongs to the caller.
 */
#include "plugins/plugin_manager.h"

#include <spdlog/spdlog.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>
#include <thread>

#include "numerics/number_text.h"
#include "plugins/plugin_loader.h"

namespace bl {

// One run in progress; shared by the waiting caller and the run's thread.
struct PluginManager::Run {
  // Guards the fields below; done is set last, so a waiter that sees it true finds output or
  // failure already in place.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<PluginOutput> output;
  std::exception_ptr failure;

  // True when the run ended within the time.
  bool wait_for(double seconds) {
    std::unique_lock lock(mutex);
    if (!(seconds > 0)) seconds = 0;  // NaN and negative limits allow no time
    if (seconds > 1e9) {              // beyond what the clock can add: no limit
      // The predicate covers spurious wake-ups and a run that ended before the wait began. As for
      // the limit, a 64-bit nanosecond clock holds about 9.2e9 s, so 1e9 s can still be added to
      // the current time.
      done_cv.wait(lock, [this] { return done; });
      return true;
    }
    return done_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done; });
  }
};

namespace {

std::string sub_name(const QString& dir) {
  return QFileInfo(dir).fileName().toStdString();
}

// Subdirectories that hold a manifest, in ascending order of name.
QStringList manifest_dirs(const QDir& dir) {
  QStringList out;
  for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString path = dir.filePath(sub);
    // The marker file is not asked for here: a directory without it is still listed by discovery,
    // and is turned down only by validate_plugin.
    if (QFileInfo(QDir(path).filePath(PLUGIN_MANIFEST_FILE)).isFile()) out << path;
  }
  return out;
}

}  // namespace

// Only the address is kept, so the settings object must outlive its use here.
PluginManager::PluginManager(Json& settings) : settings_(&settings) {}

std::vector<PluginInfo> PluginManager::discover_plugins(const std::string& plugin_dir) const {
  std::vector<PluginInfo> out;
  const QDir dir(QString::fromStdString(plugin_dir));
  if (!dir.exists()) return out;
  for (const QString& path : manifest_dirs(dir)) {
    try {
      // Reads the manifest alone; no library is loaded, so a listed plug-in may still fail to
      // load.
      out.push_back(read_plugin_manifest(path).info);
    } catch (const std::exception& e) {
      spdlog::warn("插件扫描跳过 {}：{}", sub_name(path), e.what());
    }
  }
  // Stable, so plug-ins sharing an id stay in directory-name order; both are listed.
  std::stable_sort(out.begin(), out.end(),
                   [](const PluginInfo& a, const PluginInfo& b) { return a.plugin_id < b.plugin_id; });
  return out;
}

std::pair<bool, std::string> PluginManager::validate_plugin(const std::string& plugin_path) const {
  const QString path = QString::fromStdString(plugin_path);
  const QDir dir(path);
  if (!QFileInfo(path).isDir()) return {false, "目录不存在"};
  if (!QFileInfo(dir.filePath(PLUGIN_MARKER_FILE)).isFile()) {
    return {false, std::string("缺少 ") + PLUGIN_MARKER_FILE};
  }
  if (!QFileInfo(dir.filePath(PLUGIN_MANIFEST_FILE)).isFile()) return {false, "缺少 plugin.json"};
  try {
    const PluginManifest manifest = read_plugin_manifest(path);
    // An instance for this check only; it is deleted on return.
    const std::shared_ptr<PluginInterface> probe = create_plugin_instance(path, manifest);
    const PluginInfo info = probe->get_info();
    // Stricter than the manifest reader, which lets author and description be missing: the
    // instance itself must report all five as non-empty.
    const std::pair<const char*, const std::string*> fields[] = {{"plugin_id", &info.plugin_id},
                                                                 {"name", &info.name},
                                                                 {"version", &info.version},
                                                                 {"author", &info.author},
                                                                 {"description", &info.description}};
    for (const auto& [field, value] : fields) {
      if (value->empty()) return {false, std::string("plugin_info.") + field + " 为空"};
    }
    // Loaded plug-ins are kept under the manifest's id and looked up by the
    // id they report; two ids would let one plug-in be created twice.
    if (info.plugin_id != manifest.info.plugin_id) {
      return {false, "plugin_info.plugin_id 与 plugin.json 不一致"};
    }
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  return {true, {}};
}

std::shared_ptr<PluginInterface> PluginManager::load_plugin(const std::string& plugin_path) {
  // Validation runs even for a plug-in that is already loaded, so a directory that has since
  // broken throws instead of returning the existing instance.
  const auto [ok, msg] = validate_plugin(plugin_path);
  if (!ok) throw PluginLoadError("插件加载失败（" + plugin_path + "）：" + msg);
  const QString path = QString::fromStdString(plugin_path);
  std::shared_ptr<PluginInterface> plugin;
  PluginManifest manifest;
  try {
    manifest = read_plugin_manifest(path);
    // The id decides, not the path: a second directory with the same id yields the instance
    // already loaded, its enabled state untouched.
    if (auto existing = find_loaded(manifest.info.plugin_id)) return existing;
    plugin = create_plugin_instance(path, manifest);
  } catch (const std::exception& e) {
    throw PluginLoadError(std::string("导入插件失败：") + e.what());
  }
  const std::string& id = manifest.info.plugin_id;
  // A builtin plug-in starts enabled without a look at the settings; another needs a literal true
  // under its id, and a missing or non-boolean entry counts as disabled.
  bool enabled = manifest.builtin;
  if (!enabled && settings_->is_object() && settings_->contains("plugin_states")) {
    const Json& states = (*settings_)["plugin_states"];
    enabled = states.is_object() && states.contains(id) && states[id].is_boolean() && states[id].get<bool>();
  }
  std::lock_guard lock(mutex_);
  loaded_.emplace_back(id, plugin);
  enabled_[id] = enabled;
  // A successful load clears earlier failures recorded under this id, so the list does not report
  // a plug-in that now works.
  failures_.erase(std::remove_if(failures_.begin(), failures_.end(),
                                 [&](const PluginLoadFailure& f) { return f.info.plugin_id == id; }),
                  failures_.end());
  return plugin;
}

std::vector<PluginLoadFailure> PluginManager::load_failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

void PluginManager::unload_plugin(const std::string& plugin_id) {
  std::shared_ptr<Run> run;
  {
    // The lock ends with this block because run_plugin needs the same mutex to finish its
    // bookkeeping; holding it through the wait would stall other calls for up to five seconds.
    std::lock_guard lock(mutex_);
    const bool loaded =
        std::any_of(loaded_.begin(), loaded_.end(), [&](const auto& e) { return e.first == plugin_id; });
    if (!loaded) return;
    if (auto it = running_.find(plugin_id); it != running_.end()) run = it->second;
  }
  // Running out of time only logs. The entries are removed regardless, and the run's thread keeps
  // the instance alive through its own shared pointer.
  if (run && !run->wait_for(5.0)) {
    spdlog::warn("插件 {} 卸载时仍在运行", plugin_id);
  }
  std::lock_guard lock(mutex_);
  running_.erase(plugin_id);
  loaded_.erase(
      std::remove_if(loaded_.begin(), loaded_.end(), [&](const auto& e) { return e.first == plugin_id; }),
      loaded_.end());
  // The settings keep their saved state, so a later load starts from that again.
  enabled_.erase(plugin_id);
}

std::vector<std::shared_ptr<PluginInterface>> PluginManager::auto_scan_on_startup(
    const std::string& plugin_dir, Json& settings) {
  settings_ = &settings;
  {
    std::lock_guard lock(mutex_);
    enabled_.clear();
    failures_.clear();
    if (settings.is_object() && settings.contains("plugin_states") && settings["plugin_states"].is_object()) {
      for (const auto& [id, state] : settings["plugin_states"].items()) {
        // A non-boolean state is skipped, which leaves the manifest's builtin flag to decide
        // below.
        if (state.is_boolean()) enabled_[id] = state.get<bool>();
      }
    }
  }
  std::vector<std::shared_ptr<PluginInterface>> out;
  const QDir dir(QString::fromStdString(plugin_dir));
  if (!dir.exists()) return out;
  for (const QString& path : manifest_dirs(dir)) {
    PluginLoadFailure failure;
    failure.path = path.toStdString();
    // The directory name stands in until the manifest has been read, so an unreadable manifest
    // still gives a failure with a name to show.
    failure.info.plugin_id = failure.info.name = sub_name(path);
    try {
      const PluginManifest manifest = read_plugin_manifest(path);
      failure.info = manifest.info;
      bool enabled = manifest.builtin;
      {
        // Released before load_plugin, which takes the same mutex itself.
        std::lock_guard lock(mutex_);
        if (auto it = enabled_.find(manifest.info.plugin_id); it != enabled_.end()) enabled = it->second;
      }
      // A saved false keeps an ordinary plug-in from loading, but not a builtin one.
      if (!enabled && !manifest.builtin) continue;
      auto plugin = load_plugin(path.toStdString());
      // If directories a and b both declare id x, loading b returns the instance from a; the
      // search keeps it from being listed twice.
      if (std::find(out.begin(), out.end(), plugin) == out.end()) out.push_back(std::move(plugin));
    } catch (const std::exception& e) {
      spdlog::warn("启动加载插件失败 {}：{}", sub_name(path), e.what());
      // Kept, so the plug-in dialog can show what did not load and why
      // rather than leave it out.
      failure.reason = e.what();
      std::lock_guard lock(mutex_);
      failures_.push_back(std::move(failure));
    }
  }
  return out;
}

PluginOutput PluginManager::run_plugin(const std::string& plugin_id, const PluginInput& input,
                                       double timeout_s) {
  const std::shared_ptr<PluginInterface> plugin = find_loaded(plugin_id);
  if (!plugin) throw PluginLoadError("插件 '" + plugin_id + "' 未加载");
  // Runs on the caller's thread, outside the time limit.
  const auto [ok, msg] = plugin->validate_input(input);
  if (!ok) throw PluginInputError(msg);

  auto run = std::make_shared<Run>();
  {
    std::lock_guard lock(mutex_);
    // A second run of the same plug-in replaces this entry, so unload_plugin waits only for the
    // latest one.
    running_[plugin_id] = run;
  }
  // Detached: a run that outlives its time limit is left to finish on its
  // own. It holds the instance and its input, so neither an unload nor the
  // caller's return pulls them away underneath it.
  std::thread([run, plugin, input] {
    // Results are gathered in locals so that the record's mutex is not held while the plug-in
    // works; otherwise the waiter could not wake at its limit.
    std::optional<PluginOutput> output;
    std::exception_ptr failure;
    try {
      output = plugin->run(input);
    } catch (...) {
      // Not swallowed: handed to the waiting caller, who rethrows it as is.
      failure = std::current_exception();
    }
    std::lock_guard lock(run->mutex);
    run->output = std::move(output);
    run->failure = failure;
    run->done = true;
    run->done_cv.notify_all();
  }).detach();

  const bool finished = run->wait_for(timeout_s);
  {
    std::lock_guard lock(mutex_);
    // Compares the record as well as the id: if run B started while A was waiting, the entry
    // belongs to B and A must leave it.
    if (auto it = running_.find(plugin_id); it != running_.end() && it->second == run) running_.erase(it);
  }
  // A run that ends after this point still fills its record, but its output is dropped with it.
  if (!finished) {
    throw PluginTimeoutError("插件 '" + plugin_id + "' 执行超时（>" + format_repr(timeout_s) + "s）");
  }
  std::lock_guard lock(run->mutex);
  if (run->failure) std::rethrow_exception(run->failure);
  // With no failure the output is set, since the thread stores one or the other. Moving it out is
  // fine because an unload waiting on this record reads only done.
  return std::move(*run->output);
}

void PluginManager::set_plugin_enabled(const std::string& plugin_id, bool enabled) {
  {
    std::lock_guard lock(mutex_);
    // The id need not be loaded; the state is stored either way.
    enabled_[plugin_id] = enabled;
  }
  Json& settings = *settings_;
  // Settings of the wrong shape are replaced by empty objects, since indexing a non-object by key
  // would throw. The change is made in memory only.
  if (!settings.is_object()) settings = Json::object();
  if (!settings.contains("plugin_states") || !settings["plugin_states"].is_object()) {
    settings["plugin_states"] = Json::object();
  }
  settings["plugin_states"][plugin_id] = enabled;
}

bool PluginManager::is_plugin_enabled(const std::string& plugin_id) const {
  std::lock_guard lock(mutex_);
  const auto it = enabled_.find(plugin_id);
  // An unknown id counts as disabled.
  return it != enabled_.end() && it->second;
}

std::vector<std::shared_ptr<PluginInterface>> PluginManager::get_enabled_plugins() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<PluginInterface>> out;
  // Walks the loaded list, so the result keeps load order.
  for (const auto& [id, plugin] : loaded_) {
    if (const auto it = enabled_.find(id); it != enabled_.end() && it->second) out.push_back(plugin);
  }
  return out;
}

std::vector<std::shared_ptr<PluginInterface>> PluginManager::get_loaded_plugins() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<PluginInterface>> out;
  for (const auto& entry : loaded_) out.push_back(entry.second);
  return out;
}

void PluginManager::add_loaded_plugin(std::shared_ptr<PluginInterface> plugin) {
  if (!plugin) return;
  // Taken before the pointer is moved from, and outside the lock because it calls plug-in code.
  const std::string id = plugin->get_info().plugin_id;
  std::lock_guard lock(mutex_);
  loaded_.emplace_back(id, std::move(plugin));
  // Enabled at once, without consulting or changing the settings.
  enabled_[id] = true;
}

std::shared_ptr<PluginInterface> PluginManager::find_loaded(const std::string& plugin_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, plugin] : loaded_) {
    // The returned copy shares ownership, so the instance survives an unload while the caller uses
    // it.
    if (id == plugin_id) return plugin;
  }
  return nullptr;
}

}  // namespace bl
