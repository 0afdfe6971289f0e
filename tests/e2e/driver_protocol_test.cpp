// The substitute driver as the application sees it: a separate process behind a
// local socket, answering newline-delimited JSON commands.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "e2e_support.h"
#include "spectrum_ops/irradiance_calibration.h"

namespace {

using bl::Json;
using bl::e2e::ensure_app;

// Process id plus a counter keeps the paths apart between test processes running side by side and
// between drivers in one process: the first two calls in process 4711 give bl_drv_4711_1.sock and
// bl_drv_4711_2.sock.
QString unique_socket_path() {
  static int counter = 0;
  return QDir::temp().filePath(
      QString("bl_drv_%1_%2.sock").arg(QCoreApplication::applicationPid()).arg(++counter));
}

// One client connection, reading lines the way the application frames them.
class Link {
 public:
  // Retries because a driver process that has started need not be listening yet. abort() returns
  // the socket to its unconnected state before the next attempt. The deadline is tested only
  // between attempts, so a failing call can overrun timeout_ms by roughly one attempt and its
  // pause.
  bool open(const QString& path, int timeout_ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
      sock_.connectToServer(path);
      if (sock_.waitForConnected(200)) return true;
      sock_.abort();
      QThread::msleep(20);
    }
    return false;
  }

  // dump() without an indent writes one line and escapes line feeds inside strings, so the
  // appended '\n' is the only line end and one call is exactly one command. The answer is not
  // awaited; the caller picks it up with expect(), or lets a later call skip it.
  void send(const Json& cmd) {
    sock_.write(QByteArray::fromStdString(cmd.dump()) + '\n');
    sock_.flush();
    sock_.waitForBytesWritten(1000);
  }
  // Sends the bytes as they are, for lines that send() could not produce. The caller supplies the
  // line end, and one call may hold several lines.
  void send_raw(const QByteArray& bytes) {
    sock_.write(bytes);
    sock_.flush();
    sock_.waitForBytesWritten(1000);
  }

  // The next raw line without its '\n'; nothing on time-out or when the
  // connection ended (check `closed()`).
  std::optional<QByteArray> raw_line(int timeout_ms = 2000) {
    // The buffer is searched before the socket is read, so lines that arrived together are handed
    // out one per call, even after the connection has ended. If "a\nb\nc" arrives, two calls
    // return "a" and "b", and "c" stays in buf_ until its line end comes.
    QElapsedTimer t;
    t.start();
    for (;;) {
      const qsizetype nl = buf_.indexOf('\n');
      if (nl >= 0) {
        QByteArray line = buf_.left(nl);
        buf_.remove(0, nl + 1);
        return line;
      }
      if (sock_.bytesAvailable() > 0) {
        buf_.append(sock_.readAll());
        continue;
      }
      const qint64 left = timeout_ms - t.elapsed();
      if (left <= 0 || sock_.state() != QLocalSocket::ConnectedState) {
        // A last read picks up what came in together with the disconnect or just before the
        // deadline. If that completes a line the loop goes round once more; otherwise the
        // unfinished rest stays in buf_, where pending() shows it.
        buf_.append(sock_.readAll());
        if (buf_.contains('\n')) continue;
        return std::nullopt;
      }
      // Waits in slices of at most 50 ms, so that the connection state and the deadline are looked
      // at again even when nothing arrives.
      sock_.waitForReadyRead(int(std::min<qint64>(left, 50)));
    }
  }

  // Next event: lines are trimmed, a BOM dropped, empty and non-JSON lines skipped.
  std::optional<Json> event(int timeout_ms = 2000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() <= timeout_ms) {
      // Skipped lines use up the same time budget: after 300 ms of junk, a 2000 ms call has 1700
      // ms left. The lower limit of 1 ms keeps the remainder from reaching zero or going negative.
      auto line = raw_line(int(std::max<qint64>(1, timeout_ms - t.elapsed())));
      if (!line) return std::nullopt;
      QByteArray l = line->trimmed();
      // The BOM goes after trimming because it is not whitespace and trimmed() leaves it in place;
      // left there, it would hide an otherwise empty line from the next check.
      if (l.startsWith("\xEF\xBB\xBF")) l.remove(0, 3);
      if (l.isEmpty()) continue;
      // With the last argument false the parser returns a discarded value instead of throwing, so
      // a junk line is skipped and does not end the test.
      Json j = Json::parse(l.constBegin(), l.constEnd(), nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      return j;
    }
    return std::nullopt;
  }

  // Skips other events until `name` arrives.
  Json expect(const std::string& name, int timeout_ms = 2000) {
    // Events passed over on the way are gone for later calls, so expectations must be written in
    // the order in which the driver answers. A time-out records a failure without stopping the
    // test and returns an empty object, which callers such as single() detect with empty().
    QElapsedTimer t;
    t.start();
    while (t.elapsed() <= timeout_ms) {
      auto ev = event(int(std::max<qint64>(1, timeout_ms - t.elapsed())));
      if (!ev) break;
      if (ev->value("event", "") == name) return *ev;
    }
    ADD_FAILURE() << "no '" << name << "' event within " << timeout_ms << " ms";
    return Json::object();
  }

  // Gathers whatever arrives for the whole span; a quiet spell or a closed link does not end it
  // early. Answers to earlier commands land in the result too, which is why callers filter by
  // event name.
  std::vector<Json> collect(int ms) {
    std::vector<Json> out;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      auto ev = event(int(std::max<qint64>(1, ms - t.elapsed())));
      if (ev) out.push_back(std::move(*ev));
    }
    return out;
  }

  // Tells only about the socket: complete lines may still wait in buf_ after the link has closed.
  // The state is brought up to date while raw_line() waits, so read until it returns nothing
  // before asking.
  bool closed() const { return sock_.state() == QLocalSocket::UnconnectedState; }
  QByteArray& pending() { return buf_; }
  QLocalSocket& socket() { return sock_; }

 private:
  QLocalSocket sock_;
  QByteArray buf_;
};

