// What the main window shows, in one widget-free object: the acquisition
// (single, continuous, a multi-acquire run, stopped), the newest live frame,
// the connected channels with the settings applied to them, the current view
// role with each tab's locked view, the dark/reference/calibration state, the
// TEC and the spectrum list. It changes only through its operations, and each
// change is announced by a signal; the panels observe it and never each other.
//
// Besides the state, it carries the panels' intents for work whose widgets
// another panel owns (a redraw, a smoothing preset, a mode tab): the sender
// says what it wants, the owner of the widgets does it.
#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/peak_finder.h"
#include "device_polling_thread.h"
#include "library/spectral_library.h"
#include "list_entry.h"
#include "manager/spec_channel.h"
#include "spectrum_ops/correction_conditions.h"
#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_tabs.h"

namespace bl {

class AppManager;
class PipeClient;

// The newest live frame and the first channel's arrays the single-curve
// tools read.
struct LiveFrame {
  FramePtr channels;
  std::optional<std::vector<double>> wl, intensities, wl_nm;
  std::optional<PeakResult> latest_peak;
  bool has_frame() const { return (channels && !channels->empty()) || wl.has_value(); }
};

enum class Acquisition { Stopped, Single, Continuous, MultiRun };

// An axis interval without the plot library's type (the state is widget-free).
struct AxisRange {
  double lower = 0.0, upper = 0.0;
  bool operator==(const AxisRange&) const = default;
};

// The limits the user reached on one tab (zoom, pan, scroll, reset).
struct LockedView {
  AxisRange x, y;
  bool operator==(const LockedView&) const = default;
};

// One connected channel and what is applied to it.
struct ChannelSettings {
  int channel_id = 0;
  std::string model, serial;
  bool nir = false;
  int integration_ms = 0;  // as the driver was last told (the pipe client's commanded value)
  int smoothing = 0;       // physical smoothing level 0–3
  bool silent = false;     // connected but no spectra arrive
};

// The detector cooler as the driver last reported it.
struct TecState {
  std::optional<bool> supported;  // none until a probe answered
  int channel = -1;               // the channel the cooler commands reach, -1 none
  QString channel_name;
  bool enabled = false;
  std::optional<double> target_c, current_c;
  bool operator==(const TecState&) const = default;
};

// Progress of a multi-acquire run while it lasts.
struct MultiRun {
  int saved = 0, target = 0;
  QString folder;
  bool operator==(const MultiRun&) const = default;
};

using ReferenceMap = std::map<int, std::pair<std::vector<double>, std::vector<double>>>;
using CalibrationFiles = std::vector<std::pair<std::string, IrrEntry>>;

// What a redraw request asks for.
enum class Redraw {
  Current,  // whatever is shown now, with the newest live frame
  All,      // the list entries (no live frame)
  Tab,      // the view of a tab just selected
  Empty,    // the empty plot
};

class WindowState : public QObject {
  Q_OBJECT

 public:
  explicit WindowState(QObject* parent = nullptr);

  void set_manager(AppManager* manager) { manager_ = manager; }
  AppManager* manager() const { return manager_; }
  std::shared_ptr<PipeClient> pipe_client() const;
  bool raman_active() const;

  // ---- acquisition ----
  Acquisition acquisition() const { return acquisition_; }
  bool is_acquiring() const { return acquisition_ != Acquisition::Stopped; }
  // A single acquisition was started and its frame has not arrived yet.
  bool single_pending() const { return acquisition_ == Acquisition::Single; }
  // Announced before the manager starts: the previous frozen copy goes and
  // device polling pauses.
  void begin_acquisition(Acquisition mode);
  void set_acquisition(Acquisition mode);
  // The manager stopped: the last live frame is frozen into the list.
  void end_acquisition();
  // Follows the manager where it changed without the window (a reconnection).
  void sync_acquisition();
  // A frame arrived since the last start (a stop without one keeps the
  // previous frozen copy).
  bool frame_since_start() const { return frame_since_start_; }
  // The trigger mode the driver was told: 0 free running, 1 software, 2 hardware.
  int trigger_mode() const { return trigger_mode_; }
  void set_trigger_mode(int mode);
  const std::optional<MultiRun>& multi_run() const { return multi_run_; }
  void set_multi_run(std::optional<MultiRun> run);
  bool polling_held() const { return polling_held_; }
  // Device polling stays paused while a measurement set-up needs the rows as they are.
  void hold_device_polling(bool hold);

  // ---- live frame ----
  const LiveFrame& live() const { return live_; }
  void set_live_frame(const FramePtr& frame);
  void set_live_peak(const PeakResult& peak);
  void clear_live();

