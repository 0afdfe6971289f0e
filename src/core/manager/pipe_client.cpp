// Driver link: one reader thread owns the local socket, writes every command,
// cuts the received bytes into JSON lines and turns events into callbacks.
#include "manager/pipe_client.h"

#include <QLocalSocket>
#include <QProcessEnvironment>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <simdjson.h>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "common/errors.h"

namespace bl {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A line longer than this cannot be a sane event; the connection is dropped
// instead of growing the buffer without bound.
constexpr size_t MAX_LINE_BYTES = size_t(64) << 20;

double wall_clock_ms() {
  using namespace std::chrono;
  return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[noreturn]] void malformed(const char* what) {
  throw InvalidArgument(std::string("驱动消息格式错误：") + what);
}

int to_int(const Json& v, const char* key) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int>::max())) malformed(key);
    return int(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) malformed(key);
    return int(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Checked before the cast: converting an out-of-range double is undefined.
    if (!std::isfinite(d) || d != std::trunc(d) || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max()))
      malformed(key);
    return int(d);
  }
  malformed(key);
}

int int_field(const Json& obj, const char* key, int def) {
  auto it = obj.find(key);
  return it == obj.end() ? def : to_int(*it, key);
}

// Any scalar is accepted as text; null counts as absent.
std::optional<std::string> as_text(const Json& v, const char* key) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_structured()) malformed(key);
  return v.dump();
}

std::string text_field(const Json& obj, const char* key, const std::string& def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  return as_text(*it, key).value_or(def);
}

// Numbers as doubles; null stands for an undefined sample (NaN), since JSON
// has no other way to carry one.
std::vector<double> number_array(const Json& obj, const char* key) {
  std::vector<double> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) malformed(key);
  out.reserve(it->size());
  for (const auto& e : *it) {
    if (e.is_number())
      out.push_back(e.get<double>());
    else if (e.is_null())
      out.push_back(std::numeric_limits<double>::quiet_NaN());
    else
      malformed(key);
  }
  return out;
}

const Json& list_field(const Json& obj, const Json& empty) {
  auto it = obj.find("list");
  if (it == obj.end() || it->is_null()) return empty;
  if (!it->is_array()) malformed("list");
  return *it;
}

void append_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += ": ";
        append_value(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_value(out, e);
      }
      out += ']';
      break;
    }
    default:
      // Scalars: nlohmann writes floats with a decimal point (100.0) and
      // escapes non-ASCII as \u sequences with ensure_ascii.
      out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

Json command(const char* name) {
  Json j = Json::object();
  j["cmd"] = name;
  return j;
}

}  // namespace

QString resolve_pipe_name(const QStringList& args) {
  for (qsizetype i = 0; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--pipe") && i + 1 < args.size()) return args[i + 1];
    if (args[i].startsWith(QLatin1String("--pipe="))) return args[i].mid(7);
  }
  const QString env = qEnvironmentVariable("BRIGHTLANE_PIPE");
  if (!env.isEmpty()) return env;
  return QString::fromLatin1(DEFAULT_PIPE_NAME);
}

std::string PipeClient::serialize_command(const Json& cmd) {
  if (!cmd.is_object()) {
    std::string out;
    append_value(out, cmd);
    return out;
  }
  std::string out = "{";
  bool first = true;
  auto put = [&](const std::string& key, const Json& value) {
    if (!first) out += ", ";
    first = false;
    out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
    out += ": ";
    append_value(out, value);
  };
  if (auto it = cmd.find("cmd"); it != cmd.end()) put("cmd", *it);
  for (auto it = cmd.begin(); it != cmd.end(); ++it)
    if (it.key() != "cmd") put(it.key(), it.value());
  out += '}';
  return out;
}

struct PipeClient::Impl {
  PipeClient* q;
  PipeClientCallbacks cb;

  // --- reader thread ---
  std::thread thread;
  std::atomic<bool> running{false};
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
  QLocalSocket* sock = nullptr;  // reader thread only
  std::string rx;                // received bytes not yet cut into lines
  size_t scan_from = 0;          // rx[0, scan_from) holds no line feed
  std::string scratch;           // padded copy of one line for simdjson
  simdjson::dom::parser parser;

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
  std::set<int> connected;
  std::map<int, SpecChannel> store;
  std::map<int, ChannelDeviceInfo> device_info;
  std::set<int> size_mismatch_reported;

