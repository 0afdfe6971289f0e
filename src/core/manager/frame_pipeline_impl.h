// Private to the frame pipeline's sources: the state shared with the GUI
// thread, the per-frame state of the reader thread and the context one frame
// carries through the steps.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "manager/frame_pipeline.h"

namespace bl {

struct FramePipeline::Request {
  enum Kind { RESET_AVERAGES, DISCARD_REDUCERS, RESET_REDUCERS, NOISE_PARAMS, START_NOISE_CAPTURE } kind;
  NoiseParams params;
  int frames = 0;
};

// Everything both threads touch; guarded by mutex_.
struct FramePipeline::Shared {
  PipelineConfigPtr config = std::make_shared<const PipelineConfig>();
  std::vector<Request> requests;

  bool dark_pending = false;  // a raw capture (of any kind) is pending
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

// One frame on its way through the steps: the frame itself, the view of the
// shared state taken under the lock at its start, and what the steps found.
struct FramePipeline::FrameContext {
  Frame frame;
  FrameOutcome out;

  PipelineConfigPtr cfg;
  bool dark_pending = false;
  RawCaptureRequest capture;
  unsigned dark_generation = 0;
  bool noise_pending = false;
  unsigned noise_generation = 0;
  std::optional<double> drift_start;

  std::vector<std::pair<int, double>> maxima;  // raw maxima for automatic integration
  bool noise_all_capturing = false;            // no reducer was left idle by a pending capture
  bool stitched = false;
  FramePtr published;
};

// The smoothing level of a channel; 0 when it has none.
inline int level_of(const PipelineConfig& cfg, int channel_id) {
  const auto it = cfg.smooth_levels.find(channel_id);
  return it == cfg.smooth_levels.end() ? 0 : it->second;
}

// A step and the modes it runs in.
struct FramePipeline::Stage {
  enum Mode { ALWAYS, RAMAN_ONLY, NM_ONLY };
  const char* name;
  void (FramePipeline::*run)(FrameContext&);
  Mode mode;
};

}  // namespace bl
