// Snapshot kinds and frame metadata.
#include "manager/snapshot_entry.h"

#include <QDateTime>
#include <cmath>

namespace bl {

// The tests run in order and the last return takes whatever none of them matched: "raw", an
// unknown view, and "raman" when raman_channel is false, which is then labelled as plain counts.
ShownKind shown_kind(std::string_view view, bool raman_channel) {
  if (view == "raman" && raman_channel) return {"raman_shift", "Counts [a.u.]", "Raman"};
  if (view == "irradiance") return {"irradiance", "Irradiance [μW/cm²/nm]", "Irradiance"};
  if (view == "T") return {"transmittance", "Transmittance [%]", "Transmittance"};
  if (view == "R") return {"reflectance", "Reflectance [%]", "Reflectance"};
  if (view == "A") return {"absorbance", "Absorbance", "Absorbance"};
  if (view == "background") return {"count", "Counts [a.u.]", "Background"};
  return {"count", "Counts [a.u.]", "Origin"};
}

FileDeviceInfo frame_metadata(const SpecChannel& ch, const ChannelDeviceInfo& device,
                              const AppliedCorrections& applied, const std::string& measurement_type) {
  FileDeviceInfo d;
  d.serial_number = device.serial;
  d.type_name = device.model;
  // Without a positive pixel count from the device, the length of the frame's axis stands in,
  // taken from the kept nm axis when there is one.
  d.pixel_number =
      device.pixels > 0 ? device.pixels : static_cast<int>(ch.wl_nm ? ch.wl_nm->size() : ch.wl.size());
  d.integration_time = ch.integration_ms;
  d.average = applied.averaging;
  if (const auto it = applied.smoothing.find(ch.channel_id); it != applied.smoothing.end())
    d.boxer = it->second;
  d.measurement_type = measurement_type;
  // NaN fails the first test and positive infinity the second, so llround gets a finite value;
  // 12.3456 s becomes 12346 ms, and the text drops the milliseconds.
  if (ch.timestamp > 0.0 && std::isfinite(ch.timestamp)) {
    d.stamp_time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(ch.timestamp * 1000.0)))
                       .toString("yyyy-MM-dd HH:mm:ss")
                       .toStdString();
  } else {
    d.stamp_time = local_time_text();
  }
  d.corrections = corrections_text(applied, ch.channel_id);
  // An entry for the channel is not enough: its conditions are written only while the dark is
  // applied.
  if (const auto it = applied.dark_conditions.find(ch.channel_id);
      applied.dark && it != applied.dark_conditions.end())
    d.dark_conditions = format_conditions(it->second);
  for (const std::string& f : applied.irradiance_files)
    d.calibration_files += (d.calibration_files.empty() ? "" : ";") + f;
  return d;
}

}  // namespace bl
