// The TEC and automatic-integration groups: a device without a cooler, the
// NIR cooler of the substitute driver cooling down, user choices that
// survive a device change, refused and malformed answers, and automatic
// integration that follows its check box at once.
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QRegularExpression>
#include <QtTest>

#include "driver_session.h"
#include "main_window_fixture.h"
#include "manager/pipe_client.h"
#include "tec_panel.h"

using namespace bl;

namespace {

template <class T>
T* c(QObject& o, const char* name) {
  T* x = o.findChild<T*>(name);
  if (!x) qFatal("no widget %s", name);
  return x;
}

// TEC answers of one kind seen so far.
int answers(const QSignalSpy& spy, const QString& event) {
  int n = 0;
  for (const auto& args : spy) n += args.at(0).toMap().value("event").toString() == event;
  return n;
}

std::optional<double> shown_celsius(MainWindow& w) {
  const QString t = c<QLabel>(w, "lbl_tec_current")->text();
  static const QRegularExpression re("^([+-]\\d+\\.\\d) ℃$");
  const auto m = re.match(t);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toDouble();
}

}  // namespace

class TecPanelTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

 private slots:
  void initTestCase() { start_fixture(); }
  void cleanupTestCase() { finish_fixture(); }
  void cleanup() { close_window(); }

  void a_device_without_a_cooler() {
    test::DriverSession session({"--devices", "vis"});
    QSignalSpy spy(&session.manager(), &AppManager::tec_updated);
    MainWindow w;
    w.attach_manager(&session.manager());
    QTRY_COMPARE_WITH_TIMEOUT(c<QLabel>(w, "lbl_tec_support")->text(), QString("○ 否"), 15000);
    QVERIFY(!c<QGroupBox>(w, "grp_tec")->isEnabled());
    QCOMPARE(c<QLabel>(w, "lbl_tec_support")->styleSheet(), QString("color:#888888;"));
    QVERIFY(!c<QCheckBox>(w, "chk_tec_enable")->isChecked());

    // A new channel set restarts the bootstrap: 20 counted probes, then idle.
    TecPanel& tec = w.tec();
    const int before = answers(spy, "tec_info");
    tec._on_devices_changed_for_tec({{"S", "M", 7}});
    for (int i = 0; i < 25; ++i) tec._on_tec_bootstrap_tick();
    QVERIFY(!tec.is_bootstrapping());
    QTRY_COMPARE_WITH_TIMEOUT(answers(spy, "tec_info") - before, 21, 5000);
    QTest::qWait(300);
    QCOMPARE(answers(spy, "tec_info") - before, 21);
    QCOMPARE(answers(spy, "tec_enabled"), 0);
  }

  // The NIR device's cooler (alone: with the VIS device beside it the TEC
  // commands go to the lowest channel, which has none): −20 °C sent once, cooling on, the temperature
  // read by the read timer and falling, and no reads while acquiring.
  void the_cooler_cools_by_default() {
    test::DriverSession session({"--devices", "nir"});
    AppManager& m = session.manager();
    QSignalSpy spy(&m, &AppManager::tec_updated);
    MainWindow w;
    w.tec().set_read_period_ms(300);  // the reads, not the period, are under test
    w.attach_manager(&m);
    w.show();
    QTRY_COMPARE_WITH_TIMEOUT(c<QLabel>(w, "lbl_tec_support")->text(), QString("● 是"), 15000);
    QVERIFY(c<QGroupBox>(w, "grp_tec")->isEnabled());
    QTRY_VERIFY(c<QCheckBox>(w, "chk_tec_enable")->isChecked());
    QCOMPARE(c<QDoubleSpinBox>(w, "spin_tec_target")->value(), -20.0);
    QTRY_VERIFY_WITH_TIMEOUT(shown_celsius(w).has_value(), 5000);
    // Two reads of the read timer: the temperature falls towards the target.
    const int reads = answers(spy, "tec_current");
    QTRY_VERIFY_WITH_TIMEOUT(answers(spy, "tec_current") >= reads + 2, 6000);
    const double first = *shown_celsius(w);
    QTRY_VERIFY2_WITH_TIMEOUT(*shown_celsius(w) < first, qPrintable(c<QLabel>(w, "lbl_tec_current")->text()),
                              10000);
    int sets = 0;
    for (const auto& args : spy) {
      const QVariantMap p = args.at(0).toMap();
      if (p.value("event") == "tec_target_set") {
        ++sets;
        QCOMPARE(p.value("celsius").toDouble(), -20.0);
      }
    }
    QCOMPARE(sets, 1);

    // No temperature traffic between the frames: a tick of the read timer
    // asks nothing. The driver answers in order, so once a later request is
    // answered, an answer the tick had caused would be in as well.
    w._continuous_acquire();
    QVERIFY(m.is_acquiring());
    const auto answered_after_request = [&] {
      const int targets = answers(spy, "tec_target");
      m.tec_get_target();
      return QTest::qWaitFor([&] { return answers(spy, "tec_target") > targets; }, 5000);
    };
    QVERIFY(answered_after_request());  // reads asked before the start are in
    const int during = answers(spy, "tec_current");
    w.tec()._on_tec_timer_tick();
    QVERIFY(answered_after_request());
    QCOMPARE(answers(spy, "tec_current"), during);
    w._stop_acquire();
    QTRY_VERIFY_WITH_TIMEOUT(answers(spy, "tec_current") > during, 4000);
  }

  // The user's target and switch win over the defaults, also after the
  // channel set changes.
  void user_choices_survive_a_device_change() {
    test::DriverSession session({"--devices", "nir"});
    AppManager& m = session.manager();
    QSignalSpy spy(&m, &AppManager::tec_updated);
    MainWindow w;
    w.attach_manager(&m);
    QTRY_VERIFY_WITH_TIMEOUT(c<QCheckBox>(w, "chk_tec_enable")->isChecked(), 15000);
    c<QDoubleSpinBox>(w, "spin_tec_target")->setValue(-10.0);
    c<QPushButton>(w, "btn_tec_set_target")->click();
    c<QCheckBox>(w, "chk_tec_enable")->click();  // the user switches cooling off
    QTRY_COMPARE_WITH_TIMEOUT(answers(spy, "tec_disabled"), 1, 5000);
    const int enabled = answers(spy, "tec_enabled");
    const int infos = answers(spy, "tec_info");

    w.tec()._on_devices_changed_for_tec({{"BLN24B0233", "BL-NIR512", 1}, {"X", "Y", 2}});
    QTRY_VERIFY_WITH_TIMEOUT(answers(spy, "tec_info") > infos, 5000);
    for (int i = 0; i < 3; ++i) w.tec()._on_tec_bootstrap_tick();
    QTest::qWait(300);
    QCOMPARE(answers(spy, "tec_enabled"), enabled);
    QVERIFY(!c<QCheckBox>(w, "chk_tec_enable")->isChecked());
    QCOMPARE(c<QDoubleSpinBox>(w, "spin_tec_target")->value(), -10.0);
    QVERIFY(!w.tec().is_bootstrapping());
    // Every target the driver was told after the user's is the user's.
    bool seen_user = false;
    for (const auto& args : spy) {
      const QVariantMap p = args.at(0).toMap();
      if (p.value("event") != "tec_target_set") continue;
      if (p.value("celsius").toDouble() == -10.0)
        seen_user = true;
      else
        QVERIFY(!seen_user);
    }
    QVERIFY(seen_user);
  }

  // Refusals and malformed answers, fed as the driver link would deliver them.
  void refused_and_malformed_answers() {
    MainWindow& w = make_window();
    TecPanel& tec = w.tec();
    tec._on_tec_updated({{"event", "tec_info"}, {"supported", true}});
    QVERIFY(c<QGroupBox>(w, "grp_tec")->isEnabled());
    QVERIFY(c<QCheckBox>(w, "chk_tec_enable")->isChecked());
    tec._on_tec_updated({{"event", "tec_enabled"}, {"ok", false}, {"message", "制冷器故障"}});
    QVERIFY(!c<QCheckBox>(w, "chk_tec_enable")->isChecked());
    QCOMPARE(status(w), QString("TEC 开启失败：制冷器故障"));
    QVERIFY(!tec.is_reading());

    struct Row {
      QVariantMap payload;
      QString shown;
    };
    const Row rows[] = {
        {{{"event", "tec_current"}, {"ok", true}, {"celsius", -18.6}}, "-18.6 ℃"},
        {{{"event", "tec_current"}, {"ok", true}, {"celsius", 21.0}}, "+21.0 ℃"},
        {{{"event", "tec_current"}, {"ok", true}}, "+21.0 ℃"},
        {{{"event", "tec_current"}, {"ok", true}, {"celsius", "hot"}}, "+21.0 ℃"},
        {{{"event", "tec_current"}, {"ok", "yes"}, {"celsius", 5.0}}, "+21.0 ℃"},
        {{{"event", "tec_current"}}, "+21.0 ℃"},
        {{}, "+21.0 ℃"},
        {{{"event", 42}}, "+21.0 ℃"},
        {{{"event", "tec_info"}}, "+21.0 ℃"},
        {{{"event", "tec_target"}, {"ok", true}, {"celsius", QVariantList{1, 2}}}, "+21.0 ℃"},
    };
    for (const Row& r : rows) {
      tec._on_tec_updated(r.payload);
      QCOMPARE(c<QLabel>(w, "lbl_tec_current")->text(), r.shown);
    }
    QVERIFY(tec.tec_supported());  // a tec_info without its answer changes nothing
    tec._on_tec_updated({{"event", "tec_current"}, {"ok", false}, {"message", "超时"}});
    QCOMPARE(status(w), QString("TEC 读取当前温度失败：超时"));
    tec._on_tec_updated({{"event", "tec_target"}, {"ok", true}, {"celsius", -5.0}});
    QCOMPARE(c<QDoubleSpinBox>(w, "spin_tec_target")->value(), -5.0);
    tec._on_tec_updated({{"event", "tec_info"}, {"supported", false}});
    QCOMPARE(c<QLabel>(w, "lbl_tec_support")->text(), QString("○ 否"));
    QVERIFY(!c<QGroupBox>(w, "grp_tec")->isEnabled());
    // All devices gone: support unknown again.
    tec._on_devices_changed_for_tec({});
    QCOMPARE(c<QLabel>(w, "lbl_tec_support")->text(), QString("—"));
    QCOMPARE(c<QLabel>(w, "lbl_tec_current")->text(), QString("— ℃"));
  }

  // ---- automatic integration ----

  void auto_integration_follows_its_box_at_once() {
    test::DriverSession session;
    AppManager& m = session.manager();
    MainWindow w;
    w.attach_manager(&m);
    QTRY_VERIFY_WITH_TIMEOUT(w.channel_spin(0) && w.channel_spin(1), 15000);
    w.channel_spin(0)->setValue(2);
    w.channel_spin(1)->setValue(2);
    auto* box = c<QCheckBox>(w, "chk_auto_it");
    c<QSpinBox>(w, "spin_auto_it_interval")->setValue(1);

    box->setChecked(true);  // stopped: nothing starts yet
    QVERIFY(!m.is_auto_integration_active());
    QVERIFY(!w.channel_spin(0)->isEnabled());
    QVERIFY(c<QSpinBox>(w, "spin_auto_it_interval")->isEnabled());

    QSignalSpy changes(&m, &AppManager::auto_integration_changed);
    w._continuous_acquire();
    QVERIFY(m.is_auto_integration_active());
    QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty(), 8000);
    // Mirrored into the spin box without being sent back.
    const int cid = changes.last().at(0).toInt();
    QTRY_COMPARE(w.channel_spin(cid)->value(),
                 int(std::lround(m.pipe_client()->commanded_integration_ms(cid))));

    box->setChecked(false);  // the user's word, now
    QVERIFY(!m.is_auto_integration_active());
    QVERIFY(w.channel_spin(0)->isEnabled());
    QCOMPARE(status(w), QString("[自动积分] 已关闭，可手动调整积分时间"));
    const int seen = changes.size();
    const double ms0 = m.pipe_client()->commanded_integration_ms(0);
    const double ms1 = m.pipe_client()->commanded_integration_ms(1);
    QTest::qWait(2500);
    QCOMPARE(changes.size(), seen);
    QCOMPARE(m.pipe_client()->commanded_integration_ms(0), ms0);
    QCOMPARE(m.pipe_client()->commanded_integration_ms(1), ms1);
    w._stop_acquire();

    // A mirrored time is not echoed to the driver.
    const double before = m.pipe_client()->commanded_integration_ms(1);
    emit m.auto_integration_changed(1, 250.4);
    QCOMPARE(w.channel_spin(1)->value(), 250);
    QCOMPARE(m.pipe_client()->commanded_integration_ms(1), before);
    QCOMPARE(status(w), QString("[自动积分] CH1: → 250 ms"));
  }

  void locks_of_irradiance_and_background() {
    MainWindow& w = make_window();
    auto* box = c<QCheckBox>(w, "chk_auto_it");
    auto* cancel_bg = c<QPushButton>(w, "btn_cancel_bg");
    box->setChecked(true);
    manager_->start_acquisition();
    w.tec()._on_auto_it_toggled(true);
    QVERIFY(manager_->is_auto_integration_active());

    w.tec()._set_auto_it_irr_lock(true);
    QVERIFY(!box->isChecked() && !box->isEnabled());
    QVERIFY(!manager_->is_auto_integration_active());
    QVERIFY(box->toolTip().startsWith("辐照度模式下禁止使用自动积分时间"));
    QCOMPARE(status(w), QString("[辐照度模式] 自动积分时间已禁用"));
    // Background subtraction starts as the set-up starts it: its button and the state.
    cancel_bg->setEnabled(true);
    w.state().set_background_active(true);
    QVERIFY(box->toolTip().startsWith("扣背景模式下禁止使用自动积分时间"));
    // Both locks: releasing irradiance leaves the box locked ...
    w.tec()._set_auto_it_irr_lock(false);
    QVERIFY(!box->isEnabled());
    // ... cancelling the background then releases it.
    c<QPushButton>(w, "btn_cancel_bg")->click();
    QVERIFY(box->isEnabled());
    QVERIFY(!c<QSpinBox>(w, "spin_auto_it_interval")->isEnabled());
    QVERIFY(box->toolTip().startsWith("自动调整积分时间"));
    manager_->stop_acquisition();
  }
};

QTEST_MAIN(TecPanelTest)
#include "tec_panel_test.moc"
