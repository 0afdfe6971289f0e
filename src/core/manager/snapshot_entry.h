// What a snapshot of a live channel keeps: the values as the current view
// shows them, with the data type, unit and measurement type that match them,
// and the acquisition metadata of the frame it came from (not of the moment
// it is saved).
#pragma once

#include <string>
#include <string_view>

#include "manager/applied_corrections.h"
#include "manager/spec_channel.h"
#include "spectrum_ops/spectrum_data.h"

namespace bl {

struct ShownKind {
  std::string data_type;         ///< "count", "irradiance", "transmittance", …
  std::string y_unit;            ///< "Counts [a.u.]", "Transmittance [%]", …
  std::string measurement_type;  ///< the file's "MeasurementType"
};

/// The kind of values a view shows: `view` is "raw", "background" (dark
/// subtracted), "irradiance", "R", "T", "A" or "raman"; a channel left on nm
/// in Raman mode shows counts.
ShownKind shown_kind(std::string_view view, bool raman_channel);

/// The metadata of the frame a channel came from: device, serial, pixels,
/// the integration time it was exposed with, the frame averaging and the
/// channel's smoothing, the time of the exposure, and the corrections with
/// the conditions of its dark.
FileDeviceInfo frame_metadata(const SpecChannel& ch, const ChannelDeviceInfo& device,
                              const AppliedCorrections& applied, const std::string& measurement_type);

}  // namespace bl
