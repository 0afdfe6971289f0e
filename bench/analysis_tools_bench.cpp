// Cost of the analysis tools a user clicks on a 2,048-point spectrum (peak
// search with peak lines, band width, both coordinate queries, band
// integral), and of one live redraw of the main plot with all four overlay
// kinds (peak marker, peak lines, band width, band integral) drawn beside two
// live channels.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis_host.h"
#include "analysis_overlays.h"
#include "analysis_panel.h"
#include "list_entry.h"
#include "main_window.h"
#include "manager/app_manager.h"
#include "offscreen_app.h"
#include "prompter.h"
#include "synthetic_channel.h"

namespace {

QApplication& app() {
  return blbench::offscreen_app();
}

// A box would block the benchmark; any box at all means the tool failed.
class CountingPrompter : public bl::Prompter {
 public:
  int boxes = 0;
  void information(QWidget*, const QString&, const QString&) override { ++boxes; }
  void warning(QWidget*, const QString&, const QString&) override { ++boxes; }
  void critical(QWidget*, const QString&, const QString&) override { ++boxes; }
};

// The lookup needs both the object name and the type T to match. A miss ends the program through
// qFatal, so callers may use the returned pointer without a null check.
template <class T>
T* child(QWidget* w, const char* name) {
  T* p = w->findChild<T*>(name);
  if (!p) qFatal("analysis panel has no %s", name);
  return p;
}

// The values double as benchmark arguments, so their order matters: DenseRange(kPeak, kIntegrate)
// runs 0 to 4, and 4 lands in the default branch of the switch.
enum Tool { kPeak, kBandWidth, kQueryY, kQueryX, kIntegrate };

void BM_PanelTool(benchmark::State& state) {
  app();
  // Declared before the panel, which is given its address, so that it is destroyed after the
  // panel.
  CountingPrompter prompter;
  bl::AnalysisPanelWidget panel(nullptr, &prompter);
  const bl::SpecChannel s = blbench::synthetic_channel(0, 350, 1050, 2048, 0.3);
  panel.set_spectrum(s.wl, s.intensities);
  // Every input is filled in for each tool, so the five runs start from the same panel state and
  // differ only in the button clicked.
  child<QLineEdit>(&panel, "edit_peak_percentages")->setText("10, 50");
  child<QLineEdit>(&panel, "edit_wl_start")->setText("500");
  child<QLineEdit>(&panel, "edit_wl_end")->setText("900");
  child<QLineEdit>(&panel, "edit_query_x")->setText("612.5");
  child<QLineEdit>(&panel, "edit_query_y")->setText("20000");
  child<QPushButton>(&panel, "btn_find_peak")->click();  // the band width needs a peak
  const char* button = nullptr;
  switch (state.range(0)) {
    case kPeak:
      button = "btn_find_peak";
      break;
    case kBandWidth:
      button = "btn_calc_bw";
      break;
    case kQueryY:
      button = "btn_query_x";
      break;
    case kQueryX:
      button = "btn_query_y";
      break;
    default:
      button = "btn_integrate";
      break;
  }
  QPushButton* b = child<QPushButton>(&panel, button);
  // click() emits its signal before it returns, so directly connected slots run inside the timed
  // span.
  for (auto _ : state) b->click();
  // The count covers the preparing peak search as well as the timed clicks; one box in either
  // marks the run as failed.
  if (prompter.boxes) state.SkipWithError("the tool showed a message box");
}
BENCHMARK(BM_PanelTool)->ArgName("tool")->DenseRange(kPeak, kIntegrate)->Unit(benchmark::kMicrosecond);

void BM_LiveRedrawWithAllOverlays(benchmark::State& state) {
  app();
  bl::AppManager manager;
  bl::MainWindow w;
  w.attach_manager(&manager);
  // Size, show and processEvents come before any plotting, so pending window events are handled
  // here and not in the first timed redraw.
  w.resize(1600, 1000);
  w.show();
  QApplication::processEvents();
  bl::ListEntry e;
  const bl::SpecChannel ch = blbench::synthetic_channel(0, 350, 1050, 2048, 0.0);
  e.data.wavelengths = ch.wl;
  e.data.intensities = ch.intensities;
  e.data.label = "快照-1";
  // This changes only the stored data; the two calls after it bring the list and the plot up to
  // date.
  w.spectra().push_back(std::move(e));
  w._refresh_spectrum_list();
  w._replot_all();
  w.analysis()._open_analysis();
  bl::AnalysisPanelWidget* panel = w.analysis().panel();
  if (!panel) {
    state.SkipWithError("no analysis panel");
    return;
  }
  child<QLineEdit>(panel, "edit_peak_percentages")->setText("10, 50");
  child<QPushButton>(panel, "btn_find_peak")->click();
  // Keep this after the peak search, whose result it needs, just as the range must be entered
  // before btn_integrate is clicked.
  child<QPushButton>(panel, "btn_calc_bw")->click();
  child<QLineEdit>(panel, "edit_wl_start")->setText("600");
  child<QLineEdit>(panel, "edit_wl_end")->setText("800");
  child<QPushButton>(panel, "btn_integrate")->click();
  // With no overlays the loop would time a plain redraw and report a misleadingly low figure.
  if (w.analysis().overlays().empty()) {
    state.SkipWithError("no overlays drawn");
    return;
  }
  manager.start_acquisition();  // live curves are drawn only while acquiring
  std::vector<bl::Frame> frames;
  // The last generator argument differs between the eight frames: frame 3 uses 3 for channel 0 and
  // 4 for channel 1. The loop cycles through them, so the ninth redraw shows frame 0 again.
  for (int p = 0; p < 8; ++p)
    frames.push_back({blbench::synthetic_channel(0, 350, 1050, 2048, p),
                      blbench::synthetic_channel(1, 900, 1700, 512, p + 1)});
  std::vector<double> times;
  size_t k = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    w._replot_live_multi(frames[k++ % frames.size()]);
    // The duration is taken before push_back runs, so the median leaves out the cost of growing
    // the vector, while the library's own mean includes it.
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // A full sort is not needed, only the element at index size / 2: index 2 for five times, and
  // also for four, which is the upper of the two middle values.
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  state.counters["median_ms"] = times.empty() ? NAN : times[times.size() / 2];
  manager.stop_acquisition();
}
BENCHMARK(BM_LiveRedrawWithAllOverlays)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
