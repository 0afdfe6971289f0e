// The application's one top-level window: acquisition, the live plot, the
// spectrum list and its files, the plot tools, the spectrum tabs and view
// modes, and the device area. Layout comes from main.ui; this class wires
// behaviour by object name.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/peak_finder.h"
#include "device_polling_thread.h"
#include "library/spectral_library.h"
#include "manager/spec_channel.h"
#include "plot_widget.h"
#include "prompter.h"
#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_ops/spectrum_io.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QSpinBox;
class QTimer;

namespace Ui {
class MainWindow;
}

namespace bl {

class AppManager;
class PipeClient;
class SpectrumRowWidget;

// One entry of the spectrum list: the spectrum plus two fields only the
// window uses.
struct ListEntry {
  SpectrumData data;
  std::optional<std::vector<double>> wl_nm;  // nm axis of an entry whose x is Raman shift
  bool live_frozen = false;                  // protected copy of the last live frame
};

// Display constants shared by the window's drawings.
namespace display {
inline constexpr const char* COLORS[10] = {"#4A90D9", "#E87040", "#3CB371", "#E8C840", "#9B59B6",
                                           "#E84060", "#17A589", "#F0A500", "#5D6D7E", "#A93226"};
inline constexpr const char* LIVE_COLORS[4] = {"#4A90D9", "#E6A023", "#3CB371", "#D94A7A"};
inline constexpr const char* CURSOR_COLORS[10] = {"#FFD700", "#00FFAA", "#FF69B4", "#00BFFF",
                                                  "#FF8C00", "#DA70D6", "#7FFF00", "#FF4500",
                                                  "#1E90FF", "#FFFF00"};
inline constexpr const char* FWHM_COLORS[4] = {"#FF6B6B", "#6BCB77", "#4D96FF", "#FFD93D"};
inline constexpr const char* LIVE_FROZEN_LABEL = "实时谱线";
inline constexpr int FRAME_COALESCE_MS = 25;
inline constexpr int MAX_FWHM_REGIONS = 4;
inline constexpr double SPECTROMETER_ADC_FULLSCALE = 65535;
inline constexpr double RESET_Y_OVER_ADC = 400;
inline constexpr double RESET_X_MARGIN_NM = 20.0;
inline constexpr double RESET_X_MARGIN_RAMAN_CM1 = 50.0;
QString ylabel_for_type(const std::string& data_type);  // _YLABEL_MAP
QString type_tag(const std::string& data_type);         // _TYPE_TAG
}  // namespace display

// The rename rule of list entries: 1–30 Latin letters, digits or CJK ideographs.
bool is_valid_spectrum_name(const QString& name);
// Channel id written in a label as "CH<digits>" (any case), if any.
std::optional<int> channel_id_from_label(const QString& label);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // Keeps the manager (not owned), connects its signals and restarts device
  // polling over its pipe client.
  void attach_manager(AppManager* manager);
  AppManager* manager() const { return _manager; }
  void start_device_polling();
  void stop_device_polling();
  bool is_device_polling() const;
  DevicePollingThread* polling_thread() const { return _poll_thread; }

  // Modal questions go through the prompter; tests install a scripted one.
  void set_prompter(std::unique_ptr<Prompter> prompter);
  Ui::MainWindow* form() const { return ui_.get(); }
  PlotWidget* plot() const;

  // ---- read-outs for the other windows and the tests ----
  const std::vector<ListEntry>& spectra() const { return _spectra; }
  std::vector<ListEntry>& spectra() { return _spectra; }
  const FramePtr& live_channels() const { return _live_channels; }
  QString view_mode() const { return _view_mode; }
  QString signal_mode() const { return _signal_mode; }
  QString active_tool() const { return _active_tool; }
  int redraw_count() const { return _redraw_count; }
  int cursor_count() const { return static_cast<int>(_cursor_lines.size()); }
  int fwhm_region_count() const { return static_cast<int>(_fwhm_regions.size()); }
  double peak_line_pct() const { return _peak_line_pct; }
  bool user_zoomed() const { return _user_zoomed; }
  std::pair<double, double> irr_range() const { return {_irr_xmin, _irr_xmax}; }
  SpectrumRowWidget* row_widget(int row) const;
  void set_reference_spectra(std::map<int, std::pair<std::vector<double>, std::vector<double>>> refs);

