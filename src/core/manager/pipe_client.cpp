// Driver link: one reader thread owns the local socket, writes every command,
// and hands the received bytes to the event handling (pipe_events.cpp).
#include "manager/pipe_client.h"

#include <spdlog/spdlog.h>
#include <QLocalSocket>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/errors.h"
#include "common/platform_runtime.h"
#include "manager/pipe_client_impl.h"

namespace bl {

using namespace pipe_detail;

// ---------------------------------------------------------------- commands
void PipeClient::Impl::send(const Json& cmd) {
  // Only queues the serialized line and never touches the socket, so any thread may call it.
  send_line(PipeClient::serialize_command(cmd));
}

// A line waits in one of two places: in `pending` while no connection is open, otherwise in
// `queue`, which the reader thread empties on each turn of its loop.
void PipeClient::Impl::send_line(std::string line) {
  {
    // run_connection() opens the link and takes `pending` under this same lock. A line is
    // therefore either in the batch it takes or sees the open link; none is left behind in
    // `pending`.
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

void PipeClient::Impl::write_line(const std::string& line) {
  // `sock` is set only while run_connection() is at work. Without it the line goes back to the
  // queues instead of being lost.
  if (!sock) {
    send_line(line);
    return;
  }
  std::string bytes = line;
  bytes += '\n';
  // Failures are ignored: the command is lost, the read side notices a
  // broken connection.
  sock->write(bytes.data(), qint64(bytes.size()));
  // The reader thread runs no Qt event loop that would send the buffered bytes later, so they are
  // pushed out now.
  sock->flush();
}

void PipeClient::Impl::write_queued() {
  std::vector<std::string> batch;
  {
    // The batch is swapped out under the lock and written after it, so a slow socket never holds
    // up a thread that is queueing a command.
    std::lock_guard lk(queue_mu);
    batch.swap(queue);
  }
  for (const auto& line : batch) write_line(line);
}

void PipeClient::Impl::fire_due_requeries() {
  int due = 0;
  {
    std::lock_guard lk(queue_mu);
    if (requery_at.empty()) return;
    const auto now = this->now();
    // The times still ahead move to the front and the due ones form the tail. At now = 10 with the
    // times 9, 12 and 10, only 12 stays and `due` is 2, as a time equal to now counts as due.
    auto it = std::partition(requery_at.begin(), requery_at.end(), [&](auto t) { return t > now; });
    due = int(requery_at.end() - it);
    requery_at.erase(it, requery_at.end());
  }
  // Sent after the lock is released, because send() may take queue_mu itself.
  for (int i = 0; i < due; ++i) send(command("get_devices"));
}

void PipeClient::Impl::schedule_requery() {
  std::lock_guard lk(queue_mu);
  // Every call adds its own entry, so two calls lead to two get_devices queries.
  requery_at.push_back(now() + std::chrono::duration_cast<SteadyClock::duration>(
                                   std::chrono::duration<double>(timing.requery_delay_s)));
}

// Integration commands for one channel (caller holds no lock).
Json PipeClient::Impl::one_channel_integration(int channel_id, double ms) {
  Json j = command(channel_id >= NET_CHANNEL_OFFSET ? "net_set_integration" : "set_integration");
  j["ms"] = ms;
  j["channel_id"] = channel_id;
  return j;
}

std::vector<Json> PipeClient::Impl::all_channel_integration(const std::set<int>& conn, double ms) {
  std::vector<Json> out;
  // All USB channels share one command without a channel_id, while each network channel needs its
  // own. Two USB and two network channels give three commands; an empty set gives none.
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

std::vector<Json> PipeClient::Impl::start_commands(const std::set<int>& conn) {
  std::vector<Json> out;
  // One command per kind of link starts all its channels, and a kind with no connected channel is
  // not addressed at all.
  if (std::any_of(conn.begin(), conn.end(), [](int c) { return c < NET_CHANNEL_OFFSET; }))
    out.push_back(command("continuous_start"));
  if (std::any_of(conn.begin(), conn.end(), [](int c) { return c >= NET_CHANNEL_OFFSET; }))
    out.push_back(command("net_continuous_start"));
  return out;
}

// Caller holds mu.
std::optional<int> PipeClient::Impl::primary_tec_locked() const {
  // The lowest connected channel whose probe reported a cooler, network
  // channels first; without one, the rule by channel number alone.
  std::set<int> cooled;
  for (int ch : connected)
    if (const auto it = tec_capable.find(ch); it != tec_capable.end() && it->second) cooled.insert(ch);
  return bl::primary_tec_channel(cooled.empty() ? connected : cooled);
}

// Caller holds mu.
void PipeClient::Impl::track_silence_locked(int ch, SteadyClock::time_point now,
                                            std::vector<SilenceNotice>& notices) {
  // Runs for the channel that has just delivered. The others are judged only here, so when all of
  // them stop together none is declared silent, and a lone channel never is.
  if (const auto it = silent.find(ch); it != silent.end()) {
    const auto seen = last_seen.find(ch);
    const double gap =
        seen != last_seen.end() ? std::chrono::duration<double>(now - seen->second).count() : 0.0;
    silent.erase(it);
    notices.push_back({ch, false, gap});
  }
  // The gap of a returning channel was computed above from the old time; overwriting it any
  // earlier would make every gap zero.
  last_seen[ch] = now;
  missed[ch] = 0;
  const int others = int(connected.size()) - 1;
  for (int c : connected) {
    if (c == ch || silent.count(c)) continue;
    // Counts the spectra other channels delivered since this one's last. With three connected
    // channels `others` is 2, so SILENCE_ROUNDS rounds mean 2 * SILENCE_ROUNDS missed spectra.
    const int m = ++missed[c];
    auto seen = last_seen.find(c);
    if (seen == last_seen.end()) {
      last_seen[c] = now;  // the channel's silence is measured from here
      continue;
    }
    const double gap = std::chrono::duration<double>(now - seen->second).count();
    // The limit grows with the exposure, so a slow channel is not taken for a silent one: at 2000
    // ms it is 2 * SILENCE_PERIODS seconds, unless silence_min_s is longer. Both the time and the
    // missed rounds must be exceeded or reached before the channel is dropped.
    const double limit = std::max(timing.silence_min_s, SILENCE_PERIODS * commanded_locked(c) / 1000.0);
    if (gap > limit && m >= SILENCE_ROUNDS * others) {
      silent.insert(c);
      store.erase(c);  // an old exposure must not be paired with newer ones
      notices.push_back({c, true, gap});
    }
  }
}

void PipeClient::Impl::report_silence(const std::vector<SilenceNotice>& notices) {
  for (const auto& n : notices) {
    // The callback is application code and may call getters that lock mu, so the notices are
    // collected under mu and should be reported after it is released.
    if (cb.on_channel_silence) {
      cb.on_channel_silence(n.channel_id, n.silent, n.seconds);
    } else if (n.silent) {
      spdlog::warn("channel {} has sent no spectrum for {:.1f} s; frames go on without it", n.channel_id,
                   n.seconds);
    } else {
      spdlog::info("channel {} delivers again after {:.1f} s", n.channel_id, n.seconds);
    }
  }
}

// Caller holds mu.
void PipeClient::Impl::forget_channel_locked(int ch) {
  // Every map used for pairing frames or judging silence must lose the channel, or frames would go
  // on counting on it. Its own time in channel_ms stays, so commanded_locked() still gives that
  // value if the channel comes back.
  connected.erase(ch);
  axes.erase(ch);
  store.erase(ch);
  settle.erase(ch);
  last_seen.erase(ch);
  missed.erase(ch);
  silent.erase(ch);
  net_links.erase(ch);
  stream_begin.erase(ch);
  single_begin.erase(ch);
}

void PipeClient::Impl::send_tec(const char* name, std::optional<double> celsius) {
  std::optional<int> ch;
  {
    std::lock_guard lk(mu);
    ch = primary_tec_locked();
    // Only enable, disable and set_target change the remembered wishes, which reapply_tec() sends
    // again later. The copy into a string makes these comparisons go by text rather than by
    // pointer.
    const std::string n = name;
    if (n == "tec_enable")
      tec_enabled = true;
    else if (n == "tec_disable")
      tec_enabled = false;
    else if (n == "tec_set_target" && celsius)
      tec_target = *celsius;
  }
  Json j = command(name);
  if (celsius) j["celsius"] = *celsius;
  if (ch) j["channel_id"] = *ch;
  send(j);
}

void PipeClient::Impl::probe_coolers() {
  std::vector<Json> cmds;
  {
    std::lock_guard lk(mu);
    tec_capable.clear();
    tec_probes_pending.clear();
    // With nothing connected there is no answer to wait for, so the result is known at once.
    tec_channels_known = connected.empty();
    for (int ch : connected) {
      Json j = command("tec_probe");
      j["channel_id"] = ch;
      cmds.push_back(std::move(j));
      // Counted under the lock before any probe goes out, so no answer can arrive ahead of its
      // count.
      ++tec_probes_pending[ch];
    }
  }
  for (const auto& c : cmds) send(c);
}

void PipeClient::Impl::reapply_tec() {
  std::optional<double> target;
  std::optional<bool> enabled;
  {
    // Copied out because send_tec() locks mu itself. A wish that was never expressed has no value
    // and sends nothing.
    std::lock_guard lk(mu);
    target = tec_target;
    enabled = tec_enabled;
  }
  // A restarted driver starts with its cooler off at its own target.
  if (target) send_tec("tec_set_target", target);
  // Enabled only after the target is set, so the cooler does not start towards the driver's own
  // target.
  if (enabled) send_tec(*enabled ? "tec_enable" : "tec_disable");
}

// ------------------------------------------------------ integration times
double PipeClient::Impl::commanded_locked(int ch) const {
  // A channel's own time wins over the global one; this also answers for channels that are not
  // connected.
  auto it = channel_ms.find(ch);
  return it != channel_ms.end() ? it->second : global_ms;
}

void PipeClient::Impl::arm_locked(int ch, double old_ms, double new_ms, SteadyClock::time_point now) {
  // Spectra begun with the old time can still arrive after a change while acquiring. Going from
  // 500 to 100 ms, the old value stays in effect for 0.5 s plus SETTLE_MARGIN_S; see
  // effective_locked().
  if (!acquiring || old_ms == new_ms) return;
  const auto span = std::chrono::duration<double>(old_ms / 1000.0 + SETTLE_MARGIN_S);
  // A non-finite or absurd old time would overflow the clock arithmetic.
  if (!std::isfinite(span.count()) || span.count() < 0 || span.count() > 1e6) return;
  settle[ch] = Settle{old_ms, now + std::chrono::duration_cast<SteadyClock::duration>(span)};
}

void PipeClient::Impl::revert_integration_change() {
  std::lock_guard lk(mu);
  // There is one level of undo: set_integration() stores the state and this call uses it up, so a
  // second call does nothing. Only the client's record is restored and no command is sent.
  if (!before_last_change) return;
  global_ms = before_last_change->global_ms;
  channel_ms = std::move(before_last_change->channel_ms);
  channel_ms_order = std::move(before_last_change->channel_ms_order);
  before_last_change.reset();
  settle.clear();  // nothing changes on the device, so there is nothing to settle
}

double PipeClient::Impl::effective_locked(int ch, SteadyClock::time_point now) {
  auto it = settle.find(ch);
  if (it == settle.end()) return commanded_locked(ch);
  // The old time holds strictly before the deadline; from the deadline on the commanded one
  // applies, and the first query after it removes the entry.
  if (now < it->second.deadline) return it->second.previous_ms;
  settle.erase(it);
  return commanded_locked(ch);
}

void PipeClient::Impl::reapply_integration() {
  std::vector<Json> cmds;
  {
    std::lock_guard lk(mu);
    // The times of single channels are sent in the order in which they were first set, which the
    // map alone would not keep.
    if (!channel_ms.empty()) {
      for (int ch : channel_ms_order)
        if (auto it = channel_ms.find(ch); it != channel_ms.end())
          cmds.push_back(one_channel_integration(ch, it->second));
    } else {
      cmds = all_channel_integration(connected, global_ms);
    }
    // The start commands come after the integration times, so a resumed stream is not started
    // before its exposure is set.
    if (acquiring)
      for (auto& c : start_commands(connected)) cmds.push_back(std::move(c));
  }
  for (const auto& c : cmds) send(c);
}

// ------------------------------------------------------- connection state
void PipeClient::Impl::reset_connection_state(bool also_device_info) {
  // What the user asked for survives on purpose: integration times, cooler wishes, `acquiring` and
  // net_links are left alone, because the next connection is set up again from them.
  std::lock_guard lk(mu);
  first_axis.clear();
  axes.clear();
  connected.clear();
  store.clear();
  last_seen.clear();
  missed.clear();
  silent.clear();
  // The new connection's exposures are not the ones asked for on the old one.
  stream_begin.clear();
  single_begin.clear();
  net_requests.clear();  // unanswered requests are not sent again
  size_mismatch_reported.clear();
  // A new connection asks for the device list again; until it has come the
  // devices are not all connected.
  device_count = 0;
  pending_connects = 0;
  usb_devices.clear();
  tec_capable.clear();
  tec_probes_pending.clear();
  tec_channels_known = false;
  // A new driver starts its coolers afresh; until it answers nothing is known.
  coolers.clear();
  // Cleared when a connection begins but kept when one ends, so get_device_info() still answers
  // while the link is down.
  if (also_device_info) device_info.clear();
}

void PipeClient::Impl::reset_framing() {
  // Both go together: a half-received line must not be joined to the next connection's first
  // message, and scan_from is meaningless once rx is empty.
  rx.clear();
  scan_from = 0;
}

// ------------------------------------------------------------ reader loop
bool PipeClient::Impl::sleep_while_running(double seconds) {
  std::unique_lock lk(sleep_mu);
  // Returns true when the whole time passed and the client still runs, false as soon as stop()
  // ends the wait.
  return !sleep_cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return !running.load(); });
}

void PipeClient::Impl::run() {
  name_current_thread("PipeClient");
  std::vector<char> buf(READ_SIZE);
  while (running) {
    fire_due_requeries();
    // Each attempt gets a fresh socket, created on this thread because a Qt socket must be used on
    // the thread it belongs to.
    QLocalSocket socket;
    socket.connectToServer(pipe_name, QIODevice::ReadWrite);
    // Blocks for up to one second, and a stop() that joins the thread may have to wait that long.
    if (socket.waitForConnected(1000)) {
      run_connection(socket, buf);
    }
    socket.abort();
    if (!running) break;
    sleep_while_running(timing.reconnect_delay_s);
  }
}

void PipeClient::Impl::run_connection(QLocalSocket& socket, std::vector<char>& buf) {
  reset_connection_state(/*also_device_info=*/true);
  reset_framing();
  sock = &socket;
  std::vector<std::string> first;
  {
    // Opening the link and taking the waiting lines is one step under the lock, which send_line()
    // relies on.
    std::lock_guard lk(pending_mu);
    conn_open = true;
    conn_open_flag = true;
    first.swap(pending);
  }
  // Commands given while the link was down go out first, before the device list is asked for.
  for (const auto& line : first) write_line(line);
  write_line(PipeClient::serialize_command(command("get_devices")));
  // A driver that restarted knows nothing of the network spectrometers this
  // client had connected: they are connected again, like the USB devices,
  // so a long measurement goes on with every channel.
  std::vector<Json> relink;
  {
    std::lock_guard lk(mu);
    for (const auto& [ch, cmd] : net_links) {
      relink.push_back(cmd);
      // Entered as an open request just as request_net_connect() does, since
      // reset_connection_state() has emptied the list.
      net_requests.push_back(cmd);
    }
  }
  for (const auto& cmd : relink) write_line(PipeClient::serialize_command(cmd));

  try {
    while (running) {
      // Commands are written before each wait for data, so one queued meanwhile is delayed by at
      // most one idle wait and the handling of the bytes just read.
      write_queued();
      fire_due_requeries();
      if (socket.bytesAvailable() <= 0 && !socket.waitForReadyRead(int(IDLE_SLEEP_S * 1000))) {
        // No data within the wait is the normal idle case. The connection ends only when the
        // socket is closed and its buffer is empty, so the driver's last bytes are still handled.
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() <= 0) break;
        continue;
      }
      const qint64 want = std::min<qint64>(socket.bytesAvailable(), READ_SIZE);
      if (want <= 0) continue;
      const qint64 got = socket.read(buf.data(), want);
      if (got <= 0) break;
      if (!feed(buf.data(), size_t(got))) {
        report_link_failure(end_reason);
        break;
      }
    }
  } catch (const std::exception& e) {
    // A failing event or callback ends this connection only; the loop
    // reconnects and the state is rebuilt from the driver's answers.
    report_link_failure(std::string("处理驱动消息时出错：") + e.what());
  } catch (...) {
    // Callbacks run the application's code, which may throw anything.
    report_link_failure("处理驱动消息时出错：未知错误");
  }

  if (!running && socket.state() == QLocalSocket::ConnectedState) {
    // Stopping: the stop commands queued by stop() go out before we close.
    write_queued();
    // Waits at most half a second for the stop commands to leave, so a driver that no longer reads
    // cannot block stop() for good.
    if (socket.bytesToWrite() > 0) socket.waitForBytesWritten(500);
    socket.disconnectFromServer();
  }
  {
    // From here on new commands gather in `pending` again. Lines still in `queue` are written by
    // the first loop turn of the next connection.
    std::lock_guard lk(pending_mu);
    conn_open = false;
    conn_open_flag = false;
  }
  // The socket is a local of run() and is about to be destroyed, so the pointer must not outlive
  // this call.
  sock = nullptr;
  reset_connection_state(/*also_device_info=*/false);
  reset_framing();
}
void PipeClient::Impl::report_link_failure(const std::string& reason) {
  {
    // Stored for last_link_failure() in a scope of its own, so mu is free again when the callback
    // runs and may call the getters.
    std::lock_guard lk(mu);
    last_link_failure = reason;
  }
  const std::string message = "与驱动的连接已中断（" + reason + "），正在重新连接";
  if (cb.on_failure) {
    cb.on_failure(message);
  } else if (failure_limiter.allow(message)) {
    spdlog::warn("{}", message);
  }
}

// ---------------------------------------------------------------------------
// Public interface

PipeClient::PipeClient(PipeClientCallbacks callbacks, QString pipe_name, PipeClientTiming timing)
    : d_(std::make_shared<Impl>(this, std::move(callbacks), std::move(timing))),
      pipe_name_(std::move(pipe_name)) {
  d_->pipe_name = pipe_name_;
}

PipeClient::~PipeClient() {
  // The thread must be joined or detached before its std::thread object is destroyed, or the
  // process would be terminated.
  stop();
}

void PipeClient::start() {
  // The exchange lets only one caller through, so a second start() while running does nothing.
  if (d_->running.exchange(true)) return;
  if (d_->thread.joinable()) d_->thread.join();
  // The thread holds its own share of Impl, so the state outlives this object when stop() had to
  // detach the thread.
  d_->thread = std::thread([impl = d_] { impl->run(); });
}

void PipeClient::stop() {
  {
    // Cleared first, so that a reconnection during the shutdown does not start the stream again
    // through reapply_integration().
    std::lock_guard lk(d_->mu);
    d_->acquiring = false;
  }
  const bool was_running = d_->running.load();
  // Queued while `running` is still true: once it is false the reader loop leaves and writes the
  // queue one last time.
  if (was_running) {
    d_->send(command("continuous_stop"));
    d_->send(command("net_continuous_stop"));
    d_->send(command("disconnect"));
  }
  {
    // Changed under sleep_mu so that the change cannot fall between the sleeper's check and its
    // wait; the notification would then be missed and the full delay slept.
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
    // Every channel gets a fresh chance to deliver.
    d_->silent.clear();
    d_->missed.clear();
    const auto now = d_->now();
    // The time spent stopped must not count as silence.
    for (int c : d_->connected) d_->last_seen[c] = now;
    // The clock counts starts and single requests, not time. If it stood at 7, every connected
    // channel's stream now begins at 8.
    ++d_->exposure_clock;
    d_->single_begin.clear();
    for (int c : d_->connected) d_->stream_begin[c] = d_->exposure_clock;
    cmds = Impl::start_commands(d_->connected);
  }
  for (const auto& c : cmds) d_->send(c);
}

void PipeClient::stop_acquisition() {
  {
    std::lock_guard lk(d_->mu);
    d_->acquiring = false;
    d_->store.clear();
    d_->stream_begin.clear();
  }
  // Both kinds are stopped whatever is connected, unlike the start, which addresses only the kinds
  // present.
  d_->send(command("continuous_stop"));
  d_->send(command("net_continuous_stop"));
}

void PipeClient::set_integration(double ms, std::optional<int> channel_id) {
  // Checked before anything changes, so a refused value leaves no trace. NaN passes both range
  // comparisons and needs the isfinite test.
  if (!std::isfinite(ms) || ms < MIN_INTEGRATION_MS || ms > MAX_INTEGRATION_MS) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", ms);
    throw InvalidArgument(std::string("积分时间无效：") + text + " ms（允许 1 ~ 65535 ms）");
  }
  std::vector<Json> cmds;
  {
    std::lock_guard lk(d_->mu);
    // The state before the change, kept for revert_integration_change().
    d_->before_last_change = Impl::Commanded{d_->global_ms, d_->channel_ms, d_->channel_ms_order};
    const auto now = d_->now();
    if (channel_id) {
      const int ch = *channel_id;
      const double old_ms = d_->commanded_locked(ch);
      // Must come before the assignment below, which inserts the channel. A channel set again
      // keeps its first place in the order.
      if (d_->channel_ms.find(ch) == d_->channel_ms.end()) d_->channel_ms_order.push_back(ch);
      d_->channel_ms[ch] = ms;
      d_->arm_locked(ch, old_ms, ms, now);
      // With nothing connected the value is only remembered, and reapply_integration() can send it
      // later.
      if (!d_->connected.empty()) cmds.push_back(Impl::one_channel_integration(ch, ms));
    } else {
      const double old_ms = d_->global_ms;
      d_->global_ms = ms;
      // A global time replaces the channels' own: a channel set to 500 ms has 100 ms commanded
      // after a global 100.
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
    ++d_->exposure_clock;
    // Appended rather than overwritten, so several requests still unanswered each keep their own
    // number, in the order they were made.
    for (int c : d_->connected) d_->single_begin[c].push_back(d_->exposure_clock);
    if (!d_->acquiring) {
      // After a pause every channel answers this request afresh: the pause
      // is no silence, and an exposure left over from before it must not
      // be paired with the new ones.
      d_->store.clear();
      d_->missed.clear();
      const auto now = d_->now();
      for (int c : d_->connected) d_->last_seen[c] = now;
    }
  }
  if (usb) d_->send(command("single"));
  if (net) d_->send(command("net_single"));
}

void PipeClient::query_devices() {
  d_->send(command("get_devices"));
}

void PipeClient::connect_device(int index) {
  Json j = command("connect");
  j["index"] = index;
  d_->send(j);
}

void PipeClient::request_tec_probe() {
  d_->send_tec("tec_probe");
}
void PipeClient::request_tec_enable() {
  d_->send_tec("tec_enable");
}
void PipeClient::request_tec_disable() {
  d_->send_tec("tec_disable");
}
void PipeClient::request_tec_get_target() {
  d_->send_tec("tec_get_target");
}
void PipeClient::request_tec_get_current() {
  d_->send_tec("tec_get_current");
}
void PipeClient::request_tec_set_target(double celsius) {
  d_->send_tec("tec_set_target", celsius);
}

void PipeClient::request_net_local_ips() {
  d_->send(command("net_local_ips"));
}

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
  {
    std::lock_guard lk(d_->mu);
    // Recorded before the command is sent, so the answer cannot arrive ahead of its request.
    d_->net_requests.push_back(j);
  }
  d_->send(j);
}

