// Renders the measurement setup for a look (tests/ui/take_screenshots.sh sets
// BL_SCREENSHOT_DIR): every wizard page in irradiance and in Raman mode with
// real frames, the dark-update overlay half way, and the TEC group while the
// NIR detector cools. Without BL_SCREENSHOT_DIR it is skipped: it only draws.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include "dark_update_overlay.h"
#include "driver_session.h"
#include "main_window_fixture.h"
#include "manager/pipe_client.h"
#include "qt_translation.h"
#include "wizard_dialog.h"

using namespace bl;

namespace {

const DeviceList TWO = {{"BLV24A0417", "BL-VIS2048", 0}, {"BLN24B0233", "BL-NIR512", 1}};
const DeviceList RAMAN = {{"BLR24C0108", "BL-RAM2048", 0}};

template <class T>
T* c(QObject& o, const char* name) {
  T* x = o.findChild<T*>(name);
  if (!x) qFatal("no widget %s", name);
  return x;
}

bool all_connected(test::DriverSession& s) {
  const auto pc = s.manager().pipe_client();
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 15000) {
    if (pc->is_connected() && pc->all_devices_connected()) return true;
    QTest::qWait(50);
  }
  return false;
}

}  // namespace

class SetupScreenshotTest : public QObject {
  Q_OBJECT

  static void shot(QWidget& w, const QString& name) {
    QTest::qWait(120);
    const QPixmap pm = w.grab();
    QVERIFY(!pm.isNull());
    QVERIFY(pm.save(QDir(qEnvironmentVariable("BL_SCREENSHOT_DIR")).filePath(name + ".png")));
  }

  // Mode page, background page with its frame, then the mode's last page.
  void wizard_run(test::DriverSession& session, const DeviceList& devices, const char* mode,
                  const QString& prefix,
                  const std::function<void(WizardDialog&, ScriptedPrompter&)>& last_page) {
    QVERIFY(all_connected(session));
    ScriptedPrompter prompter;
    WizardDialog w(nullptr, &prompter);
    w.set_manager(&session.manager());
    std::map<int, int> ms;
    for (const DeviceEntry& d : devices) ms[d.channel_id] = 20;
    w.set_devices(devices, ms);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.findChild<QRadioButton*>(QString("radio_") + mode)->setChecked(true);
    shot(w, prefix + "_1_mode");
    c<QPushButton>(w, "btn_next")->click();
    c<QPushButton>(w, "btn_acquire_bg")->click();
    QVERIFY(w.background_spectrum());
    shot(w, prefix + "_2_background");
    c<QPushButton>(w, "btn_next")->click();
    last_page(w, prompter);
    shot(w, prefix + "_3_last");
    // A message box would mean a step found no frame; file choosers are fine.
    for (const auto& b : prompter.boxes)
      QVERIFY2(b.kind != "info" && b.kind != "warning" && b.kind != "critical", qPrintable(b.text));
    w.reject();
  }

 private slots:
  void initTestCase() {
    if (qEnvironmentVariableIsEmpty("BL_SCREENSHOT_DIR"))
      QSKIP("draws only for tests/ui/take_screenshots.sh");
    QFile qss(QString(BL_BIN_DIR) + "/assets/style.qss");
    if (qss.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
    bl::install_qt_translation(*QCoreApplication::instance());
  }

  void wizard_irradiance_pages() {
    test::DriverSession session({"--seed", "4", "--quiet"});
    wizard_run(session, TWO, "irradiance", "setup_wizard_irradiance",
               [](WizardDialog& w, ScriptedPrompter& p) {
                 QVERIFY(!c<QWidget>(w, "irr_import_widget")->isHidden());
                 for (const QString& f : test::DriverSession::shipped_irr_files()) {
                   p.open_paths.push_back(f);
                   c<QPushButton>(w, "btn_load_irr_wizard")->click();
                 }
                 QCOMPARE(w.irr_files().size(), std::size_t{2});
               });
  }

  void wizard_raman_pages() {
    test::DriverSession session(
        {"--source", "raman", "--raman-sample", "silicon", "--devices", "vis", "--seed", "4", "--quiet"});
    wizard_run(session, RAMAN, "raman", "setup_wizard_raman", [](WizardDialog& w, ScriptedPrompter&) {
      c<QPushButton>(w, "btn_acquire_si")->click();
      QVERIFY(w.silicon_spectrum());
      c<QPushButton>(w, "btn_apply_si")->click();
    });
  }

  // Continuous acquisition at 300 ms: the overlay is caught at 4 of 10 frames.
  void dark_update_overlay_half_way() {
    test::DriverSession session({"--seed", "4", "--quiet"});
    MainWindow w;
    w.attach_manager(&session.manager());
    w.resize(1600, 1000);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY_WITH_TIMEOUT(w.channel_spin(0) && w.channel_spin(1), 15000);
    w.channel_spin(0)->setValue(300);
    w.channel_spin(1)->setValue(300);
    w._continuous_acquire();
    QTest::qWait(1000);
    c<QPushButton>(w, "btn_tool_update_dark")->click();
    DarkUpdateOverlay& d = w.dark_update();
    QTRY_VERIFY_WITH_TIMEOUT(d.count() >= 4, 10000);
    QVERIFY(d.is_active());
    shot(w, "setup_dark_update_overlay");
    w._stop_acquire();
  }

  // Only the NIR device: it has a cooler, which the window cools to −20 °C by
  // default and reads every 2 s.
  void tec_group_cooling() {
    test::DriverSession session({"--devices", "nir", "--seed", "4", "--quiet"});
    MainWindow w;
    w.attach_manager(&session.manager());
    w.resize(1600, 1000);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY_WITH_TIMEOUT(c<QCheckBox>(w, "chk_tec_enable")->isChecked(), 15000);
    auto* current = c<QLabel>(w, "lbl_tec_current");
    QTRY_VERIFY_WITH_TIMEOUT(current->text() != "— ℃", 10000);
    const QString first = current->text();
    QTRY_VERIFY_WITH_TIMEOUT(current->text() != first, 10000);  // the next reading, lower
    shot(w, "setup_tec_cooling_window");
    shot(*c<QGroupBox>(w, "grp_tec"), "setup_tec_cooling_group");
  }
};

QTEST_MAIN(SetupScreenshotTest)
#include "setup_screenshot_test.moc"
