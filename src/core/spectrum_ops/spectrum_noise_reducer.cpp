// Dark-reference noise reducer.
#include "spectrum_ops/spectrum_noise_reducer.h"

#include <algorithm>
#include <cmath>

#include "spectrum_ops/frame_math.h"

namespace bl {

namespace {

// Population mean and standard deviation of column p over rows [from, to).
void column_stats(const std::vector<std::vector<double>>& rows, std::size_t from, std::size_t to,
                  std::size_t p, double& mean, double& sd) {
  // The mean has to be complete before the deviations are summed, hence two passes over the
  // column. The range must not be empty, since n is the divisor; a single row gives a deviation of
  // 0. The values 1 and 3 give mean 2 and deviation 1.
  double sum = 0.0;
  for (std::size_t r = from; r < to; ++r) sum += rows[r][p];
  const double n = static_cast<double>(to - from);
  mean = sum / n;
  double sq = 0.0;
  for (std::size_t r = from; r < to; ++r) {
    const double d = rows[r][p] - mean;
    sq += d * d;
  }
  sd = std::sqrt(sq / n);
}

}  // namespace

// At least two capture frames are enforced here and wherever the count changes, so that
// build_reference can split the capture into two non-empty halves.
DarkReferenceDenoiser::DarkReferenceDenoiser(int capture_frames, bool use_sigma_gate, double sigma_k,
                                             bool use_rolling_avg, int rolling_m, double stable_tol_k)
    : capture_frames_(std::max(2, capture_frames)),
      use_sigma_gate_(use_sigma_gate),
      sigma_k_(sigma_k),
      use_rolling_avg_(use_rolling_avg),
      rolling_m_(std::max(1, rolling_m)),
      stable_tol_k_(stable_tol_k) {}

// Emptying the capture also lets the next frame set a new frame length. The rolling outputs go
// too, because they were made with the old reference and may have another length.
void DarkReferenceDenoiser::start_capture(std::optional<int> frames) {
  std::lock_guard lock(mutex_);
  if (frames) capture_frames_ = std::max(2, *frames);
  phase_ = Phase::CAPTURING;
  capture_.clear();
  dark_ref_.clear();
  sigma_map_.clear();
  has_ref_ = false;
  stable_ = false;
  pp_value_ = 0.0;
  sigma_mean_ = 0.0;
  rolling_.clear();
}

// Parameters survive a reset, including a frame count given to start_capture; only captured and
// derived state is dropped.
void DarkReferenceDenoiser::reset() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::IDLE;
  capture_.clear();
  dark_ref_.clear();
  sigma_map_.clear();
  has_ref_ = false;
  stable_ = false;
  pp_value_ = 0.0;
  sigma_mean_ = 0.0;
  rolling_.clear();
}

void DarkReferenceDenoiser::set_params(std::optional<int> capture_frames, std::optional<bool> use_sigma_gate,
                                       std::optional<double> sigma_k, std::optional<bool> use_rolling_avg,
                                       std::optional<int> rolling_m) {
  std::lock_guard lock(mutex_);
  // A change during a capture counts from the next frame: with 12 frames held and the target
  // lowered to 10, the next fitting frame ends the capture with 13.
  if (capture_frames) capture_frames_ = std::max(2, *capture_frames);
  if (use_sigma_gate) use_sigma_gate_ = *use_sigma_gate;
  if (sigma_k) sigma_k_ = *sigma_k;
  if (use_rolling_avg) {
    use_rolling_avg_ = *use_rolling_avg;
    // Without this, switching the average on again later would mix in outputs from before the
    // pause.
    if (!use_rolling_avg_) rolling_.clear();
  }
  if (rolling_m) {
    rolling_m_ = std::max(1, *rolling_m);
    trim_rolling();
  }
}

bool DarkReferenceDenoiser::has_reference() const {
  std::lock_guard lock(mutex_);
  return has_ref_;
}

std::string DarkReferenceDenoiser::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

int DarkReferenceDenoiser::capture_frames() const {
  std::lock_guard lock(mutex_);
  return capture_frames_;
}
bool DarkReferenceDenoiser::use_sigma_gate() const {
  std::lock_guard lock(mutex_);
  return use_sigma_gate_;
}
double DarkReferenceDenoiser::sigma_k() const {
  std::lock_guard lock(mutex_);
  return sigma_k_;
}
bool DarkReferenceDenoiser::use_rolling_avg() const {
  std::lock_guard lock(mutex_);
  return use_rolling_avg_;
}
int DarkReferenceDenoiser::rolling_m() const {
  std::lock_guard lock(mutex_);
  return rolling_m_;
}

// Runs with mutex_ already held by the caller and must not lock it again, as std::mutex is not
// recursive.
void DarkReferenceDenoiser::trim_rolling() {
  while (static_cast<int>(rolling_.size()) > rolling_m_) rolling_.pop_front();
}

// Needs mutex_ held. The statistics read as 0 and unstable until a reference exists, and captured,
// target and progress are left for the caller to fill.
DenoiseResult DarkReferenceDenoiser::make_result() const {
  DenoiseResult r;
  r.phase = phase_;
  r.stable = has_ref_ && stable_;
  r.pp_value = has_ref_ ? pp_value_ : 0.0;
  r.sigma_mean = has_ref_ ? sigma_mean_ : 0.0;
  return r;
}

// Takes no lock itself, because feed_in_place locks the same mutex. The work is done on a copy, so
// raw can still be taken from the untouched input afterwards.
DenoiseResult DarkReferenceDenoiser::feed(std::span<const double> frame) {
  std::vector<double> y(frame.begin(), frame.end());
  DenoiseResult r = feed_in_place(y);
  r.output = std::move(y);
  r.raw.assign(frame.begin(), frame.end());
  return r;
}

