// The manager's side of the frame pipeline: it hands each frame to its
// FramePipeline on the pipe reader thread and turns the outcome into signals;
// Raman mode and multi-acquisition switch what the pipeline does.
#include <spdlog/spdlog.h>
#include <QVariantMap>

#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "raman/raman_session.h"
#include "spectrum_ops/spectrum_continuous_save.h"

namespace bl {

void AppManager::on_frame_received(Frame incoming) {
  // The reader thread must survive whatever a frame does: a failure that no
  // step caught is reported, and the next frame is processed as usual.
  try {
    FrameOutcome out = pipeline_->process(std::move(incoming));
    for (const std::string& failure : out.failures) report_failure(failure);
    if (out.raman_error) emit_error(*out.raman_error);
    if (out.dark_updated) emit dark_updated(*out.dark_updated);
    if (out.noise) {
      QVariantMap noise;
      noise["phase"] = QString::fromStdString(out.noise->phase);
      noise["progress"] = out.noise->progress;
      noise["captured"] = out.noise->captured;
      noise["target"] = out.noise->target;
      noise["stable"] = out.noise->stable;
      noise["pp_value"] = out.noise->pp_value;
      noise["sigma_mean"] = out.noise->sigma_mean;
      emit noise_status_changed(noise);
    }
    if (!out.multi) {
      emit frame_ready(out.frame);
      if (out.peak) emit peak_updated(*out.peak);
    } else if (out.saver && out.snapshot) {
      // Every frame goes to the saver; the latest snapshot alone would skip
      // frames whenever the saver loop is slower than the driver.
      out.saver->push(out.snapshot);
    }
  } catch (const std::exception& e) {
    report_failure(std::string("帧处理异常：") + e.what());
  } catch (...) {
    // Nothing thrown by a processing step may end the reader thread.
    report_failure("帧处理异常：未知错误");
  }
}

void AppManager::set_pipeline_stage_observer(FramePipeline::StageObserver observer) {
  pipeline_->set_stage_observer(std::move(observer));
}

void AppManager::set_raman_active(bool active) {
  bool was_active = false;
  pipeline_->update([&](PipelineConfig& c) {
    was_active = c.raman_active;
    c.raman_active = active;
  });
  if (auto session = module_as<RamanSession>("raman_session")) {
    emit raman_state_changed(QString::fromStdString(session->state_value()));
  }
  if (!active || was_active) return;
  FramePtr last = get_latest_frame();
  if (!last || last->empty()) return;
  Frame copy = *last;
  if (const auto error = pipeline_->convert_to_raman(copy)) emit_error(*error);
  auto converted = std::make_shared<const Frame>(std::move(copy));
  pipeline_->set_last_frame(converted);
  emit frame_ready(converted);
}

// ---------------------------------------------------------------------------
// Multi-acquisition

std::function<void(const std::string&)> AppManager::gated_failure_reporter() const {
  return [gate = report_gate_](const std::string& message) {
    std::lock_guard lock(gate->mutex);
    if (gate->owner) gate->owner->report_failure(message);
  };
}

void AppManager::start_multi_acquire(const MultiAcquireConfig& config) {
  if (auto running = pipeline_->saver(); running && running->is_running()) throw Error("多功能采集已在运行");
  auto saver = std::make_shared<MultiAcquireSaver>(config, [this]() { return pipeline_->latest_snapshot(); });
  // The saver thread may outlive the manager by its stop time-out; the gate
  // keeps its reports from reaching a manager that is gone.
  saver->set_failure_handler(gated_failure_reporter());
  // The saver runs before the first frame arrives, so none is missed; a saver
  // that cannot start leaves the manager as it was.
  saver->start();
  pipeline_->begin_multi_acquire(saver);
  if (!is_acquiring()) start_acquisition();
}

Json AppManager::stop_multi_acquire() {
  std::shared_ptr<MultiAcquireSaver> saver = pipeline_->saver();
  Json stats = Json::object();
  if (saver) {
    try {
      stats = saver->stop();
    } catch (const std::exception& e) {
      emit_error(std::string("停止多功能采集失败：") + e.what());
      stats = Json::object();
    }
  }
  pipeline_->end_multi_acquire();
  if (is_acquiring()) stop_acquisition();
  return stats;
}

bool AppManager::is_multi_acquire_active() const {
  if (!pipeline_->is_multi_acquire_active()) return false;
  const auto saver = pipeline_->saver();
  return saver && saver->is_running();
}

Json AppManager::multi_acquire_progress() const {
  const auto saver = pipeline_->saver();
  return saver ? saver->progress() : Json::object();
}

}  // namespace bl
