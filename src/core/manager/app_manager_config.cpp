// Setters and getters of the pipeline configuration. They run on the GUI
// thread; each publishes a new configuration snapshot for the pipeline, and
// none of them waits for a frame in progress.
#include <algorithm>
#include <cmath>

#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_drift_comp.h"

namespace bl {

// A flag without a value leaves its setting as it is, so passing only smooth changes nothing else.
void AppManager::set_algo_flags(const AlgoFlags& f) {
  pipeline_->update([&](PipelineConfig& c) {
    if (f.bg) c.bg = *f.bg;
    if (f.smooth) c.smooth = *f.smooth;
    if (f.irr) c.irr = *f.irr;
    if (f.stitch) c.stitch = *f.stitch;
    if (f.rta) c.rta = *f.rta;
    if (f.smooth_level) c.smooth_level = *f.smooth_level;
    if (f.noise_reduce) c.noise_reduce = *f.noise_reduce;
  });
  // Needs an explicit false: with the flag unset the reducers are kept. The switch-off is
  // published first, then they are dropped.
  if (f.noise_reduce && !*f.noise_reduce) pipeline_->discard_noise_reducers();
}

AlgoFlags AppManager::algo_flags() const {
  const PipelineConfigPtr c = pipeline_->config();
  AlgoFlags f;
  f.bg = c->bg;
  f.smooth = c->smooth;
  f.irr = c->irr;
  f.stitch = c->stitch;
  f.rta = c->rta;
  f.smooth_level = c->smooth_level;
  f.noise_reduce = c->noise_reduce;
  return f;
}

void AppManager::reset_noise_reducers() {
  pipeline_->reset_noise_reducers();
}

void AppManager::set_noise_params(const NoiseParams& np) {
  pipeline_->update([&](PipelineConfig& c) {
    // Captures of fewer than 2 frames are not accepted: a request for 1 is stored as 2.
    if (np.capture_frames) c.noise_capture_frames = std::max(2, *np.capture_frames);
    if (np.use_sigma_gate) c.noise_use_sigma_gate = *np.use_sigma_gate;
    if (np.sigma_k) c.noise_sigma_k = *np.sigma_k;
    if (np.use_rolling_avg) c.noise_use_rolling_avg = *np.use_rolling_avg;
    if (np.rolling_m) c.noise_rolling_m = std::max(1, *np.rolling_m);
  });
  pipeline_->change_noise_params(np);
}

NoiseParams AppManager::noise_params() const {
  const PipelineConfigPtr c = pipeline_->config();
  // The values are matched by position, so this order must follow the fields of NoiseParams; a
  // reordering there could still compile and mix them up.
  return NoiseParams{c->noise_capture_frames, c->noise_use_sigma_gate, c->noise_sigma_k,
                     c->noise_use_rolling_avg, c->noise_rolling_m};
}

void AppManager::start_noise_capture() {
  int frames = 0;
  // The frame count is read inside the same update that turns noise reduction on, so both belong
  // to one configuration. The capture starts only after that is published.
  pipeline_->update([&](PipelineConfig& c) {
    c.noise_reduce = true;
    frames = c.noise_capture_frames;
  });
  pipeline_->start_noise_capture(frames);
}

void AppManager::set_avg_count(int n) {
  // Zero and negative counts become 1. The averages are reset afterwards, so spectra gathered
  // under the old count do not carry over into the new one.
  pipeline_->update([&](PipelineConfig& c) { c.avg_count = std::max(1, n); });
  pipeline_->reset_averages();
}

int AppManager::avg_count() const {
  return pipeline_->config()->avg_count;
}

void AppManager::set_dark(int channel_id, std::vector<double> intensities,
                          std::optional<CorrectionConditions> conditions) {
  auto dark = std::make_shared<const std::vector<double>>(std::move(intensities));
  pipeline_->update([&](PipelineConfig& c) {
    // Moves from the captured pointer, so the update function must run only once; a second run
    // would store a null dark.
    c.darks[channel_id] = std::move(dark);
    if (conditions) {
      c.dark_conditions[channel_id] = *conditions;
    } else {
      // A dark given without conditions removes those of its predecessor, which would otherwise
      // describe a spectrum that is gone.
      c.dark_conditions.erase(channel_id);
    }
  });
}

// Without an id every dark goes. Spectrum and conditions are removed in one update, so no snapshot
// shows one without the other's change.
void AppManager::clear_dark(std::optional<int> channel_id) {
  pipeline_->update([&](PipelineConfig& c) {
    if (channel_id) {
      c.darks.erase(*channel_id);
      c.dark_conditions.erase(*channel_id);
    } else {
      c.darks.clear();
      c.dark_conditions.clear();
    }
  });
}

std::map<int, CorrectionConditions> AppManager::dark_conditions() const {
  return pipeline_->config()->dark_conditions;
}

std::map<int, std::vector<double>> AppManager::dark_spectra() const {
  // Holding the snapshot keeps its darks alive while they are copied, even if a setter publishes
  // another configuration meanwhile.
  const PipelineConfigPtr c = pipeline_->config();
  std::map<int, std::vector<double>> out;
  for (const auto& [id, d] : c->darks) out[id] = *d;
  return out;
}

// Replaces the whole set: a channel absent from the new map loses its dark. The spectra are
// wrapped before the update, which then only moves two maps.
void AppManager::set_dark_spectra(std::map<int, std::vector<double>> darks,
                                  std::map<int, CorrectionConditions> conditions) {
  std::map<int, std::shared_ptr<const std::vector<double>>> shared;
  for (auto& [id, d] : darks) shared[id] = std::make_shared<const std::vector<double>>(std::move(d));
  pipeline_->update([&](PipelineConfig& c) {
    c.darks = std::move(shared);
    c.dark_conditions = std::move(conditions);
  });
}

namespace {

// Every connected channel must deliver, and only exposures begun from now on.
RawCaptureRequest fresh_request(const PipeClient* pc, int frames) {
  RawCaptureRequest r;
  r.frames = frames;
  // With no client the request keeps its default channels and mark.
  if (pc) {
    r.channels = pc->connected_channels();
    r.after_mark = pc->exposure_clock();
  }
  return r;
}

}  // namespace

void AppManager::start_dark_capture(int frames) {
  // The pointer that pipe_client() returns lives until the end of this statement, so fresh_request
  // may use the raw pointer but must not store it.
  RawCaptureRequest r = fresh_request(pipe_client().get(), frames);
  r.as_dark = true;
  r.announce = true;
  pipeline_->start_capture(r);
}

// Returns the id that take_capture needs to fetch the result. Unlike start_dark_capture, it leaves
// announce at its default.
unsigned AppManager::start_fresh_capture(int frames, bool as_dark) {
  RawCaptureRequest r = fresh_request(pipe_client().get(), frames);
  r.as_dark = as_dark;
  return pipeline_->start_capture(r);
}

std::optional<RawCapture> AppManager::take_capture(unsigned id) {
  return pipeline_->take_capture(id);
}

std::map<int, int> AppManager::capture_progress() const {
  return pipeline_->capture_progress();
}

void AppManager::cancel_dark_capture() {
  pipeline_->cancel_dark_capture();
}

bool AppManager::is_dark_capture_pending() const {
  return pipeline_->is_dark_capture_pending();
}

namespace {
// Blanks inside the text stay: for " a b " b is 1 and e is 3, so substr(1, 3) gives "a b". Text
// made only of blanks gives an empty string.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::vector<double> number_array(const Json& j, const char* key) {
  std::vector<double> out;
  if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return out;
  out.reserve(j[key].size());
  // An element that is not a number becomes NaN instead of being skipped, so later values keep
  // their index: [1, "x", 3] gives 1, NaN, 3. Wavelengths and values are paired by index and would
  // shift otherwise.
  for (const auto& v : j[key]) out.push_back(v.is_number() ? v.get<double>() : std::nan(""));
  return out;
}
}  // namespace

