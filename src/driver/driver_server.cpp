// The control server: answers the application's commands and streams spectra.
#include "driver_server.h"

#include "common/platform_fs.h"

#include <QDateTime>
#include <QHostAddress>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace bl::driver {

namespace {

// Both limits are themselves allowed; handle_command() refuses anything outside them before a
// channel sees it.
constexpr double MIN_INTEGRATION_MS = 1.0;
constexpr double MAX_INTEGRATION_MS = 65535.0;
// Spacing of the simulated external trigger's ticks in trigger mode 2, counted from the start of
// the server's clock.
constexpr double TRIGGER_PERIOD_MS = 200.0;
// Shortest frame period when pacing by integration time (readout time).
constexpr double MIN_PERIOD_MS = 1.0;
// A client slower than the frames gets frames skipped once this much is unsent.
constexpr qint64 MAX_BACKLOG_BYTES = 512 * 1024;
// Exposure slots delivered per scheduler pass, so commands are still read.
constexpr int MAX_SLOTS_PER_PASS = 64;
// Exposures older than this when the scheduler wakes up are skipped.
constexpr double MAX_CATCH_UP_MS = 50.0;
// A command line longer than this is junk; drop it instead of buffering forever.
constexpr qsizetype MAX_COMMAND_BYTES = 1 << 20;

// Writes the shortest text that reads back as the same double, with a decimal point added when it
// would look like an integer: 10 becomes "10.0", 2.5 stays "2.5". The "n" in the search set keeps
// "inf" and "nan" from getting a suffix.
std::string num_text(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Accepts JSON integers and floats with an integral value.
bool get_int(const Json& j, const char* key, long long& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (it->is_number_integer()) {
    out = it->get<long long>();
    return true;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Below 9e15 a double still holds each integer exactly and the cast cannot overflow. 10.0 is
    // taken as 10, while 10.5 is refused and leaves `out` as it was.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
      out = static_cast<long long>(d);
      return true;
    }
  }
  return false;
}

// `out` is written before the finite test, so its value counts only when the result is true.
bool get_number(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return false;
  out = it->get<double>();
  return std::isfinite(out);
}

bool valid_ipv4(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  QHostAddress a;
  // setAddress() also takes IPv6 text, so the protocol is tested as well. On success `out` is the
  // client's own spelling, which net_connect later compares as text.
  return a.setAddress(QString::fromStdString(out)) && a.protocol() == QAbstractSocket::IPv4Protocol;
}

std::string fmt1(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

// The clock has to start first, because the cooler simulations below are created with the current
// now_ms().
DriverServer::DriverServer(const DriverOptions& opts, QObject* parent) : QObject(parent), opts_(opts) {
  clock_.start();
  // Frame timestamps are this base plus the elapsed time, so they keep even steps when the system
  // time is changed during a run.
  epoch_base_ms_ = double(QDateTime::currentMSecsSinceEpoch());

  std::vector<DeviceSpec> specs;
  const DeviceSpec vis = opts_.source == SourceKind::Raman ? raman_device_spec() : vis_device_spec();
  // The position in this list becomes the channel id and the index for "connect": with both
  // devices VIS is 0 and NIR is 1, but NIR alone is 0.
  if (opts_.devices == DeviceSet::Vis || opts_.devices == DeviceSet::Both) specs.push_back(vis);
  if (opts_.devices == DeviceSet::Nir || opts_.devices == DeviceSet::Both) specs.push_back(nir_device_spec());
  bench_sample_ = opts_.raman_sample;
  bench_laser_on_ = opts_.laser_on;
  bench_source_ = opts_.source;
  // The Raman bench with its laser off shows the dark only.
  const SourceKind usb_source =
      opts_.source == SourceKind::Raman && !opts_.laser_on ? SourceKind::Dark : opts_.source;
  // Each device takes the next seed so that their noise differs: with --seed 5 and two USB devices
  // they get 5 and 6, and the network device gets 7.
  std::uint64_t seed = opts_.seed;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    Channel ch;
    ch.dev = std::make_unique<SimDevice>(specs[i], usb_source, opts_.raman_sample, seed++);
    if (specs[i].tec) ch.tec = std::make_unique<TecSim>(now_ms() / 1000.0);
    ch.channel_id = int(i);
    usb_.push_back(std::move(ch));
  }
  net_.dev = std::make_unique<SimDevice>(network_device_spec(), opts_.source, opts_.raman_sample, seed++);
  net_.tec = std::make_unique<TecSim>(now_ms() / 1000.0);
  net_.channel_id = NET_CHANNEL_BASE;
  net_.network = true;

  // One shot per wake-up: reschedule() works out the next due time and starts the timer again.
  // Qt's default coarse timer may be off by about 5 %, too much for frame pacing.
  tick_.setSingleShot(true);
  tick_.setTimerType(Qt::PreciseTimer);
  connect(&tick_, &QTimer::timeout, this, &DriverServer::on_tick);
  connect(&server_, &QLocalServer::newConnection, this, &DriverServer::on_new_connection);
}

DriverServer::~DriverServer() {
  // Client sockets are destroyed after our members and report their
  // disconnection on the way out; they must not call back into us then.
  tick_.stop();
  // Searches the children of this object and, in the next loop, those of the server, since
  // QLocalServer makes itself the parent of the sockets it hands out.
  for (QLocalSocket* s : findChildren<QLocalSocket*>()) s->disconnect(this);
  for (QLocalSocket* s : server_.findChildren<QLocalSocket*>()) s->disconnect(this);
  client_ = nullptr;
  server_.close();
}

// Claims the server name in three steps whose order matters: ask whether a live driver answers,
// check what lies at the path, and only then remove and listen. Returns false with `error` filled
// when a step refuses.
bool DriverServer::listen(QString& error) {
  const QString& name = opts_.pipe;
  {
    // Never steal the name from a driver that is alive.
    QLocalSocket probe;
    probe.connectToServer(name);
    // Blocks for up to 300 ms; a driver that accepts within that time is taken as alive and keeps
    // the name.
    if (probe.waitForConnected(300)) {
      probe.disconnectFromServer();
      error = "another driver already serves " + name;
      return false;
    }
  }
  // Only a stale socket file of a driver that died is removed; whatever
  // else is at the path (a user's file given as --pipe by mistake) stays.
  const std::string file = bl::local_socket_file(name.toStdString());
  const bl::PathKind kind = file.empty() ? bl::PathKind::Missing : bl::path_kind(file);
  if (kind != bl::PathKind::Missing && kind != bl::PathKind::LocalSocket) {
    error = "refusing to serve " + name + ": " + QString::fromStdString(file) + " exists and is not a socket";
    return false;
  }
  // Must come after both checks above, because it deletes the socket file without asking whether
  // anyone still uses it.
  QLocalServer::removeServer(name);
  // Has to be set before listen() to take effect; it limits the socket to the user who runs the
  // driver.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(name)) {
    error = "cannot listen on " + name + ": " + server_.errorString();
    return false;
  }
  return true;
}