// One driver process on a socket of its own, always started with seed 7 so that runs repeat.
// Declare it before its Link: locals are destroyed in reverse order, so the link closes before the
// process is stopped.
class Driver {
 public:
  // A driver that talks (not quiet) acknowledges bench commands on stderr.
  explicit Driver(QStringList args, bool quiet = true) : path_(unique_socket_path()) {
    ensure_app();
    proc_.setProgram(BL_DRIVER_PATH);
    proc_.setArguments(QStringList{"--pipe", path_, "--seed", "7"} +
                       (quiet ? QStringList{"--quiet"} : QStringList{}) + args);
    // A quiet driver's stderr goes straight to the test's own stderr and cannot be read here.
    // bench_acked() therefore needs a driver built with quiet = false.
    proc_.setProcessChannelMode(quiet ? QProcess::ForwardedErrorChannel : QProcess::SeparateChannels);
    proc_.start();
    // Only stored here; link() turns a failed start into a test failure.
    started_ = proc_.waitForStarted(5000);
  }
  // Asks the process to end, kills it after 3 s, and then waits again so that the QProcess is not
  // destroyed while its child still runs.
  ~Driver() {
    proc_.terminate();
    if (!proc_.waitForFinished(3000)) proc_.kill();
    proc_.waitForFinished(1000);
  }
  const QString& path() const { return path_; }
  // A bench command on the driver's stdin (needs --bench-stdin).
  void bench(const QString& line) {
    // Returns once the command has been written, not once the driver has acted on it. Callers
    // either pause before the next exposure or use bench_acked().
    proc_.write((line + "\n").toUtf8());
    proc_.waitForBytesWritten(1000);
  }
  // Sends a bench command and waits for the driver's answer on stderr: the
  // acknowledgement "bench: LINE" (true) or a refusal (false, kept in `why`).
  bool bench_acked(const QString& line, std::string* why = nullptr) {
    bench(line);
    // The line end belongs to the pattern, so an acknowledgement that has only half arrived does
    // not match yet.
    const QByteArray ack = "bench: " + line.toUtf8() + "\n";
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
      err_ += proc_.readAllStandardError();
      if (const qsizetype at = err_.indexOf(ack); at >= 0) {
        // Everything up to and including the acknowledgement is dropped. A command sent twice,
        // such as "light on", therefore cannot be satisfied by the answer to its first use.
        err_.remove(0, at + ack.size());
        return true;
      }
      // No acknowledgement so far, so the complete lines are examined for a refusal. Other bench
      // lines, lines without the driver's prefix and remarks about clients are skipped; the first
      // line left over is taken as the refusal. An unfinished line stays in err_ for the next
      // round.
      for (qsizetype nl = err_.indexOf('\n'); nl >= 0; nl = err_.indexOf('\n')) {
        const QByteArray l = err_.left(nl);
        err_.remove(0, nl + 1);
        if (l.contains("bench:") || !l.startsWith("BrightlaneDriver: ") || l.contains("client")) continue;
        if (why) *why = l.toStdString();
        return false;
      }
      proc_.waitForReadyRead(50);
    }
    // A time-out also returns false but leaves `why` untouched, so an empty `why` tells it from a
    // refusal.
    return false;
  }

  // Connects, checks the greeting, lists and connects every USB device.
  std::unique_ptr<Link> link(std::vector<Json>* connected = nullptr) {
    // Without `connected` only the greeting is read and no device is connected.
    auto l = std::make_unique<Link>();
    EXPECT_TRUE(started_);
    EXPECT_TRUE(l->open(path_)) << "driver does not serve " << path_.toStdString();
    EXPECT_EQ(l->expect("devices_ready").value("event", ""), "devices_ready");
    if (connected) {
      l->send({{"cmd", "get_devices"}});
      const Json devs = l->expect("devices");
      // Each answer is awaited before the next connect, so entry i belongs to device index i, and
      // tests use that index as the channel id. Entries are appended: a vector used for a second
      // link must be cleared first if its indices are to start at 0 again.
      for (std::size_t i = 0; i < devs["list"].size(); ++i) {
        l->send({{"cmd", "connect"}, {"index", i}});
        connected->push_back(l->expect("connected"));
      }
    }
    return l;
  }

 private:
  QString path_;
  QProcess proc_;
  QByteArray err_;
  bool started_ = false;
};

// at() throws when the event has no data, for instance the empty object of a failed expect(), so a
// missing frame cannot pass as an empty spectrum.
std::vector<double> data_of(const Json& ev) {
  return ev.at("data").get<std::vector<double>>();
}

// One single exposure of every connected USB channel, keyed by channel id.
std::map<int, Json> single(Link& l, std::size_t channels, int timeout_ms = 3000) {
  // Counts distinct channels: a second frame of the same channel replaces the first and does not
  // end the loop. After a time-out the map is smaller than `channels`, so callers check its size
  // or use at(), which throws for a missing channel.
  l.send({{"cmd", "single"}});
  std::map<int, Json> got;
  while (got.size() < channels) {
    Json ev = l.expect("spectrum", timeout_ms);
    if (ev.empty()) break;
    got[ev["channel_id"].get<int>()] = ev;
  }
  return got;
}

double sum_of(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0);
}

TEST(DriverProtocol, DevicesAndAxes) {
  Driver d({});
  std::vector<Json> conn;
  auto l = d.link(&conn);
  ASSERT_EQ(conn.size(), 2u);
  l->send({{"cmd", "get_devices"}});
  const Json devs = l->expect("devices")["list"];
  ASSERT_EQ(devs.size(), 2u);

  struct Expect {
    int pixels;
    double lo_min, lo_max, hi_min, hi_max;
    bool nir;
  };
  // Limits in nm for the first and the last pixel of each axis. The order of the rows is the order
  // of the channels, VIS first.
  const Expect want[] = {{2048, 190.0, 210.0, 1090.0, 1110.0, false},
                         {512, 890.0, 910.0, 1690.0, 1710.0, true}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Json& c = conn[i];
    EXPECT_EQ(c["channel_id"], i);
    EXPECT_EQ(c["serial"], devs[i]["SerialNumber"]);
    EXPECT_EQ(c["model"], devs[i]["ModelName"]);
    EXPECT_EQ(c["pixels"], want[i].pixels);
    QString model = QString::fromStdString(c["model"].get<std::string>()).toLower();
    EXPECT_EQ(model.contains("nir"), want[i].nir);
    const auto wl = c["wavelengths"].get<std::vector<double>>();
    ASSERT_EQ(int(wl.size()), want[i].pixels);
    EXPECT_GT(wl.front(), want[i].lo_min);
    EXPECT_LT(wl.front(), want[i].lo_max);
    EXPECT_GT(wl.back(), want[i].hi_min);
    EXPECT_LT(wl.back(), want[i].hi_max);
    // With less_equal as the comparison, two equal neighbours count as unsorted, so this demands a
    // strictly rising axis: 200.0, 200.4 passes and 200.0, 200.0 does not.
    EXPECT_TRUE(std::is_sorted(wl.begin(), wl.end(), std::less_equal<>()));
  }
  EXPECT_NE(conn[0]["serial"], conn[1]["serial"]);

  // Connecting again is harmless and yields the same channel.
  l->send({{"cmd", "connect"}, {"index", 1}});
  EXPECT_EQ(l->expect("connected")["channel_id"], 1);
}