  // ---- shell and live plot ----
  void _set_acquiring(bool acquiring);
  void _watch_devices_while_acquiring();
  bool _is_acquiring_now() const;
  void _single_acquire();
  void _continuous_acquire();
  void _stop_acquire();
  void _on_frame_ready(const FramePtr& frame);
  void _on_coalesce_tick();
  void _on_acquisition_stopped();
  void _on_peak_updated(const PeakResult& peak);
  void _on_error(const QString& msg);
  void _on_plugin_finished(const QString& plugin_id, const QVariantMap& output);
  void _on_raman_state(const QString& state);
  void _replot_live_multi(const Frame& channels);
  void _replot_live(std::span<const double> wl, std::span<const double> y);
  void _replot_current_view();
  void _draw_empty_plot();
  void _apply_plot_style();

  // ---- spectrum list and files ----
  void _take_snapshot();
  std::vector<ListEntry> _build_live_frozen_snapshots() const;
  void _drop_live_frozen();
  void _freeze_live_into_list();
  void _refresh_spectrum_list();
  void _on_spectrum_selected(int row);
  void _rename_spectrum();
  void _select_all();
  void _invert_selection();
  void _delete_selected();
  void _save_selected_csv();
  void _on_eye_toggled(int index, bool visible);
  void _toggle_live_eye();
  int _plot_visible_snapshots();
  void _open_library();
  // Overlays a library record (nm against its intensities) until the next
  // preview; none removes the overlay.
  void _show_library_preview(std::optional<LibraryRecord> record);
  const std::optional<LibraryRecord>& library_preview() const { return _library_preview; }
  void _replot_all();
  void _open_csv();
  void _save_csv();
  void _normalize_metadata_for_save(std::vector<SpectrumData*>& entries);
  void _show_spectrum_context_menu(const QPoint& pos);
  void _show_device_info_dialog();
  QString device_info_text(int row) const;
  std::vector<int> _get_checked_positions() const;

  // ---- plot tools ----
  void _tool_zoom();
  void _tool_pan();
  void _tool_wavelength();
  void _tool_fwhm();
  void _tool_reset();
  void _tool_ymax();
  void _tool_max();
  void _on_scroll_zoom(QPointF pixel, int steps_up);
  void _on_cursor_click(double x);
  void _on_span_selected(double xmin, double xmax);
  void _remove_fwhm_region(int index);
  void _show_plot_context_menu(const QPoint& pos);
  QStringList plot_context_menu_entries(const QPoint& pos) const;
  void _prompt_peak_line_pct();
  void _clear_peak_line();
  void _draw_peak_line_for_spectrum(const std::vector<int>& visible_positions);
  void _clear_all_cursors();
  void _clear_all_fwhm();
  void _clear_max_marker();
  std::optional<QCPRange> _compute_reset_xlim() const;
  QCPRange _compute_reset_ylim() const;
  void _apply_reset_spectrum_view();
  QString cursor_label_text(int index) const;
  QString fwhm_label_text(int index) const;
  QString max_marker_text() const;

  // ---- spectrum tabs, view modes and transforms ----
  void _on_spectrum_tab_changed(int index);
  void _on_algo_changed();
  void _push_noise_params();
  void _on_noise_capture();
  void _on_noise_status(const QVariantMap& status);
  void _on_avg_changed(int n);
  void _load_irr_file();
  void _clear_irr();
  void _update_irr_range();
  void _import_drift_ref();
  void _clear_drift_ref();
  void _apply_channel_smoothing(int nir_level, int vis_level);
  void _set_signal_mode(const QString& mode);
  void _set_view_mode(const QString& mode);
  void _update_view_buttons_state();
  std::vector<double> _transform_live_channel(int channel_id, std::span<const double> x,
                                              std::span<const double> y);
  QString _get_ylabel() const;
  QString _get_xlabel() const;
  bool _use_nm_x() const;
  std::span<const double> _x_arr(std::span<const double> x,
                                 const std::optional<std::vector<double>>& wl_nm) const;
  bool _is_irradiance_mode() const;
  bool _has_dark() const;
  bool _has_reference() const;
  QString current_tab_text() const;
  int add_spectrum_tab(const QString& text);  // returns its index

