// The conditions a correction (dark, reference, irradiance calibration,
// silicon frame) was taken under, their text form in spectrum files, and the
// comparison that says when current settings no longer match them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace bl {

enum class CorrectionKind { dark, reference, irradiance, silicon };

/// Display name: "暗背景", "参考光谱", "辐照定标", "硅片校正".
const char* correction_name(CorrectionKind kind);

struct CorrectionConditions {
  int channel_id = 0;
  std::string serial;
  double integration_ms = 0.0;  ///< 0: not known (a calibration file)
  int frames = 1;               ///< exposures averaged into it
  int averaging = 1;            ///< the pipeline's frame averaging at the time
  int smooth_level = 0;         ///< the channel's smoothing level at the time; -1 not known
  std::optional<double> tec_target_c;
  std::optional<double> tec_temp_c;
  std::string taken_at;  ///< local time "YYYY-MM-DD HH:MM:SS"
};

/// The settings of a channel now, as they are compared with a correction's.
struct SettingsNow {
  int channel_id = 0;
  std::string serial;
  double integration_ms = 0.0;
  int averaging = 1;
  int smooth_level = 0;
  std::optional<double> tec_target_c;
  bool tec_off = false;  ///< the channel's cooler is known to be switched off
};

/// "CH0;serial=…;integration_ms=10;frames=10;averaging=1;smooth=0;tec_target=-10;tec_temp=-9.8;time=…":
/// one cell of a file's device block (no comma, so it is written bare).
std::string format_conditions(const CorrectionConditions& c);
/// The record of format_conditions; nothing for text of another form.
std::optional<CorrectionConditions> parse_conditions(std::string_view text);
Json conditions_json(const CorrectionConditions& c);

/// What no longer matches, worded for the user ("暗背景：10 ms，已改为 20 ms");
/// empty when the correction still fits. `with_channel` names the channel
/// ("暗背景 CH1：…") where several channels carry one. A dark or reference
/// depends on the device, the integration time and the cooling target (a
/// cooler switched off since counts as changed); an irradiance calibration on
/// the device and the smoothing before it, not on the integration time it
/// divides by; the silicon frame on the device alone.
std::string stale_text(CorrectionKind kind, const CorrectionConditions& then, const SettingsNow& now,
                       bool with_channel = false);

/// What a calibration file says it was made under, from its own keys:
/// "SerialNumber" (or "Serial"), "IntegrationTime" (ms), "Smoothing" (level),
/// "Date". Keys it lacks stay unknown (smoothing -1), so they mark nothing.
CorrectionConditions irr_file_conditions(const Json& file_keys, int channel_id);

/// Local time now as "YYYY-MM-DD HH:MM:SS".
std::string local_time_text();

}  // namespace bl
