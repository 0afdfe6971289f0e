#include "manager/frame_pipeline.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <deque>

#include "raman/raman_session.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_average.h"
#include "spectrum_ops/spectrum_background.h"
#include "spectrum_ops/spectrum_continuous_save.h"
#include "spectrum_ops/spectrum_drift_comp.h"
#include "spectrum_ops/spectrum_smooth.h"

namespace bl {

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

double wall_clock_s() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

namespace {

// Runs one per-channel step. A failing step leaves the channel as it was and
// is reported; the other channels and the later steps go on.
template <class Fn>
void per_channel(SpecChannel& ch, const char* step, std::vector<std::string>& failures, Fn&& fn) {
  try {
    fn(ch);
  } catch (const std::exception& e) {
    failures.push_back(std::string("帧处理步骤“") + step + "”失败（通道 " + std::to_string(ch.channel_id) +
                       "）：" + e.what());
  }
}

// Stitching overrides for the live view: a continuous source joined in the
// silicon/InGaAs crossover band.
StitchConfig live_stitch_config(const StitchConfig& stored) {
  StitchConfig cfg = stored;
  cfg.use_lamp_shape_ref = false;
  cfg.source_type = "continuous";
  cfg.overlap_min_nm = 980.0;
  cfg.overlap_max_nm = 1100.0;
  cfg.blend_width_nm = 40.0;
  cfg.smooth_strength = 1.2;
  return cfg;
}

StitchChannel to_stitch_channel(const SpecChannel& ch) {
  StitchChannel s;
  s.channel_id = ch.channel_id;
  s.wavelengths = ch.wl;
  s.intensities = ch.intensities;
  s.integration_ms = ch.integration_ms;
  s.timestamp = ch.timestamp;
  s.serial_number = "";
  return s;
}

bool any_level(const PipelineConfig& cfg) {
  return std::any_of(cfg.smooth_levels.begin(), cfg.smooth_levels.end(), [](const auto& kv) { return kv.second > 0; });
}

int level_of(const PipelineConfig& cfg, int channel_id) {
  const auto it = cfg.smooth_levels.find(channel_id);
  return it == cfg.smooth_levels.end() ? 0 : it->second;
}

}  // namespace

struct FramePipeline::Request {
  enum Kind { RESET_AVERAGES, DISCARD_REDUCERS, RESET_REDUCERS, NOISE_PARAMS, START_NOISE_CAPTURE } kind;
  NoiseParams params;
  int frames = 0;
};

// Everything both threads touch; guarded by mutex_.
struct FramePipeline::Shared {
  PipelineConfigPtr config = std::make_shared<const PipelineConfig>();
  std::vector<Request> requests;

  bool dark_pending = false;      // a raw capture (of any kind) is pending
  RawCaptureRequest capture;
  unsigned dark_generation = 0;  // every start or cancel begins a new capture
  std::map<unsigned, RawCapture> finished;
  std::map<int, int> capture_counts;

  bool noise_capture_pending = false;
  unsigned noise_generation = 0;

  std::optional<double> drift_start;
  std::vector<std::pair<int, double>> raw_max;
  FramePtr last_frame = std::make_shared<const Frame>();

  bool multi_active = false;
  std::shared_ptr<MultiAcquireSaver> saver;
  long long multi_seq = 0;
  std::shared_ptr<const MultiAcquireSnapshot> latest_snapshot;
};

// The per-frame state of process(); no lock needed.
struct FramePipeline::Local {
  std::map<int, std::deque<std::vector<double>>> avg_buffers;
  std::map<int, std::unique_ptr<DarkReferenceDenoiser>> reducers;
  struct CaptureBuffer {
    std::vector<std::vector<double>> frames;
    std::vector<double> wl;
    double integration_ms = 0.0;
    double timestamp = 0.0;
  };
  std::map<int, CaptureBuffer> dark_buffers;
  unsigned dark_generation = 0;
};

FramePipeline::FramePipeline(Services services)
    : services_(std::move(services)), shared_(std::make_unique<Shared>()), local_(std::make_unique<Local>()) {}

FramePipeline::~FramePipeline() = default;

// ---------------------------------------------------------------------------
// Configuration and requests

PipelineConfigPtr FramePipeline::config() const {
  std::lock_guard lock(mutex_);
  return shared_->config;
}

void FramePipeline::update(const std::function<void(PipelineConfig&)>& change) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<PipelineConfig>(*shared_->config);
  change(*next);
  shared_->config = std::move(next);
}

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