void AppManager::set_irr_data(const Json& irr_data, const std::string& basename) {
  IrrEntry entry;
  entry.wavelength = number_array(irr_data, "wavelength");
  entry.irr_val = number_array(irr_data, "irr_val");
  entry.extra = Json::object();
  if (irr_data.is_object()) {
    for (const auto& [k, v] : irr_data.items()) {
      // Everything but the two arrays is kept, because the conditions the file was made under are
      // later read from extra.
      if (k != "wavelength" && k != "irr_val") entry.extra[k] = v;
    }
  }
  const std::string name = trimmed(basename);
  pipeline_->update([&](PipelineConfig& c) {
    // The fallback name depends on the number of entries, so it is formed inside the update: with
    // two entries held, a blank name becomes "irr_2".
    const std::string key = name.empty() ? "irr_" + std::to_string(c.irr_entries.size()) : name;
    // Removing the old entry first keeps each key unique; a file loaded again under its name moves
    // to the end of the list.
    std::erase_if(c.irr_entries, [&](const auto& e) { return e.first == key; });
    c.irr_entries.emplace_back(key, std::move(entry));
  });
}

void AppManager::clear_irr() {
  pipeline_->update([](PipelineConfig& c) { c.irr_entries.clear(); });
}

bool AppManager::has_irr_data() const {
  return !pipeline_->config()->irr_entries.empty();
}