// Runs one bench command and returns an empty string on success or for a blank line, otherwise the
// message to show. Words are split on any run of spaces. The light, net and source commands work
// with every setup, so they are handled before the checks that belong to the Raman bench.
std::string DriverServer::apply_bench_command(const std::string& line) {
  const QStringList words = QString::fromStdString(line).simplified().split(' ', Qt::SkipEmptyParts);
  if (words.isEmpty()) return {};
  const bool on_off = words.size() == 2 && (words[1] == "off" || words[1] == "on");
  if (on_off && words[0] == "net") {
    // The network spectrometer's cable pulled (or plugged back): it stays
    // connected as far as the driver knows, but its exposures never arrive.
    net_.unplugged = words[1] == "off";
    return {};
  }
  if (on_off && words[0] == "light") {
    // A shutter in front of the fibre: every device sees only its dark from
    // now on; an exposure already running keeps the light it has collected.
    const bool on = words[1] == "on";
    // Repeating the present state must not move the change time, or lit_share() would split an
    // exposure during which the light never changed.
    if (on != light_on_) {
      light_on_ = on;
      light_changed_ms_ = now_ms();
    }
    return {};
  }
  if (words.size() == 2 && words[0] == "source") {
    SourceKind kind{};
    if (!parse_source_kind(words[1].toStdString(), kind))
      return "source must be halogen, led, mercury, raman or dark";
    bench_source_ = kind;
    // USB devices go through source_of(), so a Raman bench with its laser off stays dark; the
    // network device has no such bench and takes the source directly.
    for (Channel& ch : usb_) ch.dev->set_source(source_of(ch), bench_sample_);
    net_.dev->set_source(kind, bench_sample_);
    return {};
  }
  const char* usage =
      "bench commands are: light on | light off | source S | net on | net off | sample S | laser on | laser "
      "off";
  if (words[0] != "sample" && words[0] != "laser") return usage;
  // Tests the source given at start, not the one last set by "source": the constructor builds the
  // Raman device only for that start option, and "source raman" does not add one later.
  if (opts_.source != SourceKind::Raman) return "sample and laser commands need --source raman";
  if (usb_.empty() || usb_[0].dev->spec().model != raman_device_spec().model) return "no Raman bench device";
  if (words.size() != 2) return usage;
  if (words[0] == "sample") {
    if (!parse_raman_sample(words[1].toStdString(), bench_sample_))
      return "sample must be silicon, graphite, defective, graphene or nanotube";
  } else if (on_off) {
    bench_laser_on_ = words[1] == "on";
  } else {
    return usage;
  }
  // A fresh noise stream per change keeps runs with one --seed reproducible.
  const std::uint64_t seed = opts_.seed + 7919u * ++bench_changes_;
  // Only the simulated device is replaced. Connection, integration time, due times and frame
  // number live in the Channel, so a running stream carries on with the new sample. The right side
  // is built completely before the old device, whose spec it reads, is destroyed.
  usb_[0].dev = std::make_unique<SimDevice>(usb_[0].dev->spec(), source_of(usb_[0]), bench_sample_, seed);
  return {};
}

