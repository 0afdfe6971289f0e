// A network spectrometer end to end in the main window, against the
// substitute driver (127.0.0.2:21441, channel 100): found and connected from
// the F9 dialog, listed with its own integration row, drawn beside the two
// USB channels, exposed with the time of its row, addressed by the cooler
// commands, going silent and coming back, reconnected after a driver restart,
// and removed on disconnect.
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QtTest>
#include <numeric>

#include "driver_session.h"
#include "main_window.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "net_discover_dialog.h"
#include "net_discover_form.h"

using namespace bl;

namespace {

using DialogForm = bl::test::NetDiscoverForm;

DialogForm F(QWidget* d) {
  return bl::test::net_discover_form(d);
}

std::vector<int> ids_of(const FramePtr& f) {
  std::vector<int> ids;
  if (f)
    for (const SpecChannel& c : *f) ids.push_back(c.channel_id);
  return ids;
}

const SpecChannel* channel(const FramePtr& f, int id) {
  if (f)
    for (const SpecChannel& c : *f)
      if (c.channel_id == id) return &c;
  return nullptr;
}

double mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

// With BL_SCREENSHOT_DIR set the widget is also saved as a PNG.
void shot(QWidget& w, const QString& name) {
  QTest::qWait(150);
  const QPixmap pm = w.grab();
  QVERIFY(!pm.isNull());
  const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
  if (!dir.isEmpty()) QVERIFY(pm.save(QDir(dir).filePath(name + ".png")));
}

QString device_line(QListWidget* list, int channel_id) {
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->data(Qt::UserRole).toInt() == channel_id) return list->item(i)->text();
  return {};
}

}  // namespace

class NetDevicesDriverTest : public QObject {
  Q_OBJECT

