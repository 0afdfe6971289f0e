// The window's observed state: operations, their signals, and the rules that
// derive what is drawn (axis texts, the R/T/A transform, the reset view).
#include "window_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QRegularExpression>

#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "numerics/interpolation.h"
#include "spectrum_ops/spectrum_calc.h"

namespace bl {

namespace {

// These three modes need a dark and a reference; other modes show the samples as they arrive.
bool is_rta_mode(const QString& m) {
  return m == "R" || m == "T" || m == "A";
}

// Smallest and largest value, ignoring NaN: {NaN, 400, 700} gives 400 and 700. Empty or all-NaN
// input leaves the start values infinite and gives no span, and so does an infinite sample.
std::optional<std::pair<double, double>> span_of(const std::vector<double>& v) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double x : v) {
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
  return std::make_pair(lo, hi);
}

}  // namespace

WindowState::WindowState(QObject* parent) : QObject(parent) {}

std::shared_ptr<PipeClient> WindowState::pipe_client() const {
  return manager_ ? manager_->pipe_client() : nullptr;
}

bool WindowState::raman_active() const {
  return manager_ && manager_->is_raman_active();
}

// ---------------------------------------------------------------- acquisition

void WindowState::begin_acquisition(Acquisition mode) {
  // Cleared before the signal, so listeners to acquisition_starting already see that no frame
  // belongs to the new run. That signal goes out even if the mode stays the same, whereas
  // acquisition_changed needs a real change.
  frame_since_start_ = false;
  emit acquisition_starting(mode);
  set_acquisition(mode);
}

void WindowState::set_acquisition(Acquisition mode) {
  if (mode == acquisition_) return;
  acquisition_ = mode;
  // The run details go before acquisition_changed is emitted, so its listeners do not find a
  // finished multi-run beside another mode. acquisition_ is already the new value when
  // multi_run_changed fires.
  if (mode != Acquisition::MultiRun) set_multi_run(std::nullopt);
  emit acquisition_changed(mode);
}

void WindowState::end_acquisition() {
  set_acquisition(Acquisition::Stopped);
  // Sent even if the state was already stopped, and after acquisition_changed when it was not.
  emit acquisition_ended();
}

void WindowState::sync_acquisition() {
  // Brings the state in line with the manager. The manager's flag does not tell the kind of run,
  // so an unexpected one is taken as continuous; a mode already known while it runs is kept.
  const bool running = manager_ && manager_->is_acquiring();
  if (running && !is_acquiring())
    set_acquisition(Acquisition::Continuous);
  else if (!running && is_acquiring())
    set_acquisition(Acquisition::Stopped);
}

void WindowState::set_trigger_mode(int mode) {
  if (mode == trigger_mode_) return;
  trigger_mode_ = mode;
  emit trigger_mode_changed(mode);
}

void WindowState::set_multi_run(std::optional<MultiRun> run) {
  if (run == multi_run_) return;
  multi_run_ = std::move(run);
  emit multi_run_changed();
}

void WindowState::hold_device_polling(bool hold) {
  // There is no check for an equal value here: each call emits, also when the hold is repeated.
  polling_held_ = hold;
  emit polling_hold_changed(hold);
}

// ---------------------------------------------------------------- live frame

void WindowState::set_live_frame(const FramePtr& frame) {
  // An empty frame leaves the last one on display, and front() below needs at least one channel.
  if (!frame || frame->empty()) return;
  live_.channels = frame;
  frame_since_start_ = true;
  // The first channel is also kept separately as the main curve, which reset_xlim uses for the
  // axis. The other channels stay reachable through live_.channels.
  const SpecChannel& first = frame->front();
  live_.wl = first.wl;
  live_.intensities = first.intensities;
  live_.wl_nm = first.wl_nm;
  emit live_frame_changed();
}

void WindowState::set_live_peak(const PeakResult& peak) {
  live_.latest_peak = peak;
  emit live_peak_changed();
}

void WindowState::clear_live() {
  // Drops the channels, the curve and the peak together. frame_since_start_ is left as it is; only
  // begin_acquisition clears it.
  live_ = LiveFrame{};
  emit live_frame_changed();
}