// Gives the light that a USB channel really sees, from the current bench state; both bench changes
// that touch the devices ask here.
SourceKind DriverServer::source_of(const Channel& ch) const {
  // The Raman bench with its laser off shows the dark only.
  const bool bench = ch.dev->spec().model == raman_device_spec().model;
  return bench && bench_source_ == SourceKind::Raman && !bench_laser_on_ ? SourceKind::Dark : bench_source_;
}

// Share of the exposure that had light, from 0 to 1, taking the exposure to end now. For 100 ms
// with the shutter moved 30 ms ago, opening it gives 0.3 and closing it gives 0.7.
double DriverServer::lit_share(double integration_ms) const {
  const double end = now_ms();
  const double start = end - std::max(integration_ms, 0.0);
  // No change within the exposure means all or nothing. The test for zero length also keeps the
  // division below from dividing by zero.
  if (light_changed_ms_ <= start || integration_ms <= 0.0) return light_on_ ? 1.0 : 0.0;
  // The shutter moved during this exposure: light came before or after.
  const double after = (end - light_changed_ms_) / integration_ms;
  return light_on_ ? after : 1.0 - after;
}

// Milliseconds since the server was built, with fractions. Due times, shutter changes and trigger
// ticks all use this scale, so they can be compared directly.
double DriverServer::now_ms() const {
  return double(clock_.nsecsElapsed()) / 1e6;
}

void DriverServer::on_new_connection() {
  while (QLocalSocket* s = server_.nextPendingConnection()) {
    if (client_) {
      // One client at a time, and the newest wins: a client that vanished
      // without its disconnect being noticed yet (a readiness probe, a
      // crashed app) must never lock the devices away from the next one.
      QLocalSocket* old = client_;
      // Cleared before the old socket is closed, so that nothing more is sent to it as the current
      // client; reset_session() then stops the streams it had started.
      client_ = nullptr;
      reset_session();
      // Drops our slots so that the old socket's late disconnection does not reach
      // on_client_gone(); the next line lets the socket delete itself instead.
      old->disconnect(this);
      connect(old, &QLocalSocket::disconnected, old, &QObject::deleteLater);
      // Written straight to the old socket, because send_event() only reaches `client_`, which is
      // already null here.
      old->write(QByteArray::fromStdString(
                     Json{{"event", "error"}, {"message", "驱动已被另一个客户端占用"}}.dump()) +
                 "\n");
      old->disconnectFromServer();
      if (!opts_.quiet) std::fprintf(stderr, "BrightlaneDriver: previous client replaced\n");
    }
    client_ = s;
    // Half a command left by the previous client must not be joined to the first bytes of this
    // one, and --drop-after counts frames per connection.
    inbuf_.clear();
    frames_on_conn_ = 0;
    connect(s, &QLocalSocket::readyRead, this, &DriverServer::on_ready_read);
    connect(s, &QLocalSocket::disconnected, this, &DriverServer::on_client_gone);
    if (!opts_.quiet) std::fprintf(stderr, "BrightlaneDriver: client connected\n");
    send_event(Json{{"event", "devices_ready"}});
    if (client_) client_->flush();
  }
}

void DriverServer::on_client_gone() {
  auto* s = qobject_cast<QLocalSocket*>(sender());
  // Only the current client's disconnection ends the session; a socket that has already been
  // replaced or dropped is ignored.
  if (!s || s != client_) return;
  if (!opts_.quiet) std::fprintf(stderr, "BrightlaneDriver: client disconnected\n");
  client_ = nullptr;
  s->disconnect(this);
  s->deleteLater();
  reset_session();
}

// Clears whatever the old client had switched on, for USB and network channels alike, and stops
// the timer. The next client has to connect its channels again but finds the integration times it
// left.
void DriverServer::reset_session() {
  // The devices stay as they are (integration, trigger, cooler); the
  // connection state belongs to the client that went away.
  for (auto& ch : usb_) {
    ch.connected = false;
    ch.continuous = false;
    ch.singles = 0;
  }
  net_.connected = false;
  net_.continuous = false;
  net_.singles = 0;
  inbuf_.clear();
  tick_.stop();
}

// Collects bytes and answers each complete line. Reads do not follow line borders: after one full
// command and half of the next, the half stays in `inbuf_` until its newline arrives.
void DriverServer::on_ready_read() {
  if (!client_) return;
  inbuf_.append(client_->readAll());
  qsizetype start = 0;
  for (;;) {
    const qsizetype nl = inbuf_.indexOf('\n', start);
    if (nl < 0) break;
    // mid() makes a copy, so the line stays valid even if answering it clears `inbuf_`.
    QByteArray line = inbuf_.mid(start, nl - start);
    start = nl + 1;
    handle_line(std::move(line));
    // reset_session() has then emptied the buffer, so `start` no longer fits it.
    if (!client_) return;  // the connection ended while answering
  }
  // The handled lines are cut off once at the end rather than one by one, which would move the
  // remaining bytes for each command.
  inbuf_.remove(0, start);
  // Only an unfinished line is left at this point, so many short commands arriving together do not
  // count towards the limit.
  if (inbuf_.size() > MAX_COMMAND_BYTES) {
    inbuf_.clear();
    send_error("命令过长，已丢弃");
  }
  if (client_) client_->flush();
}

