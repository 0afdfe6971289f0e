// Acquisition controls: single, continuous and stop (buttons, menu entries,
// F5–F7), automatic integration at start, and the live frame: frames are
// coalesced to the newest one every 25 ms before they are drawn.
#pragma once

#include <QObject>
#include <optional>
#include <vector>

#include "analysis/peak_finder.h"
#include "manager/spec_channel.h"

class QTimer;

namespace bl {

class WindowContext;

// The newest live frame and the first channel's arrays the single-curve
// tools read.
struct LiveFrame {
  FramePtr channels;
  std::optional<std::vector<double>> wl, intensities, wl_nm;
  std::optional<PeakResult> latest_peak;
  bool has_frame() const { return (channels && !channels->empty()) || wl.has_value(); }
};

class AcquisitionPanel : public QObject {
  Q_OBJECT

 public:
  explicit AcquisitionPanel(WindowContext& ctx);
  void connect_manager();

  const LiveFrame& live() const { return live_; }
  LiveFrame& live() { return live_; }

  void _set_acquiring(bool acquiring);
  bool _is_acquiring_now() const;
  // A single acquisition was started and its frame has not arrived yet.
  bool single_pending() const { return single_mode_; }
  void _single_acquire();
  void _continuous_acquire();
  void _stop_acquire();
  void _on_frame_ready(const FramePtr& frame);
  void _on_coalesce_tick();
  void _on_acquisition_stopped();
  void _on_peak_updated(const PeakResult& peak);
  // Forgets the live frame and any frame waiting to be drawn (a restart).
  void reset_live();

 private:
  // Drops the previous frozen copy and starts the manager; false when the
  // start failed (reported by the manager) and the buttons stay usable.
  bool start(const QString& status);

  WindowContext& ctx_;
  LiveFrame live_;
  bool single_mode_ = false;
  FramePtr pending_;
  QTimer* frame_timer_ = nullptr;
};

}  // namespace bl
