// The TEC cooling and automatic-integration groups of the side panel. The
// cooler is probed after start-up and after every change of the connected
// channels, cooled to −20 °C by default once support is confirmed (the
// user's own target and switch win), and read every 2 s while cooling is on
// and nothing is being acquired. Automatic integration follows its check box
// at once and is locked while irradiance calibration or background
// subtraction needs a fixed integration time.
#pragma once

#include <QObject>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "device_polling_thread.h"
#include "window_state.h"

class QTimer;

namespace bl {

class WindowContext;

class TecPanel : public QObject {
  Q_OBJECT

 public:
  static constexpr int TEC_START_DELAY_MS = 500;
  static constexpr int TEC_PERIOD_MS = 2000;
  static constexpr int BOOTSTRAP_LIMIT = 20;
  static constexpr double DEFAULT_TARGET_C = -20.0;

  explicit TecPanel(WindowContext& ctx);
  // Connects the manager's signals and schedules the TEC start.
  void connect_manager();

  // ---- state read by tests and the screenshots ----
  bool tec_supported() const { return supported_; }
  bool tec_user_disabled() const { return user_disabled_; }
  std::optional<double> tec_user_target() const { return user_target_; }
  bool is_bootstrapping() const;
  bool is_reading() const;
  // How often the temperature is read while cooling (TEC_PERIOD_MS unless
  // a test asks for less).
  void set_read_period_ms(int ms);
  int bootstrap_attempts() const { return attempts_; }

  // ---- TEC ----
  void _init_tec_integration();
  void _on_devices_changed_for_tec(const DeviceList& devices);
  void _on_tec_bootstrap_tick();
  void _on_tec_timer_tick();
  void _on_tec_updated(const QVariantMap& payload);
  void _apply_default_tec_cooling();
  void _on_tec_enable_toggled(bool ticked);
  void _on_tec_set_target();
  void _on_tec_read_target();
  void _on_tec_refresh_current();

  // ---- automatic integration ----
  void _on_auto_it_toggled(bool ticked);
  void _on_auto_it_interval_changed(int seconds);
  void _on_auto_it_changed(int channel_id, double ms);
  void _on_auto_it_stable(bool stable);
  void _set_auto_it_irr_lock(bool locked);
  void _set_auto_it_bg_lock(bool locked);

 private:
  void status(const QString& text, int ms);
  void start_bootstrap();
  void show_unknown_support();
  bool usable() const;  // supported and a manager exists
  // Tells the window state what the cooler reported.
  template <class F>
  void publish(F&& change);  // in the source, where WindowContext is complete

  WindowContext& ctx_;
  bool started_ = false;
  bool supported_ = false;
  bool user_disabled_ = false;
  std::optional<double> user_target_;
  // The default target went to the devices of the current channel set; it
  // is sent again only after the set changes.
  bool default_target_sent_ = false;
  std::vector<int> signature_;
  int attempts_ = 0;
  QTimer* read_timer_ = nullptr;
  QTimer* bootstrap_timer_ = nullptr;
};

}  // namespace bl
