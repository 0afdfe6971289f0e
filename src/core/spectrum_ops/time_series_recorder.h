// Time-series (kinetics) recording: one processed frame, or the mean of a few
// consecutive frames, every interval for a duration or a number of points.
// Each point becomes one column of the wide tables, stamped with its time, and
// reaches the disk as soon as it is taken: the current part file is replaced
// whole after every point, so a run that is cut short (driver lost, program
// killed, disk full) leaves every point written so far in readable files.
#pragma once

#include <QDateTime>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "spectrum_ops/saver_support.h"

namespace bl {

/// One channel of a processed frame: the record the multi-acquire saver takes.
using TimeSeriesChannel = MultiAcquireChannel;
using TimeSeriesFrame = std::vector<TimeSeriesChannel>;

struct TimeSeriesConfig {
  std::string output_dir;
  double interval_s = 1.0;               ///< from the start of one point to the next
  int frames_per_point = 1;              ///< consecutive frames averaged into one point
  std::optional<double> duration_s;      ///< run length; no new point starts after it
  std::optional<long long> point_count;  ///< points to record
  int points_per_file = 100;             ///< columns per part file
  double disk_min_mb = 200.0;            ///< stop when the volume has less free space
  double frame_timeout_s = 10.0;         ///< a due point without a frame this long ends the run
  double trend_wavelength_nm = 550.0;    ///< the wavelength followed by the trend
  double trend_band_nm = 0.0;            ///< 0: intensity there; > 0: integral over a band this wide
  std::string measurement_type = "Origin";
  std::string y_unit = "Counts [a.u.]";
  /// Irradiance spectra: each point also gets its illuminance and CCT, in
  /// the trend and in a light-metrics table beside the spectra.
  bool light_metrics = false;
};

/// Refuses settings that cannot make a sensible run, with the message the user
/// sees (bl::InvalidArgument): no folder, an interval that is not above 0 or is
/// longer than the duration, a duration or point count below 1, an averaging
/// count below 1.
void validate_time_series_config(const TimeSeriesConfig& config);

/// The trend value of a frame: the intensity at `center_nm` (linear
/// interpolation) when `band_nm` is 0, else the trapezoid integral over
/// [center − band/2, center + band/2] with interpolated ends; taken from the
/// first channel whose axis covers the wavelength (the whole band). NaN when
/// no channel does.
double time_series_trend_value(const TimeSeriesFrame& frame, double center_nm, double band_nm);

/// Where the recorder reads the time: seconds on a steady clock, and the
/// local date-time written into the stamps. Tests and benchmarks pass an
/// accelerated clock; empty members mean the real clocks.
struct TimeSeriesClock {
  std::function<double()> now_s;
  std::function<QDateTime()> wall;
};

struct TrendPoint {
  long long index = 0;           ///< point number from 1
  double t_s = 0.0;              ///< seconds since the start of the run
  double value = 0.0;            ///< NaN when the trend wavelength lies outside every channel
  double illuminance_lux = NAN;  ///< with light_metrics; NaN when not computed
  double cct_k = NAN;            ///< with light_metrics; NaN when out of range
};

/// Illuminance (lx) and CCT (K) of a frame's irradiance, from the channel
/// that covers most of 380–780 nm; NaN for what cannot be computed.
std::pair<double, double> time_series_light_values(const TimeSeriesFrame& frame);

class TimeSeriesRecorder {
 public:
  /// Trend points kept for the display; older ones are dropped.
  static constexpr size_t kTrendKeep = 8192;

  explicit TimeSeriesRecorder(TimeSeriesConfig config, TimeSeriesClock clock = {});
  ~TimeSeriesRecorder();
  TimeSeriesRecorder(const TimeSeriesRecorder&) = delete;
  TimeSeriesRecorder& operator=(const TimeSeriesRecorder&) = delete;

  /// Checks the settings, creates the folder, proves it writable and starts
  /// the writer thread. Throws bl::InvalidArgument (settings), bl::Error
  /// (folder), bl::StateError while running.
  void start();
  void set_failure_handler(SaverFailureHandler handler);

  /// True when the next frame offered would be taken (a point is due or is
  /// being averaged): lets a caller skip converting frames it need not offer.
  bool wants_frame() const;
  /// Takes the frame into the current point when one is due; any thread.
  bool offer(const TimeSeriesFrame& frame);
  /// Ends the run from outside (the driver was lost) with this stop reason;
  /// points already taken are still written.
  void fail(const std::string& reason);

  /// Ends the run, writes what was taken (a point still being averaged is
  /// written with the frames it has) and returns {points, files, bytes,
  /// io_bytes, elapsed_s, stop_reason, error}: bytes is the size of the files,
  /// io_bytes what was written to reach it.
  Json stop();
  bool is_running() const;
  /// {points, files, bytes, elapsed_s, disk_free_mb (absent when unknown), stop_reason
  /// (empty while running)}.
  Json progress() const;
  /// Trend points with an index above `after`, oldest first.
  std::vector<TrendPoint> trend_since(long long after) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bl
