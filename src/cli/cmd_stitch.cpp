// brightlane-cli stitch: joins the first spectra of a VIS and a NIR file and
// prints the quality record as JSON; --out saves the joined spectrum.
#include <iostream>

#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace {

// Copies just the two arrays; unit and data type stay behind, so run() takes them from the
// SpectrumData when saving.
bl::StitchChannel to_channel(const bl::SpectrumData& s) {
  bl::StitchChannel ch;
  ch.wavelengths = s.wavelengths;
  ch.intensities = s.intensities;
  return ch;
}

const char* const USAGE =
    "用法：brightlane-cli stitch VIS.csv NIR.csv [--lamp-shape-ref] "
    "[--source auto|continuous|xenon|mercury|led|laser] [--no-water-bridge] [--out FILE.csv]";

int run(const std::vector<std::string>& args) {
  // --source and --out are named here because they take a value, which must not count as a file:
  // "a.csv b.csv --out c.csv" leaves two positionals.
  const auto pos = blcli::positionals(args, {"--source", "--out"});
  if (pos.size() != 2) return blcli::usage_error(USAGE);
  try {
    bl::SpectrumData vis = blcli::first_spectrum(pos[0]);
    bl::SpectrumData nir = blcli::first_spectrum(pos[1]);
    // As in the live pipeline, the channel that starts lower is the VIS one.
    const double vis_start = vis.wavelengths.empty() ? 0.0 : vis.wavelengths.front();
    const double nir_start = nir.wavelengths.empty() ? 0.0 : nir.wavelengths.front();
    // Makes the file order on the command line irrelevant: with starts of 900 and 350, 350 < 900
    // swaps them. Equal starts keep the given order, and an empty spectrum counts as starting at
    // 0.
    if (nir_start < vis_start) std::swap(vis, nir);

    bl::StitchConfig config;
    config.use_lamp_shape_ref = blcli::has_flag(args, "--lamp-shape-ref");
    config.source_type = blcli::opt_value(args, "--source", "auto");
    // The flag is negative, so water absorption is excluded unless --no-water-bridge is given.
    config.exclude_water_abs = !blcli::has_flag(args, "--no-water-bridge");
    const bl::StitchResult r = bl::stitch_spectrum(to_channel(vis), to_channel(nir), config);

    const std::string out_path = blcli::opt_value(args, "--out");
    if (!out_path.empty()) {
      bl::SpectrumData s;
      s.wavelengths = r.wl;
      s.intensities = r.intensities;
      // After the swap vis is the lower channel, so the unit and data type come from it whichever
      // file was named first.
      s.y_unit = vis.y_unit;
      s.data_type = vis.data_type;
      s.label = "拼接光谱";
      // Saving comes before printing, so if it throws, the command ends in blcli::fail without any
      // JSON.
      bl::save_csv(out_path, {s});
    }

    const bl::QualityScore& q = r.quality;
    bl::Json out = bl::Json::object();
    out["quality_total"] = q.quality_total;
    out["quality_continuity"] = q.quality_continuity;
    out["quality_smoothness"] = q.quality_smoothness;
    out["quality_peak_fidelity"] = q.quality_peak_fidelity;
    out["quality_stitch"] = q.quality_stitch;
    out["stitch_nm"] = q.stitch_nm;
    out["scale_factor"] = q.scale_factor;
    out["source_type_used"] = q.source_type_used;
    out["stitch_method"] = q.stitch_method;
    out["source_label"] = q.source_label;
    out["grade"] = q.grade();
    // Readers of the JSON must treat "note" as optional, since the key is left out when there is
    // no text.
    if (!q.note.empty()) out["note"] = q.note;
    out["points"] = r.wl.size();
    blcli::write_stdout(out.dump(2));
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

// The value options listed here need to match those passed to positionals() in run().
const blcli::Registrar reg("stitch", "Stitch the first spectra of VIS.csv and NIR.csv (quality as JSON)",
                           {USAGE, {"--source", "--out"}, {"--lamp-shape-ref", "--no-water-bridge"}}, run);

}  // namespace