// ---------------------------------------------------------------- channels

void WindowState::set_devices(const DeviceList& devices) {
  // Taken before the list is replaced, so that the end of the function can tell whether the
  // connection state flipped.
  const bool was = connected();
  devices_ = devices;
  for (auto it = channels_.begin(); it != channels_.end();) {
    // Settings of channels that are gone are dropped. With settings for 1 and 2 and devices 2 and
    // 3, only those of 2 remain; 3 has none until set_channel supplies them.
    const bool still = std::any_of(devices.begin(), devices.end(),
                                   [&](const DeviceEntry& d) { return d.channel_id == it->first; });
    it = still ? std::next(it) : channels_.erase(it);
  }
  // Listeners hear of the new devices first and of a changed connection second; replacing one
  // device by another emits only the first signal.
  emit devices_changed(devices);
  if (was != connected()) emit connection_changed(connected());
}

std::optional<int> WindowState::integration_ms(int channel_id) const {
  const auto it = channels_.find(channel_id);
  // A channel without settings gives no value instead of a made-up default.
  if (it == channels_.end()) return std::nullopt;
  return it->second.integration_ms;
}

void WindowState::set_channel(const ChannelSettings& settings) {
  // The one place that creates a channel's settings. It replaces them whole and emits even if
  // nothing differs.
  channels_[settings.channel_id] = settings;
  emit channel_changed(settings.channel_id);
}

void WindowState::set_applied_integration(int channel_id, int ms) {
  auto it = channels_.find(channel_id);
  // An unknown channel is ignored, so a report that arrives after a disconnect does not bring its
  // settings back. The smoothing and silent setters below follow the same rule.
  if (it == channels_.end() || it->second.integration_ms == ms) return;
  it->second.integration_ms = ms;
  emit channel_changed(channel_id);
}

void WindowState::set_channel_smoothing(int channel_id, int level) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end() || it->second.smoothing == level) return;
  it->second.smoothing = level;
  emit channel_changed(channel_id);
}

void WindowState::set_channel_silent(int channel_id, bool silent) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end() || it->second.silent == silent) return;
  it->second.silent = silent;
  emit channel_changed(channel_id);
}

void WindowState::set_auto_integration(bool on) {
  if (on == auto_integration_) return;
  auto_integration_ = on;
  emit auto_integration_changed(on);
}

// ---------------------------------------------------------------- view

void WindowState::set_view_role(SpectrumTab role) {
  if (role == view_role_) return;
  view_role_ = role;
  emit view_changed();
  // Locked views are stored per tab, so changing the tab also changes which lock applies.
  emit locked_view_changed();
}

void WindowState::set_view_mode(const QString& mode) {
  // R, T and A fall back to raw unless both a dark and a reference exist. The test is made only at
  // this moment, which is why transform_live_channel checks its data again for each channel.
  const QString v = (is_rta_mode(mode) && !(has_dark() && has_reference())) ? QString("raw") : mode;
  if (v == view_mode_) return;
  view_mode_ = v;
  emit view_changed();
}

void WindowState::set_signal_mode(const QString& mode) {
  if (mode == signal_mode_) return;
  signal_mode_ = mode;
  emit view_changed();
}

std::optional<LockedView> WindowState::locked_view(SpectrumTab role) const {
  const auto it = locked_views_.find(role);
  if (it == locked_views_.end()) return std::nullopt;
  return it->second;
}

void WindowState::lock_view(const LockedView& view) {
  // The lock belongs to the current tab only; an equal one is not stored or announced again.
  const auto it = locked_views_.find(view_role_);
  if (it != locked_views_.end() && it->second == view) return;
  locked_views_[view_role_] = view;
  emit locked_view_changed();
}

void WindowState::unlock_view() {
  // erase returns how many locks it removed, so unlocking a tab without a lock emits nothing.
  if (locked_views_.erase(view_role_) > 0) emit locked_view_changed();
}

void WindowState::unlock_all_views() {
  if (locked_views_.empty()) return;
  locked_views_.clear();
  emit locked_view_changed();
}

