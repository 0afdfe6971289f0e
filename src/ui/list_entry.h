// One entry of the main window's spectrum list, the display constants its
// drawings share, and the naming rules of list entries.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "photometry/light_metrics.h"
#include "spectrum_ops/spectrum_io.h"

namespace bl {

// The spectrum plus two fields only the window uses.
struct ListEntry {
  SpectrumData data;
  std::optional<std::vector<double>> wl_nm;  // nm axis of an entry whose x is Raman shift
  bool live_frozen = false;                  // protected copy of the last live frame
  // Light-source metrics of an irradiance entry, computed once from its
  // data (which an entry never changes) and kept with it.
  mutable std::shared_ptr<const LightMetrics> light;
  bool saved = false;  // read from or written to a file since it was made
};

// The metrics of an irradiance entry (computed on first use), or null for
// other entries and spectra without visible light.
const LightMetrics* light_metrics_of(const ListEntry& entry);

// Display constants shared by the window's drawings.
namespace display {
inline constexpr const char* COLORS[10] = {"#4A90D9", "#E87040", "#3CB371", "#E8C840", "#9B59B6",
                                           "#E84060", "#17A589", "#F0A500", "#5D6D7E", "#A93226"};
inline constexpr const char* LIVE_COLORS[4] = {"#4A90D9", "#E6A023", "#3CB371", "#D94A7A"};
inline constexpr const char* CURSOR_COLORS[10] = {"#FFD700", "#00FFAA", "#FF69B4", "#00BFFF", "#FF8C00",
                                                  "#DA70D6", "#7FFF00", "#FF4500", "#1E90FF", "#FFFF00"};
inline constexpr const char* FWHM_COLORS[4] = {"#FF6B6B", "#6BCB77", "#4D96FF", "#FFD93D"};
inline constexpr const char* LIVE_FROZEN_LABEL = "实时谱线";
inline constexpr int FRAME_COALESCE_MS = 25;
inline constexpr int MAX_FWHM_REGIONS = 4;
inline constexpr double SPECTROMETER_ADC_FULLSCALE = 65535;
inline constexpr double RESET_Y_OVER_ADC = 400;
inline constexpr double RESET_X_MARGIN_NM = 20.0;
inline constexpr double RESET_X_MARGIN_RAMAN_CM1 = 50.0;
QString ylabel_for_type(const std::string& data_type);  // _YLABEL_MAP
QString type_tag(const std::string& data_type);         // _TYPE_TAG
// The Chinese name of a data type ("反射率" for "reflectance"); an unknown
// type as it is.
QString type_name(const std::string& data_type);
}  // namespace display

// The rename rule of list entries: 1–30 Latin letters, digits or CJK ideographs.
bool is_valid_spectrum_name(const QString& name);
// Channel id written in a label as "CH<digits>" (any case), if any.
std::optional<int> channel_id_from_label(const QString& label);

}  // namespace bl
