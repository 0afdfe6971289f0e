// MultiAcquireDialog: the modeless window that starts and stops a
// multi-acquisition (every processed frame saved into wide tables while the
// live display stays frozen: as a stream, for a number of frames or over a
// time window) and a time series (one point every interval, with a live trend
// of one wavelength or band). The manager and the savers do the work; the
// dialog checks the parameters, shows the progress and the result. Layout
// comes from multi_acquire_dialog.ui.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <memory>

#include "common/json.h"

class QCustomPlot;

namespace Ui {
class MultiAcquireDialog;
}

namespace bl {

class AppManager;
class Prompter;
class TimeSeriesRecorder;
struct TimeSeriesConfig;

class MultiAcquireDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int POLL_MS = 500;
  enum Mode { STREAM = 0, COUNT = 1, TIME = 2, SEQUENCE = 3 };
  // What the time-series trend plot follows (combo_ts_trend).
  enum Trend { TREND_SPECTRUM = 0, TREND_LUX = 1, TREND_CCT = 2 };

  // `manager` may be null; message boxes and the folder chooser go through
  // `prompter` (not owned; the plain dialogs when null).
  explicit MultiAcquireDialog(QWidget* parent, AppManager* manager, Prompter* prompter = nullptr);
  ~MultiAcquireDialog() override;

  Ui::MultiAcquireDialog* form() const { return ui_.get(); }
  QCustomPlot* trend_plot() const { return trend_; }
  // A run started here is active.
  bool is_running() const { return running_; }

  void _choose_dir();
  void _start();
  void _stop();
  void _poll_progress();
  // The time-series settings as the sequence page holds them.
  TimeSeriesConfig sequence_config(const QString& dir) const;
  // How long a run goes without a new frame before the dialog says so: at
  // least `floor_ms`, and `margin_ms` beyond three of the longest exposure.
  void set_stall_limit(double floor_ms, double margin_ms) {
    stall_floor_ms_ = floor_ms;
    stall_margin_ms_ = margin_ms;
  }

 public slots:
  // Closing (the window's close button, Esc) ends a run without a result box.
  void reject() override;

 signals:
  // A run started (true) or ended (false), whoever ended it.
  void running_changed(bool running, const QString& folder);

 private:
  static constexpr double STALL_MIN_MS = 5000.0;
  static constexpr double STALL_MARGIN_MS = 2000.0;
  QString _stall_text(long long acquired);
  void _set_running(bool running);
  void _start_sequence(const QString& dir);
  void _stop_sequence(bool show_result);
  void _poll_sequence();
  void _on_mode_changed(int index);
  void _reset_trend();
  void _stop_silently();

  std::unique_ptr<Ui::MultiAcquireDialog> ui_;
  AppManager* manager_ = nullptr;
  std::unique_ptr<Prompter> own_prompter_;
  Prompter* prompter_ = nullptr;
  QTimer timer_;
  // Frames taken by the saver at the last poll, and since when that count
  // stands still: a run whose frames stop arriving says so.
  long long last_acquired_ = -1;
  QElapsedTimer acquired_since_;
  double stall_floor_ms_ = STALL_MIN_MS;
  double stall_margin_ms_ = STALL_MARGIN_MS;
  QCustomPlot* trend_ = nullptr;
  bool running_ = false;

  // The time series of this dialog, while one runs.
  std::shared_ptr<TimeSeriesRecorder> series_;
  QMetaObject::Connection series_frames_;
  bool series_started_acquisition_ = false;
  bool series_link_seen_ = false;
  long long trend_last_ = 0;
};

}  // namespace bl