TEST(DriverProtocol, CountsScaleWithIntegrationAndSaturate) {
  Driver d({});
  std::vector<Json> conn;
  auto l = d.link(&conn);
  std::map<double, std::map<int, Json>> frames;
  for (double ms : {10.0, 20.0, 40.0, 400.0}) {
    // Without a channel id the time applies to both channels, as the integration_ms check below
    // confirms for each frame. Waiting for the echo makes a refused time show up here and not as a
    // wrong signal later.
    l->send({{"cmd", "set_integration"}, {"ms", ms}});
    EXPECT_EQ(l->expect("ok")["ms"], ms);
    frames[ms] = single(*l, 2);
    ASSERT_EQ(frames[ms].size(), 2u) << ms;
  }
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch);
    const auto f10 = data_of(frames[10.0][ch]), f20 = data_of(frames[20.0][ch]),
               f40 = data_of(frames[40.0][ch]);
    ASSERT_EQ(f10.size(), conn[ch]["pixels"].get<std::size_t>());
    // Dark cancels in differences: signal(40) − signal(20) = 2 × (signal(20) − signal(10)).
    const double s10 = sum_of(f20) - sum_of(f10);
    // With counts D + k·ms the two differences are 10k and 20k, so the ratio is 2 whatever the
    // dark level D is.
    const double s20 = sum_of(f40) - sum_of(f20);
    EXPECT_GT(s10, 0.0);
    EXPECT_NEAR(s20 / s10, 2.0, 0.1);
    for (const auto& [ms, fr] : frames) {
      const Json& ev = fr.at(ch);
      EXPECT_TRUE(ev.contains("timestamp_ms"));
      EXPECT_EQ(ev["integration_ms"], ms);
      for (const auto& v : ev["data"]) {
        ASSERT_TRUE(v.is_number_integer());
        ASSERT_GE(v.get<int>(), 0);
        ASSERT_LE(v.get<int>(), 65535);
      }
    }
    const auto f400 = data_of(frames[400.0][ch]);
    // The longest exposure has to reach the 16-bit ceiling of 65535 while the 40 ms one stays
    // below it; clipping at 40 ms would have pulled the ratio above under 2.
    EXPECT_EQ(*std::max_element(f400.begin(), f400.end()), 65535.0);
    EXPECT_LT(*std::max_element(f40.begin(), f40.end()), 65535.0);
  }
}

TEST(DriverProtocol, ContinuousPacingAndStop) {
  Driver d({});
  std::vector<Json> conn;
  auto l = d.link(&conn);
  l->send({{"cmd", "set_integration"}, {"ms", 25.0}});
  // Must follow the general setting, which would otherwise put channel 1 back to 25 ms. Neither
  // "ok" is read here; both end up among the collected events and are filtered out.
  l->send({{"cmd", "set_integration"}, {"ms", 50.0}, {"channel_id", 1}});
  l->send({{"cmd", "continuous_start"}});
  const auto evs = l->collect(600);
  std::map<int, int> count;
  std::map<int, std::vector<double>> stamps;
  for (const auto& e : evs)
    if (e["event"] == "spectrum") {
      ++count[e["channel_id"].get<int>()];
      stamps[e["channel_id"].get<int>()].push_back(e["timestamp_ms"].get<double>());
    }
  // 600 ms: about 24 frames at 25 ms, 12 at 50 ms.
  EXPECT_GE(count[0], 18);
  EXPECT_LE(count[0], 26);
  EXPECT_GE(count[1], 8);
  EXPECT_LE(count[1], 13);
  for (auto& [ch, ts] : stamps) {
    ASSERT_GE(ts.size(), 3u);
    // n stamps enclose n − 1 gaps: 24 frames spread over 575 ms give 25 ms. The stamps come from
    // the driver, so delays in reading the socket do not disturb the result.
    const double mean_gap = (ts.back() - ts.front()) / double(ts.size() - 1);
    EXPECT_NEAR(mean_gap, ch == 0 ? 25.0 : 50.0, 5.0) << ch;
  }
  l->send({{"cmd", "continuous_stop"}});
  // Frames sent before the stop took effect are skipped on the way to "stopped"; anything
  // collected afterwards would be a frame too many.
  l->expect("stopped");
  const auto after = l->collect(200);
  EXPECT_TRUE(
      std::none_of(after.begin(), after.end(), [](const Json& e) { return e["event"] == "spectrum"; }));
}

TEST(DriverProtocol, MaxRateIgnoresIntegrationPacing) {
  Driver d({"--max-rate", "400"});
  std::vector<Json> conn;
  auto l = d.link(&conn);
  l->send({{"cmd", "set_integration"}, {"ms", 100.0}});
  l->send({{"cmd", "continuous_start"}});
  const auto evs = l->collect(500);
  l->send({{"cmd", "continuous_stop"}});
  std::map<int, int> count;
  for (const auto& e : evs)
    if (e["event"] == "spectrum") ++count[e["channel_id"].get<int>()];
  // 100 ms would give 5 frames; 400 Hz gives about 200 (fewer on a slow,
  // sanitised build, still far more than the integration time allows).
  EXPECT_GT(count[0], 30);
  EXPECT_GT(count[1], 30);
  // Both channels run at the same rate, and the small allowance covers a window that closes
  // between their frames.
  EXPECT_LE(std::abs(count[0] - count[1]), 2);
}

