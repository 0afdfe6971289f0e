// The per-frame processing of the application: every aggregated frame from
// the pipe client passes the fixed sequence of steps that the configuration
// switches on.
//
// Threads. The configuration is an immutable snapshot: setters (GUI thread)
// build a new one and swap it in under the mutex; process() (pipe reader
// thread) takes the current snapshot under the mutex and computes without
// holding it, so a getter never waits for a frame. The state that changes
// with every frame — averaging buffers, noise reducers, dark-capture buffers
// — belongs to process() alone; the GUI thread changes it through requests
// that process() applies, in order, before its next frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/peak_finder.h"
#include "manager/spec_channel.h"
#include "spectrum_ops/correction_conditions.h"
#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_ops/saver_support.h"
#include "spectrum_ops/spectrum_noise_reducer.h"

namespace bl {

class RamanSession;
class MultiAcquireSaver;
struct MultiAcquireSnapshot;
struct DriftReference;
struct StitchConfig;

// Wall-clock seconds since the epoch, the time base of frame timestamps and
// of the drift compensation.
double wall_clock_s();

// The savers' record of one processed channel: the device's serial, model and
// pixel count when the driver has told them, else the pixel count of the axis.
MultiAcquireChannel saved_channel(const SpecChannel& ch, const std::optional<ChannelDeviceInfo>& info);

// The Stokes range a Raman spectrum is converted over, cm⁻¹.
inline constexpr double RAMAN_MAX_SHIFT_CM = 4000.0;
// Whether a detector from first_nm to last_nm sees any of the Stokes range of
// a laser (laser to RAMAN_MAX_SHIFT_CM); channels that do not stay on nm.
bool sees_raman_range(double first_nm, double last_nm, double laser_nm);

// What the pipeline does with a frame. Replaced as a whole, never changed
// once published.
struct PipelineConfig {
  bool raman_active = false;
  bool bg = false, smooth = false, irr = false, stitch = false, rta = false, noise_reduce = false;
  int smooth_level = 1;

  // Dark spectra are shared read-only with the frames being processed.
  std::map<int, std::shared_ptr<const std::vector<double>>> darks;
  // What each dark was taken under, where known (a capture knows it; a dark
  // handed over from elsewhere carries what its caller says).
  std::map<int, CorrectionConditions> dark_conditions;
  int avg_count = 1;

  int noise_capture_frames = 20;
  bool noise_use_sigma_gate = true;
  double noise_sigma_k = 3.0;
  bool noise_use_rolling_avg = false;
  int noise_rolling_m = 8;

  IrrEntries irr_entries;
  std::shared_ptr<const StitchConfig> stitch_config;
  std::shared_ptr<const DriftReference> drift_ref;
  bool drift_enabled = false;
  std::map<int, int> smooth_levels;  // channel id -> 0..3

  bool auto_integration = false;  // record the raw maxima of every frame
};
using PipelineConfigPtr = std::shared_ptr<const PipelineConfig>;

// Noise-reduction parameters; absent fields leave a value unchanged.
struct NoiseParams {
  std::optional<int> capture_frames;
  std::optional<bool> use_sigma_gate;
  std::optional<double> sigma_k;
  std::optional<bool> use_rolling_avg;
  std::optional<int> rolling_m;
};

// A capture of raw counts (before any processing step): a dark, a reference,
// the silicon frame. Each channel's result is the mean of its first `frames`
// exposures that qualify.
struct RawCaptureRequest {
  int frames = 10;
  // Every one of these must deliver `frames` exposures; empty: every channel
  // that shows up, as soon as each one seen has delivered.
  std::vector<int> channels;
  // Only exposures begun after this pipe-client event count qualify
  // (SpecChannel::exposure_mark); none: every exposure from the next frame on.
  std::optional<std::uint64_t> after_mark;
  bool as_dark = false;   // the result replaces the dark spectra of its channels
  bool announce = false;  // a completed dark is reported as dark_updated
};

struct RawCaptureChannel {
  int channel_id = 0;
  std::vector<double> wl;
  std::vector<double> mean;
  double integration_ms = 0.0;  // of the exposures averaged
  int frames = 0;
  double timestamp = 0.0;  // of the last exposure averaged, seconds
  CorrectionConditions conditions;
};

struct RawCapture {
  unsigned id = 0;
  std::vector<RawCaptureChannel> channels;  // ascending channel id
};

// What one frame produced; the manager turns it into signals.
struct FrameOutcome {
  FramePtr frame;                      // the processed frame, now the last frame
  bool multi = false;                  // multi-acquisition: nothing reaches the display
  std::optional<PeakResult> peak;      // the live peak of the first channel
  std::optional<int> dark_updated;     // a dark capture completed on this many channels
  std::optional<DenoiseResult> noise;  // status of the last channel fed to a reducer
  std::optional<std::string> raman_error;
  std::vector<std::string> failures;  // steps that failed, worded for the user
  std::shared_ptr<MultiAcquireSaver> saver;
  std::shared_ptr<const MultiAcquireSnapshot> snapshot;  // to be handed to the saver
};

class FramePipeline {
 public:
  struct Services {
    std::function<std::shared_ptr<RamanSession>()> raman_session;
    // Device information of a channel; nothing when unknown.
    std::function<std::optional<ChannelDeviceInfo>(int channel_id)> device_info;
    // The channel's cooler as last reported; empty fields where unknown.
    std::function<CoolerReading(int channel_id)> cooler;
  };

