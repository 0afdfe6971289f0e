// The four-step Raman workflow (laser → dark background → silicon
// calibration → measuring) and the per-frame conversion to background-
// subtracted counts over a calibrated Raman-shift axis. Configured from the
// GUI thread while the pipe thread converts frames, so every operation runs
// under the session's lock.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"

namespace bl {

/// Raised when a step is called before the workflow allows it.
class RamanStateError : public StateError {
 public:
  using StateError::StateError;
};

/// Raised for an out-of-range laser or integration time, or a wavelength the
/// shift conversion cannot handle.
class RamanInvalidArgument : public InvalidArgument {
 public:
  using InvalidArgument::InvalidArgument;
};

enum class RamanWizardState { SETUP, BACKGROUND, CALIBRATION, MEASURING };

/// "setup", "background", "calibration" or "measuring".
const char* raman_state_value(RamanWizardState state);

struct RamanConfig {
  double laser_nm = 0.0;
  double integration_ms = 0.0;
  double calibration_offset = 0.0;
  std::optional<std::vector<double>> background_wl;
  std::optional<std::vector<double>> background_int;
};

struct RamanFrame {
  std::vector<double> raman_shift;  // cm⁻¹, calibration offset applied
  std::vector<double> net_count;    // raw − background, negatives kept
  std::vector<double> raw_count;
  bool has_background = false;
  bool calibrated = false;
};

class RamanSession {
 public:
  RamanSession() = default;
  RamanSession(const RamanSession&) = delete;
  RamanSession& operator=(const RamanSession&) = delete;

  /// Any state → BACKGROUND; clears offset and background.
  void set_laser(double laser_nm, double integration_ms);
  /// Only in BACKGROUND; stores copies.
  void set_background(std::span<const double> wl, std::span<const double> intensities);
  void confirm_background();
  void skip_background();
  /// Measures the silicon line on the uncorrected axis and, when found, sets
  /// the offset that moves it to 520 cm⁻¹. Returns the found position.
  std::optional<double> calibrate_from_si(std::span<const double> wl, std::span<const double> intensities);
  void confirm_calibration(bool skip = false);
  /// Background-subtracted counts over the calibrated shift axis; changes nothing.
  RamanFrame process_frame(std::span<const double> wl, std::span<const double> raw_count) const;
  void reset();
  RamanConfig get_config() const;
  RamanWizardState get_state() const;
  /// Text value of the current state, as shown outside ("setup", …).
  std::string state_value() const;

 private:
  RamanFrame process_locked(std::span<const double> wl, std::span<const double> raw_count,
                            bool with_offset) const;

  mutable std::mutex mutex_;
  RamanWizardState state_ = RamanWizardState::SETUP;
  std::optional<double> laser_nm_;
  std::optional<double> integration_ms_;
  double offset_cm_ = 0.0;
  std::optional<std::vector<double>> background_wl_;
  std::optional<std::vector<double>> background_int_;
};

}  // namespace bl
