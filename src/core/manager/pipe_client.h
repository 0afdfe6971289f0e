// The application's only link to the driver process: one persistent local
// socket carrying newline-delimited JSON commands and events.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "manager/spec_channel.h"

namespace bl {

// Position of a device in the driver's USB device list.
struct DeviceInfo {
  int index = 0;
  std::string serial;
  std::string model;
};

struct PipeClientCallbacks {
  std::function<void(Frame)> on_frame;
  std::function<void(const std::vector<DeviceInfo>&)> on_devices;
  std::function<void(const Json&)> on_connected;  // {channel_id, serial, model, pixels, wavelengths}
  std::function<void(const std::string&)> on_error;
  std::function<void(const Json&)> on_tec;
  std::function<void(const Json&)> on_net_devices;    // the `list` of net_devices
  std::function<void(const Json&)> on_net_local_ips;  // the `list` of net_local_ips
  // A connection ended by a failure (a line that is not UTF-8, a malformed
  // event, a callback that threw); the client reconnects by itself. Without
  // this callback the failure is logged.
  std::function<void(const std::string&)> on_failure;
  // A connected channel stopped delivering while the others go on (true), or
  // delivers again (false). Frames are assembled from the channels that still
  // deliver meanwhile; without this callback the change is logged.
  std::function<void(int channel_id, bool silent, double silent_s)> on_channel_silence;
};

// Default pipe name; an absolute path is used as a socket path as is.
inline constexpr const char* DEFAULT_PIPE_NAME = "BrightlaneControl";

/// Where the client reads the time and how long it waits. Tests pass short
/// delays, or a clock they move on themselves, instead of waiting out the
/// real ones; an empty `now` means the steady clock.
struct PipeClientTiming {
  static constexpr double RECONNECT_DELAY_S = 1.5;
  static constexpr double REQUERY_DELAY_S = 2.0;
  static constexpr double SILENCE_MIN_S = 2.0;

  double reconnect_delay_s = RECONNECT_DELAY_S;  // after a connection ended or failed
  double requery_delay_s = REQUERY_DELAY_S;      // after an empty device list
  double silence_min_s = SILENCE_MIN_S;          // see PipeClient::SILENCE_MIN_S
  std::function<std::chrono::steady_clock::time_point()> now;
};

// `--pipe NAME` among args, else env BRIGHTLANE_PIPE, else the default.
QString resolve_pipe_name(const QStringList& args);

class PipeClient {
 public:
  static constexpr double RECONNECT_DELAY_S = PipeClientTiming::RECONNECT_DELAY_S;
  static constexpr int READ_SIZE = 65536;
  static constexpr double IDLE_SLEEP_S = 0.005;
  static constexpr double REQUERY_DELAY_S = PipeClientTiming::REQUERY_DELAY_S;
  static constexpr double SETTLE_MARGIN_S = 0.08;
  static constexpr int DEFAULT_NET_PORT = 21441;
  // A connected channel counts as silent once it has sent nothing for
  // SILENCE_PERIODS of its exposures (at least SILENCE_MIN_S) while every
  // other channel delivered SILENCE_ROUNDS times; until then the others wait
  // for it, as a frame must hold the same exposure of every channel.
  static constexpr double SILENCE_MIN_S = PipeClientTiming::SILENCE_MIN_S;
  static constexpr double SILENCE_PERIODS = 3.0;
  static constexpr int SILENCE_ROUNDS = 3;

  explicit PipeClient(PipeClientCallbacks callbacks = {}, QString pipe_name = DEFAULT_PIPE_NAME,
                      PipeClientTiming timing = {});
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  void start();
  void stop();
  void start_acquisition();
  void stop_acquisition();
  /// Integration times the driver accepts, in ms.
  static constexpr double MIN_INTEGRATION_MS = 1.0;
  static constexpr double MAX_INTEGRATION_MS = 65535.0;
  /// Start of the driver's error message when it refuses an integration time.
  static constexpr const char* INTEGRATION_REFUSED = "积分时间无效";