void WindowState::set_active_tool(const QString& tool) {
  if (tool == active_tool_) return;
  active_tool_ = tool;
  emit tools_changed();
}

void WindowState::set_peak_line_pct(double pct) {
  if (pct == peak_line_pct_) return;
  peak_line_pct_ = pct;
  emit tools_changed();
}

// ---------------------------------------------------------------- axis texts

QString WindowState::ylabel() const {
  // reset_ylim picks its range by comparing these texts, so a changed wording or unit has to be
  // changed there as well.
  switch (view_role_) {
    case SpectrumTab::Irradiance:
      // The unit follows what is drawn: raw counts when no irradiance is.
      return irradiance_shown() ? "µW·cm⁻²·nm⁻¹" : "Count";
    // Without a dark and a reference the live curves stay counts, and are
    // labelled so.
    case SpectrumTab::Transmittance:
      return transform_shown() ? "透过率 (%)" : "Count";
    case SpectrumTab::Reflectance:
      return transform_shown() ? "反射率 (%)" : "Count";
    case SpectrumTab::Absorbance:
      return transform_shown() ? "吸收度" : "Count";
    default:
      return "Count";
  }
}

bool WindowState::transform_shown() const {
  // True only if the tab asks for a transform and the view mode is that very one. A tab that wants
  // "T" while the mode is "raw" or "R" is therefore labelled as counts.
  const QString wanted = transform_view(view_role_);
  return wanted != "raw" && view_mode_ == wanted;
}

// The hint for the user, empty when nothing is missing. The dark is tested before the reference,
// so with both missing only the dark is named.
QString WindowState::missing_for_view() const {
  const QString tab = spectrum_tab_text(view_role_);
  const QString shown = "当前显示原始计数";
  // These two tabs need a dark but no reference.
  if (view_role_ == SpectrumTab::Background || view_role_ == SpectrumTab::Irradiance) {
    if (!has_dark()) return QString("%1需要暗背景：尚未采集暗背景，%2").arg(tab, shown);
    return {};
  }
  // A tab without a transform has no requirements.
  if (transform_view(view_role_) == "raw") return {};
  if (!has_dark()) return QString("%1需要暗背景：尚未采集暗背景，%2").arg(tab, shown);
  if (!has_reference()) return QString("%1需要参考光谱：尚未采集参考光谱，%2").arg(tab, shown);
  return {};
}

bool WindowState::use_nm_x() const {
  // In Raman mode only the Raman tab uses the shift axis; the other tabs go on showing nanometres.
  return raman_active() && view_role_ != SpectrumTab::Raman;
}

QString WindowState::xlabel() const {
  if (raman_active()) return use_nm_x() ? "波长 (nm)" : "Raman Shift (cm⁻¹)";
  return "波长 (nm)";
}

std::span<const double> WindowState::x_of(std::span<const double> x,
                                          const std::optional<std::vector<double>>& wl_nm) const {
  // Both results are views into the caller's data and not copies, so the arrays passed in must
  // outlive the returned span.
  if (wl_nm && use_nm_x()) return *wl_nm;
  return x;
}