  // ---- connection and channels ----
  const DeviceList& devices() const { return devices_; }
  bool connected() const { return !devices_.empty(); }
  void set_devices(const DeviceList& devices);
  const std::map<int, ChannelSettings>& channels() const { return channels_; }
  std::optional<int> integration_ms(int channel_id) const;
  void set_channel(const ChannelSettings& settings);
  void set_applied_integration(int channel_id, int ms);
  void set_channel_smoothing(int channel_id, int level);
  void set_channel_silent(int channel_id, bool silent);
  bool auto_integration() const { return auto_integration_; }
  void set_auto_integration(bool on);

  // ---- view ----
  SpectrumTab view_role() const { return view_role_; }
  void set_view_role(SpectrumTab role);
  QString view_mode() const { return view_mode_; }
  QString signal_mode() const { return signal_mode_; }
  // R/T/A needs a dark and a reference; without them the view stays raw.
  void set_view_mode(const QString& mode);
  void set_signal_mode(const QString& mode);
  std::optional<LockedView> locked_view() const { return locked_view(view_role_); }
  std::optional<LockedView> locked_view(SpectrumTab role) const;
  void lock_view(const LockedView& view);  // on the current tab
  void unlock_view();                      // the current tab
  void unlock_all_views();
  QString active_tool() const { return active_tool_; }
  void set_active_tool(const QString& tool);
  double peak_line_pct() const { return peak_line_pct_; }
  void set_peak_line_pct(double pct);

  // ---- axis texts and the live display transform ----
  QString ylabel() const;
  // The tab's transform (R, T, A) is what the live curves show.
  bool transform_shown() const;
  // Why the current tab shows raw counts instead of what it stands for
  // (no dark, no reference); empty when it shows what it stands for.
  QString missing_for_view() const;
  QString xlabel() const;
  bool use_nm_x() const;
  std::span<const double> x_of(std::span<const double> x,
                               const std::optional<std::vector<double>>& wl_nm) const;
  std::vector<double> transform_live_channel(int channel_id, std::span<const double> x,
                                             std::span<const double> y);
  // The units of a list entry and of the live view, as "<x>|<y>" keys: an
  // entry is drawn only where its key is the view's (counts never on a µW
  // axis, nm spectra never on a Raman-shift axis).
  QString entry_unit(const ListEntry& entry) const;
  QString view_unit() const;
  std::optional<AxisRange> reset_xlim() const;
  AxisRange reset_ylim() const;

  // ---- corrections: dark, reference, calibration ----
  bool has_dark() const;
  std::set<int> dark_channels() const;
  // The manager's darks changed (captured, cleared, restored).
  void refresh_darks();
  const ReferenceMap& references() const { return references_; }
  bool has_reference() const { return !references_.empty(); }
  void set_references(ReferenceMap refs);
  // What each reference was taken under (empty where not known).
  const std::map<int, CorrectionConditions>& reference_conditions() const { return reference_conditions_; }
  void set_reference_conditions(std::map<int, CorrectionConditions> conditions);
  const CalibrationFiles& calibration_files() const { return calibration_; }
  bool has_calibration() const { return !calibration_.empty(); }
  std::pair<double, double> irr_range() const { return irr_range_; }
  bool uv_fiber_correction() const { return uv_fiber_correction_; }
  void set_calibration(CalibrationFiles files, bool uv_fiber_correction);
  void add_calibration_file(std::string name, IrrEntry entry);
  void clear_calibration();
  bool irradiance_switch() const { return irradiance_switch_; }
  void set_irradiance_switch(bool on);
  bool background_active() const { return background_active_; }
  void set_background_active(bool on);
  // Irradiance is what is drawn only with a calibration loaded and switched
  // on, and the dark subtracted before it.
  bool irradiance_shown() const;

  // ---- TEC ----
  const TecState& tec() const { return tec_; }
  void set_tec(const TecState& tec);

  // ---- spectrum list ----
  const std::vector<ListEntry>& spectra() const { return spectra_; }
  // In-place edits by the list's owner; spectra_changed follows their notice.
  std::vector<ListEntry>& edit_spectra() { return spectra_; }
  void notify_spectra_changed();
  // Entries that would be lost: made here (snapshots, analysis results) and
  // never saved; the live-frozen copy is replaced at every start by design.
  int unsaved_count() const;
  // The list as it is, kept before an operation changes it, so Ctrl+Z can
  // bring it back (the newest UNDO_DEPTH operations).
  static constexpr std::size_t UNDO_DEPTH = 30;
  void push_undo(const QString& what);
  // Puts the list back as it was before the newest operation; the
  // operation's name, or nothing when there is none.
  std::optional<QString> undo();
  std::size_t undo_depth() const { return undo_.size(); }
  // The number of the next snapshot: one above the last one taken, and
  // above every snapshot number the list holds (opened files, an undo), so
  // labels never repeat and never skip the frozen entries' places.
  int claim_snapshot_number();
  bool live_visible() const { return live_visible_; }
  void set_live_visible(bool visible);
  const std::optional<LibraryRecord>& library_preview() const { return library_preview_; }
  void set_library_preview(std::optional<LibraryRecord> record);
  int current_row() const { return current_row_; }
  void set_current_row(int row);
  // The rows whose check box is ticked (the list's selection for its buttons).
  const std::set<int>& checked_rows() const { return checked_rows_; }
  void set_checked_rows(std::set<int> rows);
  // Visible entries the plot leaves out because their unit is not the view's.
  const std::set<int>& entries_off_axis() const { return off_axis_; }
  void set_entries_off_axis(std::set<int> positions);

