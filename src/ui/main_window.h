// The application's one top-level window. Layout comes from main.ui; the
// behaviour lives in panels that each own their widgets of the form: device
// area, acquisition controls, spectrum list, the plot's drawing, plot tools,
// spectrum tabs and view modes, calibration. This class composes them and
// keeps the window operations that tests and other windows call as forwards.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QVariantMap>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "acquisition_panel.h"
#include "analysis_host.h"
#include "calibration_panel.h"
#include "device_panel.h"
#include "list_entry.h"
#include "live_plot.h"
#include "plot_tools_panel.h"
#include "plot_widget.h"
#include "prompter.h"
#include "report_pdf.h"
#include "spectrum_analysis_wizard.h"
#include "spectrum_list_panel.h"
#include "spectrum_tabs.h"
#include "spectrum_view_panel.h"
#include "window_context.h"
#include "window_state.h"

class QLabel;

namespace Ui {
class MainWindow;
}

namespace bl {

class AppManager;
class RamanWindow;
class NetDiscoverDialog;
class MultiAcquireDialog;
class PluginTabWidget;
class SettingsDialog;
class DarkUpdateOverlay;
class SetupPanel;
class SpectrumRowWidget;
class TecPanel;
class LightMetricsHost;
class CorrectionsStrip;
class WheelGuard;

class MainWindow : public QMainWindow, public AnalysisSpectrumSink {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // Keeps the manager (not owned), connects its signals and restarts device
  // polling over its pipe client.
  void attach_manager(AppManager* manager);
  AppManager* manager() const { return ctx_->manager; }
  // Modal questions go through the prompter; tests install a scripted one.
  void set_prompter(std::unique_ptr<Prompter> prompter);
  Ui::MainWindow* form() const { return ui_.get(); }
  PlotWidget* plot() const { return ctx_->plot(); }

  // What the window shows; the panels observe it.
  WindowState& state() const { return *state_; }

  // ---- the panels ----
  AcquisitionPanel& acquisition() const { return *acquisition_; }
  DevicePanel& devices() const { return *devices_; }
  SpectrumListPanel& spectrum_list() const { return *list_; }
  LivePlot& live_plot() const { return *live_plot_; }
  PlotToolsPanel& plot_tools() const { return *tools_; }
  // The analysis results the window holds, as 导出报告 lists them.
  std::vector<ReportSection> report_results() const;
  SpectrumViewPanel& spectrum_view() const { return *view_; }
  CalibrationPanel& calibration() const { return *calibration_; }
  SetupPanel& setup() const { return *setup_; }
  DarkUpdateOverlay& dark_update() const { return *dark_update_; }
  TecPanel& tec() const { return *tec_; }
  LightMetricsHost& light_metrics() const { return *light_; }
  CorrectionsStrip& corrections_strip() const { return *strip_; }

  // ---- analysis panel, overlays, stitcher, About ----
  AnalysisHost& analysis() const { return *analysis_; }

  // ---- spectrum analysis wizard ----
  // Opens the wizard on the list while acquisition is stopped.
  void _open_spectrum_analysis();
  // Appends a spectrum from the wizard as the new current entry and draws the list.
  void append_spectrum_from_analysis(const SpectrumData& spectrum) override;

  // ---- Raman window (F4): modeless, at most one ----
  void _open_raman_window();
  RamanWindow* raman_window() const;  // none when not open

  // ---- network spectrometer dialog (F9): modeless, at most one ----
  void _open_net_discover_dialog();
  NetDiscoverDialog* net_discover_dialog() const;  // none when not open

  // ---- multi-acquire dialog: modeless, at most one ----
  void _open_multi_acquire();
  MultiAcquireDialog* multi_acquire_dialog() const;  // none when not open

  // ---- plug-in dialog (modal) and plug-in runs on the live spectrum ----
  void _open_plugins();
  // 工具 → 设置…; one dialog at a time.
  void _open_settings();
  SettingsDialog* settings_dialog() const;
  // Runs the plug-in on the newest live spectrum on the manager's worker
  // thread; its summary arrives in the status bar. A plug-in whose run has
  // not ended is not started a second time.
  void _run_plugin_from_ui(const QString& plugin_id);
  PluginTabWidget* plugin_tab() const;  // while the dialog is open
  bool is_plugin_running(const QString& plugin_id) const { return plugin_runs_.count(plugin_id) > 0; }

  // ---- status read-outs of manager signals ----
  void _on_error(const QString& msg);
  void _on_plugin_finished(const QString& plugin_id, const QVariantMap& output);
  void _on_raman_state(const QString& state);

  // ---- forwards: device polling and rows ----
  void start_device_polling() { devices().start_device_polling(); }
  void stop_device_polling() { devices().stop_device_polling(); }
  bool is_device_polling() const { return devices().is_device_polling(); }
  void _on_devices_changed(const DeviceList& d) { devices()._on_devices_changed(d); }
  QSpinBox* channel_spin(int cid) const { return devices().channel_spin(cid); }
  QComboBox* channel_smooth_combo(int cid) const { return devices().channel_smooth_combo(cid); }

  // ---- forwards: acquisition and live plot ----
  void _single_acquire() { acquisition()._single_acquire(); }
  void _continuous_acquire() { acquisition()._continuous_acquire(); }
  void _stop_acquire() { acquisition()._stop_acquire(); }
  int redraw_count() const { return live_plot().redraw_count(); }
  void _replot_live_multi(const Frame& channels) { live_plot()._replot_live_multi(channels); }
  void _replot_all() { live_plot()._replot_all(); }

