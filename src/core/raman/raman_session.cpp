/*
 * Holds the laser, background and calibration offset of a Raman measurement and turns raw counts
 * into frames with them. set_laser starts the sequence; the background and calibration steps then
 * move the state on to MEASURING. Both calibrate_from_si and process_frame go through
 * process_locked, which subtracts the background and converts wavelengths to shifts; they differ
 * in whether the stored offset is added. Frame conversion depends on a laser being set, not on the
 * state.
 */
#include "raman/raman_session.h"

#include <cmath>

#include "numerics/interpolation.h"
#include "numerics/length_check.h"
#include "raman/raman_ops.h"
#include "raman/raman_text.h"

namespace bl {
namespace {

using raman_detail::num_text;

std::vector<double> to_vec(std::span<const double> s) {
  return {s.begin(), s.end()};
}

// Background evaluated on the frame's axis, end values held outside its
// range; nothing when it cannot be interpolated.
std::optional<std::vector<double>> background_on(std::span<const double> wl, const std::vector<double>& bg_wl,
                                                 const std::vector<double>& bg_int) {
  if (bg_wl.size() < 2 || bg_wl.size() != bg_int.size()) return std::nullopt;
  // Interpolation needs a strictly ascending axis; the negated test rejects repeated wavelengths
  // such as 500, 500 and NaN as well.
  for (size_t i = 1; i < bg_wl.size(); ++i) {
    if (!(bg_wl[i] > bg_wl[i - 1])) return std::nullopt;
  }
  try {
    return interp_clamped(wl, bg_wl, bg_int);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

const char* raman_state_value(RamanWizardState state) {
  switch (state) {
    case RamanWizardState::SETUP:
      return "setup";
    case RamanWizardState::BACKGROUND:
      return "background";
    case RamanWizardState::CALIBRATION:
      return "calibration";
    case RamanWizardState::MEASURING:
      return "measuring";
  }
  // Reached only by a value that is none of the enumerators.
  return "setup";
}

void RamanSession::set_laser(double laser_nm, double integration_ms) {
  // Written as a negated range so that NaN is refused too. Both checks come before any assignment,
  // so a refused call leaves the session as it was.
  if (!(laser_nm >= 200.0 && laser_nm <= 2000.0)) {
    throw RamanInvalidArgument("激光波长须在 200–2000 nm 之间，收到 " + num_text(laser_nm) + " nm");
  }
  if (!(integration_ms >= 1.0 && integration_ms <= 300000.0)) {
    throw RamanInvalidArgument("积分时间须在 1–300000 ms 之间，收到 " + num_text(integration_ms) + " ms");
  }
  std::lock_guard lock(mutex_);
  laser_nm_ = laser_nm;
  integration_ms_ = integration_ms;
  // The old offset was measured on the previous laser's shift axis and the old background at the
  // previous integration time, so neither carries over.
  offset_cm_ = 0.0;
  background_wl_.reset();
  background_int_.reset();
  state_ = RamanWizardState::BACKGROUND;
}

void RamanSession::set_background(std::span<const double> wl, std::span<const double> intensities) {
  std::lock_guard lock(mutex_);
  if (state_ != RamanWizardState::BACKGROUND) {
    throw RamanStateError(std::string("当前状态为 ") + raman_state_value(state_) +
                          "，须在 BACKGROUND 状态下保存背景");
  }
  // The state stays at BACKGROUND, so a later call can replace the stored frame. Lengths are not
  // compared here; background_on gives nothing for a pair that differs.
  background_wl_ = to_vec(wl);
  background_int_ = to_vec(intensities);
}

void RamanSession::confirm_background() {
  std::lock_guard lock(mutex_);
  if (!background_int_) throw RamanStateError("请先调用 set_background() 保存背景帧");
  state_ = RamanWizardState::CALIBRATION;
}

void RamanSession::skip_background() {
  std::lock_guard lock(mutex_);
  if (!laser_nm_) throw RamanStateError("请先调用 set_laser()");
  state_ = RamanWizardState::CALIBRATION;
}

std::optional<double> RamanSession::calibrate_from_si(std::span<const double> wl,
                                                      std::span<const double> intensities) {
  std::lock_guard lock(mutex_);
  // Measuring without the stored offset makes a repeated calibration replace the old value instead
  // of adding to it. A line found at 518.8 gives 520 − 518.8 = 1.2. When no line is found, the
  // earlier offset stays.
  const RamanFrame frame = process_locked(wl, intensities, /*with_offset=*/false);
  const auto found = find_si_peak(frame.raman_shift, frame.net_count, 500.0, 540.0);
  if (found) offset_cm_ = compute_calibration_offset(*found);
  return found;
}

void RamanSession::confirm_calibration(bool skip) {
  std::lock_guard lock(mutex_);
  // Skipping also discards an offset that calibrate_from_si has already set.
  if (skip) offset_cm_ = 0.0;
  state_ = RamanWizardState::MEASURING;
}

RamanFrame RamanSession::process_frame(std::span<const double> wl, std::span<const double> raw_count) const {
  std::lock_guard lock(mutex_);
  return process_locked(wl, raw_count, /*with_offset=*/true);
}

// The caller must hold mutex_. It is not recursive, which is why calibrate_from_si calls this
// function rather than process_frame, whose second lock would be undefined behaviour.
RamanFrame RamanSession::process_locked(std::span<const double> wl, std::span<const double> raw_count,
                                        bool with_offset) const {
  if (!laser_nm_) throw RamanStateError("请先完成向导设置（调用 set_laser()）");
  // Mismatched arrays would pair counts with the wrong wavelengths.
  if (wl.size() != raw_count.size()) {
    throw RamanInvalidArgument(length_mismatch_message(wl.size(), raw_count.size()));
  }
  RamanFrame frame;
  frame.raw_count = to_vec(raw_count);
  frame.net_count = frame.raw_count;
  if (background_int_) {
    // Tells that a background is stored; net_count stays equal to raw_count when background_on
    // gives nothing.
    frame.has_background = true;
    if (auto bg = background_on(wl, *background_wl_, *background_int_)) {
      for (size_t i = 0; i < frame.net_count.size(); ++i) frame.net_count[i] -= (*bg)[i];
    }
  }
  std::vector<double> shift;
  // Rethrown as the session's own exception type, so callers see one type for both bad lengths and
  // bad wavelengths.
  try {
    shift = wl_to_raman_shift(wl, *laser_nm_);
  } catch (const InvalidArgument& e) {
    throw RamanInvalidArgument(e.what());
  }
  const double offset = with_offset ? offset_cm_ : 0.0;
  // With a 532 nm laser, 547.1 nm converts to about 518.8 cm⁻¹, and an offset of 1.2 brings it to
  // 520.0.
  frame.raman_shift = with_offset ? apply_offset(shift, offset) : std::move(shift);
  frame.calibrated = offset_cm_ != 0.0;
  return frame;
}

void RamanSession::reset() {
  std::lock_guard lock(mutex_);
  state_ = RamanWizardState::SETUP;
  laser_nm_.reset();
  integration_ms_.reset();
  background_wl_.reset();
  background_int_.reset();
  offset_cm_ = 0.0;
}

RamanConfig RamanSession::get_config() const {
  std::lock_guard lock(mutex_);
  if (!laser_nm_) throw RamanStateError("向导尚未完成，laser_nm 未设置");
  RamanConfig cfg;
  cfg.laser_nm = *laser_nm_;
  cfg.integration_ms = integration_ms_.value_or(0.0);
  cfg.calibration_offset = offset_cm_;
  cfg.background_wl = background_wl_;
  cfg.background_int = background_int_;
  // The backgrounds are copied while the lock is held, so the result does not change with later
  // steps.
  return cfg;
}

RamanWizardState RamanSession::get_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string RamanSession::state_value() const {
  // get_state takes the lock itself, so this must not be called with mutex_ already held.
  return raman_state_value(get_state());
}

}  // namespace bl