  // ---- intents ----
  void request_redraw(Redraw what) { emit redraw_requested(what); }
  void request_smoothing_preset(int nir_level, int vis_level) {
    emit smoothing_preset_requested(nir_level, vis_level);
  }
  void request_integration(int channel_id, int ms) { emit integration_requested(channel_id, ms); }
  // Selects the tab of `role`; exclusive drops every mode tab but the background one first.
  void request_mode_tab(SpectrumTab role, bool exclusive) { emit mode_tab_requested(role, exclusive); }
  void request_tab_reapply() { emit tab_reapply_requested(); }
  void request_switches_applied() { emit switches_requested(); }
  void request_calibration(const CalibrationFiles& files, bool uv) { emit calibration_requested(files, uv); }
  void request_clear_calibration() { emit clear_calibration_requested(); }
  void request_default_cooling() { emit default_cooling_requested(); }
  void request_restart() {
    snapshot_number_ = 0;  // the list starts afresh
    emit restart_requested();
  }
  // The acquisition buttons act on a multi-acquire run through its window.
  void request_multi_stop() { emit multi_stop_requested(); }

 signals:
  void acquisition_starting(Acquisition mode);
  void acquisition_changed(Acquisition mode);
  void acquisition_ended();
  void trigger_mode_changed(int mode);
  void multi_run_changed();
  void polling_hold_changed(bool hold);
  void live_frame_changed();
  void live_peak_changed();
  void devices_changed(const DeviceList& devices);
  void connection_changed(bool connected);
  void channel_changed(int channel_id);
  void auto_integration_changed(bool on);
  void view_changed();
  void locked_view_changed();
  void tools_changed();
  void corrections_changed();
  void irradiance_switch_changed(bool on);
  void background_active_changed(bool on);
  void tec_changed();
  void spectra_changed();
  void current_row_changed(int row);
  void checked_rows_changed();
  void entries_off_axis_changed();
  // A one-line notice for the status bar (a missing R/T/A input).
  void notice(const QString& text);

  void redraw_requested(Redraw what);
  void smoothing_preset_requested(int nir_level, int vis_level);
  void integration_requested(int channel_id, int ms);
  void mode_tab_requested(SpectrumTab role, bool exclusive);
  void tab_reapply_requested();
  void switches_requested();
  void calibration_requested(const CalibrationFiles& files, bool uv_fiber_correction);
  void clear_calibration_requested();
  void default_cooling_requested();
  void restart_requested();
  void multi_stop_requested();

 private:
  void update_irr_range();

  AppManager* manager_ = nullptr;
  Acquisition acquisition_ = Acquisition::Stopped;
  std::optional<MultiRun> multi_run_;
  bool frame_since_start_ = false;
  int trigger_mode_ = 0;
  bool polling_held_ = false;
  LiveFrame live_;
  DeviceList devices_;
  std::map<int, ChannelSettings> channels_;
  bool auto_integration_ = false;
  SpectrumTab view_role_ = SpectrumTab::Raw;
  QString view_mode_ = "raw";
  QString signal_mode_ = "direct";
  std::map<SpectrumTab, LockedView> locked_views_;
  QString active_tool_ = "pan";
  double peak_line_pct_ = 0.0;
  std::set<int> darks_;
  ReferenceMap references_;
  std::map<int, CorrectionConditions> reference_conditions_;
  bool rta_missing_shown_ = false;
  CalibrationFiles calibration_;
  bool uv_fiber_correction_ = true;
  std::pair<double, double> irr_range_{0.0, 0.0};
  bool irradiance_switch_ = false;
  bool background_active_ = false;
  TecState tec_;
  std::vector<ListEntry> spectra_;
  struct UndoStep {
    QString what;
    std::vector<ListEntry> entries;
    int snapshot_number = 0;
  };
  std::vector<UndoStep> undo_;
  int snapshot_number_ = 0;  // the last snapshot number given
  bool live_visible_ = true;
  std::optional<LibraryRecord> library_preview_;
  int current_row_ = -1;
  std::set<int> checked_rows_;
  std::set<int> off_axis_;
};

}  // namespace bl
