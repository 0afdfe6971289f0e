// Private to the pipe client's sources: the state shared by the reader
// thread and the callers, and the helpers of the event protocol.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/rate_limiter.h"
#include "manager/pipe_client.h"

class QLocalSocket;

namespace bl {

namespace pipe_detail {

using SteadyClock = std::chrono::steady_clock;

Json command(const char* name);
// Throws bl::InvalidArgument naming the malformed field.
[[noreturn]] void malformed(const char* what);
int int_field(const Json& obj, const char* key, int def);
std::string text_field(const Json& obj, const char* key, const std::string& def);
// Any scalar is accepted as text; null counts as absent.
std::optional<std::string> as_text(const Json& v, const char* key);
// Numbers as doubles; null stands for an undefined sample (NaN).
std::vector<double> number_array(const Json& obj, const char* key);
// The event's `list`, or `empty` when it has none.
const Json& list_field(const Json& obj, const Json& empty);

}  // namespace pipe_detail

struct PipeClient::Impl {
  using SteadyClock = pipe_detail::SteadyClock;

  PipeClient* q;
  QString pipe_name;  // a copy: the reader may outlive the client object
  PipeClientCallbacks cb;
  PipeClientTiming timing;
  SteadyClock::time_point now() const { return timing.now ? timing.now() : SteadyClock::now(); }

  // --- reader thread ---
  std::thread thread;
  std::atomic<bool> running{false};
  // Steady-clock nanoseconds of the last `spectrum` line; INT64_MIN before
  // the first. Lets a caller wait until a stopped stream has gone quiet.
  std::atomic<std::int64_t> last_spectrum_ns{std::numeric_limits<std::int64_t>::min()};
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
  QLocalSocket* sock = nullptr;  // reader thread only
  std::string rx;                // received bytes not yet cut into lines
  size_t scan_from = 0;          // rx[0, scan_from) holds no line feed
  struct FastReader;             // the simdjson state of the hot path
  std::unique_ptr<FastReader> fast;
  std::string end_reason;       // why feed() asked to end the connection
  RateLimiter failure_limiter;  // for reports without a failure callback

  // --- command path: each list has its own lock ---
  std::mutex pending_mu;
  std::vector<std::string> pending;  // issued while no connection was open
  bool conn_open = false;            // guarded by pending_mu
  std::atomic<bool> conn_open_flag{false};
  std::mutex queue_mu;
  std::vector<std::string> queue;
  std::vector<SteadyClock::time_point> requery_at;  // guarded by queue_mu

  // --- shared state ---
  struct Settle {
    double previous_ms;
    SteadyClock::time_point deadline;
  };
  mutable std::mutex mu;
  std::string last_link_failure;  // guarded by mu
  std::vector<double> first_axis;
  std::map<int, std::vector<double>> axes;
  double global_ms = 100.0;
  std::map<int, double> channel_ms;
  std::vector<int> channel_ms_order;  // order in which per-channel times were first set
  // The commanded times before the latest change, restored when the driver
  // refuses that change: it keeps exposing with the old time, and frames
  // stamped with the refused one would give wrong irradiance.
  struct Commanded {
    double global_ms;
    std::map<int, double> channel_ms;
    std::vector<int> channel_ms_order;
  };
  std::optional<Commanded> before_last_change;
  bool acquiring = false;
  std::map<int, Settle> settle;
  int device_count = 0;
  int pending_connects = 0;
  std::vector<DeviceInfo> usb_devices;  // the latest `devices` answer
  std::set<int> connected;
  std::map<int, SpecChannel> store;
  std::map<int, ChannelDeviceInfo> device_info;
  std::set<int> size_mismatch_reported;
  // Network spectrometers: the net_connect of each connected network channel,
  // sent again on every new driver connection (a restarted driver has
  // forgotten them), and the requests not answered yet.
  std::map<int, Json> net_links;
  std::vector<Json> net_requests;
  // Coolers: which connected channel has one (each is probed on its own once
  // every device has connected), probes of ours not answered yet, and the
  // user's last cooler commands, sent again to a restarted driver as the
  // integration times are.
  std::map<int, bool> tec_capable;
  std::map<int, int> tec_probes_pending;
  bool tec_channels_known = false;
  std::optional<bool> tec_enabled;
  std::optional<double> tec_target;
  // What the driver's cooler answers said, per channel: the conditions a
  // dark or reference is taken under.
  std::map<int, CoolerReading> coolers;
  // Event count for exposure marks (SpecChannel::exposure_mark): raised by
  // every spectrum, every start and every single request. A streaming
  // channel's next exposure begins at its previous spectrum; each single
  // request begins one exposure per connected channel, delivered in order.
  std::uint64_t exposure_clock = 0;
  std::map<int, std::uint64_t> stream_begin;
  std::map<int, std::deque<std::uint64_t>> single_begin;
  // Silence of connected channels (see SILENCE_MIN_S).
  std::map<int, SteadyClock::time_point> last_seen;
  std::map<int, int> missed;  // spectra of other channels since the last of this one
  std::set<int> silent;
  struct SilenceNotice {
    int channel_id;
    bool silent;
    double seconds;
  };