std::vector<double> WindowState::transform_live_channel(int channel_id, std::span<const double> x,
                                                        std::span<const double> y) {
  // The samples are copied first, so a view without a transform, or one with missing data, can
  // hand back unchanged counts.
  std::vector<double> out(y.begin(), y.end());
  // The pipeline already subtracts the dark in the background mode; the
  // view shows that one subtraction, so only R/T/A transform here.
  if (!is_rta_mode(view_mode_)) return out;
  // A failing calculation ends in a notice and the original counts, so the exception does not
  // reach the caller.
  try {
    std::optional<std::vector<double>> dark;
    std::map<int, std::vector<double>> darks;
    if (manager_) darks = manager_->dark_spectra();
    if (auto it = darks.find(channel_id); it != darks.end() && !it->second.empty()) {
      // A dark of equal length is used sample for sample, without interpolation. Otherwise it is
      // resampled, which needs two points on either side.
      if (it->second.size() == out.size()) {
        dark = it->second;
      } else if (x.size() > 1 && it->second.size() > 1) {
        // The dark's samples are taken as evenly spaced over the channel's span.
        const size_t m = it->second.size();
        // Three dark samples over a channel from 400 to 800 nm are placed at 400, 600 and 800. The
        // size test above keeps the divisor m - 1 from being zero.
        std::vector<double> dx(m);
        for (size_t i = 0; i < m; ++i)
          dx[i] = x.front() + (x.back() - x.front()) * static_cast<double>(i) / static_cast<double>(m - 1);
        dark = interp_clamped(x, dx, it->second);
      }
    }
    const auto ref_it = references_.find(channel_id);
    if (ref_it == references_.end() || !dark || x.size() < 2) {
      // The flag holds back further notices until a channel passes this check or new references
      // arrive, since this function can run for every live frame.
      if (!rta_missing_shown_) {
        rta_missing_shown_ = true;
        QStringList refs, dks;
        for (const auto& [k, v] : references_) refs << QString::number(k);
        for (const auto& [k, v] : darks) dks << QString::number(k);
        emit notice(QString("[%1 数据缺失] CH%2 ref通道=[%3] dark通道=[%4]")
                        .arg(view_mode_)
                        .arg(channel_id)
                        .arg(refs.join(", "), dks.join(", ")));
      }
      return out;
    }
    rta_missing_shown_ = false;
    // The reference carries its own wavelengths, so it is interpolated onto the live axis before
    // samples are combined by index.
    const std::vector<double> ref = interp_clamped(x, ref_it->second.first, ref_it->second.second);
    // With the pipeline subtracting, the dark is added back before R/T/A.
    const int k = (manager_ && manager_->algo_flags().bg.value_or(false)) ? 1 : 0;
    // With a raw sample of 1000 and a dark of 100 the pipeline delivers 900, and k = 1 restores
    // 1000. Without this the calculations below, which are given the dark as well, would take it
    // off twice. The index relies on x and y having equal length.
    std::vector<double> sample(out.size());
    for (size_t i = 0; i < out.size(); ++i) sample[i] = out[i] + k * (*dark)[i];
    // Absorbance is worked out from transmittance as a fraction, so it leaves before the scaling
    // to percent below.
    if (view_mode_ == "A") return calc_absorbance(calc_transmittance(sample, *dark, ref));
    std::vector<double> r =
        view_mode_ == "R" ? calc_reflectance(sample, *dark, ref) : calc_transmittance(sample, *dark, ref);
    // A ratio of 0.5 becomes 50, matching the axis text in percent and the fixed range of
    // reset_ylim.
    for (double& v : r) v *= 100.0;
    return r;
  } catch (const std::exception& e) {
    emit notice(QString("%1 变换失败：%2").arg(view_mode_, QString::fromUtf8(e.what())));
    return std::vector<double>(y.begin(), y.end());
  }
}

namespace {

QString y_unit_of_type(const std::string& t) {
  if (t == "irradiance" || t == "transmittance" || t == "reflectance" || t == "absorbance")
    return QString::fromStdString(t);
  return "count";  // counts, Raman counts, and spectra of unknown type
}

}  // namespace

QString WindowState::entry_unit(const ListEntry& e) const {
  // A Raman entry that carries its wavelengths counts as nanometres when the view is in
  // nanometres, because x_of then draws it on that axis.
  const bool shift = e.data.data_type == "raman_shift" && !(e.wl_nm && use_nm_x());
  // Same "x|y" form as view_unit, for example "nm|irradiance", so the two strings can be compared
  // directly.
  return QString("%1|%2").arg(shift ? "cm-1" : "nm", y_unit_of_type(e.data.data_type));
}

QString WindowState::view_unit() const {
  const QString x = (raman_active() && !use_nm_x()) ? "cm-1" : "nm";
  // Follows the same conditions as ylabel: without the correction or transform in effect the unit
  // is count, whatever the tab is called.
  switch (view_role_) {
    case SpectrumTab::Irradiance:
      return x + (irradiance_shown() ? "|irradiance" : "|count");
    case SpectrumTab::Transmittance:
      return x + (transform_shown() ? "|transmittance" : "|count");
    case SpectrumTab::Reflectance:
      return x + (transform_shown() ? "|reflectance" : "|count");
    case SpectrumTab::Absorbance:
      return x + (transform_shown() ? "|absorbance" : "|count");
    default:
      return x + "|count";
  }
}

