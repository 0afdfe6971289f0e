// One processed frame as the JSON line `acquire` writes, straight into one
// buffer without building a document: at several thousand frames a second
// the document and its number formatting cost more than everything else.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "manager/spec_channel.h"

namespace blcli {

class FrameLineWriter {
 public:
  /// `axes_once`: a channel's "wl" only in its first line and whenever its
  /// axis changes; otherwise in every line. `color`: the light-source metrics
  /// after the channels (add_frame_color).
  explicit FrameLineWriter(bool axes_once, bool color = false) : axes_once_(axes_once), color_(color) {}

  /// {"seq":…,"channels":[{"channel_id":…,["seq":…,]"integration_ms":…,
  /// "timestamp":…,["wl":[…],]"intensities":[…]},…]} and a line end, into
  /// `out` (cleared first). A channel's "seq" is the driver's number of the
  /// exposure, present when the driver sends one.
  void format(long long seq, const bl::Frame& frame, std::string& out);
  /// The first line also carries "provenance": what `provenance` returns then.
  void with_provenance(std::function<bl::Json()> provenance) { provenance_ = std::move(provenance); }

 private:
  bool axes_once_;
  bool color_;
  std::function<bl::Json()> provenance_;
  struct Axis {
    std::vector<double> values;
    std::string text;  // "[…]" of values
  };
  std::map<int, Axis> axes_;
};

}  // namespace blcli