  explicit Impl(PipeClient* owner, PipeClientCallbacks callbacks) : q(owner), cb(std::move(callbacks)) {}

  // ---------------------------------------------------------------- commands
  void send(const Json& cmd) { send_line(PipeClient::serialize_command(cmd)); }

  void send_line(std::string line) {
    {
      std::lock_guard lk(pending_mu);
      if (!conn_open) {
        pending.push_back(std::move(line));
        return;
      }
    }
    // A connection that ends right now leaves the command queued; it is
    // written on the next connection after get_devices.
    std::lock_guard lk(queue_mu);
    queue.push_back(std::move(line));
  }

  void write_line(const std::string& line) {
    if (!sock) {
      send_line(line);
      return;
    }
    std::string bytes = line;
    bytes += '\n';
    // Failures are ignored: the command is lost, the read side notices a
    // broken connection.
    sock->write(bytes.data(), qint64(bytes.size()));
    sock->flush();
  }

  void write_queued() {
    std::vector<std::string> batch;
    {
      std::lock_guard lk(queue_mu);
      batch.swap(queue);
    }
    for (const auto& line : batch) write_line(line);
  }

  void fire_due_requeries() {
    int due = 0;
    {
      std::lock_guard lk(queue_mu);
      if (requery_at.empty()) return;
      const auto now = SteadyClock::now();
      auto it = std::partition(requery_at.begin(), requery_at.end(), [&](auto t) { return t > now; });
      due = int(requery_at.end() - it);
      requery_at.erase(it, requery_at.end());
    }
    for (int i = 0; i < due; ++i) send(command("get_devices"));
  }

