// The main window against the substitute driver: devices found by polling,
// a single acquisition frozen into the list, continuous drawing, and a driver
// that vanishes mid-acquisition and comes back.
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QtTest>
#include <map>

#include "driver_session.h"
#include "main_window.h"
#include "manager/app_manager.h"

using namespace bl;

class MainWindowDriverTest : public QObject {
  Q_OBJECT

  template <class T>
  static T* child(QObject& w, const char* name) {
    T* c = w.findChild<T*>(name);
    if (!c) qFatal("no widget %s", name);
    return c;
  }

 private slots:
  void acquisition_survives_the_driver_vanishing() {
    test::DriverSession session({}, test::quick_timing());
    MainWindow w;
    w.devices().set_poll_period_ms(200);
    w.attach_manager(&session.manager());
    w.resize(1400, 900);
    w.show();
    auto* devices = child<QListWidget>(w, "list_devices");
    auto* status = child<QLabel>(w, "lbl_device_status");
    QTRY_COMPARE_WITH_TIMEOUT(devices->count(), 2, 15000);
    QCOMPARE(status->text(), QString("已连接 2 台设备"));

    // One frame from each detector, frozen into the list.
    child<QPushButton>(w, "btn_single")->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.spectra().size(), std::size_t{2}, 10000);
    QStringList labels;
    std::vector<std::size_t> points;
    for (const auto& e : w.spectra()) {
      labels << QString::fromStdString(e.data.label);
      points.push_back(e.data.intensities.size());
      QVERIFY(e.live_frozen);
    }
    QCOMPARE(labels, QStringList({"实时谱线-CH0", "实时谱线-CH1"}));
    QCOMPARE(points, (std::vector<std::size_t>{2048, 512}));

    // Continuous drawing, then the driver disappears.
    auto* stop = child<QPushButton>(w, "btn_stop");
    child<QPushButton>(w, "btn_continuous")->click();
    const int drawn = w.redraw_count();
    QTRY_VERIFY_WITH_TIMEOUT(w.redraw_count() >= drawn + 5, 10000);
    session.stop_driver();
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("未检测到设备（每2秒自动扫描）"), 15000);
    QVERIFY(devices->isHidden());
    // The user is told why the plot stands still.
    QCOMPARE(w.statusBar()->currentMessage(), QString("与驱动的连接已断开，正在重连…"));
    // The window still answers: stopping works and the list keeps its entries.
    QVERIFY(stop->isEnabled());
    stop->click();
    QTRY_VERIFY(!stop->isEnabled());
    QCOMPARE(w.spectra().size(), std::size_t{2});

    // The driver is back: devices reappear and acquisition runs again.
    QVERIFY(session.start_driver());
    QTRY_COMPARE_WITH_TIMEOUT(devices->count(), 2, 15000);
    child<QPushButton>(w, "btn_continuous")->click();
    const int again = w.redraw_count();
    QTRY_VERIFY_WITH_TIMEOUT(w.redraw_count() >= again + 5, 10000);
    stop->click();
  }

  // What a channel's row shows is what its frames are taken with: a
  // remembered time for the VIS serial, the NIR default for the other.
  void integration_rows_agree_with_the_frames() {
    test::DriverSession session;
    session.manager().set_integration_memory("BLV24A0417", 25);
    std::map<int, double> first_ms;
    QObject::connect(&session.manager(), &AppManager::frame_ready, &session.manager(),
                     [&](const FramePtr& f) {
                       for (const SpecChannel& ch : *f)
                         if (!first_ms.count(ch.channel_id)) first_ms[ch.channel_id] = ch.integration_ms;
                     });
    MainWindow w;
    w.attach_manager(&session.manager());
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(w.channel_spin(0) && w.channel_spin(1), 15000);
    QCOMPARE(w.channel_spin(0)->value(), 25);
    QCOMPARE(w.channel_spin(1)->value(), 100);
    child<QPushButton>(w, "btn_continuous")->click();
    QTRY_COMPARE_WITH_TIMEOUT(first_ms.size(), std::size_t{2}, 10000);
    QCOMPARE(first_ms.at(0), 25.0);
    QCOMPARE(first_ms.at(1), 100.0);
    child<QPushButton>(w, "btn_stop")->click();
  }
};

QTEST_MAIN(MainWindowDriverTest)
#include "main_window_driver_test.moc"