void DriverServer::handle_line(QByteArray line) {
  // Trimming also removes the CR of clients that end lines with CR LF. Blank lines are skipped
  // without an answer.
  line = line.trimmed();
  if (line.startsWith("\xEF\xBB\xBF")) line.remove(0, 3);
  if (line.isEmpty()) return;
  // The last argument turns exceptions off: bad text comes back as a discarded value and is
  // answered with an error event instead of unwinding through the socket slot.
  Json cmd = Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
  if (cmd.is_discarded() || !cmd.is_object()) {
    send_error("命令不是有效的 JSON 对象");
    return;
  }
  auto it = cmd.find("cmd");
  // handle_command() reads "cmd" as a string without checking again, so this test has to stay
  // ahead of it.
  if (it == cmd.end() || !it->is_string()) {
    send_error("命令缺少 cmd 字段");
    return;
  }
  handle_command(cmd);
}

void DriverServer::send_error(const std::string& message) {
  send_event(Json{{"event", "error"}, {"message", message}});
}

// Error messages may quote text from the client; bytes that are not valid UTF-8 are replaced,
// where the default dump() would throw.
void DriverServer::send_event(const Json& ev) {
  write_line(QByteArray::fromStdString(ev.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// Every event and whole frame for the current client goes through here, which is how junk can
// reach both. `line` comes without its newline. The real line is sent complete in each case; junk
// is only put around it.
void DriverServer::write_line(const QByteArray& line) {
  if (!client_) return;
  if (opts_.garbage == 0 || (garbage_step_++ & 1) != 0) {
    client_->write(line + '\n');
    return;
  }
  // Every other line gets one kind of junk, the enabled kinds taking turns.
  static const unsigned kinds[] = {GARBAGE_TEXT, GARBAGE_BOM, GARBAGE_CR, GARBAGE_EMPTY, GARBAGE_BINARY};
  unsigned kind = 0;
  // `garbage_step_` is odd here and moves by 2 past a disabled kind, which keeps the rhythm of one
  // junk line, one plain line. With only CR enabled and the counter at 0, it goes 1, 3, 5 and 5 /
  // 2 = 2 picks CR. Five tries cover all the kinds.
  for (int tries = 0; tries < 5 && !kind; ++tries) {
    const unsigned k = kinds[(garbage_step_ / 2) % 5];
    if (opts_.garbage & k)
      kind = k;
    else
      ++garbage_step_, ++garbage_step_;
  }
  QByteArray out;
  switch (kind) {
    case GARBAGE_TEXT:
      out = "this is not json {\"event\": \n" + line + '\n';
      break;
    case GARBAGE_BOM:
      out = "\xEF\xBB\xBF" + line + '\n';
      break;
    case GARBAGE_CR:
      out = line + "\r\n";
      break;
    case GARBAGE_EMPTY:
      out = "\n" + line + "\n\n";
      break;
    case GARBAGE_BINARY:
      out = QByteArray("\xFF\xFE\xC3\x28 \x80\x81 not utf-8\n") + line + '\n';
      break;
    default:
      out = line + '\n';
      break;
  }
  client_->write(out);
}

// Returns null for an unknown id but does not look at `connected`; a caller that needs a connected
// channel has to test that itself.
DriverServer::Channel* DriverServer::find_channel(int channel_id) {
  if (channel_id == net_.channel_id) return &net_;
  for (auto& ch : usb_)
    if (ch.channel_id == channel_id) return &ch;
  return nullptr;
}

// Shared by "connect" and "net_connect"; the address fields are added for the network channel
// only.
Json DriverServer::connected_event(const Channel& ch) const {
  const DeviceSpec& s = ch.dev->spec();
  Json ev{{"event", "connected"},
          {"channel_id", ch.channel_id},
          {"wavelengths", ch.dev->wavelengths()},
          {"serial", s.serial},
          {"model", s.model},
          {"pixels", s.pixels}};
  if (ch.network) ev["sp_ip"] = NET_DEVICE_IP, ev["sp_port"] = NET_DEFAULT_PORT;
  return ev;
}

// Time from one exposure to the next in ms. In trigger mode 2 it is the smallest whole number of
// trigger periods that holds the exposure: 450 ms needs 3 periods, so 600 ms. The trigger takes
// precedence over --max-rate, which in turn takes precedence over the integration time.
double DriverServer::exposure_period(const Channel& ch) const {
  if (trigger_mode_ == 2)
    return TRIGGER_PERIOD_MS * std::max(1.0, std::ceil(ch.integration_ms / TRIGGER_PERIOD_MS));
  if (opts_.max_rate_hz > 0.0) return 1000.0 / opts_.max_rate_hz;
  return std::max(ch.integration_ms, MIN_PERIOD_MS);
}

// Due times mark the end of an exposure, when its frame is sent. In trigger mode 2 at 730 ms with
// a 50 ms integration, the next tick is 800 and the frame is due at 850.
double DriverServer::first_exposure_due(const Channel& ch) const {
  const double now = now_ms();
  if (trigger_mode_ == 2) {
    // The external trigger ticks on a fixed 200 ms grid; the exposure starts at the next tick.
    const double tick = std::ceil(now / TRIGGER_PERIOD_MS) * TRIGGER_PERIOD_MS;
    return tick + ch.integration_ms;
  }
  return now + exposure_period(ch);
}

void DriverServer::start_stream(Channel& ch) {
  // A second start leaves a running stream on its schedule instead of pushing its next frame back.
  if (ch.continuous) return;
  ch.continuous = true;
  ch.next_due = first_exposure_due(ch);
}

void DriverServer::arm_single(Channel& ch) {
  // In free-running mode a running stream already delivers the next exposure.
  if (ch.continuous && trigger_mode_ == 0) return;
  // Only the first request sets a due time. Further ones are just counted, and on_tick() spaces
  // them one period apart as it delivers them.
  if (ch.singles == 0) ch.single_due = first_exposure_due(ch);
  ++ch.singles;
}

// Picks the channel a cooler command is meant for, or returns null with the reason in `why`. The
// channel returned may have no cooler; the caller checks that.
DriverServer::Channel* DriverServer::tec_channel(const Json& cmd, std::string& why) {
  long long id = 0;
  if (cmd.contains("channel_id")) {
    if (!get_int(cmd, "channel_id", id)) {
      why = "channel_id 无效";
      return nullptr;
    }
    // Clamped before the narrowing to int, so that a huge id cannot wrap round to a real one:
    // 4294967296 would otherwise become channel 0.
    Channel* ch = find_channel(int(std::clamp<long long>(id, -1, 1000000)));
    if (!ch || !ch->connected) {
      why = "通道 " + std::to_string(id) + " 未连接";
      return nullptr;
    }
    return ch;
  }
  // Without a channel: the first connected device with a cooler, else the first connected one.
  Channel* first = nullptr;
  for (auto* ch : [&] {
         std::vector<Channel*> v;
         for (auto& c : usb_) v.push_back(&c);
         v.push_back(&net_);
         return v;
       }()) {
    if (!ch->connected) continue;
    if (ch->tec) return ch;
    if (!first) first = ch;
  }
  if (!first) why = "没有已连接的设备";
  return first;
}

// Carries out one command and sends its answer. A refused command mostly returns early; the others
// run on to reschedule() at the end, which is needed because starting, stopping or changing the
// trigger mode only alters channel fields and does not touch the timer.
void DriverServer::handle_command(const Json& cmd) {
  const std::string name = cmd["cmd"].get<std::string>();
  const double now_s = now_ms() / 1000.0;

  if (name == "get_devices") {
    Json list = Json::array();
    for (const auto& ch : usb_)
      list.push_back(Json{{"SerialNumber", ch.dev->spec().serial}, {"ModelName", ch.dev->spec().model}});
    send_event(Json{{"event", "devices"}, {"list", std::move(list)}});
  } else if (name == "connect") {
    long long idx = -1;
    // The index is the position in the list that "get_devices" sent, and it is also the channel
    // id.
    if (!get_int(cmd, "index", idx) || idx < 0 || idx >= (long long)usb_.size()) {
      send_error("设备索引无效：" + (cmd.contains("index") ? cmd["index"].dump() : "（缺失）"));
      return;
    }
    Channel& ch = usb_[std::size_t(idx)];
    ch.connected = true;
    send_event(connected_event(ch));
  } else if (name == "disconnect") {
    // Takes no index: all USB channels are disconnected together, and requested single frames are
    // dropped with them.
    for (auto& ch : usb_) ch.connected = ch.continuous = false, ch.singles = 0;
    send_event(Json{{"event", "ok"}, {"cmd", name}});
  } else if (name == "set_integration" || name == "net_set_integration") {
    double ms = 0.0;
    if (!get_number(cmd, "ms", ms) || ms < MIN_INTEGRATION_MS || ms > MAX_INTEGRATION_MS) {
      send_error("积分时间无效：" + (cmd.contains("ms") ? cmd["ms"].dump() : "（缺失）") +
                 "（允许 1 ~ 65535 ms）");
      return;
    }
    const bool net = name == "net_set_integration";
    Json ok{{"event", "ok"}, {"cmd", name}, {"ms", ms}};
    // The USB form may leave out the channel and then sets every USB device, connected or not. The
    // network form has to name its channel.
    if (cmd.contains("channel_id") || net) {
      long long id = -1;
      Channel* ch = get_int(cmd, "channel_id", id) ? find_channel(int(std::clamp<long long>(id, -1, 1000000)))
                                                   : nullptr;
      // Keeps the two families apart: "set_integration" cannot reach the network channel, nor
      // "net_set_integration" a USB one.
      if (!ch || ch->network != net) {
        send_error("通道无效：" + (cmd.contains("channel_id") ? cmd["channel_id"].dump() : "（缺失）"));
        return;
      }
      ch->integration_ms = ms;
      ok["channel_id"] = id;
    } else {
      for (auto& ch : usb_) ch.integration_ms = ms;
    }
    send_event(ok);
  } else if (name == "continuous_start" || name == "net_continuous_start") {
    const bool net = name == "net_continuous_start";
    bool any = false;
    if (net) {
      // This only sets the first due time. Frames are sent from on_tick(), so the "ok" below goes
      // out before the first spectrum.
      if (net_.connected) start_stream(net_), any = true;
    } else {
      for (auto& ch : usb_)
        if (ch.connected) start_stream(ch), any = true;
    }
    if (!any) {
      send_error(net ? "没有已连接的网口光谱仪" : "没有已连接的 USB 光谱仪");
      return;
    }
    send_event(Json{{"event", "ok"}, {"cmd", name}});
  } else if (name == "continuous_stop" || name == "net_continuous_stop") {
    // Clears waiting single frames as well, so nothing from this group is sent after the "stopped"
    // event.
    auto stop = [](Channel& ch) { ch.continuous = false, ch.singles = 0; };
    if (name == "net_continuous_stop")
      stop(net_);
    else
      for (auto& ch : usb_) stop(ch);
    send_event(Json{{"event", "stopped"}, {"cmd", name}});
  } else if (name == "single" || name == "net_single") {
    const bool net = name == "net_single";
    bool any = false;
    if (net) {
      if (net_.connected) arm_single(net_), any = true;
    } else {
      for (auto& ch : usb_)
        if (ch.connected) arm_single(ch), any = true;
    }
    // Success sends no "ok" here; the client's answer is the spectrum itself.
    if (!any) send_error(net ? "没有已连接的网口光谱仪" : "没有已连接的 USB 光谱仪");
  } else if (name == "set_trigger") {
    long long mode = -1;
    if (!get_int(cmd, "mode", mode) || mode < 0 || mode > 2) {
      send_error("触发模式无效：" + (cmd.contains("mode") ? cmd["mode"].dump() : "（缺失）") +
                 "（应为 0、1 或 2）");
      return;
    }
    // Stored before the retiming, because first_exposure_due() reads the new mode. Mode 1 holds
    // running streams back, so frames then come only from single requests.
    trigger_mode_ = int(mode);
    // Running streams follow the new timing from their next exposure on.
    auto retime = [&](Channel& ch) {
      if (ch.continuous) ch.next_due = first_exposure_due(ch);
      if (ch.singles) ch.single_due = first_exposure_due(ch);
    };
    for (auto& ch : usb_) retime(ch);
    retime(net_);
    send_event(Json{{"event", "ok"}, {"cmd", name}, {"mode", mode}});
  } else if (name.rfind("tec_", 0) == 0) {
    static const std::pair<const char*, const char*> pairs[] = {{"tec_probe", "tec_info"},
                                                                {"tec_enable", "tec_enabled"},
                                                                {"tec_disable", "tec_disabled"},
                                                                {"tec_get_target", "tec_target"},
                                                                {"tec_set_target", "tec_target_set"},
                                                                {"tec_get_current", "tec_current"}};
    // Each tec command is answered by its own event name, also when it fails. A name with the
    // right prefix that is not in the table is an unknown command.
    const char* answer = nullptr;
    for (const auto& [c, e] : pairs)
      if (name == c) answer = e;
    if (!answer) {
      send_error("未知命令：" + name);
      return;
    }
    Json ev{{"event", answer}};
    std::string why;
    Channel* ch = tec_channel(cmd, why);
    if (ch) ev["channel_id"] = ch->channel_id;
    // Probing a device without a cooler is a success with "supported" false; "ok" is false only
    // when no channel was found. That is why it is answered before the cooler check below.
    if (name == "tec_probe") {
      ev["ok"] = ch != nullptr;
      ev["supported"] = ch && ch->tec;
      if (!ch) ev["message"] = why;
      send_event(ev);
      return;
    }
    // A refusal sets `ch` to null and gives a reason, so all of them end in the single "ok": false
    // answer further down. The channel id already stored in the event stays there.
    if (ch && !ch->tec) {
      ch = nullptr;
      why = "该通道不支持 TEC 制冷";
    }
    double celsius = 0.0;
    if (ch && name == "tec_set_target") {
      if (!get_number(cmd, "celsius", celsius)) {
        ch = nullptr;
        why = "目标温度无效";
      } else if (celsius < TecSim::MIN_TARGET_C || celsius > TecSim::MAX_TARGET_C) {
        ch = nullptr;
        why = "目标温度超出范围（" + fmt1(TecSim::MIN_TARGET_C) + " ~ " + fmt1(TecSim::MAX_TARGET_C) + " ℃）";
      }
    }
    ev["ok"] = ch != nullptr;
    if (!ch) {
      ev["message"] = why;
      send_event(ev);
      return;
    }
    TecSim& tec = *ch->tec;
    if (name == "tec_enable")
      tec.set_enabled(true, now_s);
    else if (name == "tec_disable")
      tec.set_enabled(false, now_s);
    else if (name == "tec_get_target")
      ev["celsius"] = tec.target();
    else if (name == "tec_set_target")
      tec.set_target(celsius, now_s), ev["celsius"] = celsius;
    else if (name == "tec_get_current")
      ev["celsius"] = tec.current(now_s);
    // Read after the command has run, so the answer to enable or disable carries the new state.
    ev["enabled"] = tec.enabled();
    send_event(ev);
  } else if (name == "net_local_ips") {
    // Only loopback addresses: the simulation never reveals the host's network.
    send_event(Json{{"event", "net_local_ips"}, {"list", Json::array({"127.0.0.1"})}});
  } else if (name == "net_discover") {
    std::string local_ip;
    long long local_port = NET_DEFAULT_PORT;
    // The local address and port are checked for form only; the simulated device is listed
    // whatever valid values they have.
    if (!valid_ipv4(cmd, "local_ip", local_ip)) {
      send_error("本机 IP 地址无效：" + (cmd.contains("local_ip") ? cmd["local_ip"].dump() : "（缺失）"));
      return;
    }
    if (cmd.contains("local_port") &&
        (!get_int(cmd, "local_port", local_port) || local_port < 1 || local_port > 65535)) {
      send_error("本机端口无效：" + cmd["local_port"].dump());
      return;
    }
    const DeviceSpec& s = net_.dev->spec();
    Json entry{{"serial", s.serial},
               {"sp_ip", NET_DEVICE_IP},
               {"sp_port", NET_DEFAULT_PORT},
               {"status", net_.connected ? "已连接" : "空闲"},
               {"model", s.model}};
    send_event(Json{{"event", "net_devices"}, {"list", Json::array({entry})}});
  } else if (name == "net_connect") {
    std::string local_ip, sp_ip;
    long long local_port = NET_DEFAULT_PORT, sp_port = NET_DEFAULT_PORT;
    if (!valid_ipv4(cmd, "local_ip", local_ip)) {
      send_error("本机 IP 地址无效：" + (cmd.contains("local_ip") ? cmd["local_ip"].dump() : "（缺失）"));
      return;
    }
    if (!valid_ipv4(cmd, "sp_ip", sp_ip)) {
      send_error("光谱仪 IP 地址无效：" + (cmd.contains("sp_ip") ? cmd["sp_ip"].dump() : "（缺失）"));
      return;
    }
    // Each get_int() fills its port before the range tests on the right are reached, and a port
    // that is absent keeps its default.
    if ((cmd.contains("local_port") && !get_int(cmd, "local_port", local_port)) ||
        (cmd.contains("sp_port") && !get_int(cmd, "sp_port", sp_port)) || local_port < 1 ||
        local_port > 65535 || sp_port < 1 || sp_port > 65535) {
      send_error("端口无效");
      return;
    }
    // There is one simulated network device at one fixed address; anything else is answered as a
    // failed connection.
    if (sp_ip != NET_DEVICE_IP || sp_port != NET_DEFAULT_PORT) {
      send_error("无法连接网口光谱仪 " + sp_ip + ":" + std::to_string(sp_port));
      return;
    }
    net_.connected = true;
    send_event(connected_event(net_));
  } else if (name == "net_disconnect") {
    // The channel may be left out, but if it is given it has to be the network one.
    if (cmd.contains("channel_id")) {
      long long id = -1;
      if (!get_int(cmd, "channel_id", id) || id != net_.channel_id) {
        send_error("不是网口通道：" + cmd["channel_id"].dump());
        return;
      }
    }
    net_.connected = net_.continuous = false;
    net_.singles = 0;
    send_event(Json{{"event", "ok"}, {"cmd", name}});
  } else {
    send_error("未知命令：" + name);
  }
  reschedule();
}

// Sets the timer to the earliest frame due on any channel, or stops it when nothing is waiting or
// no client is there. Has to be called after each change to a due time, stream or single count.
void DriverServer::reschedule() {
  if (!client_) {
    tick_.stop();
    return;
  }
  double due = -1.0;
  auto consider = [&](const Channel& ch) {
    // Leaves streams out in trigger mode 1, as on_tick() does. If only one of them did so, an
    // overdue stream would fire the timer with no wait, again and again, without sending anything.
    if (ch.continuous && trigger_mode_ != 1 && (due < 0 || ch.next_due < due)) due = ch.next_due;
    if (ch.singles > 0 && (due < 0 || ch.single_due < due)) due = ch.single_due;
  };
  for (const auto& ch : usb_) consider(ch);
  consider(net_);
  if (due < 0) {
    tick_.stop();
    return;
  }
  const double wait = due - now_ms();
  // Rounded up because the timer takes whole milliseconds: a wait of 3.2 becomes 4, where 3 would
  // wake on_tick() before the frame is due. An overdue frame runs as soon as the event loop is
  // free.
  tick_.start(wait <= 0.0 ? 0 : int(std::ceil(wait)));
}

// Sends every frame that is due by `now`, which is read once for the whole pass. Two channels of
// 20 ms due at 100, with the timer firing at 130, give the slots 100 and 120, then stop because
// the next is 140. Slots beyond the limit are picked up by the immediate timer that reschedule()
// sets.
void DriverServer::on_tick() {
  if (!client_) return;
  const double now = now_ms();
  std::vector<Channel*> chans;
  for (auto& ch : usb_) chans.push_back(&ch);
  chans.push_back(&net_);
  const bool streaming = trigger_mode_ != 1;
  // Far behind (a late timer on a busy machine): give up the old exposures
  // rather than bursting them out; channels resynchronised together stay paired.
  for (Channel* ch : chans)
    if (ch->continuous && streaming && now - ch->next_due > MAX_CATCH_UP_MS) ch->next_due = now;

  // Deliver exposure slots in time order. Channels with the same period share
  // their slots, so one decision per slot keeps the channels of an exposure together.
  for (int guard = 0; guard < MAX_SLOTS_PER_PASS; ++guard) {
    // Starts later than `now`, so if no channel lowers it the loop ends at the test below.
    double slot = now + 1.0;
    for (Channel* ch : chans) {
      if (ch->continuous && streaming) slot = std::min(slot, ch->next_due);
      if (ch->singles > 0) slot = std::min(slot, ch->single_due);
    }
    if (slot > now) break;
    // A slower client gets frames skipped, never an ever-growing queue.
    const bool congested = client_->bytesToWrite() > MAX_BACKLOG_BYTES;
    for (Channel* ch : chans) {
      if (ch->continuous && streaming && ch->next_due <= slot) {
        // A skipped frame still moves the due time on, so the stream keeps its rhythm and takes no
        // frame number. Single frames below are sent despite the backlog, since the client asked
        // for each of them.
        if (!congested) emit_frame(*ch);
        // Sending can end the connection through --drop-after; the session has then been reset and
        // `client_` is null for the rest of the loop.
        if (!client_) return;
        ch->next_due += exposure_period(*ch);
      }
      if (ch->singles > 0 && ch->single_due <= slot) {
        emit_frame(*ch);
        if (!client_) return;
        // The next requested frame is timed from this pass rather than from the old due time, so a
        // late timer does not squeeze them together.
        if (--ch->singles > 0) ch->single_due = now + exposure_period(*ch);
      }
    }
    client_->flush();
  }
  reschedule();
}

// Takes one exposure and sends it as a spectrum event. The JSON is put together by hand in a
// buffer kept between frames, which avoids building a Json value with thousands of numbers each
// time. An unplugged channel returns before anything is counted.
void DriverServer::emit_frame(Channel& ch) {
  if (ch.unplugged) return;
  ch.dev->expose(ch.integration_ms, counts_, lit_share(ch.integration_ms));
  std::string& s = line_buf_;
  s.clear();
  // A size estimate that avoids repeated growth: 2048 counts reserve 14496 bytes. Longer text
  // still fits, as the string grows when needed.
  s.reserve(counts_.size() * 7 + 160);
  s += "{\"event\": \"spectrum\", \"channel_id\": ";
  s += std::to_string(ch.channel_id);
  s += ", \"seq\": ";
  s += std::to_string(++ch.seq);
  char buf[40];
  // Fixed notation with 3 decimals gives microsecond steps; the shortest form could switch to an
  // exponent. to_chars() also ignores the locale, which could otherwise put a comma in the JSON.
  auto r = std::to_chars(buf, buf + sizeof buf, epoch_base_ms_ + now_ms(), std::chars_format::fixed, 3);
  s += ", \"timestamp_ms\": ";
  s.append(buf, r.ptr);
  s += ", \"integration_ms\": ";
  s += num_text(ch.integration_ms);
  s += ", \"data\": [";
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (i) s += ',';
    auto rr = std::to_chars(buf, buf + sizeof buf, counts_[i]);
    s.append(buf, rr.ptr);
  }
  s += "]}";
  // Borrows the bytes of `line_buf_` without copying them, so the buffer must not change until the
  // line has been written.
  const QByteArray line = QByteArray::fromRawData(s.data(), qsizetype(s.size()));
  // With --drop-after 3 the client gets three whole frames and the fourth is cut. Only frames
  // count, not other events, and the count starts again with each connection.
  if (opts_.drop_after > 0 && frames_on_conn_ >= opts_.drop_after) {
    drop_client_midframe(line);
    return;
  }
  write_line(line);
  ++frames_on_conn_;
}

// Ends the session as if the driver had broken off in the middle of a line: the client gets the
// first half of the frame and no newline. The server keeps listening, so the client can come back.
void DriverServer::drop_client_midframe(const QByteArray& line) {
  QLocalSocket* c = client_;
  if (!opts_.quiet)
    std::fprintf(stderr, "BrightlaneDriver: dropping the connection after %lld frames\n", frames_on_conn_);
  client_ = nullptr;
  reset_session();
  // Our slots are removed before closing, so on_client_gone() does not run for this socket; it
  // deletes itself once it is disconnected.
  c->disconnect(this);
  connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
  c->write(line.left(line.size() / 2));
  c->disconnectFromServer();  // sends what is buffered, then closes
}

}  // namespace bl::driver
