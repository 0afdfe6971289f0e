// Renders the main window in its typical states. With BL_SCREENSHOT_DIR set
// (see take_screenshots.sh) each state is also saved as a PNG for a look.
#include <QDir>
#include <QPixmap>
#include <QTabBar>
#include <QtTest>
#include <cmath>

#include "main_window.h"
#include "manager/app_manager.h"
#include "ui_main.h"

using namespace bl;

namespace {

SpecChannel channel(int cid, double lo, double hi, int n, double centre, double amp, double phase) {
  SpecChannel ch;
  ch.channel_id = cid;
  for (int i = 0; i < n; ++i) {
    const double x = lo + (hi - lo) * i / (n - 1);
    ch.wl.push_back(x);
    ch.intensities.push_back(1500 + amp * std::exp(-0.5 * std::pow((x - centre) / 25.0, 2)) +
                             0.4 * amp * std::exp(-0.5 * std::pow((x - centre - 120) / 40.0, 2)) +
                             40 * std::sin(i * 0.21 + phase));
  }
  return ch;
}

Frame vis_nir(double phase) {
  return {channel(0, 340, 1050, 2048, 620, 30000, phase), channel(1, 900, 1700, 512, 1300, 18000, phase)};
}

class Silent : public Prompter {
 public:
  void information(QWidget*, const QString&, const QString&) override {}
  void warning(QWidget*, const QString&, const QString&) override {}
};

}  // namespace

class MainWindowScreenshotTest : public QObject {
  Q_OBJECT

  void shot(QWidget& w, const QString& name) {
    QTest::qWait(50);
    const QPixmap pm = w.grab();
    QVERIFY(!pm.isNull());
    QVERIFY(pm.width() > 800);
    const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) QVERIFY(pm.save(QDir(dir).filePath(name + ".png")));
  }

 private slots:
  void window_states() {
    AppManager manager;
    MainWindow w;
    w.set_prompter(std::make_unique<Silent>());
    w.attach_manager(&manager);
    w.resize(1600, 1000);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w._on_devices_changed({{"VS20481234", "VIS-2048", 0}, {"NR51205678", "NIR-512", 1}});
    shot(w, "01_idle");

    w.form()->btn_continuous->click();
    for (int i = 0; i < 8; ++i) {
      manager.on_frame_received(vis_nir(i));
      QTest::qWait(30);
    }
    shot(w, "02_live");

    w.form()->btn_stop->click();
    w.form()->btn_snapshot->click();
    w.form()->list_spectra->setCurrentRow(2);
    w.form()->btn_tool_wavelength->click();
    w._on_cursor_click(620.0);
    w._on_cursor_click(1300.0);
    w.form()->btn_tool_fwhm->click();
    w._on_span_selected(560.0, 690.0);
    shot(w, "03_snapshots_cursors_band");

    w.form()->tab_spectrum_view->addTab("扣背景谱");
    w.form()->tab_spectrum_view->setCurrentIndex(w.form()->tab_spectrum_view->addTab("辐照谱"));
    w.form()->btn_tool_reset->click();
    shot(w, "04_irradiance_tab");
  }
};

QTEST_MAIN(MainWindowScreenshotTest)
#include "main_window_screenshot_test.moc"
