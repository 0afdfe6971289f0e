// Received bytes into events: line framing, the fast path for spectrum lines,
// the general event handler and the aggregation of channels into frames.
// Runs on the reader thread (or in feed_bytes while it is not running).
#include <simdjson.h>
#include <algorithm>
#include <cstring>
#include <limits>

#include "manager/pipe_client_impl.h"

namespace bl {

using namespace pipe_detail;

namespace {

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

}  // namespace

struct PipeClient::Impl::FastReader {
  std::string scratch;  // padded copy of one line for simdjson
  simdjson::dom::parser parser;
};

PipeClient::Impl::Impl(PipeClient* owner, PipeClientCallbacks callbacks, PipeClientTiming timing_)
    : q(owner), cb(std::move(callbacks)), timing(std::move(timing_)), fast(std::make_unique<FastReader>()) {}

PipeClient::Impl::~Impl() = default;

// ---------------------------------------------------------------- framing
// Returns false when the connection has to end.
bool PipeClient::Impl::feed(const char* data, size_t size) {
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
  if (rx.size() > MAX_LINE_BYTES) {
    end_reason = "驱动发来超过 64 MiB 仍未结束的一行";
    return false;
  }
  return true;
}

bool PipeClient::Impl::handle_line(const char* p, size_t n) {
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
      end_reason = "驱动发来的一行不是 UTF-8 文本";
      return false;
    case Fast::not_taken:
      break;
  }
  if (!simdjson::validate_utf8(p, n)) {
    end_reason = "驱动发来的一行不是 UTF-8 文本";
    return false;
  }
  Json msg = Json::parse(p, p + n, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded()) return true;  // not JSON: skipped
  handle_event(msg);                    // throws on malformed values
  return true;
}

PipeClient::Impl::Fast PipeClient::Impl::try_fast_spectrum(const char* p, size_t n) {
  if (!cb.on_frame) return Fast::not_taken;
  fast->scratch.resize(n + simdjson::SIMDJSON_PADDING);
  std::memcpy(fast->scratch.data(), p, n);
  // The DOM parser picks the best SIMD kernel at run time; it also checks
  // the whole line is valid JSON.
  simdjson::dom::element doc;
  if (auto err = fast->parser.parse(fast->scratch.data(), n, false).get(doc))
    return err == simdjson::UTF8_ERROR ? Fast::bad_utf8 : Fast::not_taken;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return Fast::not_taken;

  bool is_spectrum = false;
  int64_t channel = 0;
  double ts = 0.0;
  bool has_ts = false;
  int64_t seq = 0;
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
      if (channel < std::numeric_limits<int>::min() || channel > std::numeric_limits<int>::max())
        return Fast::not_taken;
    } else if (key == "seq") {
      if (v.get_int64().get(seq)) seq = 0;  // a number of its own kind is no reason to drop the frame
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
  handle_spectrum(int(channel), std::move(values), has_ts ? std::optional<double>(ts) : std::nullopt, seq);
  return Fast::handled;
}

void PipeClient::Impl::note_cooler_answer(const Json& msg) {
  const auto ok = msg.find("ok");
  if (ok == msg.end() || !ok->is_boolean() || !ok->get<bool>()) return;
  const auto ch = msg.find("channel_id");
  if (ch == msg.end() || !ch->is_number_integer()) return;
  const std::string ev = msg.value("event", std::string());
  const auto celsius = msg.find("celsius");
  const std::optional<double> c = celsius != msg.end() && celsius->is_number()
                                      ? std::optional<double>(celsius->get<double>())
                                      : std::nullopt;
  std::lock_guard lk(mu);
  CoolerReading& r = coolers[ch->get<int>()];
  if (ev == "tec_enabled")
    r.enabled = true;
  else if (ev == "tec_disabled")
    r.enabled = false;
  else if ((ev == "tec_target" || ev == "tec_target_set") && c)
    r.target_c = c;
  else if (ev == "tec_current" && c)
    r.temperature_c = c;
}

bool PipeClient::Impl::take_cooler_probe(const Json& msg) {
  if (msg.value("event", std::string()) != "tec_info" || !msg.contains("channel_id")) return false;
  const int ch = int_field(msg, "channel_id", -1);
  bool known_now = false;
  {
    std::lock_guard lk(mu);
    const auto it = tec_probes_pending.find(ch);
    if (it == tec_probes_pending.end()) return false;
    if (--it->second == 0) tec_probes_pending.erase(it);
    const auto sup = msg.find("supported");
    tec_capable[ch] = sup != msg.end() && sup->is_boolean() && sup->get<bool>();
    if (tec_probes_pending.empty() && !tec_channels_known) known_now = tec_channels_known = true;
  }
  if (known_now) reapply_tec();
  return true;
}