  void schedule_requery() {
    std::lock_guard lk(queue_mu);
    requery_at.push_back(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>(REQUERY_DELAY_S)));
  }

  // Integration commands for one channel (caller holds no lock).
  static Json one_channel_integration(int channel_id, double ms) {
    Json j = command(channel_id >= NET_CHANNEL_OFFSET ? "net_set_integration" : "set_integration");
    j["ms"] = ms;
    j["channel_id"] = channel_id;
    return j;
  }

  static std::vector<Json> all_channel_integration(const std::set<int>& conn, double ms) {
    std::vector<Json> out;
    const bool any_usb = std::any_of(conn.begin(), conn.end(), [](int c) { return c < NET_CHANNEL_OFFSET; });
    if (any_usb) {
      Json j = command("set_integration");
      j["ms"] = ms;
      out.push_back(std::move(j));
    }
    for (int c : conn)
      if (c >= NET_CHANNEL_OFFSET) out.push_back(one_channel_integration(c, ms));
    return out;
  }

  static std::vector<Json> start_commands(const std::set<int>& conn) {
    std::vector<Json> out;
    if (std::any_of(conn.begin(), conn.end(), [](int c) { return c < NET_CHANNEL_OFFSET; }))
      out.push_back(command("continuous_start"));
    if (std::any_of(conn.begin(), conn.end(), [](int c) { return c >= NET_CHANNEL_OFFSET; }))
      out.push_back(command("net_continuous_start"));
    return out;
  }

  // Caller holds mu.
  std::optional<int> primary_tec_locked() const {
    if (connected.empty()) return std::nullopt;
    auto net = connected.lower_bound(NET_CHANNEL_OFFSET);
    if (net != connected.end()) return *net;
    return *connected.begin();
  }

  void send_tec(const char* name, std::optional<double> celsius = std::nullopt) {
    std::optional<int> ch;
    {
      std::lock_guard lk(mu);
      ch = primary_tec_locked();
    }
    Json j = command(name);
    if (celsius) j["celsius"] = *celsius;
    if (ch) j["channel_id"] = *ch;
    send(j);
  }

  // ------------------------------------------------------ integration times
  double commanded_locked(int ch) const {
    auto it = channel_ms.find(ch);
    return it != channel_ms.end() ? it->second : global_ms;
  }

  void arm_locked(int ch, double old_ms, double new_ms, SteadyClock::time_point now) {
    if (!acquiring || old_ms == new_ms) return;
    const auto span = std::chrono::duration<double>(old_ms / 1000.0 + SETTLE_MARGIN_S);
    // A non-finite or absurd old time would overflow the clock arithmetic.
    if (!std::isfinite(span.count()) || span.count() < 0 || span.count() > 1e6) return;
    settle[ch] = Settle{old_ms, now + std::chrono::duration_cast<SteadyClock::duration>(span)};
  }

  // The driver refused the latest integration change ("积分时间无效…").
  void revert_integration_change() {
    std::lock_guard lk(mu);
    if (!before_last_change) return;
    global_ms = before_last_change->global_ms;
    channel_ms = std::move(before_last_change->channel_ms);
    channel_ms_order = std::move(before_last_change->channel_ms_order);
    before_last_change.reset();
    settle.clear();  // nothing changes on the device, so there is nothing to settle
  }

  double effective_locked(int ch, SteadyClock::time_point now) {
    auto it = settle.find(ch);
    if (it == settle.end()) return commanded_locked(ch);
    if (now < it->second.deadline) return it->second.previous_ms;
    settle.erase(it);
    return commanded_locked(ch);
  }

  void reapply_integration() {
    std::vector<Json> cmds;
    {
      std::lock_guard lk(mu);
      if (!channel_ms.empty()) {
        for (int ch : channel_ms_order)
          if (auto it = channel_ms.find(ch); it != channel_ms.end())
            cmds.push_back(one_channel_integration(ch, it->second));
      } else {
        cmds = all_channel_integration(connected, global_ms);
      }
      if (acquiring)
        for (auto& c : start_commands(connected)) cmds.push_back(std::move(c));
    }
    for (const auto& c : cmds) send(c);
  }

  // ------------------------------------------------------- connection state
  void reset_connection_state(bool also_device_info) {
    std::lock_guard lk(mu);
    first_axis.clear();
    axes.clear();
    connected.clear();
    store.clear();
    size_mismatch_reported.clear();
    if (also_device_info) device_info.clear();
  }

  void reset_framing() {
    rx.clear();
    scan_from = 0;
  }

  // ---------------------------------------------------------------- framing
  // Returns false when the connection has to end.
  bool feed(const char* data, size_t size) {
    rx.append(data, size);
    size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(rx.data() + scan_from, '\n', rx.size() - scan_from);
      if (!nl) break;
      const size_t end = size_t(static_cast<const char*>(nl) - rx.data());
      if (!handle_line(rx.data() + start, end - start)) return false;
      start = end + 1;
      scan_from = start;
    }
    if (start > 0) {
      rx.erase(0, start);
      scan_from -= start;
    }
    scan_from = rx.size();
    return rx.size() <= MAX_LINE_BYTES;
  }

  bool handle_line(const char* p, size_t n) {
    while (n > 0 && is_space(p[0])) ++p, --n;
    while (n > 0 && is_space(p[n - 1])) --n;
    if (n == 0) return true;
    // A byte-order mark is valid UTF-8, so dropping it before the check is
    // the same as after.
    if (n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3, n -= 3;
    switch (try_fast_spectrum(p, n)) {
      case Fast::handled:
        return true;
      case Fast::bad_utf8:
        return false;
      case Fast::not_taken:
        break;
    }
    if (!simdjson::validate_utf8(p, n)) return false;
    Json msg = Json::parse(p, p + n, nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded()) return true;  // not JSON: skipped
    handle_event(msg);                    // throws on malformed values
    return true;
  }

  // The hot path: well-formed `spectrum` lines are read with simdjson. Any
  // surprise falls back to the general handler, which decides what it means.
  enum class Fast { handled, not_taken, bad_utf8 };

  Fast try_fast_spectrum(const char* p, size_t n) {
    if (!cb.on_frame) return Fast::not_taken;
    scratch.resize(n + simdjson::SIMDJSON_PADDING);
    std::memcpy(scratch.data(), p, n);
    // The DOM parser picks the best SIMD kernel at run time; it also checks
    // the whole line is valid JSON.
    simdjson::dom::element doc;
    if (auto err = parser.parse(scratch.data(), n, false).get(doc))
      return err == simdjson::UTF8_ERROR ? Fast::bad_utf8 : Fast::not_taken;
    simdjson::dom::object obj;
    if (doc.get_object().get(obj)) return Fast::not_taken;

    bool is_spectrum = false;
    int64_t channel = 0;
    double ts = 0.0;
    bool has_ts = false;
    simdjson::dom::array arr;
    bool has_data = false;
    for (const auto field : obj) {
      const std::string_view key = field.key;
      const simdjson::dom::element v = field.value;
      if (key == "event") {
        std::string_view ev;
        if (v.get_string().get(ev) || ev != "spectrum") return Fast::not_taken;
        is_spectrum = true;
      } else if (key == "channel_id") {
        if (v.get_int64().get(channel)) return Fast::not_taken;
        if (channel < std::numeric_limits<int>::min() || channel > std::numeric_limits<int>::max()) return Fast::not_taken;
      } else if (key == "timestamp_ms") {
        has_ts = !v.is_null();
        if (has_ts && v.get_double().get(ts)) return Fast::not_taken;
      } else if (key == "data") {
        if (v.is_null()) {
          has_data = false;
        } else {
          if (v.get_array().get(arr)) return Fast::not_taken;
          has_data = true;
        }
      }
    }
    if (!is_spectrum) return Fast::not_taken;
    std::vector<double> values;
    if (has_data) {
      values.reserve(arr.size());
      for (const simdjson::dom::element el : arr) {
        double d;
        if (el.get_double().get(d) == simdjson::SUCCESS)
          values.push_back(d);
        else if (el.is_null())
          values.push_back(std::numeric_limits<double>::quiet_NaN());
        else
          return Fast::not_taken;
      }
    }
    handle_spectrum(int(channel), std::move(values), has_ts ? std::optional<double>(ts) : std::nullopt);
    return Fast::handled;
  }

  // ----------------------------------------------------------------- events
  void handle_event(const Json& msg) {
    if (!msg.is_object()) return;
    auto ev_it = msg.find("event");
    if (ev_it == msg.end() || !ev_it->is_string()) return;
    const std::string& ev = ev_it->get_ref<const std::string&>();

    if (ev == "spectrum") {
      if (!cb.on_frame) return;
      std::optional<double> ts;
      if (auto it = msg.find("timestamp_ms"); it != msg.end() && !it->is_null()) {
        if (!it->is_number()) malformed("timestamp_ms");
        ts = it->get<double>();
      }
      const int ch = int_field(msg, "channel_id", 0);
      handle_spectrum(ch, number_array(msg, "data"), ts);
    } else if (ev == "devices_ready") {
      write_line(PipeClient::serialize_command(command("get_devices")));
    } else if (ev == "devices") {
      handle_devices(msg);
    } else if (ev == "connected") {
      handle_connected(msg);
    } else if (ev == "error") {
      const std::string text = text_field(msg, "message", "未知错误");
      if (text.rfind(PipeClient::INTEGRATION_REFUSED, 0) == 0) revert_integration_change();
      if (cb.on_error) cb.on_error(text);
    } else if (ev == "tec_info" || ev == "tec_enabled" || ev == "tec_disabled" || ev == "tec_target" ||
               ev == "tec_target_set" || ev == "tec_current") {
      if (cb.on_tec) cb.on_tec(msg);
    } else if (ev == "net_devices") {
      const Json empty = Json::array();
      const Json& list = list_field(msg, empty);
      if (cb.on_net_devices) cb.on_net_devices(list);
    } else if (ev == "net_local_ips") {
      const Json empty = Json::array();
      const Json& list = list_field(msg, empty);
      if (cb.on_net_local_ips) cb.on_net_local_ips(list);
    }
  }

  void handle_devices(const Json& msg) {
    const Json empty = Json::array();
    const Json& list = list_field(msg, empty);
    std::vector<DeviceInfo> devices;
    devices.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& d = list[i];
      if (!d.is_object()) malformed("list");
      auto pick = [&](const char* a, const char* b) {
        for (const char* key : {a, b}) {
          auto it = d.find(key);
          if (it == d.end()) continue;
          if (auto t = as_text(*it, key); t && !t->empty()) return *t;
        }
        return std::string();
      };
      devices.push_back(DeviceInfo{int(i), pick("SerialNumber", "serial"), pick("ModelName", "model")});
    }
    {
      std::lock_guard lk(mu);
      device_count = int(devices.size());
      pending_connects = int(devices.size());
    }
    if (cb.on_devices) cb.on_devices(devices);
    if (devices.empty()) {
      schedule_requery();
      return;
    }
    for (const auto& d : devices) {
      Json j = command("connect");
      j["index"] = d.index;
      send(j);
    }
  }

  void handle_connected(const Json& msg) {
    const int ch = int_field(msg, "channel_id", 0);
    std::vector<double> wl = number_array(msg, "wavelengths");
    ChannelDeviceInfo info{text_field(msg, "serial", ""), text_field(msg, "model", ""),
                           int_field(msg, "pixels", 0)};
    std::vector<double> reported;
    bool all_answered = false;
    {
      std::lock_guard lk(mu);
      if (!wl.empty()) {
        if (first_axis.empty()) first_axis = wl;
        axes[ch] = std::move(wl);
      }
      connected.insert(ch);
      pending_connects = std::max(0, pending_connects - 1);
      device_info[ch] = info;
      auto it = axes.find(ch);
      reported = it != axes.end() ? it->second : first_axis;
      all_answered = pending_connects == 0;
    }
    if (cb.on_connected) {
      Json j = Json::object();
      j["channel_id"] = ch;
      j["serial"] = info.serial;
      j["model"] = info.model;
      j["pixels"] = info.pixels;
      j["wavelengths"] = std::move(reported);
      cb.on_connected(j);
    }
    if (all_answered) reapply_integration();
  }

  void handle_spectrum(int ch, std::vector<double>&& data, std::optional<double> ts_ms) {
    if (!cb.on_frame || data.empty()) return;
    const double ts = (ts_ms ? *ts_ms : wall_clock_ms()) / 1000.0;
    const auto now = SteadyClock::now();
    Frame out;
    std::string mismatch;
    {
      std::lock_guard lk(mu);
      const std::vector<double>* axis = nullptr;
      if (auto it = axes.find(ch); it != axes.end())
        axis = &it->second;
      else if (!first_axis.empty())
        axis = &first_axis;
      if (!axis) return;
      if (axis->size() != data.size()) {
        // Every consumer indexes wl and intensities together; a frame with
        // unequal lengths is dropped, and reported once per channel.
        if (size_mismatch_reported.insert(ch).second)
          mismatch = "通道 " + std::to_string(ch) + " 的光谱点数 " + std::to_string(data.size()) +
                     " 与波长轴点数 " + std::to_string(axis->size()) + " 不一致，已丢弃";
      } else {
        SpecChannel sc;
        sc.channel_id = ch;
        sc.wl = *axis;
        sc.intensities = std::move(data);
        sc.integration_ms = effective_locked(ch, now);
        sc.timestamp = ts;
        const size_t n = connected.size();
        if (n <= 1) {
          out.push_back(std::move(sc));
        } else {
          store.insert_or_assign(ch, std::move(sc));
          if (store.size() >= n) {
            out.reserve(store.size());
            for (auto& [id, c] : store) out.push_back(std::move(c));
            store.clear();
          }
        }
      }
    }
    if (!mismatch.empty()) {
      if (cb.on_error) cb.on_error(mismatch);
      return;
    }
    if (!out.empty()) cb.on_frame(std::move(out));
  }

  // ------------------------------------------------------------ reader loop
  bool sleep_while_running(double seconds) {
    std::unique_lock lk(sleep_mu);
    return !sleep_cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return !running.load(); });
  }

  void run() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "PipeClient");
