// Measurements through the main window against the substitute driver, as a
// lab user takes them: continuous acquisition running, the set-up wizard's
// dark with the light covered and its reference uncovered for every channel;
// snapshots that hold what the tab shows with the metadata of their frame,
// through rename, save and reopening; a Raman snapshot on its shift axis.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <numeric>

#include "corrections_strip.h"
#include "driver_session.h"
#include "main_window.h"
#include "main_window_fixture.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "multi_acquire_dialog.h"
#include "raman/raman_session.h"
#include "report_dialog.h"
#include "setup_panel.h"
#include "spectrum_ops/spectrum_io.h"
#include "spectrum_row_widget.h"
#include "wizard_dialog.h"

using namespace bl;

namespace {

template <class T>
T* child(QObject& w, const char* name) {
  T* c = w.findChild<T*>(name);
  if (!c) qFatal("no widget %s", name);
  return c;
}

// Mean over the points inside [lo, hi] nm.
double mean_in(const SpectrumData& s, double lo, double hi) {
  double sum = 0.0;
  int n = 0;
  for (size_t i = 0; i < s.wavelengths.size(); ++i) {
    if (s.wavelengths[i] < lo || s.wavelengths[i] > hi || !std::isfinite(s.intensities[i])) continue;
    sum += s.intensities[i];
    ++n;
  }
  return n ? sum / n : std::nan("");
}

// Under a real X server (xvfb-run with QT_QPA_PLATFORM=xcb) the screen as
// the server shows the window; offscreen, the widget's own rendering.
void shot(QWidget& w, const QString& name) {
  const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  const QString path = QDir(dir).filePath(name + ".png");
  if (QGuiApplication::platformName() != "xcb") {
    w.grab().save(path);
    return;
  }
  w.show();
  w.raise();
  w.activateWindow();
  if (!QTest::qWaitForWindowExposed(&w)) qWarning("window %s not exposed", qPrintable(name));
  w.repaint();
  QCoreApplication::processEvents();
  const QRect r = w.frameGeometry();
  w.screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(path);
}

}  // namespace

class MainWindowMeasureTest : public QObject {
  Q_OBJECT

