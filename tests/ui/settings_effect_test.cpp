// What the settings dialog stores reaches the window on the substitute
// driver: the smoothing remembered for a device serial and the TEC default
// target chosen in the settings.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QtTest>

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
    QTRY_VERIFY_WITH_TIMEOUT(w.state().tec().target_c.has_value() && *w.state().tec().target_c == -5.0, 20000);
    QCOMPARE(w.findChild<QDoubleSpinBox*>("spin_tec_target")->value(), -5.0);
  }
};

QTEST_MAIN(SettingsEffectTest)
#include "settings_effect_test.moc"
