// The per-frame pipeline: every aggregated frame from the pipe client passes
// the fixed sequence of steps that the configuration switches on. Runs on the
// pipe reader thread; signals reach the GUI thread queued.
#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <spdlog/spdlog.h>

#include "analysis/peak_finder.h"
#include "manager/app_manager.h"
#include "manager/app_manager_state.h"
#include "manager/pipe_client.h"
#include "spectrum_ops/spectrum_average.h"
#include "spectrum_ops/spectrum_background.h"
#include "spectrum_ops/spectrum_smooth.h"

namespace bl {

namespace {

// Runs one per-channel step; a failing step leaves the channel as it was.
template <class Fn>
void per_channel(SpecChannel& ch, Fn&& fn) {
  try {
    fn(ch);
  } catch (...) {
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

void AppManager::convert_to_raman(Frame& frame) {
  auto session = module_as<RamanSession>("raman_session");
  if (frame.empty() || !session) return;
  for (auto& ch : frame) {
    try {
      RamanFrame rf = session->process_frame(ch.wl, ch.intensities);
      ch.wl_nm = ch.wl;
      ch.wl = std::move(rf.raman_shift);
      ch.intensities = std::move(rf.net_count);
    } catch (const std::exception& e) {
      emit_error(std::string("拉曼 X 轴换算失败（请先在向导/F4 中设置激光波长）：") + e.what());
      return;
    }
  }
}

void AppManager::on_frame_received(Frame incoming) {
  try {
    Frame frame = std::move(incoming);
    int dark_updated_count = -1;
    bool raman = false;
    bool multi = false;
    bool noise_status = false;
    QVariantMap noise_map;
    std::string stitch_failure;

    {
      std::lock_guard lock(p_->mutex);
      Pipeline& p = *p_;

      // Dark capture collects raw counts before any processing.
      if (p.dark_pending) {
        const size_t need = static_cast<size_t>(p.dark_frames);
        for (const auto& ch : frame) {
          auto& buf = p.dark_buffers[ch.channel_id];
          if (buf.size() < need) buf.push_back(ch.intensities);
        }
        const bool complete = !p.dark_buffers.empty() &&
                              std::all_of(p.dark_buffers.begin(), p.dark_buffers.end(),
                                          [&](const auto& kv) { return kv.second.size() >= need; });
        if (complete) {
          int count = 0;
          for (const auto& [id, frames] : p.dark_buffers) {
            const size_t len = frames.front().size();
            std::vector<double> mean(len, 0.0);
            bool same_length = true;
            for (size_t f = 0; f < need; ++f) {
              if (frames[f].size() != len) {
                same_length = false;
                break;
              }
              for (size_t i = 0; i < len; ++i) mean[i] += frames[f][i];
            }
            // A channel whose pixel count changed mid-capture keeps its old dark.
            if (!same_length) continue;
            for (double& v : mean) v /= static_cast<double>(need);
            p.darks[id] = std::make_shared<const std::vector<double>>(std::move(mean));
            ++count;
          }
          p.dark_pending = false;
          p.dark_buffers.clear();
          dark_updated_count = count;
        }
      }

      raman = p.raman_active;
      multi = p.multi_active;
    }

    if (raman) {
      convert_to_raman(frame);
      std::map<int, int> levels = channel_smooth_levels();
      for (auto& ch : frame) {
        const auto it = levels.find(ch.channel_id);
        if (it == levels.end() || it->second <= 0) continue;
        per_channel(ch, [&](SpecChannel& c) { c.intensities = smooth_post_visual(c.wl, c.intensities, it->second); });
      }
    } else {
      std::lock_guard lock(p_->mutex);
      Pipeline& p = *p_;

      if (p.auto_enabled) {
        for (const auto& ch : frame) {
          double m = 0.0;
          if (!ch.intensities.empty()) m = *std::max_element(ch.intensities.begin(), ch.intensities.end());
          auto it = std::find_if(p.raw_max.begin(), p.raw_max.end(),
                                 [&](const auto& e) { return e.first == ch.channel_id; });
          if (it == p.raw_max.end()) {
            p.raw_max.emplace_back(ch.channel_id, m);
          } else {
            it->second = m;
          }
        }
      }

      if (p.drift_enabled && p.drift_ref) {
        const double now = wall_clock_s();
        if (!p.drift_start) p.drift_start = now;
        const double elapsed = now - *p.drift_start;
        for (auto& ch : frame) {
          per_channel(ch, [&](SpecChannel& c) {
            c.intensities = compensate_frame(c.intensities, c.wl, *p.drift_ref, elapsed);
          });
        }
      }

      if (p.bg && !p.darks.empty()) {
        for (auto& ch : frame) {
          const auto it = p.darks.find(ch.channel_id);
          if (it == p.darks.end() || it->second->size() != ch.intensities.size()) continue;
          per_channel(ch, [&](SpecChannel& c) { c.intensities = subtract_dark(c.intensities, *it->second); });
        }
      }

      if (p.avg_count > 1) {
        const size_t n = static_cast<size_t>(p.avg_count);
        for (auto& ch : frame) {
          auto& buf = p.avg_buffers[ch.channel_id];
          buf.push_back(ch.intensities);
          if (buf.size() > 2 * n) buf.erase(buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(n));
          per_channel(ch, [&](SpecChannel& c) { c.intensities = frame_average(buf, p.avg_count); });
        }
      }

      if (p.noise_reduce) {
        bool any_idle = false;
        std::optional<DenoiseResult> latest;
        for (auto& ch : frame) {
          per_channel(ch, [&](SpecChannel& c) {
            auto& reducer = p.reducers[c.channel_id];
            if (!reducer) {
              reducer = std::make_shared<DarkReferenceDenoiser>();
              reducer->set_params(p.noise_capture_frames, p.noise_use_sigma_gate, p.noise_sigma_k,
                                  p.noise_use_rolling_avg, p.noise_rolling_m);
            }
            if (p.noise_capture_pending && reducer->phase() == "idle") reducer->start_capture(p.noise_capture_frames);
            if (reducer->phase() == "idle") any_idle = true;
            DenoiseResult r = reducer->feed(c.intensities);
            c.intensities = r.output;
            latest = std::move(r);
          });
        }
        if (p.noise_capture_pending && !any_idle) p.noise_capture_pending = false;
        if (latest) {
          noise_status = true;
          noise_map["phase"] = QString::fromStdString(latest->phase);
          noise_map["progress"] = latest->progress;
          noise_map["captured"] = latest->captured;
          noise_map["target"] = latest->target;
          noise_map["stable"] = latest->stable;
          noise_map["pp_value"] = latest->pp_value;
          noise_map["sigma_mean"] = latest->sigma_mean;
        }
      }

      const bool any_level = std::any_of(p.smooth_levels.begin(), p.smooth_levels.end(),
                                         [](const auto& kv) { return kv.second > 0; });
      if (any_level) {
        for (auto& ch : frame) {
          const auto it = p.smooth_levels.find(ch.channel_id);
          if (it == p.smooth_levels.end() || it->second <= 0) continue;
          const double strength = std::min(1.0, it->second * 0.33);
          per_channel(ch, [&](SpecChannel& c) {
            c.intensities = smooth_pre_calibration(c.wl, c.intensities, "broadband", strength);
          });
        }
      }

      if (p.irr && !p.irr_entries.empty()) {
        for (auto& ch : frame) {
          per_channel(ch, [&](SpecChannel& c) {
            const IrrEntry* entry = pick_irr_for_channel(c.wl, p.irr_entries);
            if (!entry) return;
            std::vector<double> corrected =
                apply_irr_correction(c.wl, c.intensities, entry->wavelength, entry->irr_val, c.integration_ms)
                    .values;
            const auto [lo_it, hi_it] = std::minmax_element(entry->wavelength.begin(), entry->wavelength.end());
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
      if (p.stitch && frame.size() >= 2 && p.stitch_config) {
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
              stitch_spectrum(to_stitch_channel(vis), to_stitch_channel(nir), live_stitch_config(*p.stitch_config));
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
          stitch_failure = e.what();
        }
      }

      if (any_level && !stitched) {
        for (auto& ch : frame) {
          const auto it = p.smooth_levels.find(ch.channel_id);
          if (it == p.smooth_levels.end() || it->second <= 0) continue;
          per_channel(ch, [&](SpecChannel& c) { c.intensities = smooth_post_visual(c.wl, c.intensities, it->second); });
        }
      }
    }

    if (!stitch_failure.empty()) {
      spdlog::warn("[M0] 拼谱异常: {}", stitch_failure);
    }

    auto published = std::make_shared<const Frame>(std::move(frame));
    std::shared_ptr<MultiAcquireSaver> saver;
    std::shared_ptr<const MultiAcquireSnapshot> snapshot;
    {
      std::lock_guard lock(p_->mutex);
      p_->last_frame = published;
      multi = p_->multi_active;
      saver = p_->saver;
    }

    if (dark_updated_count >= 0) emit dark_updated(dark_updated_count);
    if (noise_status) emit noise_status_changed(noise_map);

    if (!multi) {
      emit frame_ready(published);
      if (!published->empty()) {
        try {
          const SpecChannel& first = published->front();
          if (!first.wl.empty()) {
            const double start = first.wl.front();
            double end = first.wl.back();
            if (start < 700.0) end = std::min(end, 1100.0);
            emit peak_updated(find_peak_realtime(first.wl, first.intensities, start, end));
          }
        } catch (...) {
          // A range outside the axis simply yields no live peak.
        }
      }
    } else if (!published->empty()) {
      auto snap = std::make_shared<MultiAcquireSnapshot>();
      auto client = pipe_client();
      for (const auto& ch : *published) {
        MultiAcquireChannel mc;
        mc.channel_id = ch.channel_id;
        mc.wl = ch.wl;
        mc.intensities = ch.intensities;
        mc.integration_ms = ch.integration_ms;
        ChannelDeviceInfo info;
        bool has_info = false;
        if (client) {
          try {
            info = client->get_device_info(ch.channel_id);
            has_info = !info.serial.empty() || !info.model.empty() || info.pixels != 0;
          } catch (...) {
          }
        }
        mc.serial = info.serial;
        mc.model = info.model;
        mc.pixels = has_info ? info.pixels : static_cast<int>(ch.wl.size());
        snap->channels.push_back(std::move(mc));
      }
      {
        std::lock_guard lock(p_->mutex);
        snap->seq = ++p_->multi_seq;
        p_->latest_snapshot = snap;
      }
      // Every frame goes to the saver; the latest snapshot alone would skip
      // frames whenever the saver loop is slower than the driver.
      if (saver) saver->push(snap);
    }
  } catch (const std::exception& e) {
    emit_error(std::string("帧处理异常：") + e.what());
  } catch (...) {
    emit_error("帧处理异常：未知错误");
  }
}

void AppManager::set_raman_active(bool active) {
  bool was_active = false;
  {
    std::lock_guard lock(p_->mutex);
    was_active = p_->raman_active;
    p_->raman_active = active;
  }
  try {
    if (auto session = module_as<RamanSession>("raman_session")) {
      emit raman_state_changed(QString::fromStdString(session->state_value()));
    }
  } catch (...) {
  }
  if (!active || was_active) return;
  try {
    FramePtr last = get_latest_frame();
    if (!last || last->empty()) return;
    Frame copy = *last;
    convert_to_raman(copy);
    auto converted = std::make_shared<const Frame>(std::move(copy));
    {
      std::lock_guard lock(p_->mutex);
      p_->last_frame = converted;
    }
    emit frame_ready(converted);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Multi-acquisition

void AppManager::start_multi_acquire(const MultiAcquireConfig& config) {
  {
    std::lock_guard lock(p_->mutex);
    if (p_->saver && p_->saver->is_running()) throw Error("多功能采集已在运行");
  }
  auto saver = std::make_shared<MultiAcquireSaver>(config, [this]() {
    std::lock_guard lock(p_->mutex);
    return p_->latest_snapshot;
  });
  // The saver runs before the first frame arrives, so none is missed; a saver
  // that cannot start leaves the manager as it was.
  saver->start();
  {
    std::lock_guard lock(p_->mutex);
    p_->multi_seq = 0;
    p_->latest_snapshot.reset();
    p_->multi_active = true;
    p_->saver = saver;
  }
  if (!is_acquiring()) start_acquisition();
}

Json AppManager::stop_multi_acquire() {
  std::shared_ptr<MultiAcquireSaver> saver;
  {
    std::lock_guard lock(p_->mutex);
    saver = p_->saver;
  }
  Json stats = Json::object();
  if (saver) {
    try {
      stats = saver->stop();
    } catch (const std::exception& e) {
      emit_error(std::string("停止多功能采集失败：") + e.what());
      stats = Json::object();
    }
  }
  {
    std::lock_guard lock(p_->mutex);
    p_->saver.reset();
    p_->multi_active = false;
  }
  if (is_acquiring()) stop_acquisition();
  return stats;
}

bool AppManager::is_multi_acquire_active() const {
  std::lock_guard lock(p_->mutex);
  return p_->multi_active && p_->saver && p_->saver->is_running();
}

Json AppManager::multi_acquire_progress() const {
  std::shared_ptr<MultiAcquireSaver> saver;
  {
    std::lock_guard lock(p_->mutex);
    saver = p_->saver;
  }
  return saver ? saver->progress() : Json::object();
}

}  // namespace bl