#elif defined(__APPLE__)
    pthread_setname_np("PipeClient");
#endif
    std::vector<char> buf(READ_SIZE);
    while (running) {
      fire_due_requeries();
      QLocalSocket socket;
      socket.connectToServer(q->pipe_name_, QIODevice::ReadWrite);
      if (socket.waitForConnected(1000)) {
        run_connection(socket, buf);
      }
      socket.abort();
      if (!running) break;
      sleep_while_running(RECONNECT_DELAY_S);
    }
  }

  void run_connection(QLocalSocket& socket, std::vector<char>& buf) {
    reset_connection_state(/*also_device_info=*/true);
    reset_framing();
    sock = &socket;
    std::vector<std::string> first;
    {
      std::lock_guard lk(pending_mu);
      conn_open = true;
      conn_open_flag = true;
      first.swap(pending);
    }
    for (const auto& line : first) write_line(line);
    write_line(PipeClient::serialize_command(command("get_devices")));

    try {
      while (running) {
        write_queued();
        fire_due_requeries();
        if (socket.bytesAvailable() <= 0 && !socket.waitForReadyRead(int(IDLE_SLEEP_S * 1000))) {
          if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() <= 0) break;
          continue;
        }
        const qint64 want = std::min<qint64>(socket.bytesAvailable(), READ_SIZE);
        if (want <= 0) continue;
        const qint64 got = socket.read(buf.data(), want);
        if (got <= 0) break;
        if (!feed(buf.data(), size_t(got))) break;
      }
    } catch (...) {
      // Any failure while handling an event ends this connection only.
    }

    if (!running && socket.state() == QLocalSocket::ConnectedState) {
      // Stopping: the stop commands queued by stop() go out before we close.
      write_queued();
      if (socket.bytesToWrite() > 0) socket.waitForBytesWritten(500);
      socket.disconnectFromServer();
    }
    {
      std::lock_guard lk(pending_mu);
      conn_open = false;
      conn_open_flag = false;
    }
    sock = nullptr;
    reset_connection_state(/*also_device_info=*/false);
    reset_framing();
  }
};

