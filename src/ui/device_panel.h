// Device area: the device indicator and list, one integration/smoothing row
// per connected channel, the trigger mode, and the device polling thread
// (paused while acquiring, when a watch timer keeps the area true instead).
#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device_polling_thread.h"

class QComboBox;
class QSpinBox;
class QTimer;
class QWidget;

namespace bl {

class WheelGuard;
class WindowContext;

class DevicePanel : public QObject {
  Q_OBJECT

 public:
  // The wheel guard keeps the rows made after start-up from taking scroll
  // wheel turns meant for the side pane.
  DevicePanel(WindowContext& ctx, WheelGuard* wheel_guard);
  ~DevicePanel() override;
  void connect_manager();

  // ---- polling ----
  void start_device_polling();  // restarts over the manager's pipe client
  // How often the device list is looked at (2 s unless a test asks for less);
  // takes effect at the next start of polling.
  void set_poll_period_ms(int ms);
  void stop_device_polling();
  bool is_device_polling() const;
  DevicePollingThread* polling_thread() const { return poll_thread_; }
  void pause_polling();
  void resume_polling();
  void watch_while_acquiring(bool on);
  void _watch_devices_while_acquiring();

  // ---- devices and per-channel rows ----
  const DeviceList& connected_devices() const { return connected_; }
  void _on_devices_changed(const DeviceList& devices);
  void _rebuild_channel_integration_spins(const DeviceList& devices);
  void _on_channel_integration_changed(int channel_id, int ms);
  void _on_channel_smooth_changed(int channel_id, int level);
  void _on_trigger_changed(int mode);
  // A channel stopped delivering spectra (greyed in the list) or is back.
  void _on_channel_silence(int channel_id, bool silent, const QString& text);
  // Smoothing presets: NIR channels get one level, the others another.
  void _apply_channel_smoothing(int nir_level, int vis_level);
  QSpinBox* channel_spin(int channel_id) const;
  QComboBox* channel_smooth_combo(int channel_id) const;

 private:
  void publish_channel(int channel_id);
  void follow_acquisition(bool acquiring);

  WindowContext& ctx_;
  WheelGuard* wheel_guard_ = nullptr;
  DevicePollingThread* poll_thread_ = nullptr;
  QTimer* acquiring_watch_ = nullptr;
  int poll_period_ms_ = DevicePollingThread::POLL_STEPS * DevicePollingThread::STEP_MS;
  DeviceList connected_;
  std::map<int, QSpinBox*> spins_;
  std::map<int, QComboBox*> smooth_combos_;
  std::map<int, bool> is_nir_;
  std::map<int, std::string> serials_;
  std::vector<QWidget*> rows_;
  std::set<int> silent_;
};

}  // namespace bl
