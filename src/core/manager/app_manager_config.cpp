// Setters and getters of the pipeline configuration. They run on the GUI
// thread; the pipeline reads the same state on the reader thread.
#include <QDateTime>
#include <algorithm>

#include "manager/app_manager.h"
#include "manager/app_manager_state.h"

namespace bl {

void AppManager::set_algo_flags(const AlgoFlags& f) {
  std::lock_guard lock(p_->mutex);
  if (f.bg) p_->bg = *f.bg;
  if (f.smooth) p_->smooth = *f.smooth;
  if (f.irr) p_->irr = *f.irr;
  if (f.stitch) p_->stitch = *f.stitch;
  if (f.rta) p_->rta = *f.rta;
  if (f.smooth_level) p_->smooth_level = *f.smooth_level;
  if (f.noise_reduce) {
    p_->noise_reduce = *f.noise_reduce;
    if (!*f.noise_reduce) p_->reducers.clear();
  }
}

AlgoFlags AppManager::algo_flags() const {
  std::lock_guard lock(p_->mutex);
  AlgoFlags f;
  f.bg = p_->bg;
  f.smooth = p_->smooth;
  f.irr = p_->irr;
  f.stitch = p_->stitch;
  f.rta = p_->rta;
  f.smooth_level = p_->smooth_level;
  f.noise_reduce = p_->noise_reduce;
  return f;
}

void AppManager::reset_noise_reducers() {
  std::lock_guard lock(p_->mutex);
  for (auto& [id, r] : p_->reducers) r->reset();
}

void AppManager::set_noise_params(const NoiseParams& np) {
  std::lock_guard lock(p_->mutex);
  if (np.capture_frames) p_->noise_capture_frames = std::max(2, *np.capture_frames);
  if (np.use_sigma_gate) p_->noise_use_sigma_gate = *np.use_sigma_gate;
  if (np.sigma_k) p_->noise_sigma_k = *np.sigma_k;
  if (np.use_rolling_avg) p_->noise_use_rolling_avg = *np.use_rolling_avg;
  if (np.rolling_m) p_->noise_rolling_m = std::max(1, *np.rolling_m);
  for (auto& [id, r] : p_->reducers) {
    r->set_params(np.capture_frames, np.use_sigma_gate, np.sigma_k, np.use_rolling_avg, np.rolling_m);
  }
}

NoiseParams AppManager::noise_params() const {
  std::lock_guard lock(p_->mutex);
  return NoiseParams{p_->noise_capture_frames, p_->noise_use_sigma_gate, p_->noise_sigma_k,
                     p_->noise_use_rolling_avg, p_->noise_rolling_m};
}

void AppManager::start_noise_capture() {
  std::lock_guard lock(p_->mutex);
  p_->noise_reduce = true;
  for (auto& [id, r] : p_->reducers) r->start_capture(p_->noise_capture_frames);
  p_->noise_capture_pending = true;
}

void AppManager::set_avg_count(int n) {
  std::lock_guard lock(p_->mutex);
  p_->avg_count = std::max(1, n);
  p_->avg_buffers.clear();
}

int AppManager::avg_count() const {
  std::lock_guard lock(p_->mutex);
  return p_->avg_count;
}

void AppManager::set_dark(int channel_id, std::vector<double> intensities) {
  auto dark = std::make_shared<const std::vector<double>>(std::move(intensities));
  std::lock_guard lock(p_->mutex);
  p_->darks[channel_id] = std::move(dark);
}

void AppManager::clear_dark(std::optional<int> channel_id) {
  std::lock_guard lock(p_->mutex);
  if (channel_id) {
    p_->darks.erase(*channel_id);
  } else {
    p_->darks.clear();
  }
}

std::map<int, std::vector<double>> AppManager::dark_spectra() const {
  std::lock_guard lock(p_->mutex);
  std::map<int, std::vector<double>> out;
  for (const auto& [id, d] : p_->darks) out[id] = *d;
  return out;
}

void AppManager::set_dark_spectra(std::map<int, std::vector<double>> darks) {
  std::map<int, std::shared_ptr<const std::vector<double>>> shared;
  for (auto& [id, d] : darks) shared[id] = std::make_shared<const std::vector<double>>(std::move(d));
  std::lock_guard lock(p_->mutex);
  p_->darks = std::move(shared);
}

void AppManager::start_dark_capture(int frames) {
  std::lock_guard lock(p_->mutex);
  p_->dark_frames = std::max(1, frames);
  p_->dark_buffers.clear();
  p_->dark_pending = true;
}

void AppManager::cancel_dark_capture() {
  std::lock_guard lock(p_->mutex);
  p_->dark_pending = false;
  p_->dark_buffers.clear();
}

bool AppManager::is_dark_capture_pending() const {
  std::lock_guard lock(p_->mutex);
  return p_->dark_pending;
}

namespace {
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
      if (k != "wavelength" && k != "irr_val") entry.extra[k] = v;
    }
  }
  std::lock_guard lock(p_->mutex);
  std::string name = trimmed(basename);
  if (name.empty()) name = "irr_" + std::to_string(p_->irr_entries.size());
  p_->irr_entries.erase(std::remove_if(p_->irr_entries.begin(), p_->irr_entries.end(), [&](const auto& e) { return e.first == name; }),
                p_->irr_entries.end());
  p_->irr_entries.emplace_back(name, std::move(entry));
}