  /// Throws bl::InvalidArgument "积分时间无效：…" outside 1–65535 ms, before
  /// anything is sent. When the driver refuses the change anyway (an error
  /// event starting "积分时间无效"), the previous times are restored, so
  /// frames keep the time they were really exposed with.
  void set_integration(double ms, std::optional<int> channel_id = std::nullopt);
  ChannelDeviceInfo get_device_info(int channel_id) const;
  void set_trigger(int mode);
  void acquire_single();
  void query_devices();
  void connect_device(int index = 0);
  void request_tec_probe();
  void request_tec_enable();
  void request_tec_disable();
  void request_tec_get_target();
  void request_tec_get_current();
  void request_tec_set_target(double celsius);
  void request_net_local_ips();
  void request_net_discover(const std::string& local_ip, int local_port = DEFAULT_NET_PORT);
  void request_net_connect(const std::string& local_ip, int local_port, const std::string& sp_ip,
                           int sp_port = DEFAULT_NET_PORT);
  // The channel (or every network channel) leaves the frames at once, and is
  // no longer connected again after a reconnection to the driver.
  void request_net_disconnect(std::optional<int> channel_id = std::nullopt);

  // Read access for other threads: copies or consistent snapshots.
  bool is_running() const;
  bool is_connected() const;  // connection open and at least one axis known
  bool is_acquiring() const;
  // Time since the last `spectrum` line of the connection arrived, in ms;
  // infinity before the first.
  double ms_since_last_spectrum() const;
  std::vector<int> connected_channels() const;  // ascending
  std::map<int, std::vector<double>> channel_axes() const;
  std::vector<double> wavelengths() const;  // first axis
  double global_integration_ms() const;
  std::map<int, double> channel_integration_ms() const;
  // Commanded time of one channel: its own, else the global one.
  double commanded_integration_ms(int channel_id) const;
  // The channel cooler requests go to: the lowest connected one whose probe
  // reported a cooler (network channels first), else the lowest by number.
  std::optional<int> primary_tec_channel() const;
  // What the driver last answered about a channel's cooler (empty fields
  // where it has not said, or the channel has none).
  CoolerReading cooler_reading(int channel_id) const;
  // Every connected channel has answered whether it has a cooler.
  bool tec_channels_known() const;
  // The USB devices of the driver's latest `devices` answer, in list order.
  std::vector<DeviceInfo> usb_devices() const;
  // True once a non-empty device list has arrived and every device of it has
  // answered its `connect`: only then does a frame hold every channel.
  bool all_devices_connected() const;
  // Why the last connection to the driver ended against our will ("驱动发来的
  // 一行不是 UTF-8 文本"); empty while none did. Lets a caller that waited
  // in vain for devices name the cause instead of "no device".
  std::string last_link_failure() const;
  // The event count that exposure marks are compared with: an exposure whose
  // mark is above the value read now begins after this call.
  std::uint64_t exposure_clock() const;
  // Connected channels that currently deliver no spectra (ascending).
  std::vector<int> silent_channels() const;
  std::map<int, ChannelDeviceInfo> device_infos() const;
  const QString& pipe_name() const { return pipe_name_; }

  // Serialises one command exactly as it goes on the wire (without the line feed).
  static std::string serialize_command(const Json& cmd);

  // Feeds received bytes through the line framing and event handling, as the
  // reader thread does. Exposed for tests, the benchmark and the fuzzer; call
  // it only while the reader thread is not running. Input that would end a
  // connection (invalid UTF-8, an oversized line, a malformed event) resets
  // the connection state the same way.
  void feed_bytes(const char* data, size_t size);

 private:
  struct Impl;
  // Shared with the reader thread, which may be left to end by itself when
  // the client is stopped (or destroyed) from one of its own callbacks.
  std::shared_ptr<Impl> d_;
  QString pipe_name_;
};

}  // namespace bl