 private slots:
  // F6, then the wizard (F3) in transmittance mode with the defaults VIS
  // 10 ms and NIR 100 ms: the dark holds both channels and none of the lamp,
  // the reference both channels; the transmittance snapshot of the empty
  // beam holds 100 %, is saved as transmittance in % with the integration
  // times it was taken with, keeps them through a rename and reads back the same.
  void transmittance_from_the_click_to_the_file() {
    // A stall limit of 1 s for the slow channel (its 100 ms exposures are shorter).
    test::DriverSession session({"--bench-stdin", "--seed", "31"}, test::quick_timing(1.0));
    MainWindow w;
    auto owned = std::make_unique<ScriptedPrompter>();
    ScriptedPrompter& prompter = *owned;
    w.set_prompter(std::move(owned));
    w.attach_manager(&session.manager());
    w.resize(1400, 900);
    w.show();
    AppManager& m = session.manager();
    QTRY_COMPARE_WITH_TIMEOUT(m.pipe_client()->connected_channels().size(), std::size_t{2}, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(w.channel_spin(0) && w.channel_spin(1), 15000);
    w.channel_spin(0)->setValue(10);
    w.channel_spin(1)->setValue(100);
    child<QPushButton>(w, "btn_continuous")->click();
    const int drawn = w.redraw_count();
    QTRY_VERIFY_WITH_TIMEOUT(w.redraw_count() >= drawn + 5, 10000);

    QString bg_status;
    std::size_t darks = 0, refs = 0;
    QSignalSpy stalls(&m, &AppManager::channel_silence_changed);
    w.setup().set_wizard_runner([&](WizardDialog& wiz) {
      wiz.findChild<QRadioButton*>("radio_transmittance")->setChecked(true);
      wiz._on_next();
      if (!session.bench("light off")) return int(QDialog::Rejected);
      // The operator covers the light: longer than the stall limit of the
      // slow channel, while the wizard holds acquisition.
      QTest::qWait(1300);
      wiz._acquire_background();
      bg_status = child<QLabel>(wiz, "lbl_bg_status")->text();
      darks = m.dark_spectra().size();
      wiz.resize(900, 640);
      shot(wiz, "wizard_dark_page_during_continuous");
      if (!session.bench("light on")) return int(QDialog::Rejected);
      wiz._on_next();
      wiz._acquire_reference();
      refs = wiz.reference_spectra().size();
      return int(QDialog::Accepted);
    });
    w.setup()._open_wizard();
    QVERIFY2(bg_status.contains("（共 2 个通道）"), qPrintable(bg_status));
    QCOMPARE(stalls.count(), 0);  // a paused channel is not a silent one
    QCOMPARE(darks, std::size_t{2});
    QCOMPARE(refs, std::size_t{2});
    const auto dark = m.dark_spectra();
    // The simulated devices' dark offsets: no lamp in the dark.
    QVERIFY2(std::fabs(std::accumulate(dark.at(0).begin(), dark.at(0).end(), 0.0) / 2048 - 1000.0) < 15.0,
             "VIS dark");
    QVERIFY2(std::fabs(std::accumulate(dark.at(1).begin(), dark.at(1).end(), 0.0) / 512 - 1800.0) < 15.0,
             "NIR dark");
    QCOMPARE(w.state().view_mode(), QString("T"));

    // Continuous acquisition runs again; the empty beam is the reference.
    QTRY_VERIFY_WITH_TIMEOUT(m.is_acquiring(), 5000);
    const int again = w.redraw_count();
    QTRY_VERIFY_WITH_TIMEOUT(w.redraw_count() >= again + 5, 10000);
    w._take_snapshot();
    const std::size_t n = w.spectra().size();
    QVERIFY(n >= 2);
    const ListEntry& vis = w.spectra()[n - 2];
    QCOMPARE(QString::fromStdString(vis.data.data_type), QString("transmittance"));
    QCOMPARE(QString::fromStdString(vis.data.y_unit), QString("Transmittance [%]"));
    const double t_vis = mean_in(vis.data, 500, 900);
    QVERIFY2(std::fabs(t_vis - 100.0) < 5.0, qPrintable(QString::number(t_vis)));
    QVERIFY(vis.data.device_info);
    QCOMPARE(vis.data.device_info->integration_time, 10.0);
    QCOMPARE(QString::fromStdString(vis.data.device_info->serial_number), QString("BLV24A0417"));

    QVERIFY2(w.corrections_strip().stale().isEmpty(), qPrintable(w.corrections_strip().stale().join(";")));
    QVERIFY(w.corrections_strip().items().join("|").contains("暗背景 CH0 10 ms"));
    // The spin box changes after the snapshot; the entry keeps its 10 ms, and
    // the strip marks the dark and the reference of CH0 as taken at 10 ms.
    w.channel_spin(0)->setValue(20);
    QTRY_VERIFY_WITH_TIMEOUT(w.corrections_strip().stale().contains("暗背景 CH0：10 ms，已改为 20 ms"), 5000);
    QVERIFY(w.corrections_strip().stale().contains("参考光谱 CH0：10 ms，已改为 20 ms"));
    QVERIFY(w.corrections_strip().stale().size() == 2);
    shot(w, "corrections_strip_stale_dark");
    // The report states each dark and reference with its conditions and the
    // strip's mark.
    QTemporaryDir report_dir;
    prompter.save_paths.push_back(report_dir.filePath("report.pdf"));
    QTimer::singleShot(200, [] {
      if (auto* dlg = qobject_cast<ReportDialog*>(QApplication::activeModalWidget())) dlg->accept();
    });
    w.findChild<QAction*>("action_export_report")->trigger();
    QVERIFY(QFile::exists(report_dir.filePath("report.pdf")));
    if (!QStandardPaths::findExecutable("pdftotext").isEmpty()) {
      QProcess p;
      p.start("pdftotext", {report_dir.filePath("report.pdf"), "-"});
      QVERIFY(p.waitForFinished(60000));
      // Table cells wrap: compared without white space.
      const auto bare = [](QString t) { return t.remove(QRegularExpression("\\s")); };
      const QString text = bare(QString::fromUtf8(p.readAllStandardOutput()));
      for (const char* want :
           {"暗背景 CH0 10 ms", "CH0 BLV24A0417", "条件已变：暗背景 CH0：10 ms，已改为 20 ms",
            "参考 CH1 100 ms", "与当前设置相符", "制冷目标 -20.0 °C"})
        QVERIFY2(text.contains(bare(QString::fromUtf8(want))),
                 qPrintable(QString::fromUtf8(want) + "\n" + text));
    }
    prompter.texts.push_back(QString("空白透过"));
    child<QListWidget>(w, "list_spectra")->setCurrentRow(int(n - 2));
    w._rename_spectrum();
    QTemporaryDir tmp;
    const QString path = tmp.filePath("t.csv");
    prompter.save_paths.push_back(path);
    w._save_csv();
    const auto back = load_csv(path.toStdString());
    SpectrumData const* b = nullptr;
    for (const auto& s : back)
      if (s.label == "空白透过") b = &s;
    QVERIFY(b);
    QCOMPARE(QString::fromStdString(b->data_type), QString("transmittance"));
    QCOMPARE(QString::fromStdString(b->y_unit), QString("Transmittance [%]"));
    QVERIFY(std::fabs(mean_in(*b, 500, 900) - t_vis) < 1e-3);
    QVERIFY(b->device_info);
    QCOMPARE(b->device_info->integration_time, 10.0);
    QCOMPARE(QString::fromStdString(b->device_info->serial_number), QString("BLV24A0417"));
    QCOMPARE(b->device_info->pixel_number, 2048);
    QCOMPARE(QString::fromStdString(b->device_info->measurement_type), QString("Transmittance"));
    QVERIFY2(QString::fromStdString(b->device_info->corrections).contains("dark"),
             b->device_info->corrections.c_str());

    // Reopened, it is drawn as it was taken.
    prompter.open_lists.push_back({path});
    prompter.answers.push_back("替换（清空原有谱线）");
    w._open_csv();
    w.resize(1400, 900);
    shot(w, "reloaded_transmittance");
    child<QPushButton>(w, "btn_stop")->click();
  }

  // The NIR detector cools (the window sets it to −20 °C): its dark keeps the
  // target and the temperature it was taken at, and the strip marks it when
  // the target changes or the cooler goes off. A calibration file that says
  // which device and smoothing it was made for is marked on every channel it
  // calibrates that no longer matches.
  void cooler_and_calibration_changes_mark_their_corrections() {
    test::DriverSession session({"--seed", "34"});
    MainWindow w;
    auto owned = std::make_unique<ScriptedPrompter>();
    ScriptedPrompter& prompter = *owned;
    w.set_prompter(std::move(owned));
    w.attach_manager(&session.manager());
    w.resize(1400, 900);
    w.show();
    AppManager& m = session.manager();
    QTRY_COMPARE_WITH_TIMEOUT(m.pipe_client()->connected_channels().size(), std::size_t{2}, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(w.state().tec().enabled && w.state().tec().current_c, 15000);
    QCOMPARE(w.state().tec().channel, 1);
    const double target = w.state().tec().target_c.value_or(0);
    w.setup().set_wizard_runner([&](WizardDialog& wiz) {
      wiz.findChild<QRadioButton*>("radio_background")->setChecked(true);
      wiz._on_next();
      wiz._acquire_background();
      return int(QDialog::Accepted);
    });
    w.setup()._open_wizard();
    const auto conditions = m.dark_conditions();
    QCOMPARE(conditions.size(), std::size_t{2});
    QVERIFY(!conditions.at(0).tec_target_c && !conditions.at(0).tec_temp_c);  // no cooler on VIS
    QCOMPARE(conditions.at(1).tec_target_c.value_or(99), target);
    QVERIFY(conditions.at(1).tec_temp_c);
    QVERIFY2(w.corrections_strip().stale().isEmpty(), qPrintable(w.corrections_strip().stale().join(";")));

    const QString before = QString::number(target, 'g', 6);
    w.findChild<QDoubleSpinBox*>("spin_tec_target")->setValue(-10.0);
    w.findChild<QPushButton*>("btn_tec_set_target")->click();
    const QString changed = QString("暗背景 CH1：制冷目标 %1 °C，已改为 -10 °C").arg(before);
    QTRY_VERIFY2_WITH_TIMEOUT(w.corrections_strip().stale().contains(changed),
                              qPrintable(w.corrections_strip().stale().join(";")), 5000);
    QCOMPARE(w.corrections_strip().stale().size(), 1);
    w.findChild<QCheckBox*>("chk_tec_enable")->setChecked(false);
    QTRY_VERIFY_WITH_TIMEOUT(
        w.corrections_strip().stale().contains(QString("暗背景 CH1：制冷目标 %1 °C，制冷已关闭").arg(before)),
        5000);

    // One calibration file made for the VIS device without smoothing: it
    // calibrates both channels (a single file always does).
    QTemporaryDir tmp;
    QFile f(tmp.filePath("vis_made_for.irr"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"SerialNumber":"BLV24A0417","Smoothing":0,"IntegrationTime":10,
               "Arguments":[350,700,1100,1700],"Values":[0.5,0.5,0.5,0.5]})");
    f.close();
    prompter.open_paths = {f.fileName()};
    w.findChild<QAction*>("action_irr_calibrate")->trigger();
    QVERIFY(m.algo_flags().irr.value());
    // The NIR channel differs in its device (and in its smoothing, when it has any).
    auto stale_starting = [&](const QString& head) {
      const QStringList& all = w.corrections_strip().stale();
      return std::any_of(all.begin(), all.end(), [&](const QString& s) { return s.startsWith(head); });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(stale_starting("辐照定标 CH1：光谱仪 BLV24A0417，现为 BLN24B0233"),
                              qPrintable(w.corrections_strip().stale().join(";")), 5000);
    QVERIFY(w.corrections_strip().items().join("|").contains("辐照定标 CH0 vis_made_for.irr"));
    for (const QString& s : w.corrections_strip().stale())
      QVERIFY2(!s.startsWith("辐照定标 CH0"), qPrintable(s));
    QComboBox* smooth = w.channel_smooth_combo(0);
    QVERIFY(smooth);
    smooth->setCurrentIndex(2);
    QTRY_VERIFY2_WITH_TIMEOUT(w.corrections_strip().stale().contains("辐照定标 CH0：平滑 0 级，已改为 2 级"),
                              qPrintable(w.corrections_strip().stale().join(";")), 5000);
    // A change of integration time leaves the calibration alone: it divides by it.
    w.channel_spin(0)->setValue(20);
    QTRY_COMPARE_WITH_TIMEOUT(m.pipe_client()->commanded_integration_ms(0), 20.0, 5000);
    for (const QString& s : w.corrections_strip().stale())
      QVERIFY2(!(s.startsWith("辐照定标") && s.contains("ms")), qPrintable(s));
    shot(w, "corrections_strip_cooler_and_calibration");
  }

  // A multi-acquire run shows in the main window: its start buttons are off
  // with the reason, its stop button ends the run through the run's window,
  // which reports what was saved; nothing goes on silently.
  void multi_acquire_run_in_the_main_window() {
    test::DriverSession session({"--devices", "vis", "--max-rate", "50", "--seed", "33", "--quiet"});
    MainWindow w;
    auto owned = std::make_unique<ScriptedPrompter>();
    ScriptedPrompter& prompter = *owned;
    w.set_prompter(std::move(owned));
    w.attach_manager(&session.manager());
    w.show();
    AppManager& m = session.manager();
    QTRY_COMPARE_WITH_TIMEOUT(m.pipe_client()->connected_channels().size(), std::size_t{1}, 15000);
    w._open_multi_acquire();
    MultiAcquireDialog* d = w.multi_acquire_dialog();
    QVERIFY(d);
    QTemporaryDir tmp;
    child<QComboBox>(*d, "combo_mode")->setCurrentIndex(MultiAcquireDialog::COUNT);
    child<QSpinBox>(*d, "spin_count")->setValue(100000);
    child<QLineEdit>(*d, "edit_dir")->setText(tmp.path());
    d->_start();
    QVERIFY(d->is_running());
    auto* single = child<QPushButton>(w, "btn_single");
    auto* continuous = child<QPushButton>(w, "btn_continuous");
    auto* stop = child<QPushButton>(w, "btn_stop");
    QVERIFY(!continuous->isEnabled() && !single->isEnabled());
    QCOMPARE(continuous->toolTip(), QString("多功能采集进行中，请先停止多功能采集"));
    QVERIFY(stop->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(m.multi_acquire_progress().value("acquired", 0LL) >= 5, 10000);
    stop->click();
    QVERIFY(!d->is_running());
    QVERIFY(!m.is_multi_acquire_active());
    const auto* box = prompter.last("info");
    QVERIFY(box && box->title == "多功能采集完成");
    QVERIFY(continuous->isEnabled());
    QVERIFY(!stop->isEnabled());
  }

  // In Raman mode the Raman bench's snapshot is saved on its shift axis with
  // its nm axis, and reads back as Raman; the InGaAs beside it stays on nm.
  void raman_snapshot_reads_back_as_raman() {
    test::DriverSession session({"--source", "raman", "--raman-sample", "silicon", "--seed", "32"});
    MainWindow w;
    auto owned = std::make_unique<ScriptedPrompter>();
    ScriptedPrompter& prompter = *owned;
    w.set_prompter(std::move(owned));
    w.attach_manager(&session.manager());
    w.resize(1400, 900);
    w.show();
    AppManager& m = session.manager();
    QTRY_COMPARE_WITH_TIMEOUT(m.pipe_client()->connected_channels().size(), std::size_t{2}, 15000);
    auto raman = m.module_as<RamanSession>("raman_session");
    QVERIFY(raman);
    raman->set_laser(532.0, 100.0);
    raman->skip_background();
    raman->confirm_calibration(true);
    m.set_raman_active(true);
    child<QPushButton>(w, "btn_single")->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.spectra().size(), std::size_t{2}, 10000);
    w._take_snapshot();
    QTemporaryDir tmp;
    const QString path = tmp.filePath("raman.csv");
    prompter.save_paths.push_back(path);
    w._save_csv();
    const auto back = load_csv(path.toStdString());
    std::map<std::string, SpectrumData> by;
    for (const auto& s : back) by[s.label] = s;
    QVERIFY(by.count("快照-1-CH0") && by.count("快照-1-CH1"));
    const SpectrumData& r = by["快照-1-CH0"];
    QCOMPARE(QString::fromStdString(r.data_type), QString("raman_shift"));
    QVERIFY2(r.wavelengths.front() < 200.0 && r.wavelengths.back() > 3500.0, "a shift axis");
    QCOMPARE(r.wavelengths_nm.size(), r.wavelengths.size());
    QVERIFY(r.wavelengths_nm.front() > 520.0 && r.wavelengths_nm.back() < 690.0);
    const SpectrumData& nir = by["快照-1-CH1"];
    QCOMPARE(QString::fromStdString(nir.data_type), QString("count"));
    QVERIFY(nir.wavelengths.front() > 890.0 && nir.wavelengths.back() < 1710.0);
    prompter.open_lists.push_back({path});
    prompter.answers.push_back("替换（清空原有谱线）");
    w._open_csv();
    // Reopened, the list names each entry's kind: Raman beside counts.
    QCOMPARE(w.spectra().size(), std::size_t{4});
    for (std::size_t i = 0; i < w.spectra().size(); ++i) {
      const bool is_raman = w.spectra()[i].data.data_type == "raman_shift";
      QCOMPARE(is_raman, QString::fromStdString(w.spectra()[i].data.label).endsWith("CH0"));
      QCOMPARE(w.row_widget(int(i))->tag_text(), QString(is_raman ? "Raman" : "Raw"));
    }
    shot(w, "reloaded_raman");
  }
};

QTEST_MAIN(MainWindowMeasureTest)
#include "main_window_measure_test.moc"
