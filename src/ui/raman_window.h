// The Raman window: walks the user through laser → dark → silicon 520 cm⁻¹
// calibration → measuring on the application's one RamanSession, draws the
// live spectrum over Raman shift, matches it against the Raman feature
// library (weights, offsets, overlays, adding and deleting entries) and grades
// carbon materials. It controls no acquisition: frames come from the
// manager's frame_ready, whoever started them.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "manager/spec_channel.h"
#include "raman/identification/carbon_quality.h"
#include "raman/identification/raman_matcher.h"

class QCheckBox;
class QCPAbstractItem;
class QCPGraph;
class QDoubleSpinBox;
class QListWidgetItem;
class QTimer;
class QWidget;

namespace Ui {
class RamanWindow;
}

namespace bl {

class AppManager;
class PlotWidget;
class Prompter;
class RamanLibrary;
class RamanSession;

// Texts of the window that tests and the CLI share with it.
namespace raman_window_text {
// "当前步骤：Step 1 / 4 — 选择激光波长" … by the session's state value.
QString state_label(const QString& state_value);
// "拉曼测试" for "measuring" and so on: the step in the user's words; the
// value itself when unknown.
QString state_name(const QString& state_value);
// The carbon result as the window prints it, one item per line.
QString format_carbon(const CarbonQuality& q);
// "石墨烯" for "graphene" and so on; the value itself when unknown.
QString material_display(const std::string& material);
}  // namespace raman_window_text

// How far down (in rows: the row height plus a small gap) each label goes so
// that no two overlap; the labels in the order given, the result in the same
// order. A label stays on the highest row where it meets no label placed
// before it.
std::vector<int> stagger_rows(const std::vector<QRectF>& labels, double gap_px);

class RamanWindow : public QDialog {
  Q_OBJECT

 public:
  static constexpr double DEFAULT_LASER_NM = 532.0;
  static constexpr double LASER_MIN_NM = 200.0;
  static constexpr double LASER_MAX_NM = 2000.0;
  static constexpr double SESSION_INTEGRATION_MS = 100.0;
  static constexpr int MATCHES_SHOWN = 10;
  // Live frames arrive at up to 50 per second; the plot is painted at most
  // once per this interval, with the newest frame.
  static constexpr int REDRAW_INTERVAL_MS = 25;

  // `library_dir` empty: data/raman_library under the working directory.
  explicit RamanWindow(AppManager* manager, QWidget* parent = nullptr, const QString& library_dir = {});
  ~RamanWindow() override;

  // Message boxes and input dialogs go through this prompter (not owned; it
  // must outlive the window). The window's own one shows real dialogs.
  void set_prompter(Prompter* prompter);

  Ui::RamanWindow* form() const { return ui_.get(); }
  PlotWidget* plot() const { return plot_; }
  RamanSession* session() const { return session_.get(); }
  RamanLibrary* library() const { return library_.get(); }
  QDoubleSpinBox* spin_weight() const { return spin_weight_; }
  QDoubleSpinBox* spin_y_offset() const { return spin_y_offset_; }
  QCheckBox* chk_overlay() const { return chk_overlay_; }
  QWidget* detail_panel() const { return detail_panel_; }

  // What the steps work on, for tests and benchmarks.
  bool has_raw_frame() const { return !raw_wl_.empty(); }
  const std::vector<double>& raw_wavelengths() const { return raw_wl_; }
  const std::vector<double>& raw_counts() const { return raw_counts_; }
  bool has_measured() const { return !shift_.empty(); }
  const std::vector<double>& measured_shift() const { return shift_; }
  const std::vector<double>& measured_net() const { return net_; }
  const std::vector<MatchResult>& matches() const { return matches_; }
  const std::set<std::string>& overlay_ids() const { return overlay_ids_; }
  const std::string& selected_id() const { return selected_id_; }
  const std::optional<CarbonQuality>& carbon_result() const { return carbon_; }

  // ---- slots of the steps (the buttons call them) ----
  void _on_frame_ready(bl::FramePtr frame);
  void _on_setup_next();
  void _on_save_dark();
  void _on_dark_next();
  void _on_si_apply();
  void _on_si_skip();
  void _on_si_next();
  void _on_recalibrate();
  void _on_rematch();
  void _on_match_selected();
  void _on_weight_changed(double value);
  void _on_y_offset_changed(double value);
  void _on_overlay_toggled(bool on);
  void _on_add_to_lib();
  void _on_delete_lib();
  void _on_carbon_analyze();
  void _refresh_state_label();
  // Puts the measured spectrum, the overlays and the limits into the plot
  // and asks for a paint within REDRAW_INTERVAL_MS.
  void _redraw();
  // Paints a pending redraw now instead of at the next tick.
  void flush_redraw();
  bool redraw_pending() const;

 signals:
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Esc closes the window the same way as the close button.
  void reject() override;

 private:
  void build_plot();
  void build_detail_panel();
  void load_remembered_laser();
  void connect_signals();
  void enter_measuring();
  // The page, the state label and 重新校正 as the session's state says.
  void show_session_page();
  void confirm_calibration(bool skip);
  void mark_carbon_peaks(const CarbonQuality& q);
  bool clear_peak_marks();  // true when there were marks to remove
  void rebuild_overlays();
  void update_overlay_values();
  void update_limits();
  void schedule_paint(bool full);
  void paint();
  std::optional<double> session_laser() const;
  Prompter& prompter() const;

  std::unique_ptr<Ui::RamanWindow> ui_;
  AppManager* manager_ = nullptr;  // not owned
  std::shared_ptr<RamanSession> session_;
  std::unique_ptr<RamanLibrary> library_;
  std::unique_ptr<Prompter> own_prompter_;
  Prompter* prompter_ = nullptr;
  PlotWidget* plot_ = nullptr;
  QWidget* detail_panel_ = nullptr;
  QDoubleSpinBox* spin_weight_ = nullptr;
  QDoubleSpinBox* spin_y_offset_ = nullptr;
  QCheckBox* chk_overlay_ = nullptr;
  QMetaObject::Connection frame_connection_;
  bool closing_done_ = false;
  std::string last_frame_error_;  // cause of the frames dropped last, logged once

  std::vector<double> raw_wl_, raw_counts_;  // last unconverted frame, channel 0, nm and counts
  std::vector<double> shift_, net_;          // last measured spectrum, cm⁻¹ and net counts
  std::vector<MatchResult> matches_;
  std::set<std::string> overlay_ids_;
  std::string selected_id_;
  std::optional<CarbonQuality> carbon_;

  // What the plot shows, kept between frames: a new frame only replaces the
  // points of these curves.
  struct Overlay {
    std::string id;
    std::vector<double> base;  // normalised intensities, in the curve's point order
    double y_offset = 0.0;
    QPointer<QCPGraph> graph;
  };
  QPointer<QCPGraph> spectrum_graph_;
  std::vector<Overlay> overlays_;
  bool overlays_stale_ = true;  // the overlay set, an offset or the library changed
  std::vector<QPointer<QCPAbstractItem>> peak_marks_;
  QTimer* paint_timer_ = nullptr;
  bool full_paint_ = true;  // axes, legend or marks changed: more than the curves to repaint
};

}  // namespace bl
