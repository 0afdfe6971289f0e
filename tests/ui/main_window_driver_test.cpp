// The main window against the substitute driver: devices found by polling,
// a single acquisition frozen into the list, continuous drawing, and a driver
// that vanishes mid-acquisition and comes back.
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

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
    test::DriverSession session;
    MainWindow w;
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
};

QTEST_MAIN(MainWindowDriverTest)
#include "main_window_driver_test.moc"