TEST(DriverProtocol, TriggerModes) {
  Driver d({"--devices", "vis"});
  std::vector<Json> conn;
  auto l = d.link(&conn);
  l->send({{"cmd", "set_integration"}, {"ms", 10.0}});
  l->expect("ok");
  // Software trigger: a running acquisition waits for `single`.
  l->send({{"cmd", "set_trigger"}, {"mode", 1}});
  EXPECT_EQ(l->expect("ok")["mode"], 1);
  l->send({{"cmd", "continuous_start"}});
  auto evs = l->collect(250);
  EXPECT_TRUE(std::none_of(evs.begin(), evs.end(), [](const Json& e) { return e["event"] == "spectrum"; }));
  EXPECT_EQ(single(*l, 1).size(), 1u);
  // Hardware trigger: one frame per external pulse, every 200 ms.
  l->send({{"cmd", "set_trigger"}, {"mode", 2}});
  // The acquisition started above is still running, so changing the mode is enough. A window of
  // 1000 ms holds five pulses 200 ms apart, give or take one at its edges, hence four to six
  // frames.
  evs = l->collect(1000);
  std::vector<double> ts;
  for (const auto& e : evs)
    if (e["event"] == "spectrum") ts.push_back(e["timestamp_ms"].get<double>());
  ASSERT_GE(ts.size(), 4u);
  ASSERT_LE(ts.size(), 6u);
  for (std::size_t i = 1; i < ts.size(); ++i) EXPECT_NEAR(ts[i] - ts[i - 1], 200.0, 30.0);
  l->send({{"cmd", "set_trigger"}, {"mode", 7}});
  EXPECT_FALSE(l->expect("error")["message"].get<std::string>().empty());
}

TEST(DriverProtocol, TecPairingAndApproach) {
  Driver d({});
  std::vector<Json> conn;
  auto l = d.link(&conn);
  // Sends one command and checks that its own answer event comes back. expect() would skip an
  // "error" event and time out, so a refusal has to arrive in the paired event.
  auto ask = [&](Json cmd, const std::string& answer) {
    l->send(cmd);
    Json ev = l->expect(answer);
    EXPECT_EQ(ev["event"], answer) << cmd.dump();
    return ev;
  };
  // VIS (channel 0) has no cooler, NIR (channel 1) has one.
  EXPECT_EQ(ask({{"cmd", "tec_probe"}, {"channel_id", 0}}, "tec_info")["supported"], false);
  EXPECT_EQ(ask({{"cmd", "tec_probe"}, {"channel_id", 1}}, "tec_info")["supported"], true);
  // Without a channel the driver picks the cooled device.
  EXPECT_EQ(ask({{"cmd", "tec_probe"}}, "tec_info")["channel_id"], 1);

  struct Case {
    Json cmd;
    const char* answer;
  };
  // A device without a cooler still answers each command with the matching event, carrying ok =
  // false and a reason, so that a client waiting for that event is not left hanging.
  const Case vis_cases[] = {
      {{{"cmd", "tec_enable"}, {"channel_id", 0}}, "tec_enabled"},
      {{{"cmd", "tec_disable"}, {"channel_id", 0}}, "tec_disabled"},
      {{{"cmd", "tec_get_target"}, {"channel_id", 0}}, "tec_target"},
      {{{"cmd", "tec_set_target"}, {"celsius", -20.0}, {"channel_id", 0}}, "tec_target_set"},
      {{{"cmd", "tec_get_current"}, {"channel_id", 0}}, "tec_current"}};
  for (const auto& c : vis_cases) {
    const Json ev = ask(c.cmd, c.answer);
    EXPECT_EQ(ev["ok"], false) << c.cmd.dump();
    EXPECT_FALSE(ev.value("message", "").empty()) << c.cmd.dump();
  }

  const Json t0 = ask({{"cmd", "tec_get_current"}, {"channel_id", 1}}, "tec_current");
  EXPECT_EQ(t0["ok"], true);
  EXPECT_EQ(
      ask({{"cmd", "tec_set_target"}, {"celsius", -20.0}, {"channel_id", 1}}, "tec_target_set")["celsius"],
      -20.0);
  EXPECT_EQ(ask({{"cmd", "tec_enable"}, {"channel_id", 1}}, "tec_enabled")["ok"], true);
  QThread::msleep(500);
  const double t1 =
      ask({{"cmd", "tec_get_current"}, {"channel_id", 1}}, "tec_current")["celsius"].get<double>();
  QThread::msleep(500);
  const double t2 =
      ask({{"cmd", "tec_get_current"}, {"channel_id", 1}}, "tec_current")["celsius"].get<double>();
  EXPECT_LT(t1, t0["celsius"].get<double>());
  EXPECT_LT(t2, t1);
  EXPECT_GT(t2, -20.0);
  // Exponential approach: the second half-second closes less of the gap than the first.
  EXPECT_LT(t1 - t2, t0["celsius"].get<double>() - t1);
  EXPECT_EQ(ask({{"cmd", "tec_get_target"}, {"channel_id", 1}}, "tec_target")["celsius"], -20.0);

  // An out-of-range target is refused in the paired event, and the earlier target of −20 must
  // still be in force afterwards.
  const Json bad = ask({{"cmd", "tec_set_target"}, {"celsius", -90.0}, {"channel_id", 1}}, "tec_target_set");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(ask({{"cmd", "tec_get_target"}, {"channel_id", 1}}, "tec_target")["celsius"], -20.0);
  EXPECT_EQ(ask({{"cmd", "tec_disable"}, {"channel_id", 1}}, "tec_disabled")["ok"], true);
  EXPECT_EQ(ask({{"cmd", "tec_enable"}, {"channel_id", 5}}, "tec_enabled")["ok"], false);
}

