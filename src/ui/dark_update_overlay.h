// The quick dark update during continuous acquisition: the manager averages
// the next frames into new dark spectra while an overlay on the plot counts
// them. It is cancelled when no frame arrives for a while or acquisition
// stops, so the old darks stay rather than half an update.
#pragma once

#include <QObject>

#include "manager/spec_channel.h"

class QFrame;
class QLabel;
class QProgressBar;
class QTimer;

namespace bl {

class WindowContext;

class DarkUpdateOverlay : public QObject {
  Q_OBJECT

 public:
  static constexpr int DARK_FRAMES = 10;
  static constexpr int MIN_TIMEOUT_MS = 8000;
  static constexpr int HIDE_DELAY_MS = 500;

  explicit DarkUpdateOverlay(WindowContext& ctx);
  void connect_manager();

  void _update_dark_noise();
  void _on_dark_progress_frame(const FramePtr& channels);
  void _on_dark_updated(int channel_count);
  void _on_dark_acq_stopped();
  void _on_timeout();

  // Larger of 8 s and twice the longest channel integration plus 3 s.
  int timeout_ms() const;
  bool is_active() const { return active_; }
  int count() const { return count_; }
  int total() const { return total_; }
  // The overlay frame (null before the first update).
  QFrame* overlay() const { return overlay_; }
  QString count_text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void show_overlay(int total);
  void hide_overlay();
  void centre();
  void ensure_overlay();

  WindowContext& ctx_;
  QFrame* overlay_ = nullptr;
  QLabel* count_label_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QTimer* timeout_ = nullptr;
  bool active_ = false;
  int total_ = DARK_FRAMES;
  int count_ = 0;
};

}  // namespace bl