// ----------------------------------------------------------------- events
void PipeClient::Impl::handle_event(const Json& msg) {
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
    long long seq = 0;
    if (auto it = msg.find("seq"); it != msg.end() && it->is_number_integer()) seq = it->get<long long>();
    handle_spectrum(ch, number_array(msg, "data"), ts, seq);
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
    if (take_cooler_probe(msg)) return;
    note_cooler_answer(msg);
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

void PipeClient::Impl::handle_devices(const Json& msg) {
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
    usb_devices = devices;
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

void PipeClient::Impl::handle_connected(const Json& msg) {
  const int ch = int_field(msg, "channel_id", 0);
  std::vector<double> wl = number_array(msg, "wavelengths");
  ChannelDeviceInfo info{text_field(msg, "serial", ""), text_field(msg, "model", ""),
                         int_field(msg, "pixels", 0)};
  std::vector<double> reported;
  bool all_answered = false;
  std::string sp_ip;
  int sp_port = 0;
  {
    std::lock_guard lk(mu);
    if (!wl.empty()) {
      if (first_axis.empty()) first_axis = wl;
      axes[ch] = std::move(wl);
    }
    connected.insert(ch);
    last_seen[ch] = now();
    missed.erase(ch);
    silent.erase(ch);
    if (is_network_channel(ch)) {
      // A network spectrometer joins on request, outside the USB device
      // count. Its request is remembered for a reconnection: the one naming
      // the address the driver reports, else the latest (failed requests
      // before it were answered by errors).
      if (!net_requests.empty()) {
        auto pick = net_requests.end() - 1;
        const std::string ip = text_field(msg, "sp_ip", "");
        if (!ip.empty())
          for (auto it = net_requests.begin(); it != net_requests.end(); ++it)
            if ((*it)["sp_ip"] == ip) pick = it;
        net_links[ch] = *pick;
        net_requests.erase(pick);
      }
      // Who joined, in the words of the request when the driver leaves it out.
      const auto link = net_links.find(ch);
      sp_ip = text_field(msg, "sp_ip", link != net_links.end() ? text_field(link->second, "sp_ip", "") : "");
      sp_port =
          int_field(msg, "sp_port", link != net_links.end() ? int_field(link->second, "sp_port", 0) : 0);
    } else {
      pending_connects = std::max(0, pending_connects - 1);
    }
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
    if (!sp_ip.empty()) j["sp_ip"] = sp_ip;
    if (sp_port > 0) j["sp_port"] = sp_port;
    cb.on_connected(j);
  }
  if (all_answered) {
    reapply_integration();
    probe_coolers();
  }
}

// Caller holds mu. The mark of the exposure that just arrived on `ch`, and
// the start of the next one when the channel streams.
std::uint64_t PipeClient::Impl::exposure_mark_locked(int ch) {
  const std::uint64_t now = ++exposure_clock;
  std::uint64_t mark = 0;
  if (acquiring) {
    if (const auto it = stream_begin.find(ch); it != stream_begin.end()) mark = it->second;
    stream_begin[ch] = now;
  } else if (auto it = single_begin.find(ch); it != single_begin.end() && !it->second.empty()) {
    mark = it->second.front();
    it->second.pop_front();
  }
  return mark;
}

void PipeClient::Impl::handle_spectrum(int ch, std::vector<double>&& data, std::optional<double> ts_ms,
                                       long long seq) {
  last_spectrum_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
  if (!cb.on_frame || data.empty()) return;
  const double ts = (ts_ms ? *ts_ms : wall_clock_ms()) / 1000.0;
  const auto now = this->now();
  Frame out;
  std::string mismatch;
  std::vector<SilenceNotice> notices;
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
      sc.seq = seq;
      sc.exposure_mark = exposure_mark_locked(ch);
      const size_t n = connected.size();
      if (n <= 1) {
        out.push_back(std::move(sc));
      } else if (connected.count(ch)) {
        // A channel that is not connected (a late spectrum of a network
        // device just disconnected) would complete a frame it is no part of.
        track_silence_locked(ch, now, notices);
        store.insert_or_assign(ch, std::move(sc));
        // A silent channel is not waited for; the others go on without it.
        if (store.size() >= n - silent.size()) {
          out.reserve(store.size());
          for (auto& [id, c] : store) out.push_back(std::move(c));
          store.clear();
        }
      }
    }
  }
  report_silence(notices);
  if (!mismatch.empty()) {
    if (cb.on_error) cb.on_error(mismatch);
    return;
  }
  if (!out.empty()) cb.on_frame(std::move(out));
}

}  // namespace bl
