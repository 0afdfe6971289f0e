// End to end: substitute driver -> local socket -> PipeClient -> AppManager
// pipeline, with the driver pacing frames by --max-rate. Reports processed
// two-channel frames per second and how far the client lags behind.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>

#include "common/memory_reuse.h"
#include "manager/app_manager.h"
#include "manager/driver_launcher.h"
#include "manager/pipe_client.h"

namespace {

void BM_DriverToPipeline(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  QTemporaryDir dir;
  const QString pipe = dir.filePath("bench.sock");
  QProcess driver;
  driver.start(BL_DRIVER_PATH, {"--pipe", pipe, "--max-rate", QString::number(rate)});
  // Waits up to five seconds (50 x 100 ms) for the driver's pipe.
  for (int i = 0; i < 50 && !bl::is_pipe_ready(pipe); ++i) QThread::msleep(100);

  bl::AppManager manager;
  // Atomic because the callback writes while this thread sleeps and reads.
  std::atomic<long long> frames{0};
  std::atomic<double> last_lag{0.0};
  bl::PipeClientCallbacks cb;
  cb.on_frame = [&](bl::Frame f) {
    // Read before the move below, after which f no longer holds its channels.
    const double ts = f.empty() ? 0.0 : f.front().timestamp;
    manager.on_frame_received(std::move(f));
    // Taken after the manager returns, so the lag includes the processing of the frame itself.
    last_lag = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - ts;
    ++frames;
  };
  auto client = std::make_shared<bl::PipeClient>(std::move(cb), pipe);
  manager.register_module("pipe_client", client);
  client->start();
  for (int i = 0; i < 100 && !client->is_connected(); ++i) QThread::msleep(50);
  QThread::msleep(300);  // let both connects finish
  manager.start_acquisition();
  QThread::msleep(500);

  for (auto _ : state) {
    const long long before = frames.load();
    QElapsedTimer t;
    t.start();
    QThread::msleep(3000);
    // The measured time is used because msleep may overrun: 6,030 frames in 3.015 s give 2,000 per
    // second.
    const double secs = static_cast<double>(t.nsecsElapsed()) / 1e9;
    state.counters["frames_per_s"] = static_cast<double>(frames.load() - before) / secs;
  }
  // This is the lag of the latest frame, not an average; a growing backlog shows here.
  state.counters["lag_s"] = last_lag.load();
  manager.stop_acquisition();
  // The callback refers to locals of this function, so the client is stopped before they go away.
  client->stop();
  driver.terminate();
  driver.waitForFinished(3000);
}
// One iteration is already a three-second window, so the library must not repeat it.
BENCHMARK(BM_DriverToPipeline)->Arg(2000)->Arg(3000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