  // ---- forwards: spectrum list and files ----
  const std::vector<ListEntry>& spectra() const { return spectrum_list().spectra(); }
  std::vector<ListEntry>& spectra() { return spectrum_list().spectra(); }
  SpectrumRowWidget* row_widget(int row) const { return spectrum_list().row_widget(row); }
  void _take_snapshot() { spectrum_list()._take_snapshot(); }
  void _refresh_spectrum_list() { spectrum_list()._refresh_spectrum_list(); }
  void _rename_spectrum() { spectrum_list()._rename_spectrum(); }
  void _on_eye_toggled(int index, bool visible) { spectrum_list()._on_eye_toggled(index, visible); }
  void _open_csv() { spectrum_list()._open_csv(); }
  void _save_csv() { spectrum_list()._save_csv(); }
  void _show_library_preview(std::optional<LibraryRecord> r) {
    spectrum_list()._show_library_preview(std::move(r));
  }

  // ---- forwards: plot tools ----
  int cursor_count() const { return plot_tools().cursor_count(); }
  int fwhm_region_count() const { return plot_tools().fwhm_region_count(); }
  QString cursor_label_text(int i) const { return plot_tools().cursor_label_text(i); }
  QString fwhm_label_text(int i) const { return plot_tools().fwhm_label_text(i); }
  QString max_marker_text() const { return plot_tools().max_marker_text(); }
  void _on_scroll_zoom(QPointF pixel, int steps_up) { plot_tools()._on_scroll_zoom(pixel, steps_up); }
  void _on_cursor_click(double x) { plot_tools()._on_cursor_click(x); }
  void _on_span_selected(double lo, double hi) { plot_tools()._on_span_selected(lo, hi); }
  void _remove_fwhm_region(int i) { plot_tools()._remove_fwhm_region(i); }
  QStringList plot_context_menu_entries(const QPoint& pos) const {
    return plot_tools().plot_context_menu_entries(pos);
  }
  void _prompt_peak_line_pct() { plot_tools()._prompt_peak_line_pct(); }
  void _clear_peak_line() { plot_tools()._clear_peak_line(); }
  std::optional<QCPRange> _compute_reset_xlim() const { return plot_tools()._compute_reset_xlim(); }

  // ---- forwards: tabs, view modes, calibration ----
  int add_spectrum_tab(SpectrumTab role) { return spectrum_view().add_spectrum_tab(role); }
  void set_reference_spectra(std::map<int, std::pair<std::vector<double>, std::vector<double>>> refs) {
    spectrum_view().set_reference_spectra(std::move(refs));
  }
  void _set_signal_mode(const QString& mode) { spectrum_view()._set_signal_mode(mode); }
  void _set_view_mode(const QString& mode) { spectrum_view()._set_view_mode(mode); }
  void _update_view_buttons_state() { spectrum_view()._update_view_buttons_state(); }
  std::vector<double> _transform_live_channel(int cid, std::span<const double> x, std::span<const double> y) {
    return spectrum_view()._transform_live_channel(cid, x, y);
  }
  void _load_irr_file() { calibration()._load_irr_file(); }
  void _clear_irr() { calibration()._clear_irr(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 public:
  // Fits the window, frame included, into `available` (the screen's free
  // area): smaller when it must be, never below what its layout needs where
  // the screen allows it. The first show does this for the window's screen.
  void fit_into(const QRect& available);

 private:
  void fit_control_pane();
  void wire_menus();
  void wire_panels();
  void _connect_manager();
  void _connect_plugin_runs();
  QString plugin_directory() const;
  // The name a plug-in shows the user (its manifest's), else its id.
  QString plugin_display_name(const QString& plugin_id) const;

  std::unique_ptr<Ui::MainWindow> ui_;
  std::unique_ptr<WindowContext> ctx_;
  WindowState* state_ = nullptr;
  WheelGuard* wheel_guard_ = nullptr;
  AcquisitionPanel* acquisition_ = nullptr;
  DevicePanel* devices_ = nullptr;
  SpectrumListPanel* list_ = nullptr;
  LivePlot* live_plot_ = nullptr;
  PlotToolsPanel* tools_ = nullptr;
  SpectrumViewPanel* view_ = nullptr;
  CalibrationPanel* calibration_ = nullptr;
  SetupPanel* setup_ = nullptr;
  DarkUpdateOverlay* dark_update_ = nullptr;
  TecPanel* tec_ = nullptr;
  LightMetricsHost* light_ = nullptr;
  CorrectionsStrip* strip_ = nullptr;
  QLabel* vendor_label_ = nullptr;
  // What the last analysis wizard found, for the report.
  std::vector<ReportSection> wizard_results_;
  bool fitted_to_screen_ = false;
  QPointer<RamanWindow> raman_window_;
  QPointer<NetDiscoverDialog> net_dialog_;
  QPointer<MultiAcquireDialog> multi_acquire_;
  QPointer<PluginTabWidget> plugin_tab_;
  QPointer<SettingsDialog> settings_dialog_;
  // Runs in progress by plug-in id: whether it delivered its output, and
  // the failure it reported (empty while none).
  struct PluginRun {
    bool succeeded = false;
    QString failure;
  };
  std::map<QString, PluginRun> plugin_runs_;
  AnalysisHost* analysis_ = nullptr;
};

}  // namespace bl

// The application entry names the window without the namespace.
using MainWindow = bl::MainWindow;