// Tries the sources in a fixed order and gives no range when none has a usable axis. In Raman mode
// these are the live axis and then the list; otherwise the instrument's axes, the live axis and
// the list.
std::optional<AxisRange> WindowState::reset_xlim() const {
  if (raman_active()) {
    std::optional<std::pair<double, double>> s;
    if (live_.wl) s = span_of(*live_.wl);
    if (!s) {
      for (const ListEntry& e : spectra_)
        if (e.data.visible && e.data.data_type == "raman_shift" && !e.data.wavelengths.empty()) {
          // The first visible Raman entry with an axis decides; later entries do not widen the
          // range.
          s = span_of(e.data.wavelengths);
          break;
        }
    }
    if (!s) return std::nullopt;
    return AxisRange{s->first - display::RESET_X_MARGIN_RAMAN_CM1,
                     s->second + display::RESET_X_MARGIN_RAMAN_CM1};
  }
  const double m = display::RESET_X_MARGIN_NM;
  if (auto pc = pipe_client()) {
    // The range covers all channel axes together: 200–400 nm and 380–1000 nm give 200 to 1000,
    // plus the margin on both sides.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& [cid, axis] : pc->channel_axes()) {
      if (axis.empty()) continue;
      if (auto s = span_of(axis)) {
        lo = std::min(lo, s->first);
        hi = std::max(hi, s->second);
      }
    }
    // Still infinite means that no channel offered a usable axis, so the client's common
    // wavelengths are tried.
    if (!std::isfinite(lo)) {
      if (auto s = span_of(pc->wavelengths())) {
        lo = s->first;
        hi = s->second;
      }
    }
    if (std::isfinite(lo) && std::isfinite(hi)) return AxisRange{lo - m, hi + m};
  }
  if (live_.wl) {
    // A live axis that does not reach above 200 is passed over and the search goes on with the
    // list, where the same limit applies.
    if (auto s = span_of(*live_.wl); s && s->second > 200) return AxisRange{s->first - m, s->second + m};
  }
  for (const ListEntry& e : spectra_) {
    // Raman entries are left out because their axis is a shift in cm⁻¹ and would not fit a
    // nanometre range.
    if (!e.data.visible || e.data.wavelengths.empty() || e.data.data_type == "raman_shift") continue;
    if (auto s = span_of(e.data.wavelengths); s && s->second > 200)
      return AxisRange{s->first - m, s->second + m};
  }
  return std::nullopt;
}

AxisRange WindowState::reset_ylim() const {
  const QString yl = ylabel();
  const double full = display::SPECTROMETER_ADC_FULLSCALE + display::RESET_Y_OVER_ADC;
  // Gathers the finite intensities of the live channels and the visible entries. The first live
  // channel can come in twice, which does not matter for a minimum or maximum.
  auto collect = [this] {
    std::vector<double> v;
    auto add = [&v](const std::vector<double>& a) {
      for (double x : a)
        if (std::isfinite(x)) v.push_back(x);
    };
    if (live_.intensities) add(*live_.intensities);
    if (live_.channels)
      for (const SpecChannel& ch : *live_.channels) add(ch.intensities);
    for (const ListEntry& e : spectra_)
      if (e.data.visible) add(e.data.intensities);
    return v;
  };
  // Counts get a fixed range from the converter's full scale, so the axis does not move with the
  // signal.
  if (yl == "Count") return AxisRange{0, full};
  if (yl == "µW·cm⁻²·nm⁻¹") {
    const auto v = collect();
    if (v.empty()) return AxisRange{0, 1};
    const double m = *std::max_element(v.begin(), v.end());
    // Leaves about 12 % of headroom: a peak of 100 gives 113. The added 1 keeps the axis from
    // having no height when the peak is 0.
    return AxisRange{0, std::max(1.12 * m + 1, m + 1)};
  }
  // Percent views have a fixed range with a little room above 100.
  if (yl.contains("透过率") || yl.contains("反射率")) return AxisRange{0, 105};
  if (yl.contains("吸收度")) {
    const auto v = collect();
    if (v.empty()) return AxisRange{0, 1};
    const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
    // The padding is 8 % of the spread, so values from 0 to 2 get 0.16 on each side. Equal values
    // have no spread and get 0.5 instead, which keeps the axis from collapsing.
    const double pad = *mx > *mn ? 0.08 * (*mx - *mn) : 0.5;
    return AxisRange{*mn - pad, *mx + pad};
  }
  return AxisRange{0, full};
}

