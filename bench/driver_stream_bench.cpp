// How many two-channel frames the substitute driver delivers to a consumer that
// only cuts lines: the ceiling for end-to-end acquisition benchmarks.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>

namespace {

// Qt keeps using argc and argv for as long as the application object lives, hence the statics. The
// object is never deleted, so later benchmark runs find it again.
void ensure_app() {
  if (!QCoreApplication::instance()) {
    static int argc = 1;
    static char name[] = "driver_stream_bench";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
  }
}

void BM_DriverTwoChannelFrames(benchmark::State& state) {
  ensure_app();
  // The process id in the name keeps two benchmark processes from sharing a socket.
  const QString path =
      QDir::temp().filePath(QString("bl_drv_bench_%1.sock").arg(QCoreApplication::applicationPid()));
  QProcess proc;
  proc.start(BL_DRIVER_PATH, {"--pipe", path, "--quiet", "--max-rate", QString::number(state.range(0))});
  if (!proc.waitForStarted(5000)) {
    state.SkipWithError("driver did not start");
    return;
  }
  QLocalSocket sock;
  // A started process may not be listening yet, so connecting is retried. If each attempt is
  // refused at once, the 100 pauses of 20 ms give it about two seconds.
  for (int i = 0; i < 100 && sock.state() != QLocalSocket::ConnectedState; ++i) {
    sock.connectToServer(path);
    if (!sock.waitForConnected(100)) QThread::msleep(20);
  }
  if (sock.state() != QLocalSocket::ConnectedState) {
    state.SkipWithError("no connection");
    return;
  }
  // Each command is one JSON line. Both channels are connected before the stream starts, since a
  // frame counts only when both have delivered.
  sock.write(
      "{\"cmd\": \"connect\", \"index\": 0}\n{\"cmd\": \"connect\", \"index\": 1}\n"
      "{\"cmd\": \"set_integration\", \"ms\": 100.0}\n{\"cmd\": \"continuous_start\"}\n");
  sock.flush();

  // Lives outside the timed loop because a read can end in the middle of a line or hold several;
  // the rest serves the next iteration.
  QByteArray buf;
  qint64 frames = 0, bytes = 0;
  bool seen0 = false, seen1 = false;
  // One iteration = one complete two-channel frame.
  for (auto _ : state) {
    for (;;) {
      qsizetype nl = buf.indexOf('\n');
      if (nl < 0) {
        if (!sock.waitForReadyRead(1000)) {
          state.SkipWithError("stream stalled");
          return;
        }
        const QByteArray chunk = sock.readAll();
        bytes += chunk.size();
        buf.append(chunk);
        continue;
      }
      // Only spectra carry a "seq"; their channel id comes first.
      const QByteArray head = buf.left(std::min<qsizetype>(nl, 64));
      buf.remove(0, nl + 1);
      if (!head.contains("\"spectrum\"")) continue;
      if (head.contains("\"channel_id\": 0,")) seen0 = true;
      if (head.contains("\"channel_id\": 1,")) seen1 = true;
      // Repeats of one channel do not add up: the sequence 0, 0, 1 completes one frame, not two.
      if (seen0 && seen1) {
        seen0 = seen1 = false;
        ++frames;
        break;
      }
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(bytes);
  sock.write("{\"cmd\": \"continuous_stop\"}\n");
  sock.flush();
  sock.disconnectFromServer();
  proc.terminate();
  proc.waitForFinished(3000);
}
// Real time is used because the loop spends part of its time waiting on the socket, which CPU time
// would not show.
BENCHMARK(BM_DriverTwoChannelFrames)->Arg(2500)->Arg(10000)->UseRealTime()->MinTime(2.0);

}  // namespace