void AppManager::clear_irr() {
  std::lock_guard lock(p_->mutex);
  p_->irr_entries.clear();
}

bool AppManager::has_irr_data() const {
  std::lock_guard lock(p_->mutex);
  return !p_->irr_entries.empty();
}

std::vector<std::string> AppManager::irr_names() const {
  std::lock_guard lock(p_->mutex);
  std::vector<std::string> out;
  for (const auto& e : p_->irr_entries) out.push_back(e.first);
  return out;
}

void AppManager::set_stitch_config(const StitchConfig& config) {
  auto copy = std::make_shared<const StitchConfig>(config);
  std::lock_guard lock(p_->mutex);
  p_->stitch_config = std::move(copy);
}

void AppManager::set_drift_reference(std::shared_ptr<const DriftReference> ref) {
  const double now = wall_clock_s();
  std::lock_guard lock(p_->mutex);
  p_->drift_enabled = ref != nullptr;
  p_->drift_ref = std::move(ref);
  if (p_->drift_ref && p_->acquiring) {
    p_->drift_start = now;
  } else {
    p_->drift_start.reset();
  }
}

void AppManager::clear_drift_reference() {
  std::lock_guard lock(p_->mutex);
  p_->drift_ref.reset();
  p_->drift_enabled = false;
}

void AppManager::enable_drift_comp(bool on) {
  std::lock_guard lock(p_->mutex);
  p_->drift_enabled = on && p_->drift_ref != nullptr;
}

bool AppManager::is_drift_comp_active() const {
  std::lock_guard lock(p_->mutex);
  return p_->drift_enabled && p_->drift_ref != nullptr;
}

void AppManager::set_channel_smooth_level(int channel_id, int level) {
  std::lock_guard lock(p_->mutex);
  p_->smooth_levels[channel_id] = std::clamp(level, 0, 3);
}

void AppManager::clear_channel_smooth(std::optional<int> channel_id) {
  std::lock_guard lock(p_->mutex);
  if (channel_id) {
    p_->smooth_levels.erase(*channel_id);
  } else {
    p_->smooth_levels.clear();
  }
}

std::map<int, int> AppManager::channel_smooth_levels() const {
  std::lock_guard lock(p_->mutex);
  return p_->smooth_levels;
}

FramePtr AppManager::get_latest_frame() const {
  std::lock_guard lock(p_->mutex);
  return p_->last_frame;
}

bool AppManager::is_raman_active() const {
  std::lock_guard lock(p_->mutex);
  return p_->raman_active;
}

}  // namespace bl