IrrEntries AppManager::irr_entries() const {
  return pipeline_->config()->irr_entries;
}

std::vector<std::string> AppManager::irr_names() const {
  const PipelineConfigPtr c = pipeline_->config();
  std::vector<std::string> out;
  for (const auto& e : c->irr_entries) out.push_back(e.first);
  return out;
}

void AppManager::set_stitch_config(const StitchConfig& config) {
  // The configuration shares this private copy, so later changes to the caller's object do not
  // reach the pipeline.
  auto copy = std::make_shared<const StitchConfig>(config);
  pipeline_->update([&](PipelineConfig& c) { c.stitch_config = std::move(copy); });
}

void AppManager::set_drift_reference(std::shared_ptr<const DriftReference> ref) {
  // Must be read before the update, whose move leaves ref empty. A null reference switches the
  // compensation off.
  const bool given = ref != nullptr;
  pipeline_->update([&](PipelineConfig& c) {
    c.drift_enabled = given;
    c.drift_ref = std::move(ref);
  });
  // The start time is set to now only while acquiring with a reference; in every other case it is
  // cleared.
  pipeline_->set_drift_start(given && is_acquiring() ? std::optional<double>(wall_clock_s()) : std::nullopt);
}

void AppManager::clear_drift_reference() {
  pipeline_->update([](PipelineConfig& c) {
    c.drift_ref.reset();
    c.drift_enabled = false;
  });
}

void AppManager::enable_drift_comp(bool on) {
  // Switching on without a reference has no effect, so the flag is not raised with nothing to
  // compare against.
  pipeline_->update([&](PipelineConfig& c) { c.drift_enabled = on && c.drift_ref != nullptr; });
}

bool AppManager::is_drift_comp_active() const {
  const PipelineConfigPtr c = pipeline_->config();
  return c->drift_enabled && c->drift_ref != nullptr;
}

void AppManager::set_channel_smooth_level(int channel_id, int level) {
  // Levels outside 0 to 3 are pulled to the nearest end, so 5 becomes 3. Level 0 is still stored
  // as an entry; clear_channel_smooth is what removes one.
  pipeline_->update([&](PipelineConfig& c) { c.smooth_levels[channel_id] = std::clamp(level, 0, 3); });
}

void AppManager::clear_channel_smooth(std::optional<int> channel_id) {
  pipeline_->update([&](PipelineConfig& c) {
    if (channel_id) {
      c.smooth_levels.erase(*channel_id);
    } else {
      c.smooth_levels.clear();
    }
  });
}

std::map<int, int> AppManager::channel_smooth_levels() const {
  return pipeline_->config()->smooth_levels;
}

FramePtr AppManager::get_latest_frame() const {
  return pipeline_->last_frame();
}

bool AppManager::is_raman_active() const {
  return pipeline_->config()->raman_active;
}

}  // namespace bl