void PipeClient::request_net_disconnect(std::optional<int> channel_id) {
  Json j = command("net_disconnect");
  if (channel_id) j["channel_id"] = *channel_id;
  {
    // The driver answers with a bare "ok": the channel leaves here, or the
    // frames would wait for it for ever.
    std::lock_guard lk(d_->mu);
    std::vector<int> gone;
    for (int c : d_->connected)
      if (is_network_channel(c) && (!channel_id || c == *channel_id)) gone.push_back(c);
    // Done in a second pass because forget_channel_locked() erases from `connected`, which the
    // loop above is walking through.
    for (int c : gone) d_->forget_channel_locked(c);
    // Also covers a channel that is not connected at the moment; its stored link would otherwise
    // be made again on the next connection.
    if (channel_id)
      d_->net_links.erase(*channel_id);
    else
      d_->net_links.clear();
    d_->net_requests.clear();
  }
  d_->send(j);
}

bool PipeClient::is_running() const {
  return d_->running.load();
}

bool PipeClient::is_connected() const {
  if (!d_->conn_open_flag.load()) return false;
  std::lock_guard lk(d_->mu);
  // An open link is not enough: until a wavelength axis is known this reports false, and
  // capture_fresh() gives up when it does.
  return !d_->axes.empty();
}

double PipeClient::ms_since_last_spectrum() const {
  const std::int64_t at = d_->last_spectrum_ns.load();
  // The smallest value marks that no spectrum has come yet, so the age is infinite rather than a
  // huge overflowed difference.
  if (at == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<double>::infinity();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d_->now().time_since_epoch()).count();
  return double(now - at) / 1e6;
}

