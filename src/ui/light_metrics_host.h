// The "光源参数" panel beside the plot: it observes the window state and
// shows the metrics of the live irradiance spectrum (coalesced like the
// redraws) and, on its chromaticity diagram, the points of the ticked
// (and the current) irradiance entries of the spectrum list. Outside the irradiance tab it is
// hidden; on that tab without calibrated irradiance it says why.
#pragma once

#include <QObject>

class QTimer;

namespace bl {

class LightMetricsPanel;
class WindowContext;

class LightMetricsHost : public QObject {
  Q_OBJECT

 public:
  static constexpr int COALESCE_MS = 25;

  explicit LightMetricsHost(WindowContext& ctx);

  LightMetricsPanel* panel() const { return panel_; }
  /// Recomputes from the newest live frame at once.
  void refresh_live();
  void refresh_markers();

 private:
  void on_view_changed();

  WindowContext& ctx_;
  LightMetricsPanel* panel_ = nullptr;
  QTimer* coalesce_ = nullptr;
};

}  // namespace bl
