/*
 * Assembles the application core around one AppManager and connects the pipe client to it.
 * build_manager() loads the settings, registers the modules under their ids, wires and starts the
 * pipe client, and scans for plug-ins last. AppManager::setup_all() does a similar build on an
 * existing manager under a second set of ids. In both, the pipe client is registered before it is
 * started, because it is fetched back from the manager. Driver events reach the user as manager
 * signals through the callbacks set in connect_pipe_client().
 */
#include "manager/core_builder.h"

#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <algorithm>

#include "library/library_services.h"
#include "manager/pipe_client.h"
#include "manager/plugin_services.h"
#include "manager/settings_form.h"
#include "plugins/plugin_manager.h"
#include "raman/raman_session.h"
#include "spectrum_ops/log_utils.h"

namespace bl {

namespace {

// Anything that is not a JSON object ends up as an empty map, since QVariant::toMap() yields one
// for values it cannot convert.
QVariantMap to_map(const Json& j) {
  return json_to_variant(j).toMap();
}

void register_functions(AppManager& m, std::initializer_list<const char*> ids) {
  for (const char* id : ids) m.register_module(id, std::make_shared<FunctionModule>(FunctionModule{id}));
}

// Falls back when the settings are no object, the key is absent or its value is not a string, so a
// number under "plugin_dir" is ignored. An empty string that is present is returned as it stands,
// not replaced by the fallback.
std::string setting_text(const Json& settings, const char* key, const std::string& fallback) {
  if (settings.is_object() && settings.contains(key) && settings[key].is_string()) {
    return settings[key].get<std::string>();
  }
  return fallback;
}

}  // namespace

// Builds the channel name first, then puts it into the sentence. Seconds are shown with one
// decimal, so 12 becomes 12.0; they are not used in the recovery text.
QString channel_silence_text(int channel_id, bool silent, double seconds) {
  const QString who = is_network_channel(channel_id) ? QString("通道 %1（网口光谱仪）").arg(channel_id)
                                                     : QString("通道 %1").arg(channel_id);
  return silent ? QString("%1已 %2 秒没有光谱，其余通道继续采集").arg(who).arg(seconds, 0, 'f', 1)
                : QString("%1恢复出光谱").arg(who);
}

// The callbacks hold a bare pointer to the manager, so the manager must stay alive for as long as
// the client can call them. They must all be set before the client is built, because the whole set
// is moved into it.
void connect_pipe_client(AppManager& manager, const QString& pipe_name, PipeClientTiming timing) {
  AppManager* m = &manager;
  PipeClientCallbacks cb;
  cb.on_frame = [m](Frame frame) { m->on_frame_received(std::move(frame)); };
  cb.on_error = [m](const std::string& msg) {
    emit m->error_occurred(QString::fromStdString("驱动错误：" + msg));
  };
  cb.on_failure = [m](const std::string& msg) { m->report_failure(msg); };
  // Silence goes through report_failure(), while recovery is only logged as information. The
  // signal is emitted in both cases, so a listener can clear its warning again.
  cb.on_channel_silence = [m](int channel_id, bool silent, double seconds) {
    const QString text = channel_silence_text(channel_id, silent, seconds);
    if (silent)
      m->report_failure(text.toStdString());
    else
      spdlog::info("{}", text.toStdString());
    emit m->channel_silence_changed(channel_id, silent, text);
  };
  cb.on_tec = [m](const Json& payload) { emit m->tec_updated(to_map(payload)); };
  cb.on_connected = [m](const Json& channel) {
    // The axis stays with the pipe client; the signal says who joined.
    Json info = channel;
    info.erase("wavelengths");
    emit m->device_connected(to_map(info));
  };
  cb.on_net_devices = [m](const Json& list) { emit m->net_devices_found(json_to_variant(list).toList()); };
  // A payload that is no array still emits the signal, with an empty list, so a search that found
  // nothing also ends visibly. Entries that are not strings are shown as their JSON text.
  cb.on_net_local_ips = [m](const Json& list) {
    QStringList ips;
    if (list.is_array()) {
      for (const auto& v : list)
        ips << QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump());
    }
    emit m->net_local_ips_found(ips);
  };
  manager.register_module("pipe_client",
                          std::make_shared<PipeClient>(std::move(cb), pipe_name, std::move(timing)));
}

// A name given on the command line or in the environment wins over the settings file, and the file
// is not even read then. An empty settings path also skips it.
QString configured_pipe_name(const QStringList& args, const QString& settings_path) {
  const QString resolved = resolve_pipe_name(args);
  // Accepts both "--pipe name" and "--pipe=name"; a longer option that merely begins with the same
  // letters does not count.
  const bool named = std::any_of(args.begin(), args.end(),
                                 [](const QString& a) { return a == "--pipe" || a.startsWith("--pipe="); }) ||
                     !qEnvironmentVariable("BRIGHTLANE_PIPE").isEmpty();
  if (named || settings_path.isEmpty()) return resolved;
  // A temporary manager serves only to read the settings file and is gone when the function
  // returns.
  AppManager peek;
  peek.load_settings(settings_path);
  const QString chosen = settings_form_from(peek.settings()).pipe_name;
  return chosen.isEmpty() ? resolved : chosen;
}

