// The "光源参数" panel in the main window on the substitute driver's lamps:
// hidden outside the irradiance tab, saying why without calibrated
// irradiance, live values from the calibrated and stitched frames, snapshots
// that keep their metrics in the row tooltip and as points on the diagram.
// With BL_SCREENSHOT_DIR set the window is saved there for each lamp.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QtTest>

#include "chromaticity_diagram.h"
#include "driver_session.h"
#include "light_metrics_host.h"
#include "light_metrics_panel.h"
#include "main_window.h"
#include "main_window_form.h"
#include "manager/pipe_client.h"
#include "prompter.h"
#include "spectrum_row_widget.h"

using namespace bl;
using bl::test::form;

namespace {

class Answers : public Prompter {
 public:
  QStringList irr_files;
  void information(QWidget*, const QString&, const QString&) override {}
  void warning(QWidget*, const QString&, const QString&) override {}
  QString open_file(QWidget*, const QString&, const QString&, const FileStart&) override {
    return irr_files.isEmpty() ? QString() : irr_files.takeFirst();
  }
};

}  // namespace

class MainWindowLightMetricsTest : public QObject {
  Q_OBJECT

  void run_lamp(const QString& source, const QString& shot_name) {
    test::DriverSession session({"--source", source, "--seed", "5"});
    MainWindow w;
    auto prompter = std::make_unique<Answers>();
    Answers* answers = prompter.get();
    w.set_prompter(std::move(prompter));
    w.attach_manager(&session.manager());
    w.resize(1600, 1000);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_COMPARE_WITH_TIMEOUT(w.findChild<QListWidget*>("list_devices")->count(), 2, 15000);
    LightMetricsPanel* panel = w.light_metrics().panel();
    QVERIFY(panel->isHidden());

    // Calibration files and the devices' dark level (their offset): calibrated irradiance.
    answers->irr_files = test::DriverSession::shipped_irr_files();
    while (!answers->irr_files.isEmpty()) w._load_irr_file();
    const auto client = session.manager().pipe_client();
    for (const auto& [cid, axis] : client->channel_axes())
      session.manager().set_dark(cid, std::vector<double>(axis.size(), 1000.0));
    form(w).tab_spectrum_view->setCurrentIndex(0);
    QVERIFY(panel->isHidden());
    form(w).tab_spectrum_view->setCurrentIndex(2);
    QVERIFY(panel->isVisible());

    form(w).btn_continuous->click();
    QTRY_VERIFY_WITH_TIMEOUT(panel->current().has_value(), 15000);
    const LightMetrics live = *panel->current();
    QVERIFY(live.illuminance_lux && *live.illuminance_lux > 0.0);
    if (source == "halogen") {
      QVERIFY2(live.cct_k && std::abs(*live.cct_k - 3000.0) < 60.0, qPrintable(light_metrics_text(live)));
      QVERIFY(live.cri_ra && *live.cri_ra > 98.0);
    }
    QVERIFY(panel->diagram()->live_point().has_value());

    form(w).btn_snapshot->click();
    QTRY_VERIFY(!w.spectra().empty());
    form(w).btn_stop->click();
    QTRY_VERIFY(!session.manager().is_acquiring());
    // The snapshot of the channel that spans the visible keeps its metrics.
    QString tips;
    for (int i = 0; i < form(w).list_spectra->count(); ++i)
      if (QWidget* row = form(w).list_spectra->itemWidget(form(w).list_spectra->item(i)))
        tips += row->toolTip();
    QVERIFY2(tips.contains("CCT") && tips.contains("照度"), qPrintable(tips));
    // Ticked entries are points on the diagram.
    QVERIFY(panel->diagram()->markers().empty());
    QListWidget* list = form(w).list_spectra;
    int ticked = 0;
    for (int i = 0; i < list->count(); ++i) {
      QWidget* row = list->itemWidget(list->item(i));
      if (!row || row->toolTip().isEmpty()) continue;  // not visible light
      row->findChild<QCheckBox*>("chk_row")->setChecked(true);
      ++ticked;
    }
    QVERIFY(ticked > 0);
    QCOMPARE(int(panel->diagram()->markers().size()), ticked);
    QTest::qWait(100);
    const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) QVERIFY(w.grab().save(QDir(dir).filePath(shot_name + ".png")));

    form(w).tab_spectrum_view->setCurrentIndex(0);
    QVERIFY(panel->isHidden());
  }

 private slots:
  void initTestCase() {
    // Drawn with the program's own style sheet, as the user sees it.
    QFile qss(QString(BL_BIN_DIR) + "/assets/style.qss");
    if (qss.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
  }

  void halogen() { run_lamp("halogen", "light_metrics_window_halogen"); }
  void led() { run_lamp("led", "light_metrics_window_led"); }
  void mercury() { run_lamp("mercury", "light_metrics_window_mercury"); }

  void withoutDarkItSaysWhy() {
    test::DriverSession session;
    MainWindow w;
    auto prompter = std::make_unique<Answers>();
    Answers* answers = prompter.get();
    w.set_prompter(std::move(prompter));
    w.attach_manager(&session.manager());
    w.show();
    QTRY_COMPARE_WITH_TIMEOUT(w.findChild<QListWidget*>("list_devices")->count(), 2, 15000);
    answers->irr_files = test::DriverSession::shipped_irr_files();
    while (!answers->irr_files.isEmpty()) w._load_irr_file();
    LightMetricsPanel* panel = w.light_metrics().panel();
    QVERIFY(panel->isVisible());
    QVERIFY(!panel->current().has_value());
    QVERIFY(panel->findChild<QLabel*>("lbl_status")->text().contains("暗背景"));
  }
};

QTEST_MAIN(MainWindowLightMetricsTest)
#include "main_window_light_metrics_test.moc"
