// The Raman window during live measuring: the cost of one frame (taking the
// converted channel and painting it at once in an offscreen window, as if
// every frame were painted), alone and with two library overlays; and the
// GUI thread's CPU time while frames arrive at 50 per second, where the
// window paints at most once per REDRAW_INTERVAL_MS (targets: ≤ 5 ms per
// frame, ≤ 30 % of one core).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#if defined(__unix__)
#include <time.h>
#endif
#include <memory>
#include <vector>

#include "manager/app_manager.h"
#include "offscreen_app.h"
#include "plot_widget.h"
#include "raman/identification/raman_library.h"
#include "raman/raman_session.h"
#include "raman_window.h"

namespace {

QApplication& app() {
  return blbench::offscreen_app();
}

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

// CPU seconds of the calling thread (the GUI thread here), where the
// platform offers a per-thread clock; else of the process.
double thread_cpu_seconds() {
#if defined(__unix__)
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
#endif
  return double(std::clock()) / CLOCKS_PER_SEC;
}

// Ticks every library entry's overlay box through the detail panel.
void overlay_all(bl::RamanWindow& w) {
  auto* list = w.findChild<QListWidget*>("list_matches");
  for (int r = 0; r < list->count(); ++r) {
    list->setCurrentRow(r);
    w.chk_overlay()->setChecked(true);
  }
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void frame_cost(benchmark::State& state, int overlays) {
  app();
  Bench b(overlays);
  overlay_all(*b.w);
  b.w->flush_redraw();
  std::vector<double> times;
  size_t k = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    b.w->_on_frame_ready(b.frames[k++ % b.frames.size()]);
    b.w->flush_redraw();  // the paint the timer would do
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["graphs"] = b.w->plot()->graphCount();
  state.counters["median_ms"] = median(times);
}

void BM_RamanWindowFrame(benchmark::State& state) {
  frame_cost(state, 0);
}
BENCHMARK(BM_RamanWindowFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RamanWindowFrameTwoOverlays(benchmark::State& state) {
  frame_cost(state, 2);
}
BENCHMARK(BM_RamanWindowFrameTwoOverlays)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Frames delivered at 50 per second through the manager's frame_ready (as the
// queued signal arrives), for 3 s; the event loop paints as it would. The
// CPU time is the GUI thread's own.
void live_50hz(benchmark::State& state, int overlays) {
  app();
  Bench b(overlays);
  overlay_all(*b.w);
  b.w->flush_redraw();
  for (auto _ : state) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    size_t k = 0;
    QObject::connect(&timer, &QTimer::timeout,
                     [&] { emit b.manager.frame_ready(b.frames[k++ % b.frames.size()]); });
    // A real event loop that sleeps between events: processEvents with a
    // time limit never waits and would measure its own spinning.
    QEventLoop loop;
    QTimer::singleShot(3000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    const double c0 = thread_cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    timer.start(20);
    loop.exec();
    timer.stop();
    const double cpu_s = thread_cpu_seconds() - c0;
    state.counters["gui_cpu_pct"] = 100.0 * cpu_s / (wall.elapsed() / 1000.0);
    state.counters["frames"] = double(k);
    // Independent of how much of the machine the run got: the CPU time per
    // frame, and what it comes to at 50 frames per second.
    state.counters["cpu_ms_per_frame"] = k ? 1000.0 * cpu_s / double(k) : 0.0;
    state.counters["cpu_pct_at_50fps"] = k ? 100.0 * 50.0 * cpu_s / double(k) : 0.0;
  }
}

void BM_RamanWindowLive50Hz(benchmark::State& state) {
  live_50hz(state, 0);
}
BENCHMARK(BM_RamanWindowLive50Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RamanWindowLive50HzTwoOverlays(benchmark::State& state) {
  live_50hz(state, 2);
}
BENCHMARK(BM_RamanWindowLive50HzTwoOverlays)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
