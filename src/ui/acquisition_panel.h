// Acquisition controls: single, continuous and stop (buttons, menu entries,
// F5–F7), automatic integration at start, and the live frame: frames are
// coalesced to the newest one every 25 ms before they are drawn.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <optional>
#include <vector>

#include "manager/spec_channel.h"
#include "window_state.h"

class QLabel;
class QTimer;

namespace bl {

class WindowContext;

class AcquisitionPanel : public QObject {
  Q_OBJECT

 public:
  explicit AcquisitionPanel(WindowContext& ctx);
  void connect_manager();

  const LiveFrame& live() const;

  void _set_acquiring(bool acquiring);
  bool _is_acquiring_now() const;
  // A single acquisition was started and its frame has not arrived yet.
  bool single_pending() const;
  void _single_acquire();
  void _continuous_acquire();
  void _stop_acquire();
  void _on_frame_ready(const FramePtr& frame);
  void _on_coalesce_tick();
  void _on_acquisition_stopped();
  void _on_peak_updated(const PeakResult& peak);
  // Forgets the live frame and any frame waiting to be drawn (a restart).
  void reset_live();
  // A multi-acquire run: start buttons off with the reason, stop ends the run.
  void show_multi_run();

 signals:
  // The newest frame is to be drawn now (coalesced, or the single frame).
  void frame_to_draw(const FramePtr& frame);

 private:
  // Drops the previous frozen copy and starts the manager; false when the
  // start failed (reported by the manager) and the buttons stay usable.
  bool start(Acquisition mode, const QString& status);
  void show_buttons(bool acquiring);
  void show_peak_text(const QString& text);
  // A single acquisition that got no frame in time: stopped, and the list
  // gets its previous frozen copy back.
  void _on_single_timeout();
  int single_timeout_ms() const;

  WindowContext& ctx_;
  FramePtr pending_;
  // The peak read-out is shown at most once per coalescing interval (the
  // driver may send a thousand frames a second); a newer one waits for the
  // next tick.
  QString pending_peak_text_;
  QElapsedTimer peak_shown_;
  QTimer* frame_timer_ = nullptr;
  QTimer* single_timer_ = nullptr;
  QLabel* peak_label_ = nullptr;  // the live peak's own field in the status bar
  int peak_fitted_chars_ = 0;     // the longest read-out the field's fixed size was fitted to
};

}  // namespace bl
