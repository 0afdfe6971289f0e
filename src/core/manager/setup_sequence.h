// The acquisition steps of a measurement setup, shared by the setup wizard
// and `brightlane-cli setup`: the six measurement modes and the step each
// takes after the background, fresh single frames, and the silicon line of
// the Raman calibration.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "manager/spec_channel.h"

namespace bl {

class AppManager;

// What a mode acquires after the (always offered) background.
enum class SetupStep { silicon, reference, done };

struct SetupMode {
  const char* key;    // "background", "raman", ...
  const char* label;  // the label the main window acts on: "扣背景", "拉曼", ...
  SetupStep after_background;
};

// The six modes in the order the wizard lists them.
std::span<const SetupMode> setup_modes();
const SetupMode* find_setup_mode(std::string_view key);

inline constexpr double DEFAULT_LASER_NM = 532.0;
// Half width of the window searched for the silicon line, nm.
inline constexpr double SI_WINDOW_HALF_NM = 10.0;

// The laser line written in `text`, trimmed; DEFAULT_LASER_NM when it is not
// a positive finite number (a laser at zero or below would put the silicon
// line at infinity).
double laser_nm_from_text(const QString& text);
// Where the 520 cm⁻¹ silicon line lies for a laser line, nm.
double si_theory_nm(double laser_nm);
// The window searched for it, nm, centred on the rounded theoretical position.
std::pair<double, double> si_search_window_nm(double laser_nm);
// The wavelength of the strongest sample inside the search window (the first
// on ties); nothing when no sample lies in it. NaN samples are skipped.
std::optional<double> suspected_si_peak_nm(std::span<const double> wl, std::span<const double> intensities,
                                           double laser_nm);

// Asks the driver for one exposure and waits up to `wait_ms` for the frame it
// produces: the first frame the manager holds that is not the one it held
// before the request. Nothing when none came in time; an older frame is
// never taken for it (a background must be the shaded exposure, a reference
// the one with the sample in place). `pump` runs between checks (the GUI
// processes its events there).
FramePtr request_fresh_frame(AppManager& manager, double wait_ms, const std::function<void()>& pump = {});

}  // namespace bl
