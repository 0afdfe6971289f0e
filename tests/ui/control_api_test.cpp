// The running window's control interface, end to end: the real window and
// core on the substitute driver, clients on the real local socket — requests
// and their answers, malformed requests, frame events at a requested rate,
// clients that leave mid-stream, two clients at once, and brightlane-cli
// talking to the window with --app.
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSpinBox>
#include <QtTest>
#include <algorithm>
#include <deque>

#include "driver_session.h"
#include "exchange/spectrum_files.h"
#include "main_window.h"
#include "manager/control_protocol.h"
#include "manager/pipe_client.h"
#include "raman_window_fixture.h"
#include "spectrum_ops/spectrum_io.h"
#include "window_control.h"
#include "window_state.h"

using namespace bl;

namespace {

// One script's connection: lines in, answers matched by id, events kept.
class Client {
 public:
  // Waits up to 3 s but reports nothing itself; a failed connection shows in connected() or as an
  // empty first next().
  explicit Client(const QString& name) {
    socket_.connectToServer(name);
    connected_ = socket_.waitForConnected(3000);
  }
  bool connected() const { return connected_; }
  QLocalSocket& socket() { return socket_; }

  // Sends the bytes exactly as given, so the caller supplies the newline that ends a request, or
  // leaves it out on purpose. flush() hands them to the socket without waiting for the event loop.
  void send_raw(const QByteArray& bytes) {
    socket_.write(bytes);
    socket_.flush();
  }
  // The next message of any kind, pumping the event loop (the server lives here).
  std::optional<Json> next(int timeout_ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
      // Looks in the buffer before reading, so several messages that arrived in one read are
      // handed out one per call, in order.
      const qsizetype nl = buf_.indexOf('\n');
      if (nl >= 0) {
        const QByteArray line = buf_.left(nl);
        buf_.remove(0, nl + 1);
        // With exceptions turned off, a line that is not JSON comes back as a discarded value,
        // which fails is_object(), instead of throwing through the test.
        return Json::parse(line.begin(), line.end(), nullptr, false);
      }
      // The server runs on this same thread, so it can read requests and write answers only while
      // events are processed here. A blocking read on the socket would wait for an answer nobody
      // could send.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      buf_ += socket_.readAll();
      // Gives up early only when the connection is closed, nothing is left to read and no whole
      // line is buffered. An answer sent just before the server hangs up is thus still returned.
      if (socket_.state() != QLocalSocket::ConnectedState && socket_.bytesAvailable() == 0 &&
          buf_.indexOf('\n') < 0)
        return std::nullopt;
    }
    return std::nullopt;
  }
  // Sends a request and returns its answer; events meanwhile are kept.
  Json call(const std::string& cmd, Json args = Json::object(), int timeout_ms = 15000) {
    // Ids count up per client, from 1. Two clients may use the same id at the same time, since
    // each reads only its own connection.
    const long long id = next_id_++;
    send_raw(QByteArray::fromStdString(control::to_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}})));
    return answer_to(id, timeout_ms);
  }
  // Returns the first message with this id. Events met on the way go to the events list and
  // answers with another id are dropped. On timeout or a closed connection the result is a null
  // Json, for which ok() is false.
  Json answer_to(const Json& id, int timeout_ms = 15000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
      // Passes only the time that is left, so a steady stream of events cannot extend the wait
      // beyond timeout_ms.
      auto m = next(static_cast<int>(timeout_ms - t.elapsed()));
      if (!m) break;
      if (m->contains("event")) {
        events.push_back(*m);
        continue;
      }
      if ((*m)["id"] == id) return *m;
    }
    return Json();
  }
  // Waits for `n` events named `name` (kept ones first).
  int wait_events(const std::string& name, int n, int timeout_ms = 20000) {
    QElapsedTimer t;
    t.start();
    // Counts over the whole list, including events that call() put aside earlier. A test that
    // wants fresh events must clear the list first.
    auto count = [&] {
      return static_cast<int>(
          std::count_if(events.begin(), events.end(), [&](const Json& e) { return e["event"] == name; }));
    };
    while (count() < n && t.elapsed() < timeout_ms) {
      // Takes one message at a time in slices of 200 ms, and stops as soon as the count is
      // reached. Starting from fewer than n, the result is therefore exactly n, which lets tests
      // compare with equality. Answers read here are discarded.
      auto m = next(200);
      if (m && m->contains("event")) events.push_back(*m);
    }
    return count();
  }
  // Filled by both answer_to() and wait_events(), in order of arrival, and never emptied by the
  // client itself.
  std::deque<Json> events;

 private:
  QLocalSocket socket_;
  // Bytes received but not yet handed out; the start of an unfinished line waits here for its
  // rest.
  QByteArray buf_;
  bool connected_ = false;
  long long next_id_ = 1;
};

