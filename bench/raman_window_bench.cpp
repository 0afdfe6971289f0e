// The Raman window during live measuring: the cost of one frame (taking the
// converted channel and redrawing it, painted synchronously in an offscreen
// window), alone and with two library overlays; and the GUI thread's CPU
// share while frames arrive at 50 per second (target: ≤ 5 ms per frame,
// ≤ 30 % of one core).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QCheckBox>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "common/memory_reuse.h"
#include "offscreen_app.h"
#include "manager/app_manager.h"
#include "plot_widget.h"
#include "raman/identification/raman_library.h"
#include "raman/raman_session.h"
#include "raman_window.h"

namespace {

QApplication& app() { return blbench::offscreen_app(); }

// A converted graphene-like frame of the 2048-pixel Raman bench: shift axis,
// net counts, the nm axis kept as the pipeline keeps it.
bl::FramePtr converted_frame(int phase) {
  bl::SpecChannel ch;
  const int n = 2048;
  ch.wl.resize(n);
  ch.intensities.resize(n);
  std::vector<double> nm(n);
  for (int i = 0; i < n; ++i) {
    nm[i] = 526.0 + 154.0 * i / (n - 1);
    const double s = (1.0 / 532.0 - 1.0 / nm[i]) * 1e7 + 3.0;
    ch.wl[i] = s;
    auto lor = [s](double c, double w) { return (w * w / 4) / ((s - c) * (s - c) + w * w / 4); };
    ch.intensities[i] = 80 + 1000 * lor(1583, 14) + 2500 * lor(2679, 30) + 20 * std::sin(i * 0.7 + phase);
  }
  ch.wl_nm = nm;
  return std::make_shared<const bl::Frame>(bl::Frame{std::move(ch)});
}

struct Bench {
  QTemporaryDir dir;
  bl::AppManager manager;
  std::unique_ptr<bl::RamanWindow> w;
  std::vector<bl::FramePtr> frames;

  explicit Bench(int overlays) {
    auto session = std::make_shared<bl::RamanSession>();
    session->set_laser(532.0, 100.0);
    session->skip_background();
    session->confirm_calibration(true);
    manager.register_module("raman_session", session);
    manager.set_raman_active(true);
    {
      bl::RamanLibrary lib(dir.filePath("lib").toStdString());
      for (int k = 0; k < overlays; ++k) {
        const bl::FramePtr f = converted_frame(k);
        const bl::SpecChannel& ch = f->front();
        lib.add_spectrum("ref " + std::to_string(k), 532.0, ch.wl, ch.intensities);
      }
    }
    w = std::make_unique<bl::RamanWindow>(&manager, nullptr, dir.filePath("lib"));
    w->resize(1200, 720);
    w->show();
    QApplication::processEvents();
    for (int p = 0; p < 8; ++p) frames.push_back(converted_frame(p));
    if (overlays > 0) {
      w->_on_frame_ready(frames[0]);
      w->_on_rematch();
    }
  }
};

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void frame_cost(benchmark::State& state, int overlays) {
  app();
  Bench b(overlays);
  if (overlays > 0) {
    // Overlay every entry through the detail panel's check box.
    auto* list = b.w->findChild<QListWidget*>("list_matches");
    for (int r = 0; r < list->count(); ++r) {
      list->setCurrentRow(r);
      b.w->chk_overlay()->setChecked(true);
    }
  }
  std::vector<double> times;
  size_t k = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    b.w->_on_frame_ready(b.frames[k++ % b.frames.size()]);
    b.w->plot()->replot(QCustomPlot::rpImmediateRefresh);  // the paint the queued replot would do
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["graphs"] = b.w->plot()->graphCount();
  state.counters["median_ms"] = median(times);
}

void BM_RamanWindowFrame(benchmark::State& state) { frame_cost(state, 0); }
BENCHMARK(BM_RamanWindowFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RamanWindowFrameTwoOverlays(benchmark::State& state) { frame_cost(state, 2); }
BENCHMARK(BM_RamanWindowFrameTwoOverlays)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Frames delivered at 50 per second through the manager's frame_ready (as the
// queued signal arrives), for 3 s; the event loop paints as it would. The
// process CPU time is the GUI thread's: nothing else runs.
void BM_RamanWindowLive50Hz(benchmark::State& state) {
  app();
  Bench b(0);
  for (auto _ : state) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    size_t k = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] { emit b.manager.frame_ready(b.frames[k++ % b.frames.size()]); });
    const std::clock_t c0 = std::clock();
    QElapsedTimer wall;
    wall.start();
    timer.start(20);
    while (wall.elapsed() < 3000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    timer.stop();
    const double cpu_s = double(std::clock() - c0) / CLOCKS_PER_SEC;
    state.counters["gui_cpu_pct"] = 100.0 * cpu_s / (wall.elapsed() / 1000.0);
    state.counters["frames"] = double(k);
  }
}
BENCHMARK(BM_RamanWindowLive50Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  app();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
