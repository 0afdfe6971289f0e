// The application's central coordinator: module registry, settings, the
// configuration of the frame pipeline, acquisition control and the signals
// the user interface listens to. Lives on the GUI thread; the frame pipeline
// (on_frame_received, run by the FramePipeline it owns) runs on the pipe
// reader thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/peak_finder.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/rate_limiter.h"
#include "manager/frame_pipeline.h"
#include "manager/spec_channel.h"
#include "plugins/base_plugin.h"

namespace bl {

class PipeClient;
class PluginManager;
class RamanSession;
class DarkReferenceDenoiser;
class MultiAcquireSaver;
struct MultiAcquireConfig;
struct MultiAcquireSnapshot;
struct DriftReference;
struct StitchConfig;
struct IrrEntry;

enum class ModuleStatus { IDLE, RUNNING, ERROR, STOPPED, NOT_READY };
const char* module_status_name(ModuleStatus s);

struct ModuleEntry {
  std::string module_id;
  std::any instance;  // a std::shared_ptr<T> of the registered object
  ModuleStatus status = ModuleStatus::NOT_READY;
  std::optional<std::string> last_error;
};

// Stands for a stateless function module in the registry.
struct FunctionModule {
  std::string name;
};

// Flags of the pipeline; absent fields leave a value unchanged.
struct AlgoFlags {
  std::optional<bool> bg, smooth, irr, stitch, rta;
  std::optional<int> smooth_level;
  std::optional<bool> noise_reduce;
};

class AppManager : public QObject {
  Q_OBJECT

 public:
  static constexpr double AUTO_INT_LOW = 40000.0;
  static constexpr double AUTO_INT_HIGH = 62000.0;
  static constexpr double AUTO_INT_TARGET = 55000.0;

  explicit AppManager(QObject* parent = nullptr);
  ~AppManager() override;

  // ---- registry ----
  void register_module(const std::string& id, std::any instance);
  template <class T>
  void register_module(const std::string& id, std::shared_ptr<T> instance) {
    register_module(id, std::any(std::move(instance)));
  }
  // Throws bl::Error("模块 '{id}' 未注册") for an unknown id.
  // A copy of the instance (a shared pointer inside): a reference into the
  // registry would dangle once another registration grows it.
  std::any get_module(const std::string& id) const;
  // Typed lookup: nullptr when missing or of another type.
  template <class T>
  std::shared_ptr<T> module_as(const std::string& id) const {
    std::lock_guard lock(registry_mutex_);
    const auto it = find_entry(id);
    if (!it) return nullptr;
    if (const auto* p = std::any_cast<std::shared_ptr<T>>(&it->instance)) return *p;
    return nullptr;
  }
  ModuleStatus get_module_status(const std::string& id) const;
  std::vector<std::pair<std::string, ModuleStatus>> check_all_modules() const;
  std::optional<std::string> get_last_error(const std::string& id) const;
  void set_module_status(const std::string& id, ModuleStatus status,
                         std::optional<std::string> error = std::nullopt);
  std::shared_ptr<PipeClient> pipe_client() const;

  // ---- settings ----
  static Json default_settings();
  // The file loaded last is where save_settings() writes, so a manager built
  // with another settings file never scatters its changes into the working
  // directory's settings.json.
  // A file that is there but not a JSON object is damaged: it is moved aside
  // as settings.json.damaged-<time> (said once in the log and by
  // settings_notice()) so the next save does not destroy what the user had.
  void load_settings(const QString& path = "settings.json");
  // What load_settings had to say about the file (empty when it was fine).
  const std::string& settings_notice() const { return settings_notice_; }
  void save_settings();                     // throws bl::Error on failure
  void save_settings(const QString& path);  // throws bl::Error on failure
  Json& settings() { return settings_; }
  const Json& settings() const { return settings_; }
  std::optional<double> get_integration_memory(const std::string& serial) const;
  void set_integration_memory(const std::string& serial, double ms);

  // ---- pipeline configuration ----
  void set_algo_flags(const AlgoFlags& flags);
  AlgoFlags algo_flags() const;  // every field present
  void reset_noise_reducers();
  void set_noise_params(const NoiseParams& params);
  NoiseParams noise_params() const;
  void start_noise_capture();
  void set_avg_count(int n);
  int avg_count() const;
  // A dark handed over without conditions has none (they are not known).
  void set_dark(int channel_id, std::vector<double> intensities,
                std::optional<CorrectionConditions> conditions = std::nullopt);
  void clear_dark(std::optional<int> channel_id = std::nullopt);
  std::map<int, std::vector<double>> dark_spectra() const;
  // What each dark was taken under, where known.
  std::map<int, CorrectionConditions> dark_conditions() const;
  void set_dark_spectra(std::map<int, std::vector<double>> darks,
                        std::map<int, CorrectionConditions> conditions = {});
  // A new dark for every connected channel from the next `frames` raw
  // exposures begun after this call (without a pipe client: of every channel
  // of the next frames).
  void start_dark_capture(int frames = 10);
  void cancel_dark_capture();
  bool is_dark_capture_pending() const;
  // A raw capture of `frames` exposures of every connected channel, each
  // begun after this call; never mixed with the averaging buffers. With
  // `as_dark` the result becomes the channels' dark spectra. Returns its id;
  // the result is collected with take_capture (see capture_fresh).
  unsigned start_fresh_capture(int frames, bool as_dark);
  std::optional<RawCapture> take_capture(unsigned id);
  std::map<int, int> capture_progress() const;
  // irr_data: the calibration map (wavelength, irr_val and further keys).
  void set_irr_data(const Json& irr_data, const std::string& basename = {});
  void clear_irr();
  bool has_irr_data() const;
  std::vector<std::string> irr_names() const;
  IrrEntries irr_entries() const;
  void set_stitch_config(const StitchConfig& config);
  void set_drift_reference(std::shared_ptr<const DriftReference> ref);
  void clear_drift_reference();
  void enable_drift_comp(bool on);
  bool is_drift_comp_active() const;
  void set_channel_smooth_level(int channel_id, int level);
  void clear_channel_smooth(std::optional<int> channel_id = std::nullopt);
  std::map<int, int> channel_smooth_levels() const;

