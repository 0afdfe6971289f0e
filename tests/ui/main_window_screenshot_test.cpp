// Renders the main window in its typical states. With BL_SCREENSHOT_DIR set
// (see take_screenshots.sh) each state is also saved as a PNG for a look.
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QtTest>
#include <cmath>

#include "driver_session.h"
#include "main_window.h"
#include "main_window_form.h"
#include "manager/app_manager.h"
#include "qt_translation.h"

using namespace bl;
using bl::test::form;

namespace {

// Answers the calibration-file dialog with the files shipped beside the driver.
class Silent : public Prompter {
 public:
  QStringList irr_files;
  void information(QWidget*, const QString&, const QString&) override {}
  void warning(QWidget*, const QString&, const QString&) override {}
  QString open_file(QWidget*, const QString&, const QString&, const FileStart&) override {
    return irr_files.isEmpty() ? QString() : irr_files.takeFirst();
  }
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
    // Drawn with the program's own style sheet and Qt's Chinese texts.
    QFile qss(QString(BL_BIN_DIR) + "/assets/style.qss");
    if (qss.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
    bl::install_qt_translation(*QCoreApplication::instance());
    // The substitute driver streams its VIS and NIR spectrometers.
    test::DriverSession session;
    MainWindow w;
    auto prompter = std::make_unique<Silent>();
    Silent* answers = prompter.get();
    w.set_prompter(std::move(prompter));
    w.attach_manager(&session.manager());
    w.resize(1600, 1000);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_COMPARE_WITH_TIMEOUT(w.findChild<QListWidget*>("list_devices")->count(), 2, 15000);
    shot(w, "01_idle");

    form(w).btn_continuous->click();
    QTest::qWait(1500);
    shot(w, "02_live");

    form(w).btn_snapshot->click();
    form(w).btn_stop->click();
    QTRY_VERIFY(w.spectra().size() >= 4);
    QTest::qWait(500);  // the stop's own redraw comes first
    form(w).list_spectra->setCurrentRow(2);
    form(w).btn_tool_wavelength->click();
    w._on_cursor_click(620.0);
    w._on_cursor_click(1300.0);
    w._on_cursor_click(w.plot()->xlim().upper - 2.0);  // at the right edge, under the legend
    shot(w, "03_snapshots_cursors");
    form(w).btn_tool_max->click();  // the current row's maximum, near the top of the axes
    shot(w, "03_max_marker");
    form(w).btn_tool_fwhm->click();  // the band tool takes the cursors away
    w._on_span_selected(560.0, 690.0);
    shot(w, "03_snapshots_band");

    // Every curve hidden: the hint and the entries' range.
    for (int i = 0; i < static_cast<int>(w.spectra().size()); ++i) w._on_eye_toggled(i, false);
    shot(w, "03_all_hidden");

    // Irradiance: both shipped calibration files. Without a dark the tab
    // shows counts as counts and says why.
    answers->irr_files = test::DriverSession::shipped_irr_files();
    QCOMPARE(answers->irr_files.size(), 2);
    while (!answers->irr_files.isEmpty()) w._load_irr_file();
    shot(w, "04_irradiance_without_dark");
    // A dark from the closed shutter makes it calibrated irradiance.
    {
      std::map<int, std::vector<double>> darks;
      for (const auto& e : w.spectra())
        if (auto cid = channel_id_from_label(QString::fromStdString(e.data.label)); cid && e.live_frozen)
          session.manager().set_dark(*cid, std::vector<double>(e.data.intensities.size(), 1500.0));
      form(w).tab_spectrum_view->setCurrentIndex(0);
      form(w).tab_spectrum_view->setCurrentIndex(2);
    }
    for (int i = 0; i < static_cast<int>(w.spectra().size()); ++i)
      w._on_eye_toggled(i, false);  // counts, not irradiance
    form(w).btn_continuous->click();
    QTest::qWait(1500);
    form(w).btn_tool_reset->click();
    QTest::qWait(300);
    shot(w, "04_irradiance_tab");
    form(w).btn_stop->click();

    form(w).tab_spectrum_view->setCurrentIndex(0);
    LibraryRecord rec;
    rec.name = "小麦参考";
    for (int i = 0; i <= 100; ++i) {
      rec.wl.push_back(400.0 + 6.0 * i);
      rec.reflectance.push_back(20000.0 + 8000.0 * std::sin(i / 12.0));
    }
    w._show_library_preview(rec);
    shot(w, "05_library_preview");

    // The driver vanishes during acquisition: the status bar says so.
    form(w).btn_continuous->click();
    QTest::qWait(800);
    session.stop_driver();
    QTRY_COMPARE_WITH_TIMEOUT(w.statusBar()->currentMessage(), QString("与驱动的连接已断开，正在重连…"),
                              15000);
    shot(w, "07_driver_lost");
    form(w).btn_stop->click();
    QMessageBox box(QMessageBox::Question, "确认", "Qt 自带按钮的文字", QMessageBox::Ok | QMessageBox::Cancel,
                    &w);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QTest::qWait(50);
    const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) QVERIFY(box.grab().save(QDir(dir).filePath("08_standard_buttons.png")));
    QCOMPARE(box.button(QMessageBox::Ok)->text(), QString("确定"));
  }
};

QTEST_MAIN(MainWindowScreenshotTest)
#include "main_window_screenshot_test.moc"
