// What the frame pipeline applies now, with the conditions of each dark: the
// provenance that spectrum files, the CLI's JSON and the window show.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "manager/spec_channel.h"
#include "spectrum_ops/correction_conditions.h"

namespace bl {

class AppManager;

// The calibration file a channel is calibrated with and what the file says
// it was made under.
struct IrradianceInUse {
  std::string file;
  CorrectionConditions conditions;
};

struct AppliedCorrections {
  bool dark = false;  ///< dark subtraction on and a dark held
  std::map<int, CorrectionConditions> dark_conditions;
  std::vector<int> dark_channels;
  int averaging = 1;
  std::map<int, int> smoothing;               ///< channel → level, levels above 0 only
  std::vector<std::string> irradiance_files;  ///< empty when calibration is off
  std::map<int, IrradianceInUse> irradiance;  ///< channel → its file, while calibration is on
  bool stitch = false;
  bool noise_reduce = false;
  bool drift = false;
  bool raman = false;
};

AppliedCorrections applied_corrections(const AppManager& manager);

/// Puts what the cooler reports into a correction's conditions: the target
/// while it cools (a cooler that is off holds no target), the temperature
/// wherever it was read.
void apply_cooler(CorrectionConditions& conditions, const CoolerReading& cooler);

/// The corrections one channel's values went through, as the file key
/// "Corrections" holds them: "dark+average=10+smooth=3+irradiance+stitch";
/// "none" when nothing was applied.
std::string corrections_text(const AppliedCorrections& a, int channel_id);

Json corrections_json(const AppliedCorrections& a);

}  // namespace bl
