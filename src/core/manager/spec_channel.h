// One channel of one exposure: the frame record of the whole application.
#pragma once

#include <QMetaType>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bl {

// Ids 0–99 are USB devices; network devices start here.
inline constexpr int NET_CHANNEL_OFFSET = 100;

inline bool is_network_channel(int channel_id) {
  return channel_id >= NET_CHANNEL_OFFSET;
}

// The channel the cooler commands address among the connected ones: the
// lowest network channel when there is one (the network spectrometers are
// the cooled instruments), else the lowest USB channel; none when nothing is
// connected, so the driver picks.
template <class Ids>
std::optional<int> primary_tec_channel(const Ids& connected_ids) {
  std::optional<int> net, usb;
  for (int id : connected_ids) {
    std::optional<int>& slot = is_network_channel(id) ? net : usb;
    if (!slot || id < *slot) slot = id;
  }
  return net ? net : usb;
}

struct SpecChannel {
  int channel_id = 0;
  std::vector<double> wl;                    // nm; consumers replace it, never change it in place
  std::vector<double> intensities;           // counts as sent by the driver, then processed
  double integration_ms = 0.0;               // effective integration time of this exposure
  double timestamp = 0.0;                    // seconds
  long long seq = 0;                         // the driver's number of the exposure; 0 when it sends none
  std::optional<std::vector<double>> wl_nm;  // nm axis kept when wl becomes Raman shift
  // The pipe client's event count when this exposure began, as far as the
  // client can tell (0: unknown). An exposure with a mark above the count
  // read at some moment began after that moment: so a dark or a reference
  // asked for then holds no light of before.
  std::uint64_t exposure_mark = 0;
};

// A frame: channels in ascending id.
using Frame = std::vector<SpecChannel>;
// Published frames are immutable and shared between the pipeline and receivers.
using FramePtr = std::shared_ptr<const Frame>;

// Device information of a channel as reported by the driver.
struct ChannelDeviceInfo {
  std::string serial;
  std::string model;
  int pixels = 0;
};

// A channel's cooler as the driver last answered: whether it cools, the
// target it holds and the temperature it read. Nothing is known until the
// driver has said so.
struct CoolerReading {
  std::optional<bool> enabled;
  std::optional<double> target_c;
  std::optional<double> temperature_c;
};

}  // namespace bl

Q_DECLARE_METATYPE(bl::FramePtr)