void FramePipeline::start_noise_capture(int frames) {
  std::lock_guard lock(mutex_);
  shared_->requests.push_back({Request::START_NOISE_CAPTURE, {}, frames});
  shared_->noise_capture_pending = true;
  ++shared_->noise_generation;
}

void FramePipeline::start_dark_capture(int frames) {
  RawCaptureRequest r;
  r.frames = frames;
  r.as_dark = true;
  r.announce = true;
  start_capture(r);
}

unsigned FramePipeline::start_capture(const RawCaptureRequest& request) {
  std::lock_guard lock(mutex_);
  shared_->capture = request;
  shared_->capture.frames = std::max(1, request.frames);
  shared_->dark_pending = true;
  shared_->capture_counts.clear();
  return ++shared_->dark_generation;
}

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

void FramePipeline::begin_multi_acquire(std::shared_ptr<MultiAcquireSaver> saver) {
  std::lock_guard lock(mutex_);
  shared_->multi_seq = 0;
  shared_->latest_snapshot.reset();
  shared_->multi_active = true;
  shared_->saver = std::move(saver);
}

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
  const double hi = 1e7 / (1e7 / laser_nm - RAMAN_MAX_SHIFT_CM);
  return std::min(first_nm, last_nm) < hi && std::max(first_nm, last_nm) > lo;
}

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

namespace {

// One frame's view of the shared state, taken under the lock at its start.
struct FrameStart {
  PipelineConfigPtr cfg;
  bool dark_pending = false;
  RawCaptureRequest capture;
  unsigned dark_generation = 0;
  bool noise_pending = false;
  unsigned noise_generation = 0;
  std::optional<double> drift_start;
};

}  // namespace

CorrectionConditions FramePipeline::capture_conditions(const RawCaptureChannel& c, const PipelineConfig& cfg) const {
  CorrectionConditions k;
  k.channel_id = c.channel_id;
  if (services_.device_info) {
    if (const auto info = services_.device_info(c.channel_id)) k.serial = info->serial;
  }
  k.integration_ms = c.integration_ms;
  k.frames = c.frames;
  k.averaging = cfg.avg_count;
  k.smooth_level = level_of(cfg, c.channel_id);
  k.taken_at = local_time_text();
  return k;
}

