// WizardDialog: the modal "操作向导" that acquires, page by page, what a
// measurement mode needs (dark background, silicon frame and laser line,
// reference, irradiance calibration files) through the manager and the pipe
// client, and hands it back as read-only results after Finish. Layout comes
// from wizard_dialog.ui.
#pragma once

#include <QDialog>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_polling_thread.h"
#include "manager/spec_channel.h"
#include "spectrum_ops/correction_conditions.h"
#include "spectrum_ops/irradiance_calibration.h"

class QCustomPlot;
class QSpinBox;
class QTimer;
class QWidget;

namespace Ui {
class WizardDialog;
}

namespace bl {

class AppManager;
class Prompter;

// Wavelengths (nm) and intensities of one channel.
using Curve = std::pair<std::vector<double>, std::vector<double>>;

class WizardDialog : public QDialog {
  Q_OBJECT

 public:
  enum Page { PAGE_MODE = 0, PAGE_BACKGROUND = 1, PAGE_RAMAN = 2, PAGE_REFERENCE = 3, PAGE_DONE = 4 };
  static constexpr int PREVIEW_MS = 200;
  // A requested frame is waited for this long beyond the longest exposure
  // of the page.
  static constexpr int FRESH_WAIT_MS = 900;
  // Where the 520 cm⁻¹ silicon line lies for a laser line, nm.
  static double si_theory_nm(double laser_nm);
  static std::pair<double, double> si_search_window_nm(double laser_nm);

  // Message boxes and file choosers go through `prompter` (not owned; the
  // plain dialogs when null).
  explicit WizardDialog(QWidget* parent = nullptr, Prompter* prompter = nullptr);
  ~WizardDialog() override;

  void set_manager(AppManager* manager);
  // `current_ms`: channel id → integration time shown in the window.
  void set_devices(const DeviceList& devices, const std::map<int, int>& current_ms);

  // ---- results ----
  QString selected_mode() const;
  std::optional<QString> mode_key() const { return mode_; }
  std::map<int, int> final_integration_map() const;
  const std::optional<Curve>& background_spectrum() const { return background_; }
  const std::optional<Curve>& reference_spectrum() const { return reference_; }
  const std::map<int, Curve>& reference_spectra() const { return reference_by_channel_; }
  // What each channel's reference was taken under.
  const std::map<int, CorrectionConditions>& reference_conditions() const { return reference_conditions_; }
  double laser_nm() const;
  const std::optional<Curve>& silicon_spectrum() const { return silicon_; }
  double si_offset_nm() const { return si_offset_nm_; }
  const std::vector<std::pair<std::string, IrrEntry>>& irr_files() const { return irr_files_; }
  bool uv_fiber_correction() const;

  // ---- for the main window's tests and the screenshots ----
  Ui::WizardDialog* form() const { return ui_.get(); }
  int current_page() const;
  QSpinBox* integration_spin(const QString& page_key, int channel_id) const;
  QCustomPlot* canvas(const QString& page_key) const;
  std::optional<double> suspected_si_peak() const { return si_found_nm_; }
  bool is_previewing() const;

  // ---- behaviour (the buttons' handlers) ----
  void _on_next();
  void _on_prev();
  void _acquire_background();
  void _acquire_silicon();
  void _apply_silicon();
  void _skip_silicon();
  void _acquire_reference();
  void _load_irr();
  void _clear_irr_files();
  void _preview_tick();
  // Asks for one exposure and waits for the frame it produces; no frame when
  // none arrived in time (a frame older than the request is never returned).
  // A fresh raw capture of every connected channel (see capture_fresh);
  // nothing after telling the user why (`no_frame_text` without a manager).
  FramePtr _request_fresh_frame(const char* what, bool as_dark, const QString& no_frame_text);

 private:
  void build_canvas(const QString& key, QWidget* placeholder);
  void draw(const QString& key, const Frame& frame);
  void set_mode(const QString& key);
  void refresh_buttons();
  void stop_preview();
  void start_preview(const QString& key);
  void apply_integration(int channel_id, int ms);
  void apply_page_integrations(const QString& key);
  int longest_integration(const QString& key) const;
  FramePtr latest_channels() const;
  void show_irr_names();
  void information(const QString& title, const QString& text);
  void warning(const QString& title, const QString& text);
  void critical(const QString& title, const QString& text);
  // The driver link is down: said instead of "no frame" so the user knows
  // that waiting will not help.
  bool report_if_disconnected();

  std::unique_ptr<Ui::WizardDialog> ui_;
  Prompter* prompter_ = nullptr;
  AppManager* manager_ = nullptr;
  DeviceList devices_;
  std::optional<QString> mode_;
  std::optional<Curve> background_, reference_, silicon_;
  std::map<int, Curve> reference_by_channel_;
  std::map<int, CorrectionConditions> reference_conditions_;
  std::map<int, CorrectionConditions> last_conditions_;  // of the last capture
  std::optional<double> si_found_nm_;
  double si_offset_nm_ = 0.0;
  std::vector<std::pair<std::string, IrrEntry>> irr_files_;
  std::map<QString, std::map<int, QSpinBox*>> spins_;
  std::map<QString, QCustomPlot*> canvases_;
  QTimer* preview_timer_ = nullptr;
  bool waiting_fresh_ = false;
  int capture_frames_ = 1;  // exposures averaged by the last capture
  bool in_tick_ = false;
};

}  // namespace bl