 private slots:
  void network_spectrometer_end_to_end() {
    // A stall limit of 1 s: the network channel's 40 ms exposures are shorter.
    test::DriverSession session({"--bench-stdin", "--seed", "4", "--quiet"}, test::quick_timing(1.0));
    AppManager& m = session.manager();
    MainWindow w;
    w.devices().set_poll_period_ms(200);
    w.attach_manager(&m);
    w.resize(1400, 900);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QStringList status;
    connect(w.statusBar(), &QStatusBar::messageChanged, this, [&status](const QString& s) { status << s; });
    auto* devices = w.findChild<QListWidget*>("list_devices");
    QTRY_COMPARE_WITH_TIMEOUT(devices->count(), 2, 15000);

    // The menu's entry (F9): the driver lists its addresses, discovery finds
    // the spectrometer.
    w.findChild<QAction*>("action_net_discover")->trigger();
    NetDiscoverDialog* d = w.net_discover_dialog();
    QVERIFY(d);
    QTRY_VERIFY_WITH_TIMEOUT(F(d).cmbLocalIp->findText("127.0.0.1") >= 0, 10000);
    F(d).cmbLocalIp->setCurrentText("127.0.0.1");
    QTest::mouseClick(F(d).btnDiscover, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(F(d).lstDevices->count(), 1, 10000);
    QCOMPARE(F(d).lstDevices->item(0)->text(), QString("127.0.0.2:21441    SN=BLE24D0091    [空闲]"));
    QCOMPARE(d->status_text(), QString("发现 1 台网口光谱仪，双击列表项连接。"));
    F(d).lstDevices->setCurrentRow(0);
    shot(*d, "net_dialog_discovered");

    // A port the spectrometer does not serve: the driver's refusal is read
    // in the dialog.
    F(d).editSpIp->setText("127.0.0.2");
    F(d).spinSpPort->setValue(5000);
    QTest::mouseClick(F(d).btnConnectManual, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(d->status_text(),
                              QString("连接 127.0.0.2:5000 失败：无法连接网口光谱仪 127.0.0.2:5000"), 10000);
    QTRY_VERIFY(status.join('\n').contains("驱动错误：无法连接网口光谱仪 127.0.0.2:5000"));
    status.clear();  // what follows must run without a driver error

    // Double-click: it joins the device list with its own row, and the
    // dialog says so.
    QListWidgetItem* item = F(d).lstDevices->item(0);
    const QPoint at = F(d).lstDevices->visualItemRect(item).center();
    QTest::mouseClick(F(d).lstDevices->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(F(d).lstDevices->viewport(), Qt::LeftButton, {}, at);
    QTRY_COMPARE_WITH_TIMEOUT(
        d->status_text(),
        QString("已连接 127.0.0.2:21441 — 通道 100（BL-ETH2048，SN=BLE24D0091），已加入主窗口的设备列表。"),
        10000);
    shot(*d, "net_dialog_joined");
    QTRY_COMPARE_WITH_TIMEOUT(devices->count(), 3, 15000);
    QVERIFY(device_line(devices, 100).contains("BL-ETH2048"));
    for (int i = 0; i < devices->count(); ++i)
      if (devices->item(i)->data(Qt::UserRole).toInt() == 100)
        QCOMPARE(devices->item(i)->toolTip(), QString("网口光谱仪"));
    QSpinBox* spin = w.channel_spin(100);
    QVERIFY(spin);
    spin->setValue(40);
    QCOMPARE(m.get_integration_memory("BLE24D0091"), std::optional<double>(40.0));
    d->close();

    // Three channels draw live.
    w.findChild<QPushButton*>("btn_continuous")->click();
    QTRY_VERIFY_WITH_TIMEOUT(ids_of(w.state().live().channels) == (std::vector<int>{0, 1, 100}), 10000);
    const int drawn = w.redraw_count();
    QTRY_VERIFY_WITH_TIMEOUT(w.redraw_count() >= drawn + 3, 10000);
    shot(w, "main_three_channels_live");

    // The row's time reaches the network spectrometer: its counts follow.
    QTRY_VERIFY_WITH_TIMEOUT(channel(w.state().live().channels, 100) &&
                                 channel(w.state().live().channels, 100)->integration_ms == 40.0,
                             5000);
    const double at40 = mean(channel(w.state().live().channels, 100)->intensities);
    spin->setValue(160);
    QTRY_VERIFY_WITH_TIMEOUT(channel(w.state().live().channels, 100) &&
                                 channel(w.state().live().channels, 100)->integration_ms == 160.0,
                             5000);
    QTest::qWait(400);  // an exposure fully taken with the new time
    const double at160 = mean(channel(w.state().live().channels, 100)->intensities);
    QVERIFY2(at160 > 1.5 * at40, qPrintable(QString("%1 → %2").arg(at40).arg(at160)));
    for (const QString& s : status) QVERIFY2(!s.contains("驱动错误"), qPrintable(s));
    spin->setValue(40);

    // The cooler commands address the network spectrometer.
    // The window's own temperature read-outs go there as well.
    QSignalSpy tec(&m, &AppManager::tec_updated);
    m.tec_probe();
    auto probe_answer = [&tec]() -> QVariantMap {
      for (const auto& args : tec)
        if (args.at(0).toMap().value("event") == "tec_info") return args.at(0).toMap();
      return {};
    };
    QTRY_VERIFY_WITH_TIMEOUT(!probe_answer().isEmpty(), 5000);
    QVERIFY(probe_answer().value("supported").toBool());
    for (const auto& args : tec) QCOMPARE(args.at(0).toMap().value("channel_id").toInt(), 100);

    // Its data stop: the USB channels go on, the user reads why.
    session.bench("net off");
    QTRY_VERIFY_WITH_TIMEOUT(device_line(devices, 100).contains("（无数据）"), 10000);
    QVERIFY(status.join('\n').contains("通道 100（网口光谱仪）已"));
    QTRY_VERIFY_WITH_TIMEOUT(ids_of(w.state().live().channels) == (std::vector<int>{0, 1}), 5000);
    const int without = w.redraw_count();
    QTRY_VERIFY_WITH_TIMEOUT(w.redraw_count() >= without + 3, 5000);
    session.bench("net on");
    QTRY_VERIFY_WITH_TIMEOUT(ids_of(w.state().live().channels) == (std::vector<int>{0, 1, 100}), 5000);
    QTRY_VERIFY(!device_line(devices, 100).contains("（无数据）"));
    QVERIFY(status.join('\n').contains("通道 100（网口光谱仪）恢复出光谱"));

    // A restarted driver: the network spectrometer comes back by itself,
    // with the time of its row.
    session.stop_driver();
    QVERIFY(session.start_driver());
    auto* pc = m.pipe_client().get();
    QTRY_VERIFY_WITH_TIMEOUT(pc->connected_channels() == (std::vector<int>{0, 1, 100}), 15000);
    const int again = w.redraw_count();
    QTRY_VERIFY_WITH_TIMEOUT(
        w.redraw_count() >= again + 3 && ids_of(w.state().live().channels) == (std::vector<int>{0, 1, 100}),
        10000);
    QTRY_VERIFY_WITH_TIMEOUT(channel(w.state().live().channels, 100)->integration_ms == 40.0, 5000);

    // Disconnected: gone from the list and from the frames.
    m.request_net_disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(devices->count(), 2, 10000);
    QVERIFY(w.channel_spin(100) == nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(ids_of(w.state().live().channels) == (std::vector<int>{0, 1}), 5000);
    w.findChild<QPushButton*>("btn_stop")->click();
  }
};

QTEST_MAIN(NetDevicesDriverTest)
#include "net_devices_driver_test.moc"