// ---------------------------------------------------------------- corrections

bool WindowState::has_dark() const {
  // One channel with a dark is enough; whether a certain channel has its own is checked in
  // transform_live_channel.
  return !dark_channels().empty();
}

std::set<int> WindowState::dark_channels() const {
  std::set<int> out;
  if (!manager_) return out;
  // The manager owns the darks; the window never keeps a copy that could differ.
  for (const auto& [cid, d] : manager_->dark_spectra())
    if (!d.empty()) out.insert(cid);
  return out;
}

void WindowState::refresh_darks() {
  const std::set<int> now = dark_channels();
  // darks_ remembers only which channels had a dark at the last look, not the samples, and serves
  // to detect a change in that set.
  if (now == darks_) return;
  darks_ = now;
  emit corrections_changed();
}

int WindowState::claim_snapshot_number() {
  static const QRegularExpression label(QStringLiteral("^快照-(\\d+)(-CH\\d+)?$"));
  // The new number lies above both the counter and the labels in the list. With the counter at 4
  // and an entry named 快照-7-CH2 the result is 8, so a snapshot does not repeat a number already in
  // the list.
  int n = snapshot_number_ + 1;
  for (const ListEntry& e : spectra_) {
    const QRegularExpressionMatch m = label.match(QString::fromStdString(e.data.label));
    if (m.hasMatch()) n = std::max(n, m.captured(1).toInt() + 1);
  }
  // The counter moves as soon as the number is claimed. Only an undo sets it back.
  snapshot_number_ = n;
  return n;
}

int WindowState::unsaved_count() const {
  // Entries marked live_frozen are left out of the count even if they are not saved.
  return static_cast<int>(std::count_if(spectra_.begin(), spectra_.end(),
                                        [](const ListEntry& e) { return !e.live_frozen && !e.saved; }));
}

void WindowState::push_undo(const QString& what) {
  // Has to be called before the list is changed, because it stores the whole list as it is now,
  // together with the snapshot counter. Beyond UNDO_DEPTH steps the oldest is dropped.
  undo_.push_back({what, spectra_, snapshot_number_});
  if (undo_.size() > UNDO_DEPTH) undo_.erase(undo_.begin());
}

std::optional<QString> WindowState::undo() {
  if (undo_.empty()) return std::nullopt;
  // Moved out before pop_back, which destroys the element that back() refers to.
  UndoStep step = std::move(undo_.back());
  undo_.pop_back();
  spectra_ = std::move(step.entries);
  // A snapshot taken back gives its number back.
  snapshot_number_ = step.snapshot_number;
  const QString what = step.what;
  // Goes through the notifier so that a current row beyond the restored list is cleared as well.
  notify_spectra_changed();
  return what;
}

void WindowState::set_reference_conditions(std::map<int, CorrectionConditions> conditions) {
  // Call this after set_references, which clears the conditions; in the opposite order they would
  // be lost.
  reference_conditions_ = std::move(conditions);
  emit corrections_changed();
}

void WindowState::set_references(ReferenceMap refs) {
  references_ = std::move(refs);
  // Conditions belong to the references they came with.
  reference_conditions_.clear();
  // New references allow the missing-data notice to appear again.
  rta_missing_shown_ = false;
  // Brought up to date here because the signal below covers a changed dark too; refresh_darks then
  // does not announce the same change again.
  darks_ = dark_channels();
  emit corrections_changed();
}