  Impl(PipeClient* owner, PipeClientCallbacks callbacks, PipeClientTiming timing);
  ~Impl();

  // ---------------------------------------------------------------- commands
  void send(const Json& cmd);
  void send_line(std::string line);
  void write_line(const std::string& line);
  void write_queued();
  void fire_due_requeries();
  void schedule_requery();
  // Integration commands for one channel (caller holds no lock).
  static Json one_channel_integration(int channel_id, double ms);
  static std::vector<Json> all_channel_integration(const std::set<int>& conn, double ms);
  static std::vector<Json> start_commands(const std::set<int>& conn);
  // Caller holds mu.
  std::optional<int> primary_tec_locked() const;
  std::uint64_t exposure_mark_locked(int ch);
  // Caller holds mu: updates the silence of every channel for a spectrum of
  // `ch` arriving now; changes are appended to `notices`.
  void track_silence_locked(int ch, SteadyClock::time_point now, std::vector<SilenceNotice>& notices);
  void report_silence(const std::vector<SilenceNotice>& notices);
  void forget_channel_locked(int ch);
  void send_tec(const char* name, std::optional<double> celsius = std::nullopt);
  // Asks every connected channel whether it has a cooler.
  void probe_coolers();
  // True when the answer was to a probe of ours (it is not passed on).
  bool take_cooler_probe(const Json& msg);
  // Keeps what a successful cooler answer tells about its channel.
  void note_cooler_answer(const Json& msg);
  void reapply_tec();
  // ------------------------------------------------------ integration times
  double commanded_locked(int ch) const;
  void arm_locked(int ch, double old_ms, double new_ms, SteadyClock::time_point now);
  double effective_locked(int ch, SteadyClock::time_point now);
  // The driver refused the latest integration change ("积分时间无效…").
  void revert_integration_change();
  void reapply_integration();
  // ------------------------------------------------------- connection state
  void reset_connection_state(bool also_device_info);
  void reset_framing();
  // ---------------------------------------------------------------- framing
  // Returns false when the connection has to end.
  bool feed(const char* data, size_t size);
  bool handle_line(const char* p, size_t n);
  // The hot path: well-formed `spectrum` lines are read with simdjson. Any
  // surprise falls back to the general handler, which decides what it means.
  enum class Fast { handled, not_taken, bad_utf8 };
  Fast try_fast_spectrum(const char* p, size_t n);
  // ----------------------------------------------------------------- events
  void handle_event(const Json& msg);
  void handle_devices(const Json& msg);
  void handle_connected(const Json& msg);
  void handle_spectrum(int ch, std::vector<double>&& data, std::optional<double> ts_ms, long long seq = 0);
  // ------------------------------------------------------------ reader loop
  bool sleep_while_running(double seconds);
  void run();
  void run_connection(QLocalSocket& socket, std::vector<char>& buf);
  // A connection ended by a failure: reported, and the loop reconnects.
  void report_link_failure(const std::string& reason);
};

}  // namespace bl
