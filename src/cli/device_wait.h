// Waiting for the driver's devices before a command starts: with two devices
// the first `connected` answer comes before the second, and a start then
// would give frames of one channel only.
#pragma once

#include <string>
#include <vector>

namespace bl {
class PipeClient;
}

namespace blcli {

// The devices of the driver's list that have not answered their `connect`
// yet, as "MODEL（SERIAL）".
std::vector<std::string> missing_devices(const bl::PipeClient& client);

// "BL-VIS2048（BLV24A0417）、BL-NIR512（BLN24B0233）"
std::string join_names(const std::vector<std::string>& names);

enum class DeviceWait {
  all,          // every device of the list has connected
  some,         // the time-out passed with part of them (named on stderr)
  none,         // the time-out passed without any device (said on stderr)
  interrupted,  // Ctrl-C / SIGTERM while waiting
};

// Waits up to `timeout_s` for every device of the list, processing events
// meanwhile. Tells stderr which devices are missing when the time runs out.
DeviceWait wait_for_devices(const bl::PipeClient& client, double timeout_s);

// The message for DeviceWait::none: no device in time, and why when the
// driver answered but every connection broke off.
std::string no_device_message(const bl::PipeClient& client, double timeout_s);

// The message for DeviceWait::some, also used by `acquire`'s own wait.
std::string missing_devices_message(const bl::PipeClient& client, double timeout_s);

}  // namespace blcli