// The caller owns the result. Failures of the spectral library or of the plug-in scan that arrive
// as std::exception are logged, and the manager is returned without those parts.
std::unique_ptr<AppManager> build_manager(const CoreBuildOptions& options) {
  route_default_log_to_stderr();
  auto manager = std::make_unique<AppManager>();
  manager->load_settings(options.settings_path);
  const SettingsForm chosen = settings_form_from(manager->settings());
  manager->set_auto_integration_target(chosen.auto_target_counts);
  // The directory is set before default_library_services() is called below, so that the chosen
  // folder is known by then.
  if (!chosen.library_dir.isEmpty()) set_default_library_dir(chosen.library_dir.toStdString());

  register_functions(*manager, {"spectrum_background", "spectrum_smooth", "spectrum_average",
                                "spectral_stitching", "spectrum_continuous_save", "spectrum_io"});
  register_functions(*manager, {"peak_finder", "peak_lines", "coord_query", "band_integrator"});
  try {
    // Registered one by one: those opened before a failure stay registered.
    const LibraryServices& lib = default_library_services();
    manager->register_module("spectral_library", lib.library);
    manager->register_module("spectrum_identifier", lib.identifier);
    manager->register_module("water_estimator", lib.water);
    manager->register_module("library_manager", lib.password);
  } catch (const std::exception& e) {
    spdlog::warn("谱线库初始化失败（可忽略）：{}", e.what());
  }

  manager->register_module("raman_session", std::make_shared<RamanSession>());
  register_plugin_services(*manager);

  // A relative plug-in directory is resolved against the program's directory, not the current one;
  // with the default, /opt/app gives /opt/app/plugins/. An absolute setting is used unchanged by
  // QDir::filePath().
  const QString app_dir =
      options.application_dir.isEmpty() ? QCoreApplication::applicationDirPath() : options.application_dir;
  const QString plugin_dir = QDir(app_dir).filePath(
      QString::fromStdString(setting_text(manager->settings(), "plugin_dir", "plugins/")));
  auto plugins = std::make_shared<PluginManager>(manager->settings());
  // Registered before the scan, so the plug-in manager remains available even when the scan
  // throws.
  manager->register_module("plugin_manager", plugins);

  // A name from the settings file counts here only if the caller passes it in, as
  // configured_pipe_name() returns it.
  const QString pipe =
      options.pipe_name.isEmpty() ? resolve_pipe_name(QCoreApplication::arguments()) : options.pipe_name;
  connect_pipe_client(*manager, pipe, options.pipe_timing);
  if (options.start_pipe_client) manager->pipe_client()->start();

  try {
    plugins->auto_scan_on_startup(plugin_dir.toStdString(), manager->settings());
  } catch (const std::exception& e) {
    // A broken plug-in directory must not stop start-up; it is only logged.
    spdlog::warn("插件目录扫描失败：{}", e.what());
  }
  return manager;
}

// Exceptions from the library or the plug-in scan leave this function, and the pipe client is then
// not started, because that is the last step but one.
void AppManager::setup_all(const std::string& plugin_dir, const QString& pipe_name) {
  load_settings();
  auto log = setup_app_logger(setting_text(settings_, "work_dir", "C:/data"));
  register_module("s11_log", log);

  connect_pipe_client(*this,
                      pipe_name.isEmpty() ? resolve_pipe_name(QCoreApplication::arguments()) : pipe_name);

  register_functions(
      *this, {"s1_background", "s2_smooth", "s3_average", "s4_calc", "s5_stitching", "s6_fitting", "s7_io",
              "s8_session", "s9_fwhm", "s12_api", "s10_continuous_save"});
  register_functions(*this, {"a1_peak_finder", "a2_peak_lines", "a3_coord_query", "a4_band_integrator"});
  {
    // Unlike the start-up build, a library failure here is not caught.
    const LibraryServices& lib = default_library_services();
    register_module("l1_spectral_library", lib.library);
    register_module("l2_identification", lib.identifier);
    register_module("l3_water_content", lib.water);
    register_module("l4_library_manager", lib.password);
    // The windows look the services up by the ids of the start-up build;
    // the same objects answer there too.
    register_module("spectral_library", lib.library);
    register_module("spectrum_identifier", lib.identifier);
    register_module("water_estimator", lib.water);
    register_module("library_manager", lib.password);
  }
  register_functions(*this, {"r1_raman_ops"});
  register_module("raman_session", std::make_shared<RamanSession>());
  register_plugin_services(*this);

  // The setting takes precedence over the argument, which is only the fallback.
  const std::string dir = setting_text(settings_, "plugin_dir", plugin_dir);
  auto plugins = std::make_shared<PluginManager>(settings_);
  plugins->auto_scan_on_startup(dir, settings_);
  register_module("plugin_manager", plugins);

  set_module_status("pipe_client", ModuleStatus::IDLE);
  pipe_client()->start();
  log->info("Brightlane-V1.95 所有模块初始化完成");
}

}  // namespace bl
