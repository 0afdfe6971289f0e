// Renders the main window in its typical states. With BL_SCREENSHOT_DIR set
// (see take_screenshots.sh) each state is also saved as a PNG for a look.
#include <QDir>
#include <QPixmap>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QtTest>
#include <cmath>

#include "main_window.h"
#include "manager/app_manager.h"

using namespace bl;

namespace {

// The form's widgets, looked up by object name.
struct Form {
  QPushButton* btn_continuous = nullptr;
  QPushButton* btn_snapshot = nullptr;
  QPushButton* btn_stop = nullptr;
  QPushButton* btn_tool_fwhm = nullptr;
  QPushButton* btn_tool_reset = nullptr;
  QPushButton* btn_tool_wavelength = nullptr;
  QListWidget* list_spectra = nullptr;
  QTabBar* tab_spectrum_view = nullptr;
  explicit Form(QObject* w) {
    btn_continuous = w->findChild<QPushButton*>("btn_continuous");
    btn_snapshot = w->findChild<QPushButton*>("btn_snapshot");
    btn_stop = w->findChild<QPushButton*>("btn_stop");
    btn_tool_fwhm = w->findChild<QPushButton*>("btn_tool_fwhm");
    btn_tool_reset = w->findChild<QPushButton*>("btn_tool_reset");
    btn_tool_wavelength = w->findChild<QPushButton*>("btn_tool_wavelength");
    list_spectra = w->findChild<QListWidget*>("list_spectra");
    tab_spectrum_view = w->findChild<QTabBar*>("tab_spectrum_view");
  }
};

Form form(QObject& w) { return Form(&w); }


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

    form(w).btn_continuous->click();
    for (int i = 0; i < 8; ++i) {
      manager.on_frame_received(vis_nir(i));
      QTest::qWait(30);
    }
    shot(w, "02_live");

    form(w).btn_stop->click();
    form(w).btn_snapshot->click();
    form(w).list_spectra->setCurrentRow(2);
    form(w).btn_tool_wavelength->click();
    w._on_cursor_click(620.0);
    w._on_cursor_click(1300.0);
    form(w).btn_tool_fwhm->click();
    w._on_span_selected(560.0, 690.0);
    shot(w, "03_snapshots_cursors_band");

    form(w).tab_spectrum_view->addTab("扣背景谱");
    form(w).tab_spectrum_view->setCurrentIndex(form(w).tab_spectrum_view->addTab("辐照谱"));
    form(w).btn_tool_reset->click();
    shot(w, "04_irradiance_tab");

    form(w).tab_spectrum_view->setCurrentIndex(0);
    LibraryRecord rec;
    rec.name = "小麦参考";
    for (int i = 0; i <= 100; ++i) {
      rec.wl.push_back(400.0 + 6.0 * i);
      rec.reflectance.push_back(20000.0 + 8000.0 * std::sin(i / 12.0));
    }
    w._show_library_preview(rec);
    shot(w, "05_library_preview");
  }
};

QTEST_MAIN(MainWindowScreenshotTest)
#include "main_window_screenshot_test.moc"