PipeClient::PipeClient(PipeClientCallbacks callbacks, QString pipe_name)
    : d_(std::make_unique<Impl>(this, std::move(callbacks))), pipe_name_(std::move(pipe_name)) {}

PipeClient::~PipeClient() { stop(); }

void PipeClient::start() {
  if (d_->running.exchange(true)) return;
  if (d_->thread.joinable()) d_->thread.join();
  d_->thread = std::thread([this] { d_->run(); });
}

void PipeClient::stop() {
  {
    std::lock_guard lk(d_->mu);
    d_->acquiring = false;
  }
  const bool was_running = d_->running.load();
  if (was_running) {
    d_->send(command("continuous_stop"));
    d_->send(command("net_continuous_stop"));
    d_->send(command("disconnect"));
  }
  {
    std::lock_guard lk(d_->sleep_mu);
    d_->running = false;
  }
  d_->sleep_cv.notify_all();
  if (d_->thread.joinable()) {
    if (d_->thread.get_id() == std::this_thread::get_id())
      d_->thread.detach();  // stopped from a callback: the loop ends by itself
    else
      d_->thread.join();
  }
}

void PipeClient::start_acquisition() {
  std::vector<Json> cmds;
  {
    std::lock_guard lk(d_->mu);
    d_->acquiring = true;
    d_->store.clear();
    d_->settle.clear();
    cmds = Impl::start_commands(d_->connected);
  }
  for (const auto& c : cmds) d_->send(c);
}

