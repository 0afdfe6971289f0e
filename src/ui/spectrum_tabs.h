// The spectrum tabs' vocabulary. Each tab of `tab_spectrum_view` carries its
// role as tab data; what a tab switches is chosen from the role, never from
// the tab's visible text, so texts may change without changing the pipeline.
#pragma once

#include <QString>
#include <optional>

namespace bl {

enum class SpectrumTab {
  Raw,            // raw counts; tab 0, never closed
  Background,     // dark-subtracted counts; always at index 1 when present
  Irradiance,     // calibrated and stitched irradiance
  Transmittance,  // display transforms of the live curves
  Reflectance,
  Absorbance,
  Raman,      // Raman-shift view
  Processed,  // a mode without a tab of its own: no special meaning
};

// Manager switches a pipeline tab sets, and the window's view mode for it.
struct PipelineSwitches {
  bool bg, irr, stitch;
  const char* view;
};

QString spectrum_tab_text(SpectrumTab role);
std::optional<PipelineSwitches> pipeline_switches(SpectrumTab role);
// "R", "T", "A" for the transform tabs, "raw" otherwise.
QString transform_view(SpectrumTab role);
// The measurement type written into saved files.
QString measurement_type(SpectrumTab role);

}  // namespace bl