// A null Json from a timeout and an answer without "ok" both count as failure.
bool ok(const Json& a) {
  return a.is_object() && a.value("ok", false);
}
// Empty for a success as well as for no answer at all, so comparing it with an expected code fails
// in both cases.
std::string error_code(const Json& a) {
  return a.is_object() && a.contains("error") ? a["error"].value("code", "") : "";
}
QString error_message(const Json& a) {
  return a.is_object() && a.contains("error") ? QString::fromStdString(a["error"].value("message", ""))
                                              : QString();
}

}  // namespace

// Every test gets its own driver session, window and control interface through init() and
// cleanup(), so an acquisition or a setting from one test cannot leak into the next.
class ControlApiTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::DriverSession> session_;
  // The members are declared in the order they depend on each other: the window uses the session's
  // manager, and the control interface uses both.
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<WindowControl> control_;
  // Borrowed: the window owns the prompter, so this pointer is valid only while window_ is.
  test::RecordingPrompter* prompter_ = nullptr;

  // The address that listen() settled on, so it is meaningful only after start().
  QString name() const { return control_->server().full_name(); }
  // Waits for two connected channels because the tests expect at least two of them in device lists
  // and frames. The client pointer is tested first since there may be none yet.
  void wait_devices() {
    QTRY_VERIFY_WITH_TIMEOUT(session_->manager().pipe_client() &&
                                 session_->manager().pipe_client()->connected_channels().size() >= 2,
                             15000);
  }

  // Builds the whole program in order of dependence. The save folder is set in the manager before
  // the window is attached to it, and the control interface comes last because it needs both.
  void start(const QStringList& driver_args) {
    session_ = std::make_unique<test::DriverSession>(driver_args);
    session_->manager().settings()["save_dir"] = QDir(session_->dir()).filePath("data").toStdString();
    QDir().mkpath(QDir(session_->dir()).filePath("data"));
    window_ = std::make_unique<MainWindow>();
    auto p = std::make_unique<test::RecordingPrompter>();
    // The raw pointer has to be taken before the move, after which p is empty.
    prompter_ = p.get();
    // Set before the manager is attached, so a box raised while attaching is recorded too and does
    // not block the test.
    window_->set_prompter(std::move(p));
    window_->attach_manager(&session_->manager());
    window_->show();
    control_ = std::make_unique<WindowControl>(window_.get(), &session_->manager());
    QString err;
    // Listens under a name derived from the session's own pipe, which is also how the command line
    // tool finds this window through --pipe.
    QVERIFY2(control_->listen(session_->pipe(), &err), qPrintable(err));
    wait_devices();
  }
 private slots:
  // Qt Test calls init() before each test and cleanup() after it, also when the test failed.
  void init() { start({"--quiet"}); }
  void cleanup() {
    // The window may not exist if start() stopped halfway, so it is checked before use. A running
    // acquisition is stopped while everything it uses is still there.
    if (window_ && session_->manager().is_acquiring()) window_->_stop_acquire();
    // Torn down in the reverse order of start(): the interface was given pointers to the window
    // and the manager, and the window one to the manager, so each goes before what it points to.
    control_.reset();
    window_.reset();
    session_.reset();
  }

  void hello_status_and_devices() {
    Client c(name());
    QVERIFY(c.connected());
    // The greeting comes unasked on connecting. Most tests take it with a bare next() so that it
    // does not end up among the events they count.
    auto hello = c.next();
    QVERIFY(hello);
    QCOMPARE((*hello)["event"].get<std::string>(), std::string("hello"));
    QCOMPARE((*hello)["data"]["version"].get<int>(), control::PROTOCOL_VERSION);
    const Json st = c.call("status");
    QVERIFY(ok(st));
    QCOMPARE(st["result"]["acquiring"].get<bool>(), false);
    QCOMPARE(st["result"]["signal_mode"].get<std::string>(), std::string("direct"));
    const Json dev = c.call("devices");
    QVERIFY(ok(dev));
    QVERIFY(dev["result"].size() >= 2);
    QVERIFY(!dev["result"][0]["serial"].get<std::string>().empty());
    // Round trip of status, for the record.
    std::vector<double> us;
    for (int i = 0; i < 200; ++i) {
      QElapsedTimer t;
      t.start();
      QVERIFY(ok(c.call("status")));
      us.push_back(t.nsecsElapsed() / 1000.0);
    }
    std::sort(us.begin(), us.end());
    // With 200 sorted values, index 100 is the median and index 190 the 95th percentile. They are
    // only printed: a limit would depend on the speed of the machine.
    qInfo("status round trip: median %.0f us, 95th percentile %.0f us", us[100], us[190]);
  }

  void malformed_requests_get_errors_and_the_server_goes_on() {
    Client c(name());
    QVERIFY(c.next());  // hello
    struct Case {
      const char* line;
      const char* code;
    };
    // Ordered roughly from unreadable text over wrong shape to wrong arguments and wrong state.
    // Nothing has been acquired yet, which is why snapshot, last_frame and color fail even with
    // valid arguments. Arguments are checked before the state: dark_update alone answers "busy",
    // but with frames 0 it answers "bad_args".
    const Case cases[] = {
        {"not json at all", "bad_json"},
        {"{\"id\": 1, \"cmd\": \"status\"", "bad_json"},
        {"[1, 2, 3]", "bad_request"},
        {"42", "bad_request"},
        {"\"status\"", "bad_request"},
        {"{\"id\": 2}", "bad_request"},
        {"{\"id\": 3, \"cmd\": 7}", "bad_request"},
        {"{\"id\": 4, \"cmd\": \"\"}", "bad_request"},
        {"{\"id\": {\"a\": 1}, \"cmd\": \"status\"}", "bad_request"},
        {"{\"id\": 5, \"cmd\": \"status\", \"args\": [1]}", "bad_args"},
        {"{\"id\": 6, \"cmd\": \"format_disk\"}", "unknown_command"},
        {"{\"id\": 7, \"cmd\": \"set_integration\", \"args\": {\"ms\": 20}}", "bad_args"},
        {"{\"id\": 8, \"cmd\": \"set_integration\", \"args\": {\"channel\": \"0\", \"ms\": 20}}", "bad_args"},
        {"{\"id\": 9, \"cmd\": \"set_integration\", \"args\": {\"channel\": 0, \"ms\": 0}}", "bad_args"},
        {"{\"id\": 10, \"cmd\": \"set_integration\", \"args\": {\"channel\": 0, \"ms\": 70000}}", "bad_args"},
        {"{\"id\": 11, \"cmd\": \"set_integration\", \"args\": {\"channel\": 0, \"ms\": \"fast\"}}",
         "bad_args"},
        {"{\"id\": 12, \"cmd\": \"set_integration\", \"args\": {\"channel\": 57, \"ms\": 20}}", "bad_args"},
        {"{\"id\": 13, \"cmd\": \"set_mode\", \"args\": {\"signal\": \"sideways\"}}", "bad_args"},
        {"{\"id\": 14, \"cmd\": \"set_mode\", \"args\": {}}", "bad_args"},
        {"{\"id\": 15, \"cmd\": \"set_mode\", \"args\": {\"signal\": \"background\"}}", "failed"},
        {"{\"id\": 16, \"cmd\": \"set_mode\", \"args\": {\"view\": \"transmittance\"}}", "failed"},
        {"{\"id\": 17, \"cmd\": \"save\", \"args\": {\"path\": \"/etc/passwd.csv\"}}", "bad_args"},
        {"{\"id\": 18, \"cmd\": \"save\", \"args\": {\"path\": \"../../escape.csv\"}}", "bad_args"},
        {"{\"id\": 19, \"cmd\": \"save\", \"args\": {\"path\": \"x.exe\"}}", "bad_args"},
        {"{\"id\": 20, \"cmd\": \"save\", \"args\": {\"path\": \"x.csv\", \"entries\": \"all\"}}",
         "bad_args"},
        {"{\"id\": 21, \"cmd\": \"save\", \"args\": {\"path\": \"x.csv\"}}", "bad_args"},
        {"{\"id\": 22, \"cmd\": \"subscribe\", \"args\": {\"rate_hz\": 0}}", "bad_args"},
        {"{\"id\": 23, \"cmd\": \"subscribe\", \"args\": {\"rate_hz\": 1000}}", "bad_args"},
        {"{\"id\": 24, \"cmd\": \"subscribe\", \"args\": {\"event\": \"keystrokes\"}}", "bad_args"},
        {"{\"id\": 25, \"cmd\": \"dark_update\"}", "busy"},
        {"{\"id\": 26, \"cmd\": \"dark_update\", \"args\": {\"frames\": 0}}", "bad_args"},
        {"{\"id\": 27, \"cmd\": \"snapshot\"}", "failed"},
        {"{\"id\": 28, \"cmd\": \"last_frame\"}", "no_frame"},
        {"{\"id\": 29, \"cmd\": \"color\"}", "failed"},
        {"{\"id\": 31, \"cmd\": \"color\", \"args\": {\"observer\": 5}}", "bad_args"},
        {"{\"id\": 30, \"cmd\": \"save\", \"args\": {\"path\": \"C:/Windows/x.csv\"}}", "bad_args"},
    };
    for (const Case& k : cases) {
      c.send_raw(QByteArray(k.line) + "\n");
      // Takes the next message rather than matching an id, because a line that cannot be parsed
      // has no id to give back. This works since the client has no subscription and nothing is
      // acquiring.
      auto a = c.next();
      QVERIFY2(a && a->is_object(), k.line);
      // The default is true, so an answer that lacks "ok" fails here instead of passing as an
      // error.
      QVERIFY2(!a->value("ok", true), k.line);
      QVERIFY2(error_code(*a) == k.code,
               qPrintable(QString(k.line) + " → " + QString::fromStdString(a->dump())));
      // The two encodings give the same bytes for plain ASCII, so they differ only if the message
      // holds other characters, as the interface's Chinese texts do.
      QVERIFY2(!error_message(*a).isEmpty() && error_message(*a).toUtf8() != error_message(*a).toLatin1(),
               k.line);
    }
    // Still serving, and nothing was started or written.
    const Json st = c.call("status");
    QVERIFY(ok(st));
    QVERIFY(!session_->manager().is_acquiring());
    QVERIFY(!QFile::exists(QDir(session_->dir()).filePath("escape.csv")));
    QVERIFY(prompter_->boxes.empty());  // no dialog popped up in the window for a script's mistake
  }

  void oversized_request_closes_only_that_connection() {
    Client big(name());
    Client other(name());
    QVERIFY(big.next() && other.next());
    // No newline is sent, so the server has to refuse while the line is still unfinished; waiting
    // for its end would mean buffering without a bound.
    big.send_raw(QByteArray(static_cast<int>(control::MAX_REQUEST_BYTES) + 100, 'x'));
    auto a = big.next();
    QVERIFY(a);
    QCOMPARE(error_code(*a), std::string("too_large"));
    // The answer comes first and the close after it, so the state is polled while events run.
    QTRY_VERIFY(big.socket().state() != QLocalSocket::ConnectedState);
    QVERIFY(ok(other.call("status")));
  }

  void frames_at_the_requested_rate_then_stop() {
    Client c(name());
    QVERIFY(c.next());
    QVERIFY(ok(c.call("start")));
    QVERIFY(session_->manager().is_acquiring());
    QVERIFY(ok(c.call("subscribe", Json{{"event", "frame"}, {"rate_hz", 20}})));
    // Waits for the first frame before the clock starts, which keeps the start-up time of the
    // instrument out of the measured rate.
    QCOMPARE(c.wait_events("frame", 1), 1);
    c.events.clear();
    QElapsedTimer t;
    t.start();
    QCOMPARE(c.wait_events("frame", 20), 20);
    // The limit is an upper one with 25 % of tolerance: at 20 Hz the 20 events must take at least
    // 0.8 s. A slow machine only lowers the value, and the lower bound is just the timeout of
    // wait_events().
    const double hz = 20.0 / (t.elapsed() / 1000.0);
    qInfo("frame events: %.1f per second at a requested 20 Hz", hz);
    QVERIFY2(hz <= 20.0 * 1.25, qPrintable(QString::number(hz)));  // the cap holds
    // A reference into the deque. It survives the calls below, which at most append events, but
    // not the clear() further down.
    const Json& f = c.events.back()["data"];
    QVERIFY(f["channels"].size() >= 2);
    QCOMPARE(f["channels"][0]["wl"].size(), f["channels"][0]["intensities"].size());
    // Light-source metrics of the live frame: counts give chromaticity only.
    const Json col = c.call("color");
    QVERIFY2(ok(col), col.dump().c_str());
    QCOMPARE(col["result"]["absolute"].get<bool>(), false);
    QVERIFY(col["result"]["illuminance_lux"].is_null());
    QVERIFY(col["result"]["x"].get<double>() > 0.3 && col["result"]["x"].get<double>() < 0.6);
    const Json last = c.call("last_frame");
    QVERIFY(ok(last));
    QVERIFY(last["result"]["channels"].size() >= 2);
    // Cleared before stopping because acquisition_stopped may arrive ahead of the answer to
    // "stop", in which case call() has already stored it. The event comes although the client
    // subscribed to "frame" only.
    c.events.clear();
    QVERIFY(ok(c.call("stop")));
    QCOMPARE(c.wait_events("acquisition_stopped", 1), 1);
    QVERIFY(!session_->manager().is_acquiring());
  }

  void a_fast_instrument_is_streamed_at_the_cap() {
    // init() has already started a session with the usual driver, so it is taken down and replaced
    // by one with another frame rate. The regular cleanup() later removes the replacement.
    cleanup();
    start({"--quiet", "--max-rate", "1000"});
    Client c(name());
    QVERIFY(c.next());
    QVERIFY(ok(c.call("start")));
    QVERIFY(ok(c.call("subscribe", Json{{"event", "frame"}, {"rate_hz", 50}})));
    QVERIFY(c.wait_events("frame", 1) >= 1);
    c.events.clear();
    QElapsedTimer t;
    t.start();
    // 75 frames at 50 Hz take about 1.5 s; anything under 1.2 s breaks the limit below.
    QCOMPARE(c.wait_events("frame", 75), 75);
    const double hz = 75.0 / (t.elapsed() / 1000.0);
    qInfo("frame events: %.1f per second at a requested 50 Hz from a 1 kHz instrument", hz);
    QVERIFY2(hz <= 50.0 * 1.25, qPrintable(QString::number(hz)));
    QVERIFY(ok(c.call("status")));  // still answering beside the stream
  }

  void snapshot_and_save_into_the_data_folder() {
    Client c(name());
    QVERIFY(c.next());
    // Takes a frame without a running acquisition, which also gives the snapshot after it
    // something to store.
    const Json single = c.call("single");
    QVERIFY2(ok(single), single.dump().c_str());
    QVERIFY(single["result"]["frame"]["channels"].size() >= 2);
    const Json snap = c.call("snapshot");
    QVERIFY2(ok(snap), snap.dump().c_str());
    // The snapshot answers with the names of the entries it created, and save takes those names to
    // choose what to write.
    const Json names = snap["result"]["entries"];
    QVERIFY(names.size() >= 2);
    // The path is relative to the save folder set in start(), and the folder "runs" does not exist
    // yet, so saving has to create it.
    const Json saved = c.call("save", Json{{"path", "runs/a.csv"}, {"entries", names}});
    QVERIFY2(ok(saved), saved.dump().c_str());
    const QString path = QDir(session_->dir()).filePath("data/runs/a.csv");
    QVERIFY(QFile::exists(path));
    const auto loaded = load_csv(path.toStdString());
    // One spectrum per entry and in the same order, so the first label read back equals the first
    // name.
    QCOMPARE(loaded.size(), names.size());
    QCOMPARE(loaded[0].label, names[0].get<std::string>());
    // The exchange formats by extension.
    QVERIFY(ok(c.call("save", Json{{"path", "runs/a.jdx"}, {"entries", names}})));
    QCOMPARE(load_spectrum_file(QDir(session_->dir()).filePath("data/runs/a.jdx").toStdString()).size(),
             names.size());
  }

  void set_integration_is_what_the_devices_report() {
    Client c(name());
    QVERIFY(c.next());
    const Json a = c.call("set_integration", Json{{"channel", 0}, {"ms", 42}});
    QVERIFY2(ok(a), a.dump().c_str());
    const Json dev = c.call("devices");
    // Read back through the device list rather than from the answer to the command, so it shows
    // what is in force and not just what was asked for.
    QCOMPARE(dev["result"][0]["integration_ms"].get<double>(), 42.0);
    // The window shows what the driver was told.
    QCOMPARE(window_->state().integration_ms(0).value_or(-1), 42);
    QCOMPARE(window_->findChild<QSpinBox*>("spin_integration_0")->value(), 42);
  }

  void dark_update_while_acquiring() {
    Client c(name());
    QVERIFY(c.next());
    // Needed first: without a running acquisition dark_update answers "busy".
    QVERIFY(ok(c.call("start")));
    // Allows 60 s because the answer comes only after the dark frames have been taken.
    const Json a = c.call("dark_update", Json{{"frames", 3}}, 60000);
    QVERIFY2(ok(a), a.dump().c_str());
    QVERIFY(a["result"]["channels"].get<int>() >= 2);
    // Background mode is refused while there is no dark frame, as the table of malformed requests
    // shows; accepting it here proves that the new ones are in use.
    QVERIFY(ok(c.call("set_mode", Json{{"signal", "background"}})));
    QCOMPARE(window_->spectrum_view().signal_mode(), QString("background"));
  }

  void a_client_that_leaves_mid_stream_does_not_disturb_the_other() {
    // Held by pointer so that it can be destroyed in the middle of the test while the other client
    // goes on.
    auto leaving = std::make_unique<Client>(name());
    Client staying(name());
    QVERIFY(leaving->next() && staying.next());
    // The client that stays starts the acquisition, so the departure of the other one does not
    // take away the client that asked for it.
    QVERIFY(ok(staying.call("start")));
    QVERIFY(ok(leaving->call("subscribe", Json{{"rate_hz", 50}})));
    QVERIFY(ok(staying.call("subscribe", Json{{"rate_hz", 10}})));
    QVERIFY(leaving->wait_events("frame", 5) == 5);
    // abort() drops the connection at once without sending what is pending, much like a script
    // that is killed.
    leaving->socket().abort();
    leaving.reset();
    // The server learns of the loss through its event loop, so the count is polled until just the
    // staying client is left.
    QTRY_COMPARE(control_->server().client_count(), 1);
    staying.events.clear();
    QCOMPARE(staying.wait_events("frame", 5), 5);
    QVERIFY(ok(staying.call("status")));
  }

  void two_clients_at_once() {
    Client a(name()), b(name());
    QVERIFY(a.next() && b.next());
    QVERIFY(ok(a.call("start")));
    QVERIFY(ok(a.call("subscribe", Json{{"rate_hz", 25}})));
    QVERIFY(ok(b.call("subscribe", Json{{"rate_hz", 25}})));
    // While one client is waited for, the frames of the other pile up unread on its socket; the
    // next line then picks them up from there.
    QCOMPARE(a.wait_events("frame", 10), 10);
    QCOMPARE(b.wait_events("frame", 10), 10);
    // Requests of one interleave with the other's stream, answered by id.
    for (int i = 0; i < 5; ++i) {
      QVERIFY(ok(b.call("status")));
      QVERIFY(ok(a.call("devices")));
    }
  }

  void cli_talks_to_the_window_with_app() {
    const QString cli = QString(BL_BIN_DIR) + "/brightlane-cli";
    // Runs the tool to its end and returns its exit code, with both output streams collected.
    // After 60 s the loop ends even if the program is still running, so a hang turns into a failed
    // test.
    auto run = [&](const QStringList& args, QByteArray* out, QByteArray* err) -> int {
      QProcess p;
      p.start(cli, args);
      QElapsedTimer t;
      t.start();
      // The window serves the program meanwhile, on this thread.
      while (p.state() != QProcess::NotRunning && t.elapsed() < 60000) {
        // Short turns of event handling and waiting alternate. A single long waitForFinished()
        // would block this thread, and the tool would wait for a window that cannot answer.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        p.waitForFinished(10);
      }
      *out = p.readAllStandardOutput();
      *err = p.readAllStandardError();
      return p.exitCode();
    };
    QByteArray out, err;
    QCOMPARE(run({"status", "--app", "--pipe", session_->pipe()}, &out, &err), 0);
    const Json st = Json::parse(out.toStdString());
    QCOMPARE(st["acquiring"].get<bool>(), false);
    QVERIFY(st["devices"].size() >= 2);

    QCOMPARE(
        run({"acquire", "--app", "--frames", "3", "--rate", "20", "--pipe", session_->pipe()}, &out, &err),
        0);
    // The output is one JSON object per line; trimmed() removes the last newline, which would
    // otherwise add an empty fourth piece.
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(Json::parse(lines[0].toStdString())["channels"].size() >= 2);
    QVERIFY(!session_->manager().is_acquiring());  // it started the acquisition, so it stopped it again

    // A second script starts the acquisition because a snapshot fails as long as there is no
    // frame.
    Client starter(name());
    QVERIFY(starter.next());
    QVERIFY(ok(starter.call("start")));
    // "start" is answered before the first frame has to be there, so the test waits for one.
    QTRY_VERIFY(session_->manager().get_latest_frame() && !session_->manager().get_latest_frame()->empty());
    QCOMPARE(run({"snapshot", "--app", "--save", "cli.csv", "--pipe", session_->pipe()}, &out, &err), 0);
    QVERIFY(QFile::exists(QDir(session_->dir()).filePath("data/cli.csv")));

    // No window on that pipe: a clear message, not a hang.
    QCOMPARE(run({"status", "--app", "--pipe", QDir(session_->dir()).filePath("nobody.sock")}, &out, &err),
             1);
    QVERIFY(QString::fromUtf8(err).contains("没有运行中的 Brightlane 窗口"));
    // Without --app the same pipe gives exit code 2, which sets this case apart from the missing
    // window above.
    QCOMPARE(run({"status", "--pipe", session_->pipe()}, &out, &err), 2);
  }

  void a_socket_left_behind_is_replaced_but_a_file_is_not_touched() {
    const QString stale_pipe = QDir(session_->dir()).filePath("stale.sock");
    const QString stale_name = control::server_name(stale_pipe);
    // A socket whose window ended without removing it.
    QProcess py;
    // Binding creates the socket file, and a process that ends without unlinking it leaves the
    // file behind with nobody listening. The check after it makes sure that this leftover really
    // exists.
    py.start("/usr/bin/python3",
             {"-c", "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])", stale_name});
    QVERIFY(py.waitForFinished(10000));
    QVERIFY(QFileInfo::exists(stale_name));
    // A second interface on the same window; it can run beside control_ because it listens under
    // another name.
    WindowControl revived(window_.get(), &session_->manager());
    QString err;
    QVERIFY2(revived.listen(stale_pipe, &err), qPrintable(err));
    Client c(revived.server().full_name());
    QVERIFY(c.next());
    QVERIFY(ok(c.call("status")));

    const QString taken_pipe = QDir(session_->dir()).filePath("taken.sock");
    // An ordinary file at exactly the place where the socket would be created.
    QFile precious(control::server_name(taken_pipe));
    QVERIFY(precious.open(QIODevice::WriteOnly));
    precious.write("measurements\n");
    precious.close();
    WindowControl refused(window_.get(), &session_->manager());
    QVERIFY(!refused.listen(taken_pipe, &err));
    QVERIFY(err.contains("已被一个文件占用"));
    // Reads the file again, since a refusal alone would not show whether it had been emptied or
    // replaced before.
    QVERIFY(precious.open(QIODevice::ReadOnly));
    QCOMPARE(precious.readAll(), QByteArray("measurements\n"));
  }

  void the_python_example_takes_and_saves_snapshots() {
    const QString script = QString(QT_TESTCASE_SOURCEDIR) + "/../examples/control_client.py";
    QProcess py;
    py.start("/usr/bin/python3",
             {script, "--pipe", session_->pipe(), "--count", "3", "--interval", "0.3", "--out", "py.csv"});
    QElapsedTimer t;
    t.start();
    // The same alternation as for the command line tool: the script's requests are served by this
    // thread while it runs.
    while (py.state() != QProcess::NotRunning && t.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      py.waitForFinished(10);
    }
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    const auto saved = load_csv(QDir(session_->dir()).filePath("data/py.csv").toStdString());
    QVERIFY(saved.size() >= 6);                    // three snapshots of at least two channels
    QVERIFY(!session_->manager().is_acquiring());  // it stopped what it started
  }

  void second_window_does_not_steal_the_socket() {
    // Uses the name on which control_ is already listening. Unlike the leftover socket, this one
    // answers, so it must not be replaced.
    WindowControl second(window_.get(), &session_->manager());
    QString err;
    QVERIFY(!second.listen(session_->pipe(), &err));
    QVERIFY(err.contains("另一个窗口已在提供控制接口"));
    // Connects afterwards to show that the refused attempt left the first interface and its socket
    // working.
    Client c(name());
    QVERIFY(c.next());
    QVERIFY(ok(c.call("status")));
  }
};

// Creates the application object with its event loop, on which the window, the server and the test
// clients all run. The moc output must be included because the Q_OBJECT class is declared in this
// .cpp.
QTEST_MAIN(ControlApiTest)
#include "control_api_test.moc"