void PipeClient::stop_acquisition() {
  {
    std::lock_guard lk(d_->mu);
    d_->acquiring = false;
    d_->store.clear();
  }
  d_->send(command("continuous_stop"));
  d_->send(command("net_continuous_stop"));
}

void PipeClient::set_integration(double ms, std::optional<int> channel_id) {
  if (!std::isfinite(ms) || ms < MIN_INTEGRATION_MS || ms > MAX_INTEGRATION_MS) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", ms);
    throw InvalidArgument(std::string("积分时间无效：") + text + " ms（允许 1 ~ 65535 ms）");
  }
  std::vector<Json> cmds;
  {
    std::lock_guard lk(d_->mu);
    d_->before_last_change = Impl::Commanded{d_->global_ms, d_->channel_ms, d_->channel_ms_order};
    const auto now = SteadyClock::now();
    if (channel_id) {
      const int ch = *channel_id;
      const double old_ms = d_->commanded_locked(ch);
      if (d_->channel_ms.find(ch) == d_->channel_ms.end()) d_->channel_ms_order.push_back(ch);
      d_->channel_ms[ch] = ms;
      d_->arm_locked(ch, old_ms, ms, now);
      if (!d_->connected.empty()) cmds.push_back(Impl::one_channel_integration(ch, ms));
    } else {
      const double old_ms = d_->global_ms;
      d_->global_ms = ms;
      d_->channel_ms.clear();
      d_->channel_ms_order.clear();
      for (int ch : d_->connected) d_->arm_locked(ch, old_ms, ms, now);
      cmds = Impl::all_channel_integration(d_->connected, ms);
    }
  }
  for (const auto& c : cmds) d_->send(c);
}