  // ---- frames and acquisition ----
  FramePtr get_latest_frame() const;  // empty frame before the first
  void start_acquisition();
  void stop_acquisition();
  bool is_acquiring() const;

  // ---- multi-acquisition ----
  void start_multi_acquire(const MultiAcquireConfig& config);  // throws bl::Error
  Json stop_multi_acquire();
  bool is_multi_acquire_active() const;
  Json multi_acquire_progress() const;

  // ---- TEC and network (no-ops without a pipe client) ----
  void tec_probe();
  void tec_enable();
  void tec_disable();
  void tec_set_target(double celsius);
  void tec_get_target();
  void tec_get_current();
  void request_net_local_ips();
  void request_net_discover(const std::string& local_ip, int local_port = 21441);
  void request_net_connect(const std::string& local_ip, int local_port, const std::string& sp_ip,
                           int sp_port = 21441);
  void request_net_disconnect(std::optional<int> channel_id = std::nullopt);

  // ---- plug-ins and Raman ----
  void run_plugin(const std::string& plugin_id, const PluginInput& input);
  void set_raman_active(bool active);
  bool is_raman_active() const;

  // ---- automatic integration ----
  void start_auto_integration(double interval_s = 5.0);
  void stop_auto_integration();
  bool is_auto_integration_active() const;
  void set_auto_integration_interval(double interval_s);
  // The count the control steers to; kept inside the target band.
  void set_auto_integration_target(double counts);
  double auto_integration_target() const { return auto_target_; }
  // One control step; the timer calls it. Public for tests.
  void auto_integration_tick();

  // ---- the frame pipeline (pipe reader thread) ----
  void on_frame_received(Frame channels);
  // Times every step of the pipeline (profiling); set before frames arrive.
  void set_pipeline_stage_observer(FramePipeline::StageObserver observer);

  // A failure caught at a thread boundary: logged with its cause and emitted
  // as error_occurred, the same message at most once a second. Any thread.
  void report_failure(const std::string& message);
  // report_failure for a thread that may outlive the manager (a saver's
  // writer left to finish after its stop time-out): once the manager is gone
  // the reports go nowhere instead of into freed memory.
  std::function<void(const std::string&)> gated_failure_reporter() const;

  // Full initialisation: log, pipe client, every module. Not used by start-up.
  void setup_all(const std::string& plugin_dir = "plugins/", const QString& pipe_name = {});

 signals:
  void frame_ready(bl::FramePtr frame);
  void peak_updated(bl::PeakResult peak);
  void acquisition_stopped();
  void error_occurred(QString message);
  void plugin_finished(QString plugin_id, QVariantMap output);
  // After every run_plugin worker, success or failure (after plugin_finished
  // or the failure's error_occurred), so a window can tell a run has ended
  // even when a repeated failure message is held back.
  void plugin_run_ended(QString plugin_id);
  void raman_state_changed(QString state);
  void noise_status_changed(QVariantMap status);
  void tec_updated(QVariantMap payload);
  // A channel answered its connect (USB) or net_connect (network): its
  // channel_id, serial, model, pixels and, for a network channel, sp_ip and
  // sp_port.
  void device_connected(QVariantMap info);
  void net_devices_found(QVariantList devices);
  void net_local_ips_found(QStringList ips);
  // A connected channel stopped delivering spectra (frames go on without it)
  // or delivers again; `text` says so in the user's words.
  void channel_silence_changed(int channel_id, bool silent, QString text);
  void auto_integration_changed(int channel_id, double new_ms);
  void auto_integration_stable(bool stable);
  void dark_updated(int channels);

 private:
  struct PluginWorker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Lets worker threads that may outlive the manager report through it while
  // it exists.
  struct ReportGate {
    std::mutex mutex;
    AppManager* owner = nullptr;
  };

  const ModuleEntry* find_entry(const std::string& id) const;
  void emit_error(const std::string& message);
  void release_finished_plugin_workers();

  mutable std::mutex registry_mutex_;
  std::vector<ModuleEntry> registry_;
  Json settings_;
  QString settings_path_ = "settings.json";  // where save_settings() writes
  double auto_target_ = AUTO_INT_TARGET;
  std::string settings_notice_;
  bool settings_save_refused_ = false;  // a damaged file that could not be moved aside
  std::unique_ptr<FramePipeline> pipeline_;
  std::atomic<bool> acquiring_{false};
  RateLimiter failure_limiter_;
  std::shared_ptr<ReportGate> report_gate_;
  QTimer* auto_timer_ = nullptr;
  bool auto_stable_ = false;
  std::vector<PluginWorker> plugin_workers_;
};

// Json <-> Qt variant conversions for signal payloads.
QVariant json_to_variant(const Json& j);

}  // namespace bl
