// The pipeline's corrections as provenance.
#include "manager/applied_corrections.h"

#include <algorithm>

#include "manager/app_manager.h"
#include "manager/pipe_client.h"

namespace bl {

namespace {

// Each channel's file is the one the pipeline picks for its axis: the axes the
// driver reported, else those of the last frame (a manager fed by its owner).
std::map<int, IrradianceInUse> irradiance_in_use(const AppManager& m) {
  std::map<int, std::vector<double>> axes;
  if (const auto pc = m.pipe_client()) axes = pc->channel_axes();
  if (axes.empty()) {
    if (const FramePtr f = m.get_latest_frame())
      for (const SpecChannel& ch : *f) axes[ch.channel_id] = ch.wl_nm ? *ch.wl_nm : ch.wl;
  }
  // This local copy must outlive the loop, since picked points into it.
  const IrrEntries entries = m.irr_entries();
  std::map<int, IrradianceInUse> out;
  for (const auto& [id, wl] : axes) {
    const IrrEntry* picked = pick_irr_for_channel(wl, entries);
    // A channel that no file matches is left out of the result.
    if (!picked) continue;
    for (const auto& [name, entry] : entries) {
      // Compares addresses, not contents, to recover the name of the picked entry; two files with
      // equal data would otherwise be confused.
      if (&entry != picked) continue;
      out[id] = {name, irr_file_conditions(entry.extra, id)};
      break;
    }
  }
  return out;
}

}  // namespace

// In Raman mode averaging, calibration, stitching, noise reduction and drift keep their defaults
// and dark is false, whatever the flags say. The held darks and the smoothing levels are still
// listed.
AppliedCorrections applied_corrections(const AppManager& m) {
  AppliedCorrections a;
  const AlgoFlags f = m.algo_flags();
  a.raman = m.is_raman_active();
  for (const auto& [id, d] : m.dark_spectra()) a.dark_channels.push_back(id);
  // Needs the flag and at least one held dark: bg switched on with no dark stored reports false.
  a.dark = !a.raman && f.bg.value_or(false) && !a.dark_channels.empty();
  if (a.dark) a.dark_conditions = m.dark_conditions();
  if (!a.raman) {
    a.averaging = std::max(1, m.avg_count());
    if (f.irr.value_or(false)) {
      a.irradiance_files = m.irr_names();
      a.irradiance = irradiance_in_use(m);
    }
    a.stitch = f.stitch.value_or(false);
    a.noise_reduce = f.noise_reduce.value_or(false);
    a.drift = m.is_drift_comp_active();
  }
  for (const auto& [id, level] : m.channel_smooth_levels())
    if (level > 0) a.smoothing[id] = level;
  return a;
}

void apply_cooler(CorrectionConditions& conditions, const CoolerReading& cooler) {
  // Both are cleared first, so a cooler that is off, or does not say whether it is on, leaves no
  // target from an earlier reading.
  conditions.tec_target_c.reset();
  conditions.tec_temp_c.reset();
  if (cooler.enabled.value_or(false)) conditions.tec_target_c = cooler.target_c;
  conditions.tec_temp_c = cooler.temperature_c;
}

// Dark and smoothing depend on the channel, the other parts on the whole pipeline. With averaging
// 10 and a dark and smoothing level 3 for channel 1 only, channel 1 gives
// "dark+average=10+smooth=3" and channel 2 "average=10".
std::string corrections_text(const AppliedCorrections& a, int channel_id) {
  std::vector<std::string> parts;
  if (a.raman) parts.push_back("raman");
  const bool has_dark =
      std::find(a.dark_channels.begin(), a.dark_channels.end(), channel_id) != a.dark_channels.end();
  if (a.drift) parts.push_back("drift");
  if (a.dark && has_dark) parts.push_back("dark");
  if (a.averaging > 1) parts.push_back("average=" + std::to_string(a.averaging));
  if (a.noise_reduce) parts.push_back("noise");
  if (const auto it = a.smoothing.find(channel_id); it != a.smoothing.end())
    parts.push_back("smooth=" + std::to_string(it->second));
  if (!a.irradiance_files.empty()) parts.push_back("irradiance");
  if (a.stitch) parts.push_back("stitch");
  if (parts.empty()) return "none";
  std::string out;
  // The plus sign goes before each part but the first, when out is still empty.
  for (const std::string& p : parts) out += (out.empty() ? "" : "+") + p;
  return out;
}

Json corrections_json(const AppliedCorrections& a) {
  Json j = Json::object();
  Json dark = Json::object();
  dark["applied"] = a.dark;
  dark["channels"] = a.dark_channels;
  // Created as an array so that no conditions are written as [] and not as null.
  Json conds = Json::array();
  for (const auto& [id, c] : a.dark_conditions) conds.push_back(conditions_json(c));
  dark["conditions"] = std::move(conds);
  j["dark"] = std::move(dark);
  j["averaging"] = a.averaging;
  Json smooth = Json::object();
  // JSON object keys are text, so channel 1 at level 3 becomes {"1": 3}.
  for (const auto& [id, level] : a.smoothing) smooth[std::to_string(id)] = level;
  j["smoothing"] = std::move(smooth);
  j["irradiance_files"] = a.irradiance_files;
  Json irr = Json::array();
  for (const auto& [id, use] : a.irradiance) {
    // The file name is added to the object that holds the conditions, so each entry is flat.
    Json e = conditions_json(use.conditions);
    e["file"] = use.file;
    irr.push_back(std::move(e));
  }
  j["irradiance"] = std::move(irr);
  j["stitch"] = a.stitch;
  j["noise_reduce"] = a.noise_reduce;
  j["drift_compensation"] = a.drift;
  j["raman"] = a.raman;
  return j;
}

}  // namespace bl