  // ---- device list and per-channel rows ----
  void _on_devices_changed(const DeviceList& devices);
  void _rebuild_channel_integration_spins(const DeviceList& devices);
  void _on_channel_integration_changed(int channel_id, int ms);
  void _on_channel_smooth_changed(int channel_id, int level);
  void _on_trigger_changed(int mode);
  QSpinBox* channel_spin(int channel_id) const;
  QComboBox* channel_smooth_combo(int channel_id) const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void setup_plot();
  void setup_form();
  void wire_signals();
  void _connect_manager();
  void _start_device_polling();
  void not_available(const QString& what);
  void finish_plot(bool legend);  // limits, legend, synchronous draw
  void draw_live_peak_extras();
  std::shared_ptr<PipeClient> pipe_client() const;
  bool is_raman_active() const;
  Prompter& prompter() { return *_prompter; }
  void set_status(const QString& text);
  void draw_cursor(int index);
  void draw_fwhm_region(int index);
  void style_live_eye();
  std::vector<ListEntry> entries_from_live(bool live_frozen, int snapshot_no) const;

  std::unique_ptr<Ui::MainWindow> ui_;
  std::unique_ptr<Prompter> _prompter;
  AppManager* _manager = nullptr;

  // Spectrum list and live frame.
  std::vector<ListEntry> _spectra;
  FramePtr _live_channels;
  std::optional<std::vector<double>> _live_wl, _live_int, _live_wl_nm;
  bool _single_mode = false;
  QString _view_mode = "raw";
  QString _signal_mode = "direct";
  std::map<int, std::pair<std::vector<double>, std::vector<double>>> _ref_spectra_by_channel;
  std::vector<std::pair<std::string, IrrEntry>> _irr_files;
  bool _uv_fiber_correction = true;
  double _irr_xmin = 0.0, _irr_xmax = 0.0;
  int _spectrum_tab = 0;
  bool _live_visible = true;
  std::optional<PeakResult> _latest_peak;
  double _peak_line_pct = 0.0;
  bool _user_zoomed = false;
  std::optional<QCPRange> _locked_xlim, _locked_ylim;
  FramePtr _pending_channels;
  QTimer* _frame_timer = nullptr;
  QTimer* _acquiring_device_watch = nullptr;
  int _redraw_count = 0;
  std::optional<LibraryRecord> _library_preview;
  bool _rta_missing_shown = false;

  // Devices.
  DevicePollingThread* _poll_thread = nullptr;
  DeviceList _connected_devices;
  std::map<int, QSpinBox*> _channel_spins;
  std::map<int, QComboBox*> _channel_smooth_combos;
  std::map<int, bool> _channel_is_nir;
  std::map<int, std::string> _channel_serials;
  std::vector<QWidget*> _channel_rows;

  // Plot tools.
  struct Cursor {
    QPointer<QCPItemStraightLine> line;
    QPointer<QCPItemText> label;
    double x = 0.0;
    QString text;
    QString color;
  };
  struct FwhmRegion {
    QPointer<QCPItemRect> span;
    QPointer<QCPItemStraightLine> left, right;
    QPointer<QCPItemText> label;
    QString text;
    double wl_min = 0.0, wl_max = 0.0;
    double centre = 0.0, label_y = 0.0;
    QString color;
  };
  std::vector<Cursor> _cursor_lines;
  std::vector<FwhmRegion> _fwhm_regions;
  QString _active_tool = "pan";
  bool _cursor_handler_connected = false;
  bool _span_selector_created = false;
  bool _label_dragging = false;
  QPointer<QCPGraph> _max_marker;
  QPointer<QCPItemText> _max_marker_label;
  QString _max_marker_text;
  int _max_marker_src = -1;
  int _peak_line_spectrum_idx = -1;

  QButtonGroup* _tool_group = nullptr;
  QLabel* _vendor_label = nullptr;
};

}  // namespace bl

// The application entry names the window without the namespace.
using MainWindow = bl::MainWindow;
