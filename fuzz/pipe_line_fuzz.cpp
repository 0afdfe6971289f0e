// Arbitrary driver bytes through the client's line framing and event handling:
// nothing may crash, hang or trip the sanitizers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "manager/pipe_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bl::PipeClientCallbacks cb;
  size_t sink = 0;
  cb.on_frame = [&](bl::Frame f) {
    for (const auto& c : f) sink += c.intensities.size() + c.wl.size();
  };
  cb.on_devices = [&](const std::vector<bl::DeviceInfo>& d) { sink += d.size(); };
  cb.on_connected = [&](const bl::Json& j) { sink += j.size(); };
  cb.on_error = [&](const std::string& m) { sink += m.size(); };
  cb.on_tec = [&](const bl::Json& j) { sink += j.size(); };
  cb.on_net_devices = [&](const bl::Json& j) { sink += j.size(); };
  cb.on_net_local_ips = [&](const bl::Json& j) { sink += j.size(); };
  bl::PipeClient client(cb);

  // Two connected channels first, so spectra reach the aggregation.
  static const std::string prologue =
      "{\"event\": \"connected\", \"channel_id\": 0, \"wavelengths\": [500.0, 501.0, 502.0]}\n"
      "{\"event\": \"connected\", \"channel_id\": 100, \"wavelengths\": [900.0, 901.0]}\n";
  client.feed_bytes(prologue.data(), prologue.size());
  client.start_acquisition();
  client.set_integration(250.0, 0);

  // Split the input in two reads to exercise line assembly across reads.
  const size_t half = size / 2;
  client.feed_bytes(reinterpret_cast<const char*>(data), half);
  client.feed_bytes(reinterpret_cast<const char*>(data) + half, size - half);
  client.feed_bytes("\n", 1);
  (void)client.primary_tec_channel();
  (void)client.is_connected();
  return sink == size_t(-1);
}
