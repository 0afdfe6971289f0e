// Long run of the real window against the substitute driver streaming VIS+NIR
// at 1,000 frames/s: redraws per second, the GUI thread's share of one core
// and the resident memory at the start and the end of the measured window.
// BL_SOAK_SECONDS sets the measured time (default 300 s); a 10 s warm-up
// comes first. Needs a display or QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <ctime>

#include "common/memory_reuse.h"
#include "main_window.h"
#include "manager/pipe_client.h"
#include "ui/driver_session.h"

namespace {

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double rss_mb() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return 0.0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
  return 0.0;
}

void wait_events(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
}

void BM_MainWindowSoak1000fps(benchmark::State& state) {
  const int seconds =
      qEnvironmentVariableIsSet("BL_SOAK_SECONDS") ? qEnvironmentVariableIntValue("BL_SOAK_SECONDS") : 300;
  bl::test::DriverSession session({"--max-rate", "1000"});
  bl::AppManager* manager = &session.manager();
  std::atomic<long long> frames{0};
  QObject::connect(
      manager, &bl::AppManager::frame_ready, manager, [&frames](const bl::FramePtr&) { ++frames; },
      Qt::DirectConnection);

  bl::MainWindow w;
  w.attach_manager(manager);
  w.resize(1600, 1000);
  w.show();
  auto client = manager->module_as<bl::PipeClient>("pipe_client");
  for (int i = 0; i < 100 && !(client && client->is_connected()); ++i) wait_events(50);
  wait_events(1000);
  w.findChild<QPushButton*>("btn_continuous")->click();
  wait_events(10000);  // warm-up: caches, first allocations, plot autoscale

  for (auto _ : state) {
    const double rss0 = rss_mb();
    const int redraws0 = w.redraw_count();
    const long long frames0 = frames.load();
    const double cpu0 = thread_cpu_s();
    QElapsedTimer t;
    t.start();
    wait_events(seconds * 1000);
    const double wall = static_cast<double>(t.nsecsElapsed()) / 1e9;
    state.counters["redraws_per_s"] = (w.redraw_count() - redraws0) / wall;
    state.counters["frames_per_s"] = static_cast<double>(frames.load() - frames0) / wall;
    state.counters["gui_cpu_pct"] = 100.0 * (thread_cpu_s() - cpu0) / wall;
    state.counters["rss_start_MB"] = rss0;
    state.counters["rss_end_MB"] = rss_mb();
    state.SetIterationTime(wall);
  }
  w.findChild<QPushButton*>("btn_stop")->click();
  wait_events(300);
  w.close();
}
BENCHMARK(BM_MainWindowSoak1000fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  // Never destroyed: see main_window_redraw_bench.
  auto* app = new QApplication(argc, argv);
  (void)app;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
