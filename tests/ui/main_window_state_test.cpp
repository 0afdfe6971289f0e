// The main window shows the instrument's state, not a copy of it: against the
// substitute driver, each case is a way the window and the driver used to
// disagree.
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QtTest>

#include "driver_session.h"
#include "main_window_fixture.h"
#include "manager/pipe_client.h"
#include "setup_panel.h"
#include "wizard_dialog.h"

using namespace bl;

namespace {

// The driver's own word on its cooler: the answer to a target read-out.
std::optional<QVariantMap> driver_cooler(AppManager& m) {
  QVariantMap answer;
  bool got = false;
  QObject ctx;
  QObject::connect(&m, &AppManager::tec_updated, &ctx, [&](const QVariantMap& p) {
    if (p.value("event") == "tec_target") {
      answer = p;
      got = true;
    }
  });
  m.tec_get_target();
  if (!QTest::qWaitFor([&] { return got; }, 3000)) return std::nullopt;
  return answer;
}

}  // namespace

class MainWindowStateTest : public QObject {
  Q_OBJECT

 private slots:
  // Changing a time inside the wizard and cancelling it: the driver goes
  // back to the time the window shows.
  void cancelled_wizard_leaves_the_times_it_found() {
    test::DriverSession session;
    AppManager& m = session.manager();
    MainWindow w;
    w.set_prompter(std::make_unique<ScriptedPrompter>());
    w.attach_manager(&m);
    QTRY_VERIFY_WITH_TIMEOUT(w.channel_spin(0) && w.channel_spin(1), 15000);
    const int vis = w.channel_spin(0)->value(), nir = w.channel_spin(1)->value();
    QCOMPARE(m.pipe_client()->commanded_integration_ms(0), double(vis));
    double inside = 0.0;
    w.setup().set_wizard_runner([&](WizardDialog& wiz) {
      wiz.findChild<QRadioButton*>("radio_background")->setChecked(true);
      wiz._on_next();
      wiz.integration_spin("bg", 0)->setValue(100);
      wiz.integration_spin("bg", 1)->setValue(nir + 50);
      inside = m.pipe_client()->commanded_integration_ms(0);
      return int(QDialog::Rejected);
    });
    w.setup()._open_wizard();
    QCOMPARE(inside, 100.0);
    for (const auto& [cid, ms] : std::map<int, int>{{0, vis}, {1, nir}}) {
      QCOMPARE(m.pipe_client()->commanded_integration_ms(cid), double(ms));
      QCOMPARE(w.channel_spin(cid)->value(), ms);
      QCOMPARE(w.state().integration_ms(cid).value_or(-1), ms);
    }
    // The next frame is exposed for the time shown.
    w._single_acquire();
    QTRY_VERIFY_WITH_TIMEOUT(!w.state().is_acquiring(), 10000);
    QCOMPARE(w.state().live().channels->front().integration_ms, double(vis));
  }

  // The standard set-up: VIS without a cooler on channel 0, NIR with one on
  // channel 1. The panel controls the NIR cooler and says so.
  void the_nir_cooler_is_reached_beside_the_vis_device() {
    test::DriverSession session;
    AppManager& m = session.manager();
    MainWindow w;
    w.set_prompter(std::make_unique<ScriptedPrompter>());
    w.attach_manager(&m);
    auto* support = w.findChild<QLabel*>("lbl_tec_support");
    QTRY_COMPARE_WITH_TIMEOUT(support->text(), QString("● 是"), 15000);
    QVERIFY(w.findChild<QGroupBox*>("grp_tec")->title().contains("CH1"));
    QCOMPARE(w.state().tec().channel, 1);
    QTRY_VERIFY_WITH_TIMEOUT(w.state().tec().enabled, 5000);
    const auto driver = driver_cooler(m);
    QVERIFY(driver);
    QCOMPARE(driver->value("channel_id").toInt(), 1);
    QVERIFY(driver->value("enabled").toBool());
  }

  // A driver that restarts starts with its cooler off: the window tells the
  // new one to cool to the user's target again, as it does with the times.
  void a_restarted_driver_is_told_to_cool_again() {
    test::DriverSession session({"--devices", "nir"}, test::quick_timing());
    AppManager& m = session.manager();
    MainWindow w;
    w.devices().set_poll_period_ms(200);
    w.set_prompter(std::make_unique<ScriptedPrompter>());
    w.attach_manager(&m);
    QTRY_VERIFY_WITH_TIMEOUT(w.state().tec().enabled, 15000);
    w.findChild<QDoubleSpinBox*>("spin_tec_target")->setValue(-5.0);
    w.findChild<QPushButton*>("btn_tec_set_target")->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.state().tec().target_c.value_or(0), -5.0, 5000);

    session.stop_driver();
    QVERIFY(session.start_driver());
    // The new driver knows nothing of the old one's cooler until told.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          const auto d = driver_cooler(m);
          return d && d->value("enabled").toBool() && d->value("celsius").toDouble() == -5.0;
        }(),
        15000);
    QVERIFY(w.findChild<QCheckBox*>("chk_tec_enable")->isChecked());
  }
};

QTEST_MAIN(MainWindowStateTest)
#include "main_window_state_test.moc"
