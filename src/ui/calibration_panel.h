// Calibration work of the window: irradiance calibration files (the 定标文件
// label, the irradiance range, the irradiance tab they open) and the drift
// reference of long-run dark series.
#pragma once

#include <QObject>
#include <string>
#include <utility>
#include <vector>

#include "spectrum_ops/irradiance_calibration.h"

namespace bl {

class WindowContext;

class CalibrationPanel : public QObject {
  Q_OBJECT

 public:
  explicit CalibrationPanel(WindowContext& ctx);

  bool has_irr_files() const;
  const std::vector<std::pair<std::string, IrrEntry>>& irr_files() const;
  std::pair<double, double> irr_range() const;

  void _load_irr_file();
  void _clear_irr();
  // The files a finished setup wizard loaded: calibration and stitching on,
  // the smoothing and averaging that irradiance measurements use.
  void apply_wizard_files(const std::vector<std::pair<std::string, IrrEntry>>& files,
                          bool uv_fiber_correction);
  void _update_irr_range();
  bool _is_irradiance_mode() const;
  void _import_drift_ref();
  void _clear_drift_ref();

 private:
  static constexpr int kFileNameWidth = 150;  // px of one file name in the side panel
  static constexpr int kMinDriftFrames = 10;  // fewer frames are no long-run series
  void show_file_names();

  WindowContext& ctx_;
};

}  // namespace bl
