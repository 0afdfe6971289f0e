// The steps of the frame pipeline, one function each, in the order they run
// on every frame.
#include <algorithm>
#include <cmath>

#include "manager/frame_pipeline.h"
#include "manager/frame_pipeline_impl.h"
#include "spectrum_ops/frame_math.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_average.h"
#include "spectrum_ops/spectrum_background.h"
#include "spectrum_ops/spectrum_continuous_save.h"
#include "spectrum_ops/spectrum_drift_comp.h"
#include "spectrum_ops/spectrum_smooth.h"

namespace bl {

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

}  // namespace

// The order of the steps is the order of the processing: dark capture sees raw
// counts, the physical smoothing runs before the calibration it prepares, the
// visual smoothing last.
const FramePipeline::Stage FramePipeline::kStages[] = {
    {"begin_frame", &FramePipeline::begin_frame, Stage::ALWAYS},
    {"capture_dark", &FramePipeline::capture_dark, Stage::ALWAYS},
    {"convert_raman", &FramePipeline::convert_raman, Stage::RAMAN_ONLY},
    {"record_raw_maxima", &FramePipeline::record_raw_maxima, Stage::NM_ONLY},
    {"compensate_drift", &FramePipeline::compensate_drift, Stage::NM_ONLY},
    {"subtract_darks", &FramePipeline::subtract_darks, Stage::NM_ONLY},
    {"average_frames", &FramePipeline::average_frames, Stage::NM_ONLY},
    {"reduce_noise", &FramePipeline::reduce_noise, Stage::NM_ONLY},
    {"smooth_physical", &FramePipeline::smooth_physical, Stage::NM_ONLY},
    {"calibrate_irradiance", &FramePipeline::calibrate_irradiance, Stage::NM_ONLY},
    {"stitch_channels", &FramePipeline::stitch_channels, Stage::NM_ONLY},
    {"smooth_visual", &FramePipeline::smooth_visual, Stage::ALWAYS},
    {"store_frame", &FramePipeline::store_frame, Stage::ALWAYS},
    {"find_live_peak", &FramePipeline::find_live_peak, Stage::ALWAYS},
    {"publish_snapshot", &FramePipeline::publish_snapshot, Stage::ALWAYS},
};

std::vector<const char*> FramePipeline::stage_names() {
  std::vector<const char*> names;
  for (const Stage& s : kStages) names.push_back(s.name);
  return names;
}

void FramePipeline::set_stage_observer(StageObserver observer) {
  stage_observer_ = std::move(observer);
}

FrameOutcome FramePipeline::process(Frame frame) {
  FrameContext ctx;
  ctx.frame = std::move(frame);
  for (const Stage& stage : kStages) {
    const auto t0 =
        stage_observer_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // The configuration is known once the first step has taken it.
    const bool raman = ctx.cfg && ctx.cfg->raman_active;
    const bool runs = stage.mode == Stage::ALWAYS || (stage.mode == Stage::RAMAN_ONLY) == raman;
    if (runs) (this->*stage.run)(ctx);
    if (stage_observer_) stage_observer_(stage.name, std::chrono::steady_clock::now() - t0);
  }
  return std::move(ctx.out);
}