void WindowState::update_irr_range() {
  // The range spans all calibration files: 250–400 nm and 350–1000 nm give 250 to 1000. No signal
  // is sent from here; the callers emit once the range is set.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& [n, d] : calibration_) {
    for (double w : d.wavelength) {
      if (std::isnan(w)) continue;
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
  }
  // Without two different finite limits the range is {0, 0}, which stands for no range. That
  // covers an empty calibration and one with a single wavelength.
  if (std::isfinite(lo) && std::isfinite(hi) && lo < hi)
    irr_range_ = {lo, hi};
  else
    irr_range_ = {0.0, 0.0};
}

void WindowState::set_calibration(CalibrationFiles files, bool uv_fiber_correction) {
  calibration_ = std::move(files);
  uv_fiber_correction_ = uv_fiber_correction;
  // Computed before the signal, so listeners read a range that matches the new files.
  update_irr_range();
  emit corrections_changed();
}

void WindowState::add_calibration_file(std::string name, IrrEntry entry) {
  calibration_.emplace_back(std::move(name), std::move(entry));
  update_irr_range();
  emit corrections_changed();
}

void WindowState::clear_calibration() {
  calibration_.clear();
  irr_range_ = {0.0, 0.0};
  emit corrections_changed();
}

void WindowState::set_irradiance_switch(bool on) {
  if (on == irradiance_switch_) return;
  irradiance_switch_ = on;
  // The specific signal goes first, then the general one for listeners that watch corrections as a
  // whole. set_background_active does the same.
  emit irradiance_switch_changed(on);
  emit corrections_changed();
}

void WindowState::set_background_active(bool on) {
  if (on == background_active_) return;
  background_active_ = on;
  emit background_active_changed(on);
  emit corrections_changed();
}

bool WindowState::irradiance_shown() const {
  // Uncorrected counts through a calibration are not an irradiance and are
  // never labelled one.
  if (calibration_.empty() || !irradiance_switch_ || !manager_) return false;
  const AlgoFlags f = manager_->algo_flags();
  // The window's switch is not enough: the manager's flags must show that both the irradiance and
  // the background step are on. An unset flag counts as off.
  return f.irr.value_or(false) && f.bg.value_or(false) && has_dark();
}

// ---------------------------------------------------------------- TEC

void WindowState::set_tec(const TecState& tec) {
  if (tec == tec_) return;
  tec_ = tec;
  emit tec_changed();
}

// ---------------------------------------------------------------- spectrum list

void WindowState::notify_spectra_changed() {
  // If the list shrinks from 5 entries to 3 while row 4 is current, the row becomes -1. No
  // current_row_changed is sent for this, so listeners to spectra_changed should read the row
  // again.
  if (current_row_ >= static_cast<int>(spectra_.size())) current_row_ = -1;
  emit spectra_changed();
}

void WindowState::set_live_visible(bool visible) {
  if (visible == live_visible_) return;
  live_visible_ = visible;
  // The live curve's visibility is announced with the list's signal, so one listener can handle
  // both.
  emit spectra_changed();
}

void WindowState::set_library_preview(std::optional<LibraryRecord> record) {
  // Replaced without comparison, so each call emits; an empty value removes the preview.
  library_preview_ = std::move(record);
  emit spectra_changed();
}

void WindowState::set_entries_off_axis(std::set<int> positions) {
  if (positions == off_axis_) return;
  off_axis_ = std::move(positions);
  emit entries_off_axis_changed();
}

void WindowState::set_current_row(int row) {
  // The row is stored as given, without a check against the list; only notify_spectra_changed
  // clears one that lies past the end.
  if (row == current_row_) return;
  current_row_ = row;
  emit current_row_changed(row);
}

void WindowState::set_checked_rows(std::set<int> rows) {
  // An equal set ends here, so a view that writes back its own selection does not set off another
  // round of signals.
  if (rows == checked_rows_) return;
  checked_rows_ = std::move(rows);
  emit checked_rows_changed();
}

}  // namespace bl
