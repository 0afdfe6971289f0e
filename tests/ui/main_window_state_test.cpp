// The main window shows the instrument's state, not a copy of it: against the
// substitute driver, each case is a way the window and the driver used to
// disagree.
#include <QRadioButton>
#include <QtTest>

#include "driver_session.h"
#include "main_window_fixture.h"
#include "manager/pipe_client.h"
#include "setup_panel.h"
#include "wizard_dialog.h"

using namespace bl;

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
};

QTEST_MAIN(MainWindowStateTest)
#include "main_window_state_test.moc"
