// The measurement setup as the user meets it: opening the wizard until its
// mode page is on screen with two devices (target ≤ 150 ms), one background
// acquisition at 10 ms integration through the substitute driver, from the
// button to the stored darks (≤ 300 ms), and a dark update of 10 frames at
// 10 ms during continuous acquisition, overlay included, from the button to
// "10 / 10 帧 — 完成" (≤ 500 ms).
#include <benchmark/benchmark.h>

#include <qcustomplot.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSpinBox>
#include <chrono>
#include <memory>

#include "dark_update_overlay.h"
#include "main_window.h"
#include "manager/pipe_client.h"
#include "offscreen_app.h"
#include "prompter.h"
#include "ui/driver_session.h"
#include "wizard_dialog.h"

namespace {

QApplication& app() {
  return blbench::offscreen_app();
}

const bl::DeviceList TWO = {{"BLV24A0417", "BL-VIS2048", 0}, {"BLN24B0233", "BL-NIR512", 1}};

// A message box would wait for a click; the benchmark counts it as a failure.
struct CountingPrompter : bl::Prompter {
  int boxes = 0;
  void information(QWidget*, const QString&, const QString&) override { ++boxes; }
  void warning(QWidget*, const QString&, const QString&) override { ++boxes; }
  void critical(QWidget*, const QString&, const QString&) override { ++boxes; }
};

bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

bool both_devices(bl::test::DriverSession& s) {
  const auto pc = s.manager().pipe_client();
  return wait_for([&] { return pc->is_connected() && pc->all_devices_connected(); }, 15000);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Construct, give manager and devices, show, and let the first paint happen.
void BM_WizardOpenToModePage(benchmark::State& state) {
  app();
  bl::AppManager manager;
  CountingPrompter prompter;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto w = std::make_unique<bl::WizardDialog>(nullptr, &prompter);
    w->set_manager(&manager);
    w->set_devices(TWO, {{0, 10}, {1, 10}});
    w->show();
    QApplication::processEvents();
    w->repaint();  // the paint of the first exposure, done now
    state.SetIterationTime(ms_since(t0) / 1000.0);
    if (w->current_page() != bl::WizardDialog::PAGE_MODE || !w->isVisible())
      state.SkipWithError("mode page not shown");
    w->close();
    w.reset();
    QApplication::processEvents();
  }
}
BENCHMARK(BM_WizardOpenToModePage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// "采集背景" on the background page: integrations applied, one exposure asked
// for and waited for, drawn, and the darks stored in the manager.
void BM_WizardBackgroundAcquisition(benchmark::State& state) {
  app();
  bl::test::DriverSession session;
  if (!both_devices(session)) {
    state.SkipWithError("devices did not connect");
    return;
  }
  CountingPrompter prompter;
  bl::WizardDialog w(nullptr, &prompter);
  w.set_manager(&session.manager());
  w.set_devices(TWO, {{0, 10}, {1, 10}});
  w.resize(900, 640);
  w.show();
  w._on_next();  // the background page, with its canvas on screen
  QApplication::processEvents();
  w._acquire_background();  // the first exposure after a change of integration time settles it
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    w._acquire_background();
    w.canvas("bg")->replot(QCustomPlot::rpImmediateRefresh);  // the queued redraw, done now
    state.SetIterationTime(ms_since(t0) / 1000.0);
  }
  if (prompter.boxes > 0 || !w.background_spectrum())
    state.SkipWithError("a background acquisition found no frame");
  state.counters["channels"] = double(session.manager().dark_spectra().size());
}
BENCHMARK(BM_WizardBackgroundAcquisition)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// "更新暗背景" during continuous acquisition at 10 ms on both channels, until
// the overlay shows the completion.
void BM_DarkUpdateTenFrames(benchmark::State& state) {
  app();
  bl::test::DriverSession session;
  bl::AppManager& m = session.manager();
  bl::MainWindow w;
  w.attach_manager(&m);
  w.resize(1400, 900);
  w.show();
  if (!both_devices(session) || !wait_for([&] { return w.channel_spin(0) && w.channel_spin(1); }, 15000)) {
    state.SkipWithError("devices did not connect");
    return;
  }
  w.channel_spin(0)->setValue(10);
  w.channel_spin(1)->setValue(10);
  w._continuous_acquire();
  if (!m.is_acquiring() || !wait_for([&] { return m.get_latest_frame() != nullptr; }, 5000)) {
    state.SkipWithError("continuous acquisition did not start");
    return;
  }
  auto* button = w.findChild<QPushButton*>("btn_tool_update_dark");
  bl::DarkUpdateOverlay& d = w.dark_update();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    button->click();
    const bool done = wait_for([&] { return d.count_text().endsWith("完成"); }, 5000);
    state.SetIterationTime(ms_since(t0) / 1000.0);
    if (!done) {
      state.SkipWithError("dark update did not complete");
      break;
    }
    // Let the overlay hide before the next update.
    wait_for([&] { return !d.overlay()->isVisible(); }, 2000);
  }
  w._stop_acquire();
}
BENCHMARK(BM_DarkUpdateTenFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