void FramePipeline::collect_capture(const Frame& frame, const RawCaptureRequest& req, unsigned generation,
                                    PipelineConfigPtr& cfg, FrameOutcome& out) {
  Local& l = *local_;
  const size_t need = static_cast<size_t>(std::max(1, req.frames));
  const auto wanted = [&](int id) {
    return req.channels.empty() || std::find(req.channels.begin(), req.channels.end(), id) != req.channels.end();
  };
  for (const auto& ch : frame) {
    if (!wanted(ch.channel_id)) continue;
    // An exposure that began before the request may hold light (or dark) of
    // before: it is no part of what was asked for.
    if (req.after_mark && ch.exposure_mark <= *req.after_mark) continue;
    auto& buf = l.dark_buffers[ch.channel_id];
    // A channel whose pixel count changed starts over with the new exposures.
    if (!buf.frames.empty() && buf.frames.front().size() != ch.intensities.size()) buf = {};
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
  bool complete = false;
  if (req.channels.empty()) {
    complete = !l.dark_buffers.empty() &&
               std::all_of(l.dark_buffers.begin(), l.dark_buffers.end(), [&](const auto& kv) { return full(kv.first); });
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
  shared_->capture_counts = std::move(counts);
  if (!complete) return;
  if (req.as_dark) {
    auto next = std::make_shared<PipelineConfig>(*shared_->config);
    for (const RawCaptureChannel& c : result.channels) {
      next->darks[c.channel_id] = std::make_shared<const std::vector<double>>(c.mean);
      next->dark_conditions[c.channel_id] = c.conditions;
    }
    shared_->config = next;
    cfg = std::move(next);
    if (req.announce) out.dark_updated = static_cast<int>(result.channels.size());
  }
  shared_->dark_pending = false;
  shared_->finished[generation] = std::move(result);
  // Results nobody collects (a dark update of the toolbar) must not pile up.
  while (shared_->finished.size() > 8) shared_->finished.erase(shared_->finished.begin());
}

FrameOutcome FramePipeline::process(Frame frame) {
  FrameOutcome out;
  FrameStart start;
  std::vector<Request> requests;
  {
    std::lock_guard lock(mutex_);
    Shared& s = *shared_;
    start.cfg = s.config;
    requests.swap(s.requests);
    start.dark_pending = s.dark_pending;
    start.capture = s.capture;
    start.dark_generation = s.dark_generation;
    start.noise_pending = s.noise_capture_pending;
    start.noise_generation = s.noise_generation;
    const PipelineConfig& cfg = *start.cfg;
    if (!cfg.raman_active && cfg.drift_enabled && cfg.drift_ref && !s.drift_start) s.drift_start = wall_clock_s();
    start.drift_start = s.drift_start;
  }
  Local& l = *local_;

  for (const Request& r : requests) {
    switch (r.kind) {
      case Request::RESET_AVERAGES: l.avg_buffers.clear(); break;
      case Request::DISCARD_REDUCERS: l.reducers.clear(); break;
      case Request::RESET_REDUCERS:
        for (auto& [id, reducer] : l.reducers) reducer->reset();
        break;
      case Request::NOISE_PARAMS:
        for (auto& [id, reducer] : l.reducers) {
          reducer->set_params(r.params.capture_frames, r.params.use_sigma_gate, r.params.sigma_k,
                              r.params.use_rolling_avg, r.params.rolling_m);
        }
        break;
      case Request::START_NOISE_CAPTURE:
        for (auto& [id, reducer] : l.reducers) reducer->start_capture(r.frames);
        break;
    }
  }

  // Dark capture collects raw counts before any processing.
  if (l.dark_generation != start.dark_generation) {
    l.dark_buffers.clear();
    l.dark_generation = start.dark_generation;
  }
  if (start.dark_pending) collect_capture(frame, start.capture, start.dark_generation, start.cfg, out);

  const PipelineConfig& cfg = *start.cfg;
  std::vector<std::pair<int, double>> maxima;
  bool noise_all_capturing = false;

  if (cfg.raman_active) {
    out.raman_error = convert_to_raman(frame);
    for (auto& ch : frame) {
      const int level = level_of(cfg, ch.channel_id);
      if (level <= 0) continue;
      per_channel(ch, "视觉平滑", out.failures,
                  [&](SpecChannel& c) { c.intensities = smooth_post_visual(c.wl, c.intensities, level); });
    }
  } else {
    if (cfg.auto_integration) {
      for (const auto& ch : frame) {
        double m = 0.0;
        if (!ch.intensities.empty()) m = *std::max_element(ch.intensities.begin(), ch.intensities.end());
        maxima.emplace_back(ch.channel_id, m);
      }
    }

    if (cfg.drift_enabled && cfg.drift_ref && start.drift_start) {
      const double elapsed = wall_clock_s() - *start.drift_start;
      for (auto& ch : frame) {
        per_channel(ch, "漂移补偿", out.failures, [&](SpecChannel& c) {
          c.intensities = compensate_frame(c.intensities, c.wl, *cfg.drift_ref, elapsed);
        });
      }
    }

    if (cfg.bg && !cfg.darks.empty()) {
      for (auto& ch : frame) {
        const auto it = cfg.darks.find(ch.channel_id);
        // A channel without a dark of its own length passes unchanged, by design.
        if (it == cfg.darks.end() || it->second->size() != ch.intensities.size()) continue;
        per_channel(ch, "扣除暗噪声", out.failures,
                    [&](SpecChannel& c) { c.intensities = subtract_dark(c.intensities, *it->second); });
      }
    }

    if (cfg.avg_count > 1) {
      const size_t n = static_cast<size_t>(cfg.avg_count);
      for (auto& ch : frame) {
        auto& buf = l.avg_buffers[ch.channel_id];
        buf.push_back(ch.intensities);
        if (buf.size() > 2 * n) buf.erase(buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(n));
        per_channel(ch, "多帧平均", out.failures,
                    [&](SpecChannel& c) { c.intensities = frame_average(buf, cfg.avg_count); });
      }
    }

    if (cfg.noise_reduce) {
      bool any_idle = false;
      for (auto& ch : frame) {
        per_channel(ch, "降噪", out.failures, [&](SpecChannel& c) {
          auto& reducer = l.reducers[c.channel_id];
          if (!reducer) {
            reducer = std::make_unique<DarkReferenceDenoiser>();
            reducer->set_params(cfg.noise_capture_frames, cfg.noise_use_sigma_gate, cfg.noise_sigma_k,
                                cfg.noise_use_rolling_avg, cfg.noise_rolling_m);
          }
          if (start.noise_pending && reducer->phase() == Phase::IDLE) reducer->start_capture(cfg.noise_capture_frames);
          if (reducer->phase() == Phase::IDLE) any_idle = true;
          DenoiseResult r = reducer->feed(c.intensities);
          c.intensities = r.output;
          out.noise = std::move(r);
        });
      }
      noise_all_capturing = start.noise_pending && !any_idle;
    }

    const bool levels = any_level(cfg);
    const bool calibrating = cfg.irr && !cfg.irr_entries.empty();
    const auto strength_of = [&](int channel_id) { return std::min(1.0, level_of(cfg, channel_id) * 0.33); };
    if (levels) {
      for (auto& ch : frame) {
        if (level_of(cfg, ch.channel_id) <= 0) continue;
        // Counts that are about to be calibrated are smoothed as irradiance
        // instead (below): smoothing the steep fall of a detector's response
        // (the InGaAs cut-off) before dividing by it biases the edge.
        if (calibrating && pick_irr_for_channel(ch.wl, cfg.irr_entries)) continue;
        per_channel(ch, "物理平滑", out.failures, [&](SpecChannel& c) {
          c.intensities = smooth_pre_calibration(c.wl, c.intensities, "broadband", strength_of(c.channel_id));
        });
      }
    }

    if (calibrating) {
      for (auto& ch : frame) {
        per_channel(ch, "辐照度定标", out.failures, [&](SpecChannel& c) {
          const IrrEntry* entry = pick_irr_for_channel(c.wl, cfg.irr_entries);
          // No table for this channel: it passes uncalibrated, by design.
          if (!entry) return;
          std::vector<double> corrected =
              apply_irr_correction(c.wl, c.intensities, entry->wavelength, entry->irr_val, c.integration_ms).values;
          const auto [lo_it, hi_it] = std::minmax_element(entry->wavelength.begin(), entry->wavelength.end());
          if (level_of(cfg, c.channel_id) > 0) {
            // Over the calibrated range only: beyond it the factors of the
            // table are extrapolated and the values mean nothing.
            std::vector<size_t> in;
            for (size_t i = 0; i < c.wl.size() && i < corrected.size(); ++i)
              if (c.wl[i] >= *lo_it && c.wl[i] <= *hi_it && std::isfinite(corrected[i])) in.push_back(i);
            if (in.size() >= 5) {
              std::vector<double> w(in.size()), y(in.size());
              for (size_t k = 0; k < in.size(); ++k) w[k] = c.wl[in[k]], y[k] = corrected[in[k]];
              y = smooth_pre_calibration(w, y, "broadband", strength_of(c.channel_id));
              for (size_t k = 0; k < in.size(); ++k) corrected[in[k]] = y[k];
            }
          }
          const double lo = *lo_it, hi = *hi_it;
          const bool visible = !c.wl.empty() && c.wl.front() < 700.0;
          std::vector<double> wl, y;
          wl.reserve(c.wl.size());
          y.reserve(c.wl.size());
          for (size_t i = 0; i < c.wl.size() && i < corrected.size(); ++i) {
            const double w = c.wl[i];
            if (w < lo || w > hi) continue;
            if (visible && w > 1100.0) continue;
            wl.push_back(w);
            y.push_back(corrected[i]);
          }
          c.wl = std::move(wl);
          c.intensities = std::move(y);
        });
      }
    }

    bool stitched = false;
    if (cfg.stitch && frame.size() >= 2 && cfg.stitch_config) {
      try {
        const SpecChannel& a = frame[0];
        const SpecChannel& b = frame[1];
        const double a0 = a.wl.empty() ? 0.0 : a.wl.front();
        const double b0 = b.wl.empty() ? 0.0 : b.wl.front();
        // On equal starts the second channel counts as the visible one.
        const bool a_is_vis = a0 < b0;
        const SpecChannel& vis = a_is_vis ? a : b;
        const SpecChannel& nir = a_is_vis ? b : a;
        const StitchResult r =
            stitch_spectrum(to_stitch_channel(vis), to_stitch_channel(nir), live_stitch_config(*cfg.stitch_config));
        SpecChannel joined;
        joined.channel_id = 0;
        joined.wl = r.wl;
        joined.intensities = r.intensities;
        joined.integration_ms = vis.integration_ms;
        joined.timestamp = wall_clock_s();
        frame.clear();
        frame.push_back(std::move(joined));
        stitched = true;
      } catch (const std::exception& e) {
        out.failures.push_back(std::string("[M0] 拼谱异常: ") + e.what());
      }
    }

    if (levels && !stitched) {
      for (auto& ch : frame) {
        const int level = level_of(cfg, ch.channel_id);
        if (level <= 0) continue;
        per_channel(ch, "视觉平滑", out.failures,
                    [&](SpecChannel& c) { c.intensities = smooth_post_visual(c.wl, c.intensities, level); });
      }
    }
  }

  auto published = std::make_shared<const Frame>(std::move(frame));
  out.frame = published;
  {
    std::lock_guard lock(mutex_);
    Shared& s = *shared_;
    s.last_frame = published;
    for (const auto& channel_max : maxima) {
      const auto& [id, m] = channel_max;
      auto it = std::find_if(s.raw_max.begin(), s.raw_max.end(),
                             [&](const auto& e) { return e.first == channel_max.first; });
      if (it == s.raw_max.end()) {
        s.raw_max.emplace_back(id, m);
      } else {
        it->second = m;
      }
    }
    if (noise_all_capturing && s.noise_generation == start.noise_generation) s.noise_capture_pending = false;
    out.multi = s.multi_active;
    out.saver = s.saver;
  }

  if (!out.multi) {
    if (!published->empty()) {
      const SpecChannel& first = published->front();
      if (!first.wl.empty()) {
        const double lo = first.wl.front();
        double hi = first.wl.back();
        if (lo < 700.0) hi = std::min(hi, 1100.0);
        try {
          out.peak = find_peak_realtime(first.wl, first.intensities, lo, hi);
        } catch (const std::exception&) {
          // A range outside the axis simply has no live peak; nothing is wrong.
        }
      }
    }
  } else if (!published->empty()) {
    auto snap = std::make_shared<MultiAcquireSnapshot>();
    for (const auto& ch : *published) {
      snap->channels.push_back(
          saved_channel(ch, services_.device_info ? services_.device_info(ch.channel_id) : std::nullopt));
    }
    {
      std::lock_guard lock(mutex_);
      snap->seq = ++shared_->multi_seq;
      shared_->latest_snapshot = snap;
    }
    out.snapshot = snap;
  }
  return out;
}

}  // namespace bl