  explicit FramePipeline(Services services);
  ~FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // ---- configuration (any thread) ----
  PipelineConfigPtr config() const;
  // Applies `change` to a copy of the current configuration and publishes it.
  void update(const std::function<void(PipelineConfig&)>& change);

  // ---- requests for the per-frame state, applied before the next frame ----
  void reset_averages();
  void discard_noise_reducers();
  void reset_noise_reducers();
  void change_noise_params(const NoiseParams& change);
  // Starts capture on every existing reducer and on every reducer created
  // from now on until all channels capture.
  void start_noise_capture(int frames);
  void start_dark_capture(int frames);
  void cancel_dark_capture();
  bool is_dark_capture_pending() const;
  // Starts a raw capture, replacing one still pending; returns its id.
  unsigned start_capture(const RawCaptureRequest& request);
  // The finished capture of that id, handed out once.
  std::optional<RawCapture> take_capture(unsigned id);
  // Qualifying exposures collected so far per channel by the pending capture.
  std::map<int, int> capture_progress() const;
  void set_drift_start(std::optional<double> seconds);

  // ---- results ----
  FramePtr last_frame() const;
  void set_last_frame(FramePtr frame);
  // Raw maxima per channel, in the order channels were first seen.
  std::vector<std::pair<int, double>> raw_maxima() const;
  void clear_raw_maxima();

  // ---- multi-acquisition ----
  // Frames are numbered from 1 again and go to `saver` instead of the display.
  void begin_multi_acquire(std::shared_ptr<MultiAcquireSaver> saver);
  // Back to the display; returns the saver that was active.
  std::shared_ptr<MultiAcquireSaver> end_multi_acquire();
  std::shared_ptr<MultiAcquireSaver> saver() const;
  bool is_multi_acquire_active() const;
  std::shared_ptr<const MultiAcquireSnapshot> latest_snapshot() const;

  // ---- the pipe reader thread ----
  /// Runs the steps below, in this order, over one frame. Each step checks
  /// whether the configuration switches it on; the Raman conversion replaces
  /// the nanometre-only steps.
  FrameOutcome process(Frame frame);

  /// The names of the steps of process(), in the order they run.
  static std::vector<const char*> stage_names();
  /// Called after every step with the step's name and its wall time, for
  /// profiling; none by default. Set it before frames arrive.
  using StageObserver = std::function<void(const char* stage, std::chrono::nanoseconds elapsed)>;
  void set_stage_observer(StageObserver observer);

  // Converts the channels to Raman shift in place; the first failure stops
  // the conversion and is returned worded for the user.
  std::optional<std::string> convert_to_raman(Frame& frame) const;

 private:
  struct Request;
  struct Local;
  struct Shared;
  struct FrameContext;
  struct Stage;
  static const Stage kStages[];

  // The steps, one per function, over the frame's context.
  void begin_frame(FrameContext& ctx);
  void capture_dark(FrameContext& ctx);
  void convert_raman(FrameContext& ctx);
  void record_raw_maxima(FrameContext& ctx);
  void compensate_drift(FrameContext& ctx);
  void subtract_darks(FrameContext& ctx);
  void average_frames(FrameContext& ctx);
  void reduce_noise(FrameContext& ctx);
  void smooth_physical(FrameContext& ctx);
  void calibrate_irradiance(FrameContext& ctx);
  void stitch_channels(FrameContext& ctx);
  void smooth_visual(FrameContext& ctx);
  void store_frame(FrameContext& ctx);
  void find_live_peak(FrameContext& ctx);
  void publish_snapshot(FrameContext& ctx);

  // The raw-capture step, before any processing: collects the frame's
  // qualifying exposures and completes the capture when all have come.
  void collect_capture(const Frame& frame, const RawCaptureRequest& req, unsigned generation,
                       PipelineConfigPtr& cfg, FrameOutcome& out);

  CorrectionConditions capture_conditions(const RawCaptureChannel& c, const PipelineConfig& cfg) const;

  Services services_;
  mutable std::mutex mutex_;
  std::unique_ptr<Shared> shared_;  // guarded by mutex_
  std::unique_ptr<Local> local_;    // process() only
  StageObserver stage_observer_;
};

}  // namespace bl
