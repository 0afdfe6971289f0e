// The light-source metrics `acquire --color` adds to each frame line.
#pragma once

#include "common/json.h"
#include "manager/spec_channel.h"

namespace blcli {

/// Adds "color" to a frame line: the metrics of the frame's stitched
/// spectrum (or of the channel that spans most of 380–780 nm), or null and
/// "color_error" with the reason when they cannot be computed.
void add_frame_color(bl::Json& line, const bl::Frame& frame);

}  // namespace blcli
