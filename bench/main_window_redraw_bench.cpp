// Cost of one live redraw of the main window: two live channels (2048 + 512
// pixels) with a new frame, ten visible list entries of 2048 points, drawn
// synchronously into an offscreen window — and, in the same run, the same
// picture repainted by pyqtgraph (bench/models/redraw_model.py, the plotting
// library of the leading open spectrometer program). Prints the ratio.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/memory_reuse.h"
#include "offscreen_app.h"
#include "synthetic_channel.h"
#include "main_window.h"
#include "manager/app_manager.h"

namespace {

QApplication& app() { return blbench::offscreen_app(); }

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double g_ours_ms = NAN, g_ours_min_ms = NAN;
double g_model_ms = NAN, g_model_min_ms = NAN;

void BM_MultiChannelLiveRedraw(benchmark::State& state) {
  app();
  bl::AppManager manager;
  bl::MainWindow w;
  w.attach_manager(&manager);
  w.resize(1600, 1000);
  w.show();
  QApplication::processEvents();
  for (int k = 0; k < 10; ++k) {
    bl::ListEntry e;
    const bl::SpecChannel ch = blbench::synthetic_channel(0, 350 + k, 1050 + k, 2048, k);
    e.data.wavelengths = ch.wl;
    e.data.intensities = ch.intensities;
    e.data.label = "快照-" + std::to_string(k + 1);
    w.spectra().push_back(std::move(e));
  }
  w._refresh_spectrum_list();
  manager.start_acquisition();  // live curves are drawn only while acquiring
  // New data every redraw, as in acquisition (the model cycles the same frames).
  std::vector<bl::Frame> frames;
  for (int p = 0; p < 8; ++p)
    frames.push_back({blbench::synthetic_channel(0, 350, 1050, 2048, p), blbench::synthetic_channel(1, 900, 1700, 512, p + 1)});
  std::vector<double> times;
  size_t k = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    w._replot_live_multi(frames[k++ % frames.size()]);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  g_ours_ms = median(times);
  if (!times.empty()) g_ours_min_ms = *std::min_element(times.begin(), times.end());
  state.counters["graphs"] = w.plot()->graphCount();
  state.counters["median_ms"] = g_ours_ms;
  manager.stop_acquisition();
}
BENCHMARK(BM_MultiChannelLiveRedraw)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The pyqtgraph model as a child process; its median redraw is the
// iteration time.
void BM_PyqtgraphRedrawModel(benchmark::State& state) {
  for (auto _ : state) {
    QProcess py;
    py.start("/usr/bin/python3", {BL_REDRAW_MODEL, "2"});
    if (!py.waitForFinished(120000) || py.exitCode() != 0) {
      state.SkipWithError(("model failed: " + py.readAllStandardError().toStdString()).c_str());
      return;
    }
    const QByteArray out = py.readAllStandardOutput().trimmed();
    const QJsonObject r = QJsonDocument::fromJson(out.split('\n').last()).object();
    g_model_ms = r.value("median_ms").toDouble(NAN);
    g_model_min_ms = r.value("min_ms").toDouble(NAN);
    state.SetIterationTime(g_model_ms / 1000.0);
    state.counters["median_ms"] = g_model_ms;
  }
}
BENCHMARK(BM_PyqtgraphRedrawModel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  app();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Medians, and the fastest redraw of each (least disturbed by other load).
  if (std::isfinite(g_ours_ms) && std::isfinite(g_model_ms)) {
    std::printf("redraw median: ours %.3f ms, pyqtgraph %.3f ms, ours/pyqtgraph = %.3f (target <= 0.5)\n", g_ours_ms,
                g_model_ms, g_ours_ms / g_model_ms);
    std::printf("redraw fastest: ours %.3f ms, pyqtgraph %.3f ms, ours/pyqtgraph = %.3f\n", g_ours_min_ms,
                g_model_min_ms, g_ours_min_ms / g_model_min_ms);
  }
  return 0;
}