// Takes this frame's view of the shared state and applies the requests the
// GUI thread queued since the last frame.
void FramePipeline::begin_frame(FrameContext& ctx) {
  std::vector<Request> requests;
  {
    std::lock_guard lock(mutex_);
    Shared& s = *shared_;
    ctx.cfg = s.config;
    requests.swap(s.requests);
    ctx.dark_pending = s.dark_pending;
    ctx.capture = s.capture;
    ctx.dark_generation = s.dark_generation;
    ctx.noise_pending = s.noise_capture_pending;
    ctx.noise_generation = s.noise_generation;
    const PipelineConfig& cfg = *ctx.cfg;
    if (!cfg.raman_active && cfg.drift_enabled && cfg.drift_ref && !s.drift_start)
      s.drift_start = wall_clock_s();
    ctx.drift_start = s.drift_start;
  }
  Local& l = *local_;
  for (const Request& r : requests) {
    switch (r.kind) {
      case Request::RESET_AVERAGES:
        l.avg_buffers.clear();
        break;
      case Request::DISCARD_REDUCERS:
        l.reducers.clear();
        break;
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
}

// Raw counts before any processing go to a pending capture (a dark, a
// reference, the silicon frame).
void FramePipeline::capture_dark(FrameContext& ctx) {
  Local& l = *local_;
  if (l.dark_generation != ctx.dark_generation) {
    l.dark_buffers.clear();
    l.dark_generation = ctx.dark_generation;
  }
  if (ctx.dark_pending) collect_capture(ctx.frame, ctx.capture, ctx.dark_generation, ctx.cfg, ctx.out);
}

void FramePipeline::convert_raman(FrameContext& ctx) {
  ctx.out.raman_error = convert_to_raman(ctx.frame);
}

void FramePipeline::record_raw_maxima(FrameContext& ctx) {
  if (!ctx.cfg->auto_integration) return;
  for (const auto& ch : ctx.frame) {
    double m = 0.0;
    if (!ch.intensities.empty()) m = *std::max_element(ch.intensities.begin(), ch.intensities.end());
    ctx.maxima.emplace_back(ch.channel_id, m);
  }
}

void FramePipeline::compensate_drift(FrameContext& ctx) {
  const PipelineConfig& cfg = *ctx.cfg;
  if (!cfg.drift_enabled || !cfg.drift_ref || !ctx.drift_start) return;
  const double elapsed = wall_clock_s() - *ctx.drift_start;
  for (auto& ch : ctx.frame) {
    per_channel(ch, "漂移补偿", ctx.out.failures, [&](SpecChannel& c) {
      c.intensities = compensate_frame(c.intensities, c.wl, *cfg.drift_ref, elapsed);
    });
  }
}

void FramePipeline::subtract_darks(FrameContext& ctx) {
  const PipelineConfig& cfg = *ctx.cfg;
  if (!cfg.bg || cfg.darks.empty()) return;
  for (auto& ch : ctx.frame) {
    const auto it = cfg.darks.find(ch.channel_id);
    // A channel without a dark of its own length passes unchanged, by design.
    if (it == cfg.darks.end() || it->second->size() != ch.intensities.size()) continue;
    // The frame's arrays are its own (the axis is the one shared array), so
    // the steps work on them in place.
    per_channel(ch, "扣除暗噪声", ctx.out.failures,
                [&](SpecChannel& c) { subtract_into(c.intensities, *it->second, c.intensities); });
  }
}

void FramePipeline::average_frames(FrameContext& ctx) {
  const PipelineConfig& cfg = *ctx.cfg;
  if (cfg.avg_count <= 1) return;
  const size_t n = static_cast<size_t>(cfg.avg_count);
  for (auto& ch : ctx.frame) {
    auto& buf = local_->avg_buffers[ch.channel_id];
    // Only the newest n frames are ever averaged. The frame's own array joins
    // the buffer as it is and the channel takes the oldest frame's storage
    // for the mean: nothing is copied or allocated per frame.
    std::vector<double> slot;
    if (buf.size() >= n) {
      slot = std::move(buf.front());
      buf.pop_front();
    }
    slot.resize(ch.intensities.size());
    std::swap(slot, ch.intensities);
    buf.push_back(std::move(slot));
    per_channel(ch, "多帧平均", ctx.out.failures, [&](SpecChannel& c) {
      try {
        frame_average_into(buf, cfg.avg_count, c.intensities);
      } catch (...) {
        c.intensities = buf.back();  // the channel passes as it came
        throw;
      }
    });
  }
}

void FramePipeline::reduce_noise(FrameContext& ctx) {
  const PipelineConfig& cfg = *ctx.cfg;
  if (!cfg.noise_reduce) return;
  bool any_idle = false;
  for (auto& ch : ctx.frame) {
    per_channel(ch, "降噪", ctx.out.failures, [&](SpecChannel& c) {
      auto& reducer = local_->reducers[c.channel_id];
      if (!reducer) {
        reducer = std::make_unique<DarkReferenceDenoiser>();
        reducer->set_params(cfg.noise_capture_frames, cfg.noise_use_sigma_gate, cfg.noise_sigma_k,
                            cfg.noise_use_rolling_avg, cfg.noise_rolling_m);
      }
      if (ctx.noise_pending && reducer->phase() == Phase::IDLE)
        reducer->start_capture(cfg.noise_capture_frames);
      if (reducer->phase() == Phase::IDLE) any_idle = true;
      // The status read-out needs the fields, not the spectrum.
      ctx.out.noise = reducer->feed_in_place(c.intensities);
    });
  }
  ctx.noise_all_capturing = ctx.noise_pending && !any_idle;
}

namespace {

double smoothing_strength(const PipelineConfig& cfg, int channel_id) {
  return std::min(1.0, level_of(cfg, channel_id) * 0.33);
}

bool calibrating(const PipelineConfig& cfg) {
  return cfg.irr && !cfg.irr_entries.empty();
}

}  // namespace

void FramePipeline::smooth_physical(FrameContext& ctx) {
  const PipelineConfig& cfg = *ctx.cfg;
  for (auto& ch : ctx.frame) {
    if (level_of(cfg, ch.channel_id) <= 0) continue;
    // Counts that are about to be calibrated are smoothed as irradiance
    // instead (in the calibration step): smoothing the steep fall of a
    // detector's response (the InGaAs cut-off) before dividing by it biases
    // the edge.
    if (calibrating(cfg) && pick_irr_for_channel(ch.wl, cfg.irr_entries)) continue;
    per_channel(ch, "物理平滑", ctx.out.failures, [&](SpecChannel& c) {
      smooth_pre_calibration_in_place(c.wl, c.intensities, "broadband",
                                      smoothing_strength(cfg, c.channel_id));
    });
  }
}

// Calibrates every channel that has a table and keeps the points the table
// covers (the visible detector stops at 1100 nm).
void FramePipeline::calibrate_irradiance(FrameContext& ctx) {
  const PipelineConfig& cfg = *ctx.cfg;
  if (!calibrating(cfg)) return;
  for (auto& ch : ctx.frame) {
    per_channel(ch, "辐照度定标", ctx.out.failures, [&](SpecChannel& c) {
      const IrrEntry* entry = pick_irr_for_channel(c.wl, cfg.irr_entries);
      // No table for this channel: it passes uncalibrated, by design.
      if (!entry) return;
      std::vector<double> corrected =
          apply_irr_correction(c.wl, c.intensities, entry->wavelength, entry->irr_val, c.integration_ms)
              .values;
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
          y = smooth_pre_calibration(w, y, "broadband", smoothing_strength(cfg, c.channel_id));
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

// Joins the first two channels into one (id 0); on failure the frame passes
// unstitched.
void FramePipeline::stitch_channels(FrameContext& ctx) {
  const PipelineConfig& cfg = *ctx.cfg;
  Frame& frame = ctx.frame;
  if (!cfg.stitch || frame.size() < 2 || !cfg.stitch_config) return;
  try {
    const SpecChannel& a = frame[0];
    const SpecChannel& b = frame[1];
    const double a0 = a.wl.empty() ? 0.0 : a.wl.front();
    const double b0 = b.wl.empty() ? 0.0 : b.wl.front();
    // On equal starts the second channel counts as the visible one.
    const bool a_is_vis = a0 < b0;
    const SpecChannel& vis = a_is_vis ? a : b;
    const SpecChannel& nir = a_is_vis ? b : a;
    const StitchResult r = stitch_spectrum(to_stitch_channel(vis), to_stitch_channel(nir),
                                           live_stitch_config(*cfg.stitch_config));
    SpecChannel joined;
    joined.channel_id = 0;
    joined.wl = r.wl;
    joined.intensities = r.intensities;
    joined.integration_ms = vis.integration_ms;
    joined.timestamp = wall_clock_s();
    frame.clear();
    frame.push_back(std::move(joined));
    ctx.stitched = true;
  } catch (const std::exception& e) {
    ctx.out.failures.push_back(std::string("[M0] 拼谱异常: ") + e.what());
  }
}

// The display smoothing of every channel with a level; a stitched frame is
// already smoothed by the stitching.
void FramePipeline::smooth_visual(FrameContext& ctx) {
  if (ctx.stitched) return;
  for (auto& ch : ctx.frame) {
    const int level = level_of(*ctx.cfg, ch.channel_id);
    if (level <= 0) continue;
    per_channel(ch, "视觉平滑", ctx.out.failures,
                [&](SpecChannel& c) { smooth_post_visual_in_place(c.wl, c.intensities, level); });
  }
}

// Publishes the frame as the last frame, with the raw maxima and the end of a
// noise capture that every reducer has taken up.
void FramePipeline::store_frame(FrameContext& ctx) {
  ctx.published = std::make_shared<const Frame>(std::move(ctx.frame));
  ctx.out.frame = ctx.published;
  std::lock_guard lock(mutex_);
  Shared& s = *shared_;
  s.last_frame = ctx.published;
  for (const auto& channel_max : ctx.maxima) {
    const auto& [id, m] = channel_max;
    auto it = std::find_if(s.raw_max.begin(), s.raw_max.end(),
                           [&](const auto& e) { return e.first == channel_max.first; });
    if (it == s.raw_max.end()) {
      s.raw_max.emplace_back(id, m);
    } else {
      it->second = m;
    }
  }
  if (ctx.noise_all_capturing && s.noise_generation == ctx.noise_generation) s.noise_capture_pending = false;
  ctx.out.multi = s.multi_active;
  ctx.out.saver = s.saver;
}

void FramePipeline::find_live_peak(FrameContext& ctx) {
  if (ctx.out.multi || ctx.published->empty()) return;
  const SpecChannel& first = ctx.published->front();
  if (first.wl.empty()) return;
  const double lo = first.wl.front();
  double hi = first.wl.back();
  if (lo < 700.0) hi = std::min(hi, 1100.0);
  try {
    ctx.out.peak = find_peak_realtime(first.wl, first.intensities, lo, hi);
  } catch (const std::exception&) {
    // A range outside the axis simply has no live peak; nothing is wrong.
  }
}

void FramePipeline::publish_snapshot(FrameContext& ctx) {
  if (!ctx.out.multi || ctx.published->empty()) return;
  auto snap = std::make_shared<MultiAcquireSnapshot>();
  for (const auto& ch : *ctx.published) {
    snap->channels.push_back(
        saved_channel(ch, services_.device_info ? services_.device_info(ch.channel_id) : std::nullopt));
  }
  {
    std::lock_guard lock(mutex_);
    snap->seq = ++shared_->multi_seq;
    shared_->latest_snapshot = snap;
  }
  ctx.out.snapshot = snap;
}

}  // namespace bl
