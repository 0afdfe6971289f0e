// The frame pipeline's configuration, the requests for its per-frame state,
// raw captures and results; the steps themselves are in
// frame_pipeline_stages.cpp.
#include "manager/frame_pipeline.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <deque>

#include "manager/applied_corrections.h"
#include "manager/frame_pipeline_impl.h"
#include "raman/raman_session.h"
#include "spectrum_ops/spectrum_continuous_save.h"

namespace bl {

// Uses the presence of wl_nm as the mark of a Raman axis, because convert_to_raman() fills it when
// it replaces wl by shifts. Without device information the serial and model keep their defaults.
MultiAcquireChannel saved_channel(const SpecChannel& ch, const std::optional<ChannelDeviceInfo>& info) {
  MultiAcquireChannel mc;
  mc.channel_id = ch.channel_id;
  mc.wl = ch.wl;
  mc.intensities = ch.intensities;
  mc.integration_ms = ch.integration_ms;
  mc.raman_shift = ch.wl_nm.has_value();
  if (info) {
    mc.serial = info->serial;
    mc.model = info->model;
    mc.pixels = info->pixels;
  } else {
    mc.pixels = static_cast<int>(ch.wl.size());
  }
  return mc;
}

// Keeps the milliseconds as a fraction: 1500 ms becomes 1.5 s.
double wall_clock_s() {
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

FramePipeline::FramePipeline(Services services)
    : services_(std::move(services)),
      shared_(std::make_unique<Shared>()),
      local_(std::make_unique<Local>()) {}

// Defined here rather than in the header, where Shared and Local are only declared; unique_ptr
// needs the complete types to delete them.
FramePipeline::~FramePipeline() = default;

// ---------------------------------------------------------------------------
// Configuration and requests

PipelineConfigPtr FramePipeline::config() const {
  // The lock covers only the copy of the pointer. The snapshot stays valid and unchanged for its
  // holder even after a later update().
  std::lock_guard lock(mutex_);
  return shared_->config;
}

// Copies, changes and publishes under one lock, so two concurrent updates cannot lose each other's
// changes. The callback must not call back into the pipeline's locking methods, since the mutex is
// not recursive. If it throws, the old configuration stays in force.
void FramePipeline::update(const std::function<void(PipelineConfig&)>& change) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<PipelineConfig>(*shared_->config);
  change(*next);
  shared_->config = std::move(next);
}

// Only queues the request: the averaging buffers belong to process(), and touching them from here
// would race with a frame being computed. The queue keeps the order of the calls.
void FramePipeline::reset_averages() {
  std::lock_guard lock(mutex_);
  shared_->requests.push_back({Request::RESET_AVERAGES, {}, 0});
}

void FramePipeline::discard_noise_reducers() {
  std::lock_guard lock(mutex_);
  shared_->requests.push_back({Request::DISCARD_REDUCERS, {}, 0});
}

void FramePipeline::reset_noise_reducers() {
  std::lock_guard lock(mutex_);
  shared_->requests.push_back({Request::RESET_REDUCERS, {}, 0});
}

void FramePipeline::change_noise_params(const NoiseParams& change) {
  std::lock_guard lock(mutex_);
  shared_->requests.push_back({Request::NOISE_PARAMS, change, 0});
}

// The pending flag and the new generation are set together with the request, so a reader under the
// mutex never sees one without the others.
void FramePipeline::start_noise_capture(int frames) {
  std::lock_guard lock(mutex_);
  shared_->requests.push_back({Request::START_NOISE_CAPTURE, {}, frames});
  shared_->noise_capture_pending = true;
  ++shared_->noise_generation;
}

// Names no channels and no mark, so every channel that shows up takes part.
void FramePipeline::start_dark_capture(int frames) {
  RawCaptureRequest r;
  r.frames = frames;
  r.as_dark = true;
  r.announce = true;
  start_capture(r);
}

// Overwrites a pending capture. The new generation serves as the id and also makes a
// collect_capture() still working for the old request drop its result.
unsigned FramePipeline::start_capture(const RawCaptureRequest& request) {
  std::lock_guard lock(mutex_);
  shared_->capture = request;
  // At least one exposure is required; a request for 0 frames is treated as 1.
  shared_->capture.frames = std::max(1, request.frames);
  shared_->dark_pending = true;
  shared_->capture_counts.clear();
  return ++shared_->dark_generation;
}

// Moves the result out and erases it, so a second call with the same id returns nothing. The same
// answer comes for a capture that is unfinished, cancelled, or already dropped from the short list
// of finished ones.
std::optional<RawCapture> FramePipeline::take_capture(unsigned id) {
  std::lock_guard lock(mutex_);
  const auto it = shared_->finished.find(id);
  if (it == shared_->finished.end()) return std::nullopt;
  RawCapture out = std::move(it->second);
  shared_->finished.erase(it);
  return out;
}

std::map<int, int> FramePipeline::capture_progress() const {
  std::lock_guard lock(mutex_);
  return shared_->capture_counts;
}

// Raising the generation matters as much as clearing the flag: a frame already being collected
// compares it before publishing. Captures that had finished can still be taken.
void FramePipeline::cancel_dark_capture() {
  std::lock_guard lock(mutex_);
  shared_->dark_pending = false;
  shared_->capture_counts.clear();
  ++shared_->dark_generation;
}

bool FramePipeline::is_dark_capture_pending() const {
  std::lock_guard lock(mutex_);
  return shared_->dark_pending;
}

void FramePipeline::set_drift_start(std::optional<double> seconds) {
  std::lock_guard lock(mutex_);
  shared_->drift_start = seconds;
}

FramePtr FramePipeline::last_frame() const {
  std::lock_guard lock(mutex_);
  return shared_->last_frame;
}

void FramePipeline::set_last_frame(FramePtr frame) {
  std::lock_guard lock(mutex_);
  shared_->last_frame = std::move(frame);
}

std::vector<std::pair<int, double>> FramePipeline::raw_maxima() const {
  std::lock_guard lock(mutex_);
  return shared_->raw_max;
}

void FramePipeline::clear_raw_maxima() {
  std::lock_guard lock(mutex_);
  shared_->raw_max.clear();
}

// All four fields change under one lock, so no frame can be numbered in the new run while still
// seeing the old saver or snapshot.
void FramePipeline::begin_multi_acquire(std::shared_ptr<MultiAcquireSaver> saver) {
  std::lock_guard lock(mutex_);
  shared_->multi_seq = 0;
  shared_->latest_snapshot.reset();
  shared_->multi_active = true;
  shared_->saver = std::move(saver);
}

// Hands the saver over and leaves none behind; a second call returns null. The latest snapshot is
// kept until the next run begins.
std::shared_ptr<MultiAcquireSaver> FramePipeline::end_multi_acquire() {
  std::lock_guard lock(mutex_);
  shared_->multi_active = false;
  return std::exchange(shared_->saver, nullptr);
}

std::shared_ptr<MultiAcquireSaver> FramePipeline::saver() const {
  std::lock_guard lock(mutex_);
  return shared_->saver;
}

bool FramePipeline::is_multi_acquire_active() const {
  std::lock_guard lock(mutex_);
  return shared_->multi_active;
}

std::shared_ptr<const MultiAcquireSnapshot> FramePipeline::latest_snapshot() const {
  std::lock_guard lock(mutex_);
  return shared_->latest_snapshot;
}

// ---------------------------------------------------------------------------
// Raman conversion

bool sees_raman_range(double first_nm, double last_nm, double laser_nm) {
  const double lo = laser_nm;
  // Wavenumber is 1e7 divided by nm, so the far end of the range is found in cm⁻¹ and turned back.
  // For 532 nm: 18797 - 4000 = 14797 cm⁻¹, which is about 675.8 nm.
  const double hi = 1e7 / (1e7 / laser_nm - RAMAN_MAX_SHIFT_CM);
  // The two ranges must overlap, and merely touching does not count. min and max allow an axis
  // that runs downwards. A 900 to 1700 nm detector fails for 532 nm, because 900 is not below
  // 675.8.
  return std::min(first_nm, last_nm) < hi && std::max(first_nm, last_nm) > lo;
}

// An empty frame or a missing session counts as no error and leaves the frame as it is. On a
// failure, channels converted earlier in the loop keep their Raman axis.
std::optional<std::string> FramePipeline::convert_to_raman(Frame& frame) const {
  auto session = services_.raman_session ? services_.raman_session() : nullptr;
  if (frame.empty() || !session) return std::nullopt;
  double laser = 0.0;  // not set yet: the conversion below says so
  try {
    laser = session->get_config().laser_nm;
  } catch (const std::exception&) {
  }
  for (auto& ch : frame) {
    // A detector that sees nothing of the laser's Stokes range (the InGaAs
    // beside a 532 nm bench) keeps its nm axis: shifts of 7000 cm⁻¹ and more
    // are no Raman spectrum.
    if (laser > 0.0 && !ch.wl.empty() && !sees_raman_range(ch.wl.front(), ch.wl.back(), laser)) continue;
    try {
      RamanFrame rf = session->process_frame(ch.wl, ch.intensities);
      // The nm axis must be saved before wl is overwritten. Both assignments come after
      // process_frame(), so a channel whose conversion throws is left untouched.
      ch.wl_nm = ch.wl;
      ch.wl = std::move(rf.raman_shift);
      ch.intensities = std::move(rf.net_count);
    } catch (const std::exception& e) {
      return std::string("拉曼 X 轴换算失败（请先在向导/F4 中设置激光波长）：") + e.what();
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The frame

CorrectionConditions FramePipeline::capture_conditions(const RawCaptureChannel& c,
                                                       const PipelineConfig& cfg) const {
  CorrectionConditions k;
  k.channel_id = c.channel_id;
  if (services_.device_info) {
    // The serial is left at its default when the device is unknown; a missing service is tolerated
    // here as well as for the cooler below.
    if (const auto info = services_.device_info(c.channel_id)) k.serial = info->serial;
  }
  k.integration_ms = c.integration_ms;
  k.frames = c.frames;
  k.averaging = cfg.avg_count;
  k.smooth_level = level_of(cfg, c.channel_id);
  if (services_.cooler) apply_cooler(k, services_.cooler(c.channel_id));
  k.taken_at = local_time_text();
  return k;
}

void FramePipeline::collect_capture(const Frame& frame, const RawCaptureRequest& req, unsigned generation,
                                    PipelineConfigPtr& cfg, FrameOutcome& out) {
  Local& l = *local_;
  // Gathers exposures in buffers that only the reader thread uses, averages them without the lock,
  // and takes the mutex just to publish. A capture normally spans many calls, one for each frame.
  const size_t need = static_cast<size_t>(std::max(1, req.frames));
  const auto wanted = [&](int id) {
    return req.channels.empty() ||
           std::find(req.channels.begin(), req.channels.end(), id) != req.channels.end();
  };
  for (const auto& ch : frame) {
    if (!wanted(ch.channel_id)) continue;
    // An exposure that began before the request may hold light (or dark) of
    // before: it is no part of what was asked for.
    if (req.after_mark && ch.exposure_mark <= *req.after_mark) continue;
    auto& buf = l.dark_buffers[ch.channel_id];
    // A channel whose pixel count changed starts over with the new exposures.
    if (!buf.frames.empty() && buf.frames.front().size() != ch.intensities.size()) buf = {};
    // A full channel ignores further exposures while slower ones catch up, so each mean rests on
    // its first `need` exposures.
    if (buf.frames.size() >= need) continue;
    buf.frames.push_back(ch.intensities);
    buf.wl = ch.wl;
    buf.integration_ms = ch.integration_ms;
    buf.timestamp = ch.timestamp;
  }
  std::map<int, int> counts;
  for (const auto& [id, buf] : l.dark_buffers) counts[id] = static_cast<int>(buf.frames.size());
  const auto full = [&](int id) {
    const auto it = l.dark_buffers.find(id);
    return it != l.dark_buffers.end() && it->second.frames.size() >= need;
  };
  // Without a channel list, only channels already seen are waited for. With need = 10, counts of
  // 10 and 7 are incomplete, but a single channel at 10 completes the capture even if another
  // would have appeared later. With a list, a channel that never delivers keeps the capture
  // pending.
  bool complete = false;
  if (req.channels.empty()) {
    complete = !l.dark_buffers.empty() && std::all_of(l.dark_buffers.begin(), l.dark_buffers.end(),
                                                      [&](const auto& kv) { return full(kv.first); });
  } else {
    complete = std::all_of(req.channels.begin(), req.channels.end(), full);
  }
  RawCapture result;
  if (complete) {
    result.id = generation;
    for (auto& [id, buf] : l.dark_buffers) {
      RawCaptureChannel c;
      c.channel_id = id;
      c.wl = std::move(buf.wl);
      // The mean is taken pixel by pixel. The buffers are known to have equal length, because a
      // change of pixel count restarts a channel. Exposures 100 and 104 at one pixel give 102.
      c.mean.assign(buf.frames.front().size(), 0.0);
      for (size_t f = 0; f < need; ++f) {
        for (size_t i = 0; i < c.mean.size(); ++i) c.mean[i] += buf.frames[f][i];
      }
      for (double& v : c.mean) v /= static_cast<double>(need);
      c.integration_ms = buf.integration_ms;
      c.frames = static_cast<int>(need);
      c.timestamp = buf.timestamp;
      c.conditions = capture_conditions(c, *cfg);
      result.channels.push_back(std::move(c));
    }
    l.dark_buffers.clear();
  }
  std::lock_guard lock(mutex_);
  // A capture restarted or cancelled meanwhile is not this one.
  if (!shared_->dark_pending || shared_->dark_generation != generation) return;
  // Progress is published after each collected frame, including the last one, before an incomplete
  // capture returns.
  shared_->capture_counts = std::move(counts);
  if (!complete) return;
  if (req.as_dark) {
    // Starts from the configuration now in force, not from the frame's snapshot, so settings
    // changed meanwhile survive. The mutex is already held, so update() cannot be used here. Darks
    // of channels outside the capture stay as they were.
    auto next = std::make_shared<PipelineConfig>(*shared_->config);
    for (const RawCaptureChannel& c : result.channels) {
      next->darks[c.channel_id] = std::make_shared<const std::vector<double>>(c.mean);
      next->dark_conditions[c.channel_id] = c.conditions;
    }
    shared_->config = next;
    // The caller's snapshot is replaced as well, so whatever reads it after this step already sees
    // the new darks.
    cfg = std::move(next);
    if (req.announce) out.dark_updated = static_cast<int>(result.channels.size());
  }
  shared_->dark_pending = false;
  shared_->finished[generation] = std::move(result);
  // Results nobody collects (a dark update of the toolbar) must not pile up.
  while (shared_->finished.size() > 8) shared_->finished.erase(shared_->finished.begin());
}

}  // namespace bl
