// Cost of one full live redraw of the main window: two live channels
// (2048 + 512 pixels) plus ten visible list entries of 2048 points, drawn
// synchronously into an offscreen window.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cmath>

#include "main_window.h"
#include "manager/app_manager.h"

namespace {

// Never destroyed: a QApplication torn down by the exit handlers outlives
// Qt's own globals and crashes on the way out.
QApplication& app() {
  static int argc = 1;
  static char name[] = "main_window_redraw_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *a;
}

bl::SpecChannel make_channel(int cid, double lo, double hi, int n, double phase) {
  bl::SpecChannel ch;
  ch.channel_id = cid;
  ch.wl.resize(n);
  ch.intensities.resize(n);
  for (int i = 0; i < n; ++i) {
    ch.wl[i] = lo + (hi - lo) * i / (n - 1);
    ch.intensities[i] = 2000 + 30000 * std::exp(-0.5 * std::pow((i - n / 2.0) / (n / 15.0), 2)) +
                        50 * std::sin(i * 0.37 + phase);
  }
  return ch;
}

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
    const bl::SpecChannel ch = make_channel(0, 350 + k, 1050 + k, 2048, k);
    e.data.wavelengths = ch.wl;
    e.data.intensities = ch.intensities;
    e.data.label = "快照-" + std::to_string(k + 1);
    w.spectra().push_back(std::move(e));
  }
  w._refresh_spectrum_list();
  manager.start_acquisition();  // live curves are drawn only while acquiring
  const bl::Frame frame{make_channel(0, 350, 1050, 2048, 0), make_channel(1, 900, 1700, 512, 1)};
  for (auto _ : state) {
    w._replot_live_multi(frame);
  }
  state.counters["graphs"] = w.plot()->graphCount();
  manager.stop_acquisition();
}
BENCHMARK(BM_MultiChannelLiveRedraw)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
