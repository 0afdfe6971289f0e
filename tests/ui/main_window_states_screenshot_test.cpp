// Renders the main window, sized to the screen's free area, in the states
// where it used to show something other than what it had: a tab without its
// dark, a software-trigger single acquisition that got no frame, the side
// panel with a network spectrometer's row, consecutive snapshot labels and a
// transmittance at 100 % beside its legend. With BL_SCREENSHOT_DIR set (see
// take_screenshots.sh) each is saved as a PNG named after the screen size.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QTabBar>
#include <QtTest>

#include "driver_session.h"
#include "main_window.h"
#include "main_window_form.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "qt_translation.h"
#include "tec_panel.h"

using namespace bl;
using bl::test::form;

namespace {

class Silent : public Prompter {
 public:
  void information(QWidget*, const QString&, const QString&) override {}
  void warning(QWidget*, const QString&, const QString&) override {}
  QString question(QWidget*, const QString&, const QString&, const std::vector<Button>&, bool) override {
    return "清空并重新开始";
  }
};

}  // namespace

class MainWindowStatesScreenshotTest : public QObject {
  Q_OBJECT

  QString size_tag_;

  void shot(QWidget& w, const QString& name) {
    QTest::qWait(80);
    const QPixmap pm = w.grab();
    QVERIFY(!pm.isNull());
    const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
    if (!dir.isEmpty())
      QVERIFY(pm.save(QDir(dir).filePath(QString("states_%1_%2.png").arg(size_tag_, name))));
  }

 private slots:
  void states() {
    QFile qss(QString(BL_BIN_DIR) + "/assets/style.qss");
    if (qss.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
    bl::install_qt_translation(*QCoreApplication::instance());
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    size_tag_ = QString("%1x%2")
                    .arg(QGuiApplication::primaryScreen()->geometry().width())
                    .arg(QGuiApplication::primaryScreen()->geometry().height());
    test::DriverSession session;
    AppManager& m = session.manager();
    MainWindow w;
    w.set_prompter(std::make_unique<Silent>());
    w.attach_manager(&m);
    w.resize(1480, 920);  // the form's size; the first show fits it to the screen
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // (The offscreen platform's 800×600 screen is smaller than any layout.)
    if (free.width() >= w.minimumSizeHint().width() && free.height() >= w.minimumSizeHint().height())
      QVERIFY2(free.contains(w.frameGeometry()), "the window opens inside the screen's free area");
    auto* devices = w.findChild<QListWidget*>("list_devices");
    QTRY_COMPARE_WITH_TIMEOUT(devices->count(), 2, 15000);

    // The network spectrometer joins; the cooler reads −10 °C.
    m.request_net_connect("127.0.0.1", 21441, "127.0.0.2", 21441);
    QTRY_COMPARE_WITH_TIMEOUT(devices->count(), 3, 15000);
    w.tec()._on_tec_updated({{"event", "tec_current"}, {"ok", true}, {"celsius", -10.0}});
    shot(w, "1_network_row");
    auto* pane = w.findChild<QScrollArea*>("control_scroll");
    pane->ensureWidgetVisible(w.findChild<QLabel*>("lbl_tec_current"));
    shot(w, "1_network_row_cooler");
    pane->ensureVisible(0, 0);

    // 吸收度谱 without a dark.
    w.add_spectrum_tab(SpectrumTab::Background);
    form(w).tab_spectrum_view->setCurrentIndex(w.add_spectrum_tab(SpectrumTab::Absorbance));
    form(w).btn_continuous->click();
    QTest::qWait(1200);
    form(w).tab_spectrum_view->setCurrentIndex(form(w).tab_spectrum_view->count() - 1);
    shot(w, "2_absorbance_without_dark");

    // Snapshots, numbered one by one beside the frozen entries.
    form(w).btn_snapshot->click();
    form(w).btn_snapshot->click();
    form(w).btn_stop->click();
    QTRY_VERIFY(w.state().spectra().size() >= 9);
    form(w).tab_spectrum_view->setCurrentIndex(0);
    QTest::qWait(300);
    shot(w, "3_snapshot_labels");

    // Transmittance at 100 %: references of the last frame, a dark below it.
    ReferenceMap refs;
    for (const SpecChannel& ch : *w.state().live().channels) {
      m.set_dark(ch.channel_id, std::vector<double>(ch.wl.size(), 0.0));
      refs[ch.channel_id] = {ch.wl, ch.intensities};
    }
    w.state().set_references(refs);
    for (int i = 0; i < static_cast<int>(w.state().spectra().size()); ++i) w._on_eye_toggled(i, false);
    const int t_tab = w.add_spectrum_tab(SpectrumTab::Transmittance);
    form(w).tab_spectrum_view->setCurrentIndex(t_tab);
    form(w).btn_continuous->click();
    QTest::qWait(1200);
    form(w).btn_tool_reset->click();
    QTest::qWait(600);
    shot(w, "4_transmittance_legend");
    form(w).btn_stop->click();

    // Software trigger with the driver gone silent: the time-out and the list kept.
    form(w).tab_spectrum_view->setCurrentIndex(0);
    for (int i = 0; i < static_cast<int>(w.state().spectra().size()); ++i) w._on_eye_toggled(i, true);
    w.findChild<QComboBox*>("combo_trigger")->setCurrentIndex(1);
    form(w).btn_single->click();
    QTRY_VERIFY_WITH_TIMEOUT(!w.state().is_acquiring(), 10000);
    QTest::qWait(200);
    shot(w, "5_software_trigger_frame");
    session.stop_driver();
    QTest::qWait(300);
    form(w).btn_single->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.statusBar()->currentMessage().startsWith("单次采集超时"), 15000);
    shot(w, "6_software_trigger_timeout");
  }
};

QTEST_MAIN(MainWindowStatesScreenshotTest)
#include "main_window_states_screenshot_test.moc"
