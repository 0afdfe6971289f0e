// Pipeline configuration and per-frame state of the AppManager. Private to
// the manager's own sources; one mutex guards all of it.
#pragma once

#include <QDateTime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "manager/app_manager.h"
#include "raman/raman_session.h"
#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_continuous_save.h"
#include "spectrum_ops/spectrum_drift_comp.h"
#include "spectrum_ops/spectrum_noise_reducer.h"

namespace bl {

// Wall-clock seconds since the epoch, the time base of frame timestamps and
// the drift compensation.
inline double wall_clock_s() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

struct AppManager::Pipeline {
  mutable std::mutex mutex;

  bool acquiring = false;
  bool raman_active = false;
  bool bg = false, smooth = false, irr = false, stitch = false, rta = false, noise_reduce = false;
  int smooth_level = 1;

  // Dark spectra are shared read-only with the frame being processed.
  std::map<int, std::shared_ptr<const std::vector<double>>> darks;

  int avg_count = 1;
  std::map<int, std::deque<std::vector<double>>> avg_buffers;

  std::map<int, std::shared_ptr<DarkReferenceDenoiser>> reducers;
  int noise_capture_frames = 20;
  bool noise_use_sigma_gate = true;
  double noise_sigma_k = 3.0;
  bool noise_use_rolling_avg = false;
  int noise_rolling_m = 8;
  bool noise_capture_pending = false;

  bool dark_pending = false;
  int dark_frames = 10;
  std::map<int, std::vector<std::vector<double>>> dark_buffers;

  IrrEntries irr_entries;
  std::shared_ptr<const StitchConfig> stitch_config;

  std::shared_ptr<const DriftReference> drift_ref;
  bool drift_enabled = false;
  std::optional<double> drift_start;

  std::map<int, int> smooth_levels;

  FramePtr last_frame = std::make_shared<const Frame>();

  bool multi_active = false;
  std::shared_ptr<MultiAcquireSaver> saver;
  long long multi_seq = 0;
  std::shared_ptr<const MultiAcquireSnapshot> latest_snapshot;

  bool auto_enabled = false;
  std::vector<std::pair<int, double>> raw_max;  // in the order channels were first seen
};

}  // namespace bl