DenoiseResult DarkReferenceDenoiser::feed_in_place(std::span<double> frame) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::CAPTURING) {
    // A frame of another length than the ones already captured cannot join the
    // per-pixel statistics; it passes unchanged and is not counted.
    const bool fits = capture_.empty() || capture_.front().size() == frame.size();
    // The frame is copied before anything is subtracted, so the statistics see measured values.
    if (fits) capture_.emplace_back(frame.begin(), frame.end());
    const int captured = static_cast<int>(capture_.size());
    const int target = capture_frames_;
    // The frame that completes the capture is already reduced with the reference it helped to
    // build. The phase changes before make_result so that the result reports ready along with the
    // new statistics.
    if (fits && captured >= target) {
      build_reference();
      phase_ = Phase::READY;
      DenoiseResult r = make_result();
      apply_in_place(frame);
      r.captured = captured;
      r.target = target;
      r.progress = 1.0;
      return r;
    }
    DenoiseResult r = make_result();
    r.captured = captured;
    r.target = target;
    // The limit matters when the target was lowered during the capture and a frame of another
    // length arrives: 12 held of 10 would otherwise give 1.2.
    r.progress = std::min(static_cast<double>(captured) / target, 1.0);
    return r;
  }
  if (phase_ == Phase::READY) {
    DenoiseResult r = make_result();
    apply_in_place(frame);
    r.captured = r.target = capture_frames_;
    r.progress = 1.0;
    return r;
  }
  return make_result();
}

// Expects equally long rows and at least two of them, which feed_in_place ensures. Each pixel gets
// its mean and deviation over all rows; the two halves of the capture are then compared to see
// whether the level moved in the meantime.
void DarkReferenceDenoiser::build_reference() {
  const std::size_t n = capture_.size();
  const std::size_t pixels = capture_.front().size();
  dark_ref_.assign(pixels, 0.0);
  sigma_map_.assign(pixels, 0.0);
  // With an odd count the second half is the larger: 5 frames split into 2 and 3.
  const std::size_t h = std::max<std::size_t>(1, n / 2);
  std::size_t stable_pixels = 0;
  double sigma_sum = 0.0;
  for (std::size_t p = 0; p < pixels; ++p) {
    column_stats(capture_, 0, n, p, dark_ref_[p], sigma_map_[p]);
    sigma_sum += sigma_map_[p];
    double mean_a, sd_a, mean_b, sd_b;
    column_stats(capture_, 0, h, p, mean_a, sd_a);
    column_stats(capture_, h, n, p, mean_b, sd_b);
    const double drift = std::abs(mean_a - mean_b);
    const double within = 0.5 * (sd_a + sd_b);
    // A pixel is stable when its halves differ by no more than stable_tol_k_ times their average
    // deviation. Means of 100 and 103 with deviations 1 and 2 give drift 3 and within 1.5, which
    // just passes at a factor of 2. The floor of 1e-9 keeps a pixel with no noise from being
    // measured against a limit of 0.
    if (drift <= stable_tol_k_ * std::max(within, 1e-9)) ++stable_pixels;
  }
  sigma_mean_ = pixels > 0 ? sigma_sum / static_cast<double>(pixels) : 0.0;
  // Six deviations span three on either side of the mean; a mean sigma of 0.5 gives 3.0.
  pp_value_ = 6.0 * sigma_mean_;
  // With no pixels at all the fraction is undefined; nothing can have drifted.
  stable_ = pixels == 0 || static_cast<double>(stable_pixels) / static_cast<double>(pixels) >= 0.95;
  has_ref_ = true;
  capture_.clear();
}

void DarkReferenceDenoiser::apply_in_place(std::span<double> frame) {
  // A frame of another length passes unchanged and stays out of the rolling buffer, so the
  // buffered rows all match the reference in length.
  if (!has_ref_ || frame.size() != dark_ref_.size()) return;
  if (!use_rolling_avg_) {
    subtract_into(frame, dark_ref_, frame);
    if (use_sigma_gate_) soft_gate(frame, sigma_map_, sigma_k_);
    return;
  }
  // Only the newest rolling_m_ outputs are kept; the oldest one's storage
  // takes the new output, so a running reducer allocates nothing. The frame
  // itself is written last, when nothing can fail any more.
  std::vector<double> slot;
  // With a window of 8 and 8 outputs held, the oldest leaves here and the count is 8 again after
  // the push. While the window is still filling, slot starts empty and gets its storage from the
  // resize.
  if (!rolling_.empty() && static_cast<int>(rolling_.size()) >= rolling_m_) {
    slot = std::move(rolling_.front());
    rolling_.pop_front();
  }
  slot.resize(frame.size());
  subtract_into(frame, dark_ref_, slot);
  // The gate acts on the single output before averaging, since sigma_map_ describes the noise of
  // one frame, not of a mean.
  if (use_sigma_gate_) soft_gate(slot, sigma_map_, sigma_k_);
  rolling_.push_back(std::move(slot));
  trim_rolling();
  // The row pointers are collected anew for each frame because the buffer has just changed; they
  // must not be used after this call.
  rolling_rows_.clear();
  for (const auto& r : rolling_) rolling_rows_.push_back(r.data());
  // The weight follows the number of outputs held, not rolling_m_, so the first frames are not
  // scaled down: with 3 held it is 1/3.
  column_sums_times(rolling_rows_, 1.0 / static_cast<double>(rolling_.size()), frame);
}

}  // namespace bl