ChannelDeviceInfo PipeClient::get_device_info(int channel_id) const {
  std::lock_guard lk(d_->mu);
  auto it = d_->device_info.find(channel_id);
  return it != d_->device_info.end() ? it->second : ChannelDeviceInfo{};
}

void PipeClient::set_trigger(int mode) {
  Json j = command("set_trigger");
  j["mode"] = mode;
  d_->send(j);
}

void PipeClient::acquire_single() {
  bool usb = false, net = false;
  {
    std::lock_guard lk(d_->mu);
    for (int c : d_->connected) (c >= NET_CHANNEL_OFFSET ? net : usb) = true;
  }
  if (usb) d_->send(command("single"));
  if (net) d_->send(command("net_single"));
}

void PipeClient::query_devices() { d_->send(command("get_devices")); }

void PipeClient::connect_device(int index) {
  Json j = command("connect");
  j["index"] = index;
  d_->send(j);
}

void PipeClient::request_tec_probe() { d_->send_tec("tec_probe"); }
void PipeClient::request_tec_enable() { d_->send_tec("tec_enable"); }
void PipeClient::request_tec_disable() { d_->send_tec("tec_disable"); }
void PipeClient::request_tec_get_target() { d_->send_tec("tec_get_target"); }
void PipeClient::request_tec_get_current() { d_->send_tec("tec_get_current"); }
void PipeClient::request_tec_set_target(double celsius) { d_->send_tec("tec_set_target", celsius); }

void PipeClient::request_net_local_ips() { d_->send(command("net_local_ips")); }

void PipeClient::request_net_discover(const std::string& local_ip, int local_port) {
  Json j = command("net_discover");
  j["local_ip"] = local_ip;
  j["local_port"] = local_port;
  d_->send(j);
}

void PipeClient::request_net_connect(const std::string& local_ip, int local_port, const std::string& sp_ip,
                                     int sp_port) {
  Json j = command("net_connect");
  j["local_ip"] = local_ip;
  j["local_port"] = local_port;
  j["sp_ip"] = sp_ip;
  j["sp_port"] = sp_port;
  d_->send(j);
}

void PipeClient::request_net_disconnect(std::optional<int> channel_id) {
  Json j = command("net_disconnect");
  if (channel_id) j["channel_id"] = *channel_id;
  d_->send(j);
}

bool PipeClient::is_running() const { return d_->running.load(); }

bool PipeClient::is_connected() const {
  if (!d_->conn_open_flag.load()) return false;
  std::lock_guard lk(d_->mu);
  return !d_->axes.empty();
}

bool PipeClient::is_acquiring() const {
  std::lock_guard lk(d_->mu);
  return d_->acquiring;
}

std::vector<int> PipeClient::connected_channels() const {
  std::lock_guard lk(d_->mu);
  return {d_->connected.begin(), d_->connected.end()};
}

std::map<int, std::vector<double>> PipeClient::channel_axes() const {
  std::lock_guard lk(d_->mu);
  return d_->axes;
}

std::vector<double> PipeClient::wavelengths() const {
  std::lock_guard lk(d_->mu);
  return d_->first_axis;
}

double PipeClient::global_integration_ms() const {
  std::lock_guard lk(d_->mu);
  return d_->global_ms;
}

std::map<int, double> PipeClient::channel_integration_ms() const {
  std::lock_guard lk(d_->mu);
  return d_->channel_ms;
}

double PipeClient::commanded_integration_ms(int channel_id) const {
  std::lock_guard lk(d_->mu);
  return d_->commanded_locked(channel_id);
}

std::optional<int> PipeClient::primary_tec_channel() const {
  std::lock_guard lk(d_->mu);
  return d_->primary_tec_locked();
}

std::map<int, ChannelDeviceInfo> PipeClient::device_infos() const {
  std::lock_guard lk(d_->mu);
  return d_->device_info;
}

void PipeClient::feed_bytes(const char* data, size_t size) {
  bool ok = false;
  try {
    ok = d_->feed(data, size);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    d_->reset_connection_state(/*also_device_info=*/false);
    d_->reset_framing();
  }
}

}  // namespace bl
