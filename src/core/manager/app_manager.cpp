/*
 * Ties the module registry, the persisted settings, the frame pipeline, plug-in runs and exposure
 * control to one Qt object. Device requests look up the pipe client in the registry at the moment
 * of the call and send nothing when it is absent. Automatic integration closes a loop: a timer
 * reads the peaks held by the pipeline and commands new exposure times through the client. The
 * registry has its own mutex, while the settings and the list of plug-in workers have no lock and
 * rely on being used from the manager's thread. Failures while starting or stopping acquisition or
 * running a plug-in end as signals, not exceptions.
 */
#include "manager/app_manager.h"

#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "common/atomic_file.h"
#include "common/platform_runtime.h"
#include "manager/pipe_client.h"
#include "plugins/plugin_manager.h"
#include "raman/raman_session.h"
#include "spectrum_ops/spectrum_continuous_save.h"

namespace bl {

namespace {

// Integration times outside this window are never remembered.
constexpr double kMemoryMaxMs = 300000.0;

}  // namespace

const char* module_status_name(ModuleStatus s) {
  switch (s) {
    case ModuleStatus::IDLE:
      return "IDLE";
    case ModuleStatus::RUNNING:
      return "RUNNING";
    case ModuleStatus::ERROR:
      return "ERROR";
    case ModuleStatus::STOPPED:
      return "STOPPED";
    case ModuleStatus::NOT_READY:
      return "NOT_READY";
  }
  // Reached only for a value outside the enumeration; the switch has no default, so a compiler can
  // warn about a newly added status.
  return "NOT_READY";
}

// The text is wrapped in an array so that a bare number, string or null also forms a JSON
// document, and the one element is taken out again. Text Qt cannot parse yields an invalid
// QVariant.
QVariant json_to_variant(const Json& j) {
  const std::string text = j.dump();
  return QJsonDocument::fromJson(QByteArray::fromStdString("[" + text + "]")).toVariant().toList().value(0);
}

// ---------------------------------------------------------------------------
// Registry

AppManager::AppManager(QObject* parent)
    : QObject(parent), settings_(default_settings()), report_gate_(std::make_shared<ReportGate>()) {
  // The metatypes are needed to carry these types through queued signals between threads; the
  // static initialiser runs once per process, however many managers are built.
  static const bool registered = [] {
    qRegisterMetaType<bl::FramePtr>("bl::FramePtr");
    qRegisterMetaType<bl::PeakResult>("bl::PeakResult");
    return true;
  }();
  (void)registered;
  report_gate_->owner = this;
  // Each service looks its module up when called, not now: nothing is registered yet during
  // construction, and a module replaced later is picked up without rebuilding the pipeline.
  FramePipeline::Services services;
  services.raman_session = [this] { return module_as<RamanSession>("raman_session"); };
  services.device_info = [this](int channel_id) -> std::optional<ChannelDeviceInfo> {
    auto client = pipe_client();
    if (!client) return std::nullopt;
    const ChannelDeviceInfo info = client->get_device_info(channel_id);
    // Information without serial, model and pixels counts as none, so the pipeline gets nullopt
    // instead of an empty description.
    if (info.serial.empty() && info.model.empty() && info.pixels == 0) return std::nullopt;
    return info;
  };
  services.cooler = [this](int channel_id) {
    auto client = pipe_client();
    return client ? client->cooler_reading(channel_id) : CoolerReading{};
  };
  pipeline_ = std::make_unique<FramePipeline>(std::move(services));
}

AppManager::~AppManager() {
  // The reader thread calls into the pipeline; end it before the pipeline goes.
  if (auto client = pipe_client()) client->stop();
  if (auto saver = pipeline_->end_multi_acquire()) {
    // An exception leaving a destructor would terminate the program, so a failed stop is only
    // logged.
    try {
      saver->stop();
    } catch (const std::exception& e) {
      spdlog::error("停止多功能采集失败：{}", e.what());
    }
  }
  // Waits for plug-in runs still in progress: their threads use this object, and destroying a
  // joinable std::thread terminates the program.
  for (auto& w : plugin_workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  // A saver thread that outlived its stop time no longer reaches this object.
  std::lock_guard lock(report_gate_->mutex);
  report_gate_->owner = nullptr;
}

// The caller must hold registry_mutex_ and drop the pointer before releasing it, because a later
// registration may move the entries.
const ModuleEntry* AppManager::find_entry(const std::string& id) const {
  for (const auto& e : registry_) {
    if (e.module_id == id) return &e;
  }
  return nullptr;
}

void AppManager::register_module(const std::string& id, std::any instance) {
  std::lock_guard lock(registry_mutex_);
  ModuleEntry entry{id, std::move(instance), ModuleStatus::IDLE, std::nullopt};
  for (auto& e : registry_) {
    if (e.module_id == id) {
      // Replacing keeps the position in the registry but resets the status to IDLE and forgets the
      // last error.
      e = std::move(entry);
      return;
    }
  }
  registry_.push_back(std::move(entry));
}

std::any AppManager::get_module(const std::string& id) const {
  std::lock_guard lock(registry_mutex_);
  const ModuleEntry* e = find_entry(id);
  if (!e) throw Error("模块 '" + id + "' 未注册");
  return e->instance;
}

ModuleStatus AppManager::get_module_status(const std::string& id) const {
  std::lock_guard lock(registry_mutex_);
  const ModuleEntry* e = find_entry(id);
  // An unknown id reads as NOT_READY here, whereas get_module throws for it.
  return e ? e->status : ModuleStatus::NOT_READY;
}

std::vector<std::pair<std::string, ModuleStatus>> AppManager::check_all_modules() const {
  std::lock_guard lock(registry_mutex_);
  std::vector<std::pair<std::string, ModuleStatus>> out;
  for (const auto& e : registry_) out.emplace_back(e.module_id, e.status);
  return out;
}

std::optional<std::string> AppManager::get_last_error(const std::string& id) const {
  std::lock_guard lock(registry_mutex_);
  const ModuleEntry* e = find_entry(id);
  // nullopt means either an unknown id or a module without a recorded error.
  return e ? e->last_error : std::nullopt;
}

void AppManager::set_module_status(const std::string& id, ModuleStatus status,
                                   std::optional<std::string> error) {
  std::lock_guard lock(registry_mutex_);
  // Ids are unique (registration replaces); the first match is the entry.
  for (auto& e : registry_) {
    if (e.module_id != id) continue;
    e.status = status;
    // A call without an error text keeps the earlier one, so last_error survives a return to
    // RUNNING. An unknown id changes nothing.
    if (error) e.last_error = std::move(error);
    break;
  }
}

// The returned shared pointer keeps the client alive for the caller even if the registry entry is
// replaced meanwhile. It is null when no client is registered, so callers test it.
std::shared_ptr<PipeClient> AppManager::pipe_client() const {
  return module_as<PipeClient>("pipe_client");
}

void AppManager::emit_error(const std::string& message) {
  emit error_occurred(QString::fromStdString(message));
}

void AppManager::report_failure(const std::string& message) {
  // A message held back by the limiter is neither logged nor emitted; emit_error has no such
  // limit.
  if (!failure_limiter_.allow(message)) return;
  spdlog::error("{}", message);
  emit error_occurred(QString::fromStdString(message));
}

// ---------------------------------------------------------------------------
// Settings

Json AppManager::default_settings() {
  Json s = Json::object();
  s["work_dir"] = "C:/data";
  s["plugin_states"] = Json::object();
  s["plugin_dir"] = "plugins/";
  s["continuous_save"] = Json{{"prefix", "spec"}, {"strategy", "C"}};
  s["raman"] = Json{{"last_laser_nm", 532.0}, {"last_integration_ms", 100}};
  s["integration_memory"] = Json::object();
  return s;
}

namespace {

// A free name settings.json.damaged-<time>[-n] beside the file.
QString damaged_settings_name(const QString& path) {
  const QString stem =
      path + ".damaged-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString name = stem;
  // The first candidate has no number; if it exists, -2, -3 and so on are tried, so an earlier
  // rescued file is not overwritten.
  for (int k = 2; QFile::exists(name); ++k) name = stem + "-" + QString::number(k);
  return name;
}

}  // namespace

void AppManager::load_settings(const QString& path) {
  // Notice, refusal and settings are reset before anything can fail, so nothing from a previously
  // loaded file carries over.
  settings_path_ = path;
  settings_notice_.clear();
  settings_save_refused_ = false;
  settings_ = default_settings();
  QFile f(path);
  // A missing file is the normal first start: defaults apply, there is no notice and saving stays
  // allowed.
  if (!f.exists()) return;
  if (!f.open(QIODevice::ReadOnly)) {
    // Unreadable is not damaged: the file may be fine, so it is never replaced.
    settings_notice_ = "设置文件 " + path.toStdString() + " 无法读取（" + f.errorString().toStdString() +
                       "），本次使用默认设置，设置不会保存";
    settings_save_refused_ = true;
    spdlog::warn("{}", settings_notice_);
    return;
  }
  const QByteArray bytes = f.readAll();
  // Closed before the rename below, since Windows does not rename a file that is held open this
  // way.
  f.close();
  Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  // Only an object can be the settings; anything else counts as damaged.
  if (!parsed.is_discarded() && parsed.is_object()) {
    // The parsed object replaces the defaults as a whole. Keys absent from the file are not filled
    // in, so readers must check for them.
    settings_ = std::move(parsed);
    return;
  }
  const QString aside = damaged_settings_name(path);
  if (QFile::rename(path, aside)) {
    settings_notice_ =
        "设置文件 " + path.toStdString() + " 已损坏，已另存为 " + aside.toStdString() + "，本次使用默认设置";
  } else {
    settings_notice_ =
        "设置文件 " + path.toStdString() + " 已损坏且无法另存，本次使用默认设置，为免覆盖该文件设置不会保存";
    settings_save_refused_ = true;
  }
  spdlog::warn("{}", settings_notice_);
}

void AppManager::save_settings() {
  save_settings(settings_path_);
}

void AppManager::save_settings(const QString& path) {
  // The refusal protects only the loaded path; saving to a different path still works.
  if (settings_save_refused_ && path == settings_path_) throw Error(settings_notice_);
  // The text is complete before the file is touched, so a serialisation error leaves the old file
  // as it was. Non-ASCII characters are written as UTF-8 instead of escapes.
  const std::string text = settings_.dump(2, ' ', /*ensure_ascii=*/false);
  write_file_atomic(path.toStdString(), text);
}

// Returns the remembered time in milliseconds, or nullopt for anything missing, of the wrong type
// or out of range, since the file may have been edited by hand.
std::optional<double> AppManager::get_integration_memory(const std::string& serial) const {
  if (serial.empty() || !settings_.is_object()) return std::nullopt;
  const auto mem = settings_.find("integration_memory");
  if (mem == settings_.end() || !mem->is_object()) return std::nullopt;
  const auto it = mem->find(serial);
  if (it == mem->end()) return std::nullopt;
  double v = 0.0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    // A number written as text, surrounding blanks and a plus sign allowed.
    const std::string& text = it->get_ref<const std::string&>();
    const char* b = text.data();
    const char* e = text.data() + text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
    // std::from_chars does not accept a leading plus sign, so it is skipped here.
    if (b < e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, v);
    // The whole text must be consumed: " +12.5 " gives 12.5, but "12 ms" stops after the 2 and is
    // rejected.
    if (b == e || r.ec != std::errc() || r.ptr != e) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The same range as in set_integration_memory, checked again because the file can hold values
  // that were not written by it.
  if (!std::isfinite(v) || v <= 0.0 || v > kMemoryMaxMs) return std::nullopt;
  return v;
}

void AppManager::set_integration_memory(const std::string& serial, double ms) {
  if (serial.empty() || !std::isfinite(ms) || ms <= 0.0 || ms > kMemoryMaxMs) return;
  try {
    // settings() hands out a mutable reference, so the value may no longer be an object; indexing
    // it by key would then throw.
    if (!settings_.is_object()) settings_ = default_settings();
    if (!settings_.contains("integration_memory") || !settings_["integration_memory"].is_object()) {
      settings_["integration_memory"] = Json::object();
    }
    settings_["integration_memory"][serial] = ms;
    save_settings();
  } catch (const std::exception& e) {
    // Remembering a time is a convenience; a failed save must not disturb
    // acquisition, so it is only logged.
    spdlog::warn("积分时间记忆保存失败：{}", e.what());
  }
}

// ---------------------------------------------------------------------------
// Acquisition

void AppManager::start_acquisition() {
  // The exchange lets only the first of several starts through until a stop or a failure clears
  // the flag.
  if (acquiring_.exchange(true)) return;
  pipeline_->set_drift_start(wall_clock_s());
  try {
    if (auto client = pipe_client()) {
      if (!client->is_running()) client->start();
      client->start_acquisition();
      set_module_status("pipe_client", ModuleStatus::RUNNING);
    }
  } catch (const std::exception& e) {
    // Cleared so that a later start is not swallowed by the check at the top.
    acquiring_ = false;
    emit_error(std::string("启动采集失败：") + e.what());
  }
}

void AppManager::stop_acquisition() {
  if (!acquiring_.exchange(false)) return;
  try {
    if (auto client = pipe_client()) {
      client->stop_acquisition();
      set_module_status("pipe_client", ModuleStatus::STOPPED);
    }
  } catch (const std::exception& e) {
    emit_error(std::string("停止采集失败：") + e.what());
  }
  // Emitted even when the client failed to stop, because the manager already counts as not
  // acquiring.
  emit acquisition_stopped();
}

bool AppManager::is_acquiring() const {
  return acquiring_;
}

// ---------------------------------------------------------------------------
// TEC and network forwarding

void AppManager::tec_probe() {
  if (auto c = pipe_client()) c->request_tec_probe();
}
void AppManager::tec_enable() {
  if (auto c = pipe_client()) c->request_tec_enable();
}
void AppManager::tec_disable() {
  if (auto c = pipe_client()) c->request_tec_disable();
}
void AppManager::tec_set_target(double celsius) {
  if (auto c = pipe_client()) c->request_tec_set_target(celsius);
}
void AppManager::tec_get_target() {
  if (auto c = pipe_client()) c->request_tec_get_target();
}
void AppManager::tec_get_current() {
  if (auto c = pipe_client()) c->request_tec_get_current();
}
void AppManager::request_net_local_ips() {
  if (auto c = pipe_client()) c->request_net_local_ips();
}
void AppManager::request_net_discover(const std::string& local_ip, int local_port) {
  if (auto c = pipe_client()) c->request_net_discover(local_ip, local_port);
}
void AppManager::request_net_connect(const std::string& local_ip, int local_port, const std::string& sp_ip,
                                     int sp_port) {
  if (auto c = pipe_client()) c->request_net_connect(local_ip, local_port, sp_ip, sp_port);
}
void AppManager::request_net_disconnect(std::optional<int> channel_id) {
  if (auto c = pipe_client()) c->request_net_disconnect(channel_id);
}

// ---------------------------------------------------------------------------
// Plug-ins

void AppManager::run_plugin(const std::string& plugin_id, const PluginInput& input) {
  auto pm = module_as<PluginManager>("plugin_manager");
  if (!pm) {
    emit_error("插件管理器未注册");
    return;
  }
  try {
    std::shared_ptr<PluginInterface> plugin;
    for (const auto& p : pm->get_loaded_plugins()) {
      if (p->get_info().plugin_id == plugin_id) {
        plugin = p;
        break;
      }
    }
    if (!plugin) {
      emit_error("插件 '" + plugin_id + "' 未加载");
      return;
    }
    const PluginInfo info = plugin->get_info();
    if (is_acquiring() && info.requires_stop) {
      emit_error("插件 '" + info.name + "' 需要停止采集后才能运行");
      return;
    }
    // Lookup and validation run on the calling thread, so a refusal is reported before any thread
    // exists; only run() goes to the worker.
    const auto [ok, msg] = plugin->validate_input(input);
    if (!ok) {
      emit_error("插件输入校验失败：" + msg);
      return;
    }
    release_finished_plugin_workers();
    // Shared with the worker because the PluginWorker holding it may move when the vector grows.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The plug-in pointer and the input are captured by value, so they outlive this call. The raw
    // this stays valid because the destructor joins every worker.
    std::thread worker([this, plugin, plugin_id, input, finished] {
      name_current_thread("plugin-worker");
      try {
        const PluginOutput out = plugin->run(input);
        QVariantMap map;
        map["plugin_id"] = QString::fromStdString(out.plugin_id);
        map["result"] = json_to_variant(out.result);
        map["summary"] = QString::fromStdString(out.summary);
        map["export_path"] = QString::fromStdString(out.export_path);
        emit plugin_finished(QString::fromStdString(plugin_id), map);
      } catch (const std::exception& e) {
        report_failure("插件 '" + plugin_id + "' 运行失败：" + e.what());
      } catch (...) {
        // Plug-in code may throw anything; it must not end the program.
        report_failure("插件 '" + plugin_id + "' 运行失败：未知错误");
      }
      emit plugin_run_ended(QString::fromStdString(plugin_id));
      // Set before the cleanup is queued, so that call finds this worker finished. It must be
      // queued: a thread cannot join itself, and plugin_workers_ is not locked.
      finished->store(true);
      // The thread is joined on the manager's thread once it has ended.
      QMetaObject::invokeMethod(
          this, [this] { release_finished_plugin_workers(); }, Qt::QueuedConnection);
    });
    plugin_workers_.push_back(PluginWorker{std::move(worker), std::move(finished)});
  } catch (const std::exception& e) {
    emit_error(std::string("运行插件时出错：") + e.what());
  }
}

// Joins the workers whose run has ended; a finished thread that is never
// joined keeps its stack until the process exits.
void AppManager::release_finished_plugin_workers() {
  for (auto it = plugin_workers_.begin(); it != plugin_workers_.end();) {
    // Only workers that have set their flag are joined, so the wait covers just the last steps of
    // the thread and not a plug-in run.
    if (it->finished->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = plugin_workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------
// Automatic integration

void AppManager::start_auto_integration(double interval_s) {
  pipeline_->update([](PipelineConfig& c) { c.auto_integration = true; });
  // Peaks gathered before the start are dropped so that the first tick does not act on old
  // exposures.
  pipeline_->clear_raw_maxima();
  // Forgetting the stable state makes the next in-band tick announce it again.
  auto_stable_ = false;
  if (!auto_timer_) {
    auto_timer_ = new QTimer(this);
    connect(auto_timer_, &QTimer::timeout, this, &AppManager::auto_integration_tick);
  }
  // Whole milliseconds, at least 1: 0.0005 s would round down to 0, and a zero-interval QTimer
  // fires on every pass of the event loop.
  auto_timer_->setInterval(std::max(1, static_cast<int>(std::floor(interval_s * 1000.0))));
  auto_timer_->start();
  spdlog::info("[自动积分] 已启动，间隔={:.1f}s，目标范围=[40000,62000]", interval_s);
}

void AppManager::stop_auto_integration() {
  pipeline_->update([](PipelineConfig& c) { c.auto_integration = false; });
  if (auto_timer_) auto_timer_->stop();
  spdlog::info("[自动积分] 已停止");
}

bool AppManager::is_auto_integration_active() const {
  // The pipeline configuration holds the only copy of this flag, which the tick checks as well.
  return pipeline_->config()->auto_integration;
}

void AppManager::set_auto_integration_interval(double interval_s) {
  if (auto_timer_) auto_timer_->setInterval(std::max(1, static_cast<int>(std::floor(interval_s * 1000.0))));
}

void AppManager::set_auto_integration_target(double counts) {
  // 70000 becomes 62000; NaN and infinity leave the old target in place.
  if (std::isfinite(counts)) auto_target_ = std::clamp(counts, AUTO_INT_LOW, AUTO_INT_HIGH);
}

void AppManager::auto_integration_tick() {
  if (!pipeline_->config()->auto_integration) return;
  const std::vector<std::pair<int, double>> maxima = pipeline_->raw_maxima();
  if (maxima.empty()) return;
  auto client = pipe_client();
  if (!client) return;
  double m = 0.0;
  // The brightest channel decides for all, so every channel gets the same factor and none is
  // raised on the strength of its own weaker peak.
  for (const auto& [id, v] : maxima) m = std::max(m, v);
  if (!(m > 0.0)) return;
  // Inside the band nothing is adjusted, even away from the target. This dead band keeps exposure
  // from changing on every tick, and the signal is sent only on entering it.
  if (m >= AUTO_INT_LOW && m <= AUTO_INT_HIGH) {
    if (!auto_stable_) {
      auto_stable_ = true;
      emit auto_integration_stable(true);
      spdlog::info("[自动积分] 已稳定，全局峰值={:.0f} counts", m);
    }
    return;
  }
  if (auto_stable_) {
    auto_stable_ = false;
    emit auto_integration_stable(false);
  }
  // A peak of 20000 with target 55000 gives 2.75, so 100 ms becomes 275 ms. A peak of 1000 would
  // ask for 55 and is held to 10, leaving the rest to later ticks.
  const double factor = std::clamp(auto_target_ / m, 0.1, 10.0);
  spdlog::info("[自动积分] 全局峰值={:.0f}，目标={:.0f}，factor={:.3f}", m, auto_target_, factor);
  for (const auto& [ch, unused] : maxima) {
    // Caught per channel, so one failing channel does not keep the others from being adjusted.
    try {
      const double current = client->commanded_integration_ms(ch);
      // Round half to even, like the rest of the numerics.
      const double next = std::nearbyint(std::clamp(current * factor, 1.0, 65535.0));
      // Compared in whole milliseconds to avoid sending a command that changes nothing, such as 1
      // ms with a factor of 0.8, which the lower limit brings back to 1.
      if (std::trunc(next) == std::trunc(current)) continue;
      client->set_integration(next, ch);
      emit auto_integration_changed(ch, next);
      spdlog::info("[自动积分] CH{}: {:.0f}ms -> {}ms", ch, current, static_cast<long long>(next));
    } catch (const std::exception& e) {
      spdlog::warn("[自动积分] CH{} 调整失败: {}", ch, e.what());
    }
  }
}

}  // namespace bl