std::vector<DeviceInfo> PipeClient::usb_devices() const {
  std::lock_guard lk(d_->mu);
  return d_->usb_devices;
}

std::string PipeClient::last_link_failure() const {
  std::lock_guard lk(d_->mu);
  return d_->last_link_failure;
}

bool PipeClient::all_devices_connected() const {
  std::lock_guard lk(d_->mu);
  // Zero devices counts as not connected, which also covers the time after a reconnection until
  // the device list has come.
  return d_->device_count > 0 && d_->pending_connects == 0;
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

bool PipeClient::tec_channels_known() const {
  std::lock_guard lk(d_->mu);
  return d_->tec_channels_known;
}

CoolerReading PipeClient::cooler_reading(int channel_id) const {
  std::lock_guard lk(d_->mu);
  const auto it = d_->coolers.find(channel_id);
  return it == d_->coolers.end() ? CoolerReading{} : it->second;
}

std::optional<int> PipeClient::primary_tec_channel() const {
  std::lock_guard lk(d_->mu);
  return d_->primary_tec_locked();
}

std::uint64_t PipeClient::exposure_clock() const {
  std::lock_guard lk(d_->mu);
  return d_->exposure_clock;
}

std::vector<int> PipeClient::silent_channels() const {
  std::lock_guard lk(d_->mu);
  return {d_->silent.begin(), d_->silent.end()};
}

std::map<int, ChannelDeviceInfo> PipeClient::device_infos() const {
  std::lock_guard lk(d_->mu);
  return d_->device_info;
}

void PipeClient::feed_bytes(const char* data, size_t size) {
  bool ok = false;
  try {
    ok = d_->feed(data, size);
    if (!ok) d_->report_link_failure(d_->end_reason);
  } catch (const std::exception& e) {
    d_->report_link_failure(std::string("处理驱动消息时出错：") + e.what());
  } catch (...) {
    // As on the reader thread: callbacks may throw anything.
    d_->report_link_failure("处理驱动消息时出错：未知错误");
  }
  // An exception leaves `ok` false as well, so every failure drops the connection state and the
  // partial line, just as the end of a connection does on the reader thread.
  if (!ok) {
    d_->reset_connection_state(/*also_device_info=*/false);
    d_->reset_framing();
  }
}

}  // namespace bl