TEST(DriverProtocol, NetworkSpectrometer) {
  Driver d({"--devices", "none"});
  auto l = d.link();
  l->send({{"cmd", "net_local_ips"}});
  const Json ips = l->expect("net_local_ips")["list"];
  ASSERT_FALSE(ips.empty());
  // rfind with start position 0 can match only at the very beginning, so this tests for the prefix
  // "127.".
  for (const auto& ip : ips) EXPECT_EQ(ip.get<std::string>().rfind("127.", 0), 0u) << ip;

  l->send({{"cmd", "net_discover"}, {"local_ip", "192.160.0.10"}, {"local_port", 21441}});
  const Json found = l->expect("net_devices")["list"];
  ASSERT_EQ(found.size(), 1u);
  for (const char* key : {"serial", "sp_ip", "status"}) EXPECT_TRUE(found[0][key].is_string()) << key;
  EXPECT_TRUE(found[0]["sp_port"].is_number_integer());

  // An address that discovery did not report has to give an error. The connect after it uses the
  // address and port from the discovery answer.
  l->send({{"cmd", "net_connect"},
           {"local_ip", "127.0.0.1"},
           {"local_port", 21441},
           {"sp_ip", "10.9.9.9"},
           {"sp_port", 21441}});
  EXPECT_FALSE(l->expect("error")["message"].get<std::string>().empty());

  l->send({{"cmd", "net_connect"},
           {"local_ip", "127.0.0.1"},
           {"local_port", 21441},
           {"sp_ip", found[0]["sp_ip"]},
           {"sp_port", found[0]["sp_port"]}});
  const Json c = l->expect("connected");
  // Ids from 100 upwards keep network channels apart from the USB channels, which are numbered
  // from 0.
  EXPECT_GE(c["channel_id"].get<int>(), 100);
  EXPECT_EQ(c["wavelengths"].size(), c["pixels"].get<std::size_t>());

  l->send({{"cmd", "net_set_integration"}, {"ms", 5.0}, {"channel_id", c["channel_id"]}});
  l->expect("ok");
  l->send({{"cmd", "net_single"}});
  const Json s = l->expect("spectrum");
  EXPECT_EQ(s["channel_id"], c["channel_id"]);
  EXPECT_EQ(s["data"].size(), c["pixels"].get<std::size_t>());
  // USB commands do not reach the network channel.
  l->send({{"cmd", "single"}});
  l->expect("error");

  l->send({{"cmd", "net_continuous_start"}});
  // At 5 ms per exposure 200 ms has room for about 40 frames; asking for 10 leaves slack for a
  // slow machine.
  auto evs = l->collect(200);
  EXPECT_GE(std::count_if(evs.begin(), evs.end(), [](const Json& e) { return e["event"] == "spectrum"; }),
            10);
  l->send({{"cmd", "net_disconnect"}});
  l->expect("ok");
  l->collect(50);  // frames already on the way
  evs = l->collect(150);
  EXPECT_TRUE(std::none_of(evs.begin(), evs.end(), [](const Json& e) { return e["event"] == "spectrum"; }));
}

