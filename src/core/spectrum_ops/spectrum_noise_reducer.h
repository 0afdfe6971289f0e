// Per-channel removal of the detector's fixed dark pattern and random noise
// band, without smoothing along the wavelength axis.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bl {

/// Phase texts of a DarkReferenceDenoiser.
struct Phase {
  static constexpr const char* IDLE = "idle";
  static constexpr const char* CAPTURING = "capturing";
  static constexpr const char* READY = "ready";
};

/// Outcome of feeding one frame.
struct DenoiseResult {
  std::string phase = Phase::IDLE;  ///< phase after this frame
  std::vector<double> output;       ///< the frame after noise reduction, same length as raw
  std::vector<double> raw;          ///< the input frame
  int captured = 0;                 ///< frames captured (capturing), frame count (ready), 0 (idle)
  int target = 0;                   ///< capture frame count (capturing and ready), 0 (idle)
  bool stable = false;              ///< stability verdict of the current reference
  double pp_value = 0.0;            ///< peak-to-peak noise estimate, 6 x sigma_mean
  double sigma_mean = 0.0;          ///< mean of the per-pixel sigma map
  double progress = 0.0;            ///< capture progress 0 ... 1; 1 when ready
};

/// Captures N dark frames into a per-pixel mean (dark reference) and standard
/// deviation (noise fingerprint), then subtracts the reference from every frame,
/// optionally pulls values inside the noise band towards 0 with a soft gate
/// out * out^4 / (out^4 + (k sigma)^4) and optionally averages the last M outputs.
/// Every operation is serialised by the instance's mutex, so feed may run on the
/// acquisition thread while the GUI thread changes parameters.
class DarkReferenceDenoiser {
 public:
  explicit DarkReferenceDenoiser(int capture_frames = 20, bool use_sigma_gate = true, double sigma_k = 3.0,
                                 bool use_rolling_avg = false, int rolling_m = 8, double stable_tol_k = 2.0);

  /// Starts a fresh capture (capture_frames := max(2, frames) when given),
  /// dropping the reference, the statistics and the rolling buffer.
  void start_capture(std::optional<int> frames = std::nullopt);
  /// Processes one frame according to the phase.
  DenoiseResult feed(std::span<const double> frame);
  /// As feed, with the frame reduced in place; the result's output and raw
  /// stay empty. The frame pipeline's form: it allocates nothing per frame.
  DenoiseResult feed_in_place(std::span<double> frame);
  /// Back to idle with nothing captured.
  void reset();
  /// Changes later behaviour only; an existing reference is kept. Absent
  /// arguments leave their value unchanged.
  void set_params(std::optional<int> capture_frames = std::nullopt,
                  std::optional<bool> use_sigma_gate = std::nullopt,
                  std::optional<double> sigma_k = std::nullopt,
                  std::optional<bool> use_rolling_avg = std::nullopt,
                  std::optional<int> rolling_m = std::nullopt);

  bool has_reference() const;
  std::string phase() const;

  // Current parameters (for the manager's status display).
  int capture_frames() const;
  bool use_sigma_gate() const;
  double sigma_k() const;
  bool use_rolling_avg() const;
  int rolling_m() const;

 private:
  void build_reference();
  void apply_in_place(std::span<double> frame);
  DenoiseResult make_result() const;
  void trim_rolling();

  mutable std::mutex mutex_;
  int capture_frames_;
  bool use_sigma_gate_;
  double sigma_k_;
  bool use_rolling_avg_;
  int rolling_m_;
  double stable_tol_k_;

  std::string phase_ = Phase::IDLE;
  std::vector<std::vector<double>> capture_;
  std::vector<double> dark_ref_;
  std::vector<double> sigma_map_;
  bool has_ref_ = false;
  bool stable_ = false;
  double pp_value_ = 0.0;
  double sigma_mean_ = 0.0;
  std::deque<std::vector<double>> rolling_;
  std::vector<const double*> rolling_rows_;  // kept between frames, like the buffers
};

}  // namespace bl
