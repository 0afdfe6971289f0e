// What the settings dialog stores reaches the window on the substitute
// driver: the smoothing remembered for a device serial, the TEC default
// target chosen in the settings, and the folder and format the spectrum
// list's save dialog starts with.
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "common/json.h"
#include "driver_session.h"
#include "main_window.h"
#include "manager/pipe_client.h"
#include "raman_window_fixture.h"
#include "window_state.h"

using namespace bl;

class SettingsEffectTest : public QObject {
  Q_OBJECT

 private slots:
  void remembered_smoothing_and_tec_target_are_applied() {
    // The NIR detector alone: it has the cooler.
    test::DriverSession session({"--quiet", "--devices", "nir"});
    AppManager& m = session.manager();
    QTRY_VERIFY_WITH_TIMEOUT(m.pipe_client() && m.pipe_client()->connected_channels().size() >= 1, 15000);
    const std::string nir_serial = m.pipe_client()->get_device_info(0).serial;
    QVERIFY(!nir_serial.empty());
    m.settings()["smooth_memory"] = Json{{nir_serial, 3}};
    m.settings()["tec_default_target_c"] = -5.0;

    MainWindow w;
    w.set_prompter(std::make_unique<test::RecordingPrompter>());
    w.attach_manager(&m);
    w.show();
    w.start_device_polling();
    QComboBox* smooth = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((smooth = w.findChild<QComboBox*>("combo_smooth_0")) != nullptr, 15000);
    QCOMPARE(smooth->currentIndex(), 3);  // the built-in default for NIR is 1
    // The cooler starts with the chosen target, and the driver reports it back.
    QTRY_VERIFY_WITH_TIMEOUT(w.state().tec().target_c.has_value() && *w.state().tec().target_c == -5.0,
                             20000);
    QCOMPARE(w.findChild<QDoubleSpinBox*>("spin_tec_target")->value(), -5.0);
  }

  // The real save dialog, looked at and answered with a bare file name.
  void save_dialog_opens_in_the_configured_folder_and_format() {
    test::DriverSession session({"--quiet"});
    AppManager& m = session.manager();
    const QString out = QDir(session.dir()).filePath("saved spectra");
    QVERIFY(QDir().mkpath(out));
    const QString settings_path = QDir(session.dir()).filePath("settings.json");
    {
      QFile f(settings_path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(Json{{"save_dir", out.toStdString()}, {"save_format", "jdx"}}.dump().c_str());
    }
    m.load_settings(settings_path);

    struct SeenDialog {
      QString dir, filter;
    };
    struct DialogPrompter : test::RecordingPrompter {
      std::optional<SeenDialog> seen;
      QString save_file(QWidget* p, const QString& t, const QString& f, const FileStart& start) override {
        QTimer::singleShot(0, [this] {
          auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
          if (!dlg) return;
          seen = SeenDialog{dlg->directory().absolutePath(), dlg->selectedNameFilter()};
          dlg->findChild<QLineEdit*>("fileNameEdit")->setText("probe");
          QMetaObject::invokeMethod(dlg, "accept");
        });
        return Prompter::save_file(p, t, f, start);
      }
    };
    auto owned = std::make_unique<DialogPrompter>();
    DialogPrompter* prompter = owned.get();
    MainWindow w;
    w.set_prompter(std::move(owned));
    w.attach_manager(&m);
    w.show();
    w.start_device_polling();
    QTRY_VERIFY_WITH_TIMEOUT(m.pipe_client() && m.pipe_client()->connected_channels().size() == 2, 15000);
    auto* single = w.findChild<QPushButton*>("btn_single");
    QTRY_VERIFY_WITH_TIMEOUT(single->isEnabled(), 15000);
    single->click();
    QTRY_VERIFY_WITH_TIMEOUT(!w.spectra().empty(), 15000);

    w.findChild<QAction*>("action_save_csv")->trigger();
    QVERIFY(prompter->seen.has_value());
    QCOMPARE(prompter->seen->dir, QDir(out).absolutePath());
    QCOMPARE(prompter->seen->filter, QString("JCAMP-DX (*.jdx *.dx)"));
    // The bare name is written in the format shown, in that folder.
    QFile saved(QDir(out).filePath("probe.jdx"));
    QVERIFY2(saved.open(QIODevice::ReadOnly), qPrintable(saved.fileName()));
    QVERIFY(saved.readLine().startsWith("##TITLE="));
  }
};

QTEST_MAIN(SettingsEffectTest)
#include "settings_effect_test.moc"