TEST(DriverProtocol, DeviceSets) {
  struct Case {
    const char* set;
    std::vector<bool> nir;
  };
  // Each list gives both the expected number of devices and their order: with "both", VIS comes
  // before NIR.
  const Case cases[] = {{"none", {}}, {"vis", {false}}, {"nir", {true}}, {"both", {false, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    Driver d({"--devices", c.set});
    auto l = d.link();
    l->send({{"cmd", "get_devices"}});
    const Json list = l->expect("devices")["list"];
    ASSERT_EQ(list.size(), c.nir.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const QString model = QString::fromStdString(list[i]["ModelName"].get<std::string>());
      EXPECT_EQ(model.toLower().contains("nir"), c.nir[i]);
    }
    if (list.empty()) {
      l->send({{"cmd", "continuous_start"}});
      l->expect("error");
    }
  }
}

TEST(DriverProtocol, BadCommandsGetErrors) {
  Driver d({});
  std::vector<Json> conn;
  auto l = d.link(&conn);
  const QByteArray bad[] = {
      "this is not json\n",
      "[1, 2, 3]\n",
      "{\"nocmd\": 1}\n",
      "{\"cmd\": \"warp_drive\"}\n",
      "{\"cmd\": \"connect\", \"index\": 9}\n",
      "{\"cmd\": \"connect\", \"index\": \"0\"}\n",
      "{\"cmd\": \"set_integration\", \"ms\": -5.0}\n",
      "{\"cmd\": \"set_integration\", \"ms\": \"fast\"}\n",
      "{\"cmd\": \"set_integration\", \"ms\": 10.0, \"channel_id\": 42}\n",
      "{\"cmd\": \"net_discover\", \"local_ip\": \"not-an-ip\"}\n",
      "{\"cmd\": \"\xFF\xFE\"}\n",
  };
  // One line at a time, so that each error can be matched to the line that caused it. The link has
  // to survive them all, because the checks after the loop use it again.
  for (const auto& b : bad) {
    l->send_raw(b);
    const Json ev = l->expect("error");
    EXPECT_FALSE(ev.value("message", "").empty()) << b.toStdString();
  }
  // Framing the application may produce: CR LF, a BOM, blank lines.
  l->send_raw("\r\n\xEF\xBB\xBF{\"cmd\": \"get_devices\"}\r\n");
  EXPECT_EQ(l->expect("devices")["list"].size(), 2u);
  // The integration time stayed valid through the refusals.
  EXPECT_EQ(single(*l, 2).size(), 2u);
}

// A client whose disconnect the driver has not noticed (a readiness probe, a
// crashed app) must not lock the devices away: the newest client takes over.
TEST(DriverProtocol, NewClientTakesOver) {
  Driver d({});
  std::vector<Json> conn;
  auto first = d.link(&conn);
  std::vector<Json> conn2;
  auto second = d.link(&conn2);
  // The driver's README quotes this message.
  EXPECT_EQ(first->expect("error")["message"].get<std::string>(), "驱动已被另一个客户端占用");
  // Nothing may follow the message. This read also lets the socket notice the disconnect, so it
  // has to come before closed().
  EXPECT_FALSE(first->raw_line(1000).has_value());
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(single(*second, 2).size(), 2u);
}

TEST(DriverProtocol, DropAfterFramesThenServesAgain) {
  Driver d({"--drop-after", "3"});
  std::vector<Json> conn;
  auto l = d.link(&conn);
  l->send({{"cmd", "set_integration"}, {"ms", 5.0}});
  l->send({{"cmd", "continuous_start"}});
  int frames = 0;
  // Ends when the driver cuts the connection. The limit counts frames of both channels together:
  // two devices are streaming, yet only three frames arrive in all.
  while (auto line = l->raw_line(2000)) {
    if (line->contains("\"spectrum\"")) ++frames;
  }
  EXPECT_TRUE(l->closed());
  EXPECT_EQ(frames, 3);
  // Half of the fourth frame arrived without its line end.
  EXPECT_TRUE(l->pending().startsWith("{\"event\": \"spectrum\""));
  EXPECT_FALSE(l->pending().endsWith("}"));

  // The driver keeps serving: a new connection starts over.
  conn.clear();
  auto again = d.link(&conn);
  EXPECT_EQ(conn.size(), 2u);
  // Two frames stay under the limit of three, so this exposure completes before the new connection
  // would be dropped.
  EXPECT_EQ(single(*again, 2).size(), 2u);
}

TEST(DriverProtocol, GarbageLinesAppear) {
  Driver d({"--garbage"});
  auto l = d.link();
  bool text = false, bom = false, cr = false, empty = false, binary = false;
  int devices_events = 0;
  // Twenty commands give the driver enough answers to mix each kind of junk in between.
  for (int round = 0; round < 10; ++round) {
    l->send({{"cmd", "get_devices"}});
    l->send({{"cmd", "net_local_ips"}});
  }
  // Reads raw lines because event() would hide the very junk this test looks for. Half a second of
  // silence ends the loop.
  while (auto line = l->raw_line(500)) {
    if (line->isEmpty())
      empty = true;
    else if (line->startsWith("\xEF\xBB\xBF"))
      bom = true;
    if (line->endsWith('\r')) cr = true;
    if (line->startsWith("this is not json")) text = true;
    if (!QString::fromUtf8(*line).toUtf8().startsWith(*line)) binary = true;
    QByteArray t = line->trimmed();
    if (t.startsWith("\xEF\xBB\xBF")) t.remove(0, 3);
    Json j = Json::parse(t.constBegin(), t.constEnd(), nullptr, false);
    if (!j.is_discarded() && j.is_object() && j["event"] == "devices") ++devices_events;
  }
  EXPECT_TRUE(text);
  EXPECT_TRUE(bom);
  EXPECT_TRUE(cr);
  EXPECT_TRUE(empty);
  EXPECT_TRUE(binary);
  // Junk is mixed in, but no answer is lost.
  EXPECT_EQ(devices_events, 10);
}

TEST(DriverProtocol, HelpListsOptionsAndBadOptionsFail) {
  ensure_app();
  QProcess p;
  p.start(BL_DRIVER_PATH, {"--help"});
  ASSERT_TRUE(p.waitForFinished(5000));
  EXPECT_EQ(p.exitCode(), 0);
  const QString help = QString::fromUtf8(p.readAllStandardOutput());
  for (const char* opt : {"--pipe", "--devices", "--source", "--raman-sample", "--drop-after", "--garbage",
                          "--max-rate", "--seed", "--write-irr", "BRIGHTLANE_PIPE", "halogen", "mercury",
                          "graphene", "nanotube", "--laser", "--bench-stdin"})
    EXPECT_TRUE(help.contains(opt)) << opt;

  // Each case runs its own process, and ending by itself is part of the check: a driver that
  // ignored the bad option would go on serving and time out here.
  for (QStringList bad :
       {QStringList{"--devices", "three"}, QStringList{"--max-rate", "-1"}, QStringList{"--source", "sun"},
        QStringList{"--frobnicate"}, QStringList{"--laser", "dim"}}) {
    QProcess q;
    q.start(BL_DRIVER_PATH, bad);
    ASSERT_TRUE(q.waitForFinished(5000));
    EXPECT_NE(q.exitCode(), 0) << bad.join(' ').toStdString();
  }
}

TEST(DriverProtocol, SameSeedSameFrames) {
  std::vector<double> a, b;
  // The first driver is gone before the second starts, and both receive the same commands in the
  // same order. NIR is channel 0 here because it is the only device.
  for (auto* out : {&a, &b}) {
    Driver d({"--devices", "nir"});
    std::vector<Json> conn;
    auto l = d.link(&conn);
    *out = data_of(single(*l, 1).at(0));
  }
  EXPECT_EQ(a, b);
}

// A halogen frame minus a dark frame, calibrated with the shipped files the way
// the application does it, is the 3000 K lamp curve.
TEST(DriverCalibration, ShippedFilesTurnTheLampIntoAPlanckCurve) {
  const QString dir = QFileInfo(BL_DRIVER_PATH).dir().filePath("calibration");
  bl::IrrEntries entries;
  for (const QFileInfo& f : QDir(dir).entryInfoList({"*.irr"}, QDir::Files, QDir::Name))
    entries.emplace_back(f.completeBaseName().toStdString(), bl::load_irr(f.filePath().toStdString()));
  ASSERT_EQ(entries.size(), 2u) << dir.toStdString();

  const double ms = 50.0;
  // Runs a fresh driver and averages eight exposures pixel by pixel to even out random noise.
  // `conn` is filled as a by-product, and its size tells single() how many channels to wait for.
  auto average = [&](QStringList args, std::vector<Json>& conn) {
    Driver d(args);
    auto l = d.link(&conn);
    l->send({{"cmd", "set_integration"}, {"ms", ms}});
    std::map<int, std::vector<double>> sum;
    const int n = 8;
    for (int i = 0; i < n; ++i)
      for (auto& [ch, ev] : single(*l, conn.size())) {
        const auto v = data_of(ev);
        auto& s = sum[ch];
        s.resize(v.size(), 0.0);
        for (std::size_t k = 0; k < v.size(); ++k) s[k] += v[k] / n;
      }
    return sum;
  };
  std::vector<Json> conn, conn_dark;
  auto lamp = average({}, conn);
  // Taken at the same integration time as the lamp, so that the subtraction below leaves only
  // light.
  auto dark = average({"--source", "dark"}, conn_dark);

  // Black-body curve over wavelength in nm, divided by its value at the Wien peak (2.897771955e6 /
  // 3000, about 966 nm), so that the maximum is 1.
  auto planck = [](double nm) {
    const double t = 3000.0, c2 = 1.438776877e7;
    auto b = [&](double x) { return 1.0 / (std::pow(x, 5) * std::expm1(c2 / (x * t))); };
    return b(nm) / b(2.897771955e6 / t);
  };
  for (const Json& c : conn) {
    const int ch = c["channel_id"].get<int>();
    SCOPED_TRACE(ch);
    const auto wl = c["wavelengths"].get<std::vector<double>>();
    const bl::IrrEntry* e = bl::pick_irr_for_channel(wl, entries);
    ASSERT_NE(e, nullptr);
    // The file is chosen from the wavelength axis alone; comparing models proves that the choice
    // landed on the calibration of this very device.
    const std::string model = e->extra.value("Model", "");
    EXPECT_EQ(model, c["model"].get<std::string>());
    std::vector<double> net(wl.size());
    for (std::size_t k = 0; k < wl.size(); ++k) net[k] = lamp[ch][k] - dark[ch][k];
    const auto cal = bl::apply_irr_correction(wl, net, e->wavelength, e->irr_val, ms);
    // The same lamp scale on both detectors: the curve is continuous across them.
    double worst = 0.0, scale = 0.0;
    int n = 0;
    for (std::size_t k = 0; k < wl.size(); ++k) {
      // The second loop uses the same filter, so the scale is the mean over exactly the pixels
      // that are then judged against it.
      if (!cal.valid[k] || wl[k] < 450.0) continue;
      scale += cal.values[k] / planck(wl[k]);
      ++n;
    }
    ASSERT_GT(n, 100);
    scale /= n;
    // Since planck() peaks at 1, the scale is the height of the fitted curve at about 966 nm.
    // Holding both channels to the same 12.0 is what shows that they agree.
    EXPECT_NEAR(scale, 12.0, 0.3);
    for (std::size_t k = 0; k < wl.size(); ++k) {
      if (!cal.valid[k] || wl[k] < 450.0) continue;
      // Relative deviation from the scaled curve: a pixel 5 % too high or too low counts as 0.05.
      worst = std::max(worst, std::fabs(cal.values[k] / (scale * planck(wl[k])) - 1.0));
    }
    EXPECT_LT(worst, 0.08);
  }
}

// Raman scenario: bands where the materials have them, in the right ratios.
TEST(DriverRaman, SamplesShowTheirBands) {
  auto band_peak = [](const std::vector<double>& shift, const std::vector<double>& y, double lo, double hi) {
    // Height above the straight line joining the window's ends.
    double best = -1e300;
    // a becomes the first pixel at or above lo, b the last at or below hi. This relies on a rising
    // shift axis and on a window that spans at least two pixels, since the baseline divides by its
    // width.
    std::size_t a = 0, b = 0;
    for (std::size_t k = 0; k < shift.size(); ++k) {
      if (shift[k] < lo) a = k + 1;
      if (shift[k] <= hi) b = k;
    }
    for (std::size_t k = a; k <= b; ++k) {
      // If the window's ends read 100 and 200, the baseline halfway is 150 and a reading of 400
      // there stands 250 high. At the ends the height is 0, so a window without a band gives about
      // 0 and not a negative number.
      const double base = y[a] + (y[b] - y[a]) * (shift[k] - shift[a]) / (shift[b] - shift[a]);
      best = std::max(best, y[k] - base);
    }
    return best;
  };
  struct Case {
    const char* sample;
    std::function<void(const std::vector<double>&, const std::vector<double>&)> check;
  };
  const Case cases[] = {
      {"silicon",
       [&](auto& s, auto& y) {
         // Uncalibrated: the line reads a few cm⁻¹ low.
         const auto it = std::max_element(y.begin() + 100, y.end());
         const double pos = s[std::size_t(it - y.begin())];
         EXPECT_GT(pos, 510.0);
         EXPECT_LT(pos, 520.0);
         EXPECT_GT(band_peak(s, y, 480, 560), 20 * band_peak(s, y, 1500, 1650));
       }},
      {"graphite",
       [&](auto& s, auto& y) {
         // In carbon the band near 1350 cm⁻¹ grows with defects, the one near 1580 belongs to the
         // ordered lattice and the one near 2700 is the overtone of the first. Ordered graphite
         // therefore shows almost nothing in the first window.
         EXPECT_LT(band_peak(s, y, 1290, 1410) / band_peak(s, y, 1530, 1630), 0.1);
         EXPECT_LT(band_peak(s, y, 2600, 2800) / band_peak(s, y, 1530, 1630), 0.4);
       }},
      {"defective",
       [&](auto& s, auto& y) { EXPECT_GT(band_peak(s, y, 1250, 1450) / band_peak(s, y, 1530, 1650), 0.8); }},
      {"graphene",
       [&](auto& s, auto& y) {
         // An overtone two to three times as high as the 1580 band sets graphene apart from
         // graphite, whose ratio is held below 0.4 above.
         const double r = band_peak(s, y, 2600, 2780) / band_peak(s, y, 1540, 1620);
         EXPECT_GT(r, 2.0);
         EXPECT_LT(r, 3.0);
       }},
      {"nanotube",
       [&](auto& s, auto& y) {
         EXPECT_GT(band_peak(s, y, 150, 230), 0.2 * band_peak(s, y, 1540, 1620));
         // 0 stands for "none found yet". That works because the axis starts below the laser
         // wavelength: pixel 0 has a negative shift and cannot lie in the window.
         std::size_t top = 0;
         for (std::size_t k = 0; k < s.size(); ++k)
           if (s[k] > 150 && s[k] < 230 && (top == 0 || y[k] > y[top])) top = k;
         EXPECT_NEAR(s[top], 184.0, 6.0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    Driver d({"--devices", "vis", "--source", "raman", "--raman-sample", c.sample});
    std::vector<Json> conn;
    auto l = d.link(&conn);
    ASSERT_EQ(conn.size(), 1u);
    const auto wl = conn[0]["wavelengths"].get<std::vector<double>>();
    EXPECT_LT(wl.front(), 532.0);  // the laser line is on the detector
    std::vector<double> shift(wl.size());
    // Raman shift in cm⁻¹ for a 532 nm laser, with 1e7 converting nm to wavenumbers. A pixel at
    // 547.14 nm gives 18797 − 18277 = 520; pixels below 532 nm come out negative.
    for (std::size_t k = 0; k < wl.size(); ++k) shift[k] = 1e7 / 532.0 - 1e7 / wl[k];
    ASSERT_GT(shift.back(), 3000.0);
    l->send({{"cmd", "set_integration"}, {"ms", 200.0}});
    const auto y = data_of(single(*l, 1).at(0));
    c.check(shift, y);
  }
}

// The Raman bench as an operator changes it: laser off gives the dark only,
// a bench command on stdin puts the laser on and a sample under it.
TEST(DriverProtocol, RamanBenchLaserAndSampleFollowTheOperator) {
  Driver d({"--devices", "vis", "--source", "raman", "--laser", "off", "--bench-stdin"});
  std::vector<Json> conn;
  auto l = d.link(&conn);
  ASSERT_EQ(conn.size(), 1u);
  const auto wl = conn[0]["wavelengths"].get<std::vector<double>>();
  // Highest raw reading in a window of shifts, dark offset included, unlike band_peak above. An
  // empty window returns −1e300, which would pass any upper limit.
  auto max_near = [&wl](const std::vector<double>& y, double shift_lo, double shift_hi) {
    double m = -1e300;
    for (std::size_t k = 0; k < wl.size(); ++k) {
      const double s = 1e7 / 532.0 - 1e7 / wl[k];
      if (s >= shift_lo && s <= shift_hi) m = std::max(m, y[k]);
    }
    return m;
  };
  const auto dark = data_of(single(*l, 1).at(0));
  EXPECT_LT(max_near(dark, 500, 540), 1150.0);  // dark offset and pattern only
  EXPECT_LT(max_near(dark, -10, 10), 1150.0);   // no laser line either

  d.bench("laser on");
  d.bench("sample silicon");
  d.bench("sample marble");  // refused: the bench stays as it was
  // This driver is quiet, so its acknowledgements cannot be read; the pause gives it time to take
  // in the commands before the next exposure.
  QThread::msleep(300);
  const auto si = data_of(single(*l, 1).at(0));
  EXPECT_GT(max_near(si, 500, 540), 3000.0);
  d.bench("sample graphene");
  QThread::msleep(300);
  const auto gr = data_of(single(*l, 1).at(0));
  EXPECT_LT(max_near(gr, 500, 540), 1300.0);
  // Raw readings include a dark level of around 1000, which doubling the smaller band doubles as
  // well; the 2000 takes that share out again. If the band near 1580 reads 5000, the one near 2700
  // has to exceed 8000.
  EXPECT_GT(max_near(gr, 2600, 2780), 2.0 * max_near(gr, 1540, 1620) - 2000.0);
  d.bench("laser off");
  QThread::msleep(300);
  EXPECT_LT(max_near(data_of(single(*l, 1).at(0)), 2600, 2780), 1150.0);
}

}  // namespace

namespace {

// Signal above the dark offset, summed over a channel (the offset of the
// device's dark is estimated from the shuttered exposure).
double signal_sum(const std::vector<double>& y, double offset) {
  // With an offset of 1000, readings of 1010 and 1030 add up to 40. For a dark frame noise can
  // push the sum slightly below zero, which is why the limits below start at −0.01.
  double s = 0.0;
  for (double v : y) s += v - offset;
  return s;
}

double mean_of(const std::vector<double>& v) {
  return sum_of(v) / double(v.size());
}

TEST(DriverBench, ShutterAndLampFollowTheOperatorForAnySource) {
  Driver d({"--bench-stdin"}, /*quiet=*/false);
  std::vector<Json> conn;
  auto l = d.link(&conn);
  ASSERT_EQ(conn.size(), 2u);
  l->send({{"cmd", "set_integration"}, {"ms", 20}});
  // The reference for all shares below, taken before any bench command, with the lamp the driver
  // starts with.
  const auto lit = single(*l, 2);
  ASSERT_TRUE(d.bench_acked("light off"));
  const auto shut = single(*l, 2);
  ASSERT_EQ(shut.size(), 2u);
  std::map<int, double> offset;
  // The mean of the shuttered frame serves as the dark level of that channel; the two detectors
  // need not share one.
  for (const auto& [ch, ev] : shut) offset[ch] = mean_of(data_of(ev));

  struct Case {
    const char* command;
    double vis_share_min, vis_share_max;  // signal relative to the halogen lamp
    double nir_share_min, nir_share_max;
  };
  // The rows run in order on one driver and build on each other. The second "light on" expects LED
  // values because closing the shutter does not change the chosen source, and "source halogen"
  // needs no "light on" since the shutter is still open.
  const Case cases[] = {
      {"light on", 0.97, 1.03, 0.97, 1.03},
      {"source led", 0.05, 2.0, 0.0, 0.05},     // a white LED has next to nothing beyond 900 nm
      {"light off", -0.01, 0.01, -0.01, 0.01},  // the shutter closes on any lamp
      {"light on", 0.05, 2.0, 0.0, 0.05},
      {"source dark", -0.01, 0.01, -0.01, 0.01},
      {"source halogen", 0.97, 1.03, 0.97, 1.03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(d.bench_acked(c.command));
    const auto got = single(*l, 2);
    ASSERT_EQ(got.size(), 2u);
    for (int ch : {0, 1}) {
      const double ref = signal_sum(data_of(lit.at(ch)), offset[ch]);
      const double share = signal_sum(data_of(got.at(ch)), offset[ch]) / ref;
      EXPECT_GE(share, ch == 0 ? c.vis_share_min : c.nir_share_min) << "channel " << ch;
      EXPECT_LE(share, ch == 0 ? c.vis_share_max : c.nir_share_max) << "channel " << ch;
    }
  }
  std::string why;
  EXPECT_FALSE(d.bench_acked("source marble", &why));
  EXPECT_NE(why.find("source must be"), std::string::npos) << why;
}

TEST(DriverBench, AnExposureRunningAcrossTheShutterKeepsItsLight) {
  Driver d({"--devices", "vis", "--bench-stdin"}, /*quiet=*/false);
  std::vector<Json> conn;
  auto l = d.link(&conn);
  ASSERT_EQ(conn.size(), 1u);
  l->send({{"cmd", "set_integration"}, {"ms", 300}});
  const double lit = mean_of(data_of(single(*l, 1).at(0)));
  l->send({{"cmd", "continuous_start"}});
  // Waiting for a frame places the command that follows inside a 300 ms exposure that has just
  // begun, which is the case under test.
  l->expect("spectrum", 3000);
  ASSERT_TRUE(d.bench_acked("light off"));
  // The exposure under way when the shutter closed was lit up to then; the
  // one after it is dark.
  const double running = mean_of(data_of(l->expect("spectrum", 3000)));
  const double next = mean_of(data_of(l->expect("spectrum", 3000)));
  EXPECT_LE(running, lit * 1.01);
  // The allowance of one count covers noise when the shutter closed so early that the running
  // exposure is almost dark as well.
  EXPECT_LT(next, running + 1.0);
  // Both sides are taken above a dark level of 1000: with a lit mean of 5000, the frame after the
  // shutter has to stay below 1040.
  EXPECT_LT(next - 1000.0, 0.01 * (lit - 1000.0));
}

}  // namespace
