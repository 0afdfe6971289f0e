// The network spectrometer dialog: local addresses with and without a
// manager, discovery answers (also malformed ones), connecting by address and
// by double-click, the end of its subscriptions when it closes, and the main
// window's one instance behind F9. The requests are read off a local socket
// that stands in for the driver.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "main_window.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "net_discover_dialog.h"
#include "net_discover_form.h"
#include "raman_window_fixture.h"

using namespace bl;
using bl::test::RecordingPrompter;

namespace {

using DialogForm = bl::test::NetDiscoverForm;

// Looks the widgets up afresh on every call, so no pointer is kept between uses. A missing widget
// aborts the whole run through qFatal instead of failing one test.
DialogForm F(QWidget* d) {
  return bl::test::net_discover_form(d);
}

// Collects the command lines a pipe client writes.
class LineServer : public QObject {
 public:
  LineServer() {
    path_ = dir_.filePath("drv.sock");
    server_.listen(path_);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
      // One newConnection signal may stand for several waiting sockets, so the queue is drained.
      while (QLocalSocket* s = server_.nextPendingConnection()) {
        connect(s, &QLocalSocket::readyRead, this, [this, s] {
          // All sockets share this buffer, so lines stay whole only while one client writes at a
          // time.
          buf_ += s->readAll();
          int nl;
          // A read may end inside a line or hold several. After `{"a":1}\n{"b"` the first line is
          // stored and `{"b"` waits in the buffer for its newline.
          while ((nl = buf_.indexOf('\n')) >= 0) {
            lines_ << QString::fromUtf8(buf_.left(nl));
            buf_.remove(0, nl + 1);
          }
        });
      }
    });
  }
  const QString& path() const { return path_; }
  // Commands whose name is `cmd`, as parsed objects.
  std::vector<Json> commands(const std::string& cmd) const {
    // Parses every stored line again on each call and keeps the order of arrival, so index 1 is
    // the second request of that name. Lines arrive only while the event loop runs, which is why
    // callers poll with QTRY_COMPARE.
    std::vector<Json> out;
    for (const QString& l : lines_) {
      // Exceptions are switched off here: a malformed line becomes a discarded value, which
      // is_object() turns down before value() could throw on it.
      const Json j = Json::parse(l.toStdString(), nullptr, false);
      if (j.is_object() && j.value("cmd", "") == cmd) out.push_back(j);
    }
    return out;
  }

 private:
  // Declared before server_, so the directory is removed only after the server has closed its
  // socket.
  QTemporaryDir dir_;
  QString path_;
  QLocalServer server_;
  QByteArray buf_;
  QStringList lines_;
};

// A manager whose pipe client talks to a LineServer.
struct LinkedManager {
  // Declared first: it listens before the client is given its path, and it is destroyed after the
  // manager and the client.
  LineServer server;
  AppManager manager;
  std::shared_ptr<PipeClient> client;
  LinkedManager() {
    // The LineServer only reads and never replies, so the tests play the driver's answers by
    // emitting the manager's signals themselves.
    client = std::make_shared<PipeClient>(PipeClientCallbacks{}, server.path());
    manager.register_module("pipe_client", client);
    client->start();
  }
  // The body runs before any member is destroyed, so the client stops while the manager and the
  // server still exist.
  ~LinkedManager() { client->stop(); }
};

// Lists the entries of the drop-down alone; text typed into the edit field is not among them.
QStringList combo_items(const QComboBox* c) {
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

QStringList list_texts(const QListWidget* l) {
  QStringList out;
  for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
  return out;
}

// Builds one device entry as the driver's answer carries it. Keys can be left out, which is how
// the tests make incomplete devices.
QVariantMap entry(std::initializer_list<std::pair<const char*, QVariant>> kv) {
  QVariantMap m;
  for (const auto& [k, v] : kv) m.insert(k, v);
  return m;
}

// Works on a list that has been laid out, so the dialog must be shown first. A failed QVERIFY
// leaves only this helper; the calling test runs on.
void double_click(QListWidget* list, int row) {
  QListWidgetItem* item = list->item(row);
  QVERIFY(item);
  // visualItemRect is in viewport coordinates, so the clicks go to the viewport and not to the
  // list itself.
  const QPoint at = list->visualItemRect(item).center();
  // A view reacts to a double-click only after the press of its first click.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
}

}  // namespace

class NetDiscoverDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void address_list_order_data() {
    QTest::addColumn<QStringList>("driver");
    QTest::addColumn<QStringList>("combo");
    QTest::newRow("two addresses") << QStringList{"192.168.1.20", "10.0.0.5"}
                                   << QStringList{"10.0.0.5", "192.160.0.10", "192.168.1.20"};
    // Five entries shrink to two: the padded address equals the plain one once trimmed, blanks are
    // dropped, and the default address is not added a second time.
    QTest::newRow("blank, padded and repeated")
        << QStringList{" 10.0.0.5 ", "", "10.0.0.5", "  ", "192.160.0.10"}
        << QStringList{"10.0.0.5", "192.160.0.10"};
    QTest::newRow("nothing") << QStringList{} << QStringList{"192.160.0.10"};
    QTest::newRow("sorted as text") << QStringList{"9.1.1.1", "10.0.0.1"}
                                    << QStringList{"10.0.0.1", "192.160.0.10", "9.1.1.1"};
  }
  // The driver's answer fills the combo in text order with the default
  // address among them and selected.
  void address_list_order() {
    QFETCH(QStringList, driver);
    QFETCH(QStringList, combo);
    AppManager m;
    NetDiscoverDialog d(nullptr, &m);
    // The checks follow at once without running the event loop, so the dialog must handle the
    // answer within the emit.
    emit m.net_local_ips_found(driver);
    QCOMPARE(combo_items(F(&d).cmbLocalIp), combo);
    QCOMPARE(F(&d).cmbLocalIp->currentText(), QString("192.160.0.10"));
    // The count is that of the merged list, default address included: two driver addresses give 3.
    QCOMPARE(d.status_text(), QString("本机网卡 IP 已刷新（%1 个）").arg(combo.size()));
  }

  void addresses_without_and_with_a_manager() {
    {
      NetDiscoverDialog d(nullptr, nullptr);
      // With no manager to ask, the dialog settles on the default address in its constructor.
      QCOMPARE(combo_items(F(&d).cmbLocalIp), QStringList{"192.160.0.10"});
      QCOMPARE(d.status_text(), QString("本机网卡 IP 已刷新（1 个）"));
    }
    LinkedManager lm;
    NetDiscoverDialog d(nullptr, &lm.manager);
    QCOMPARE(d.status_text(), QString("正在从驱动读取本机网卡 IP…"));
    // Usable before the driver answers.
    QCOMPARE(F(&d).cmbLocalIp->currentText(), QString("192.160.0.10"));
    // The constructor alone has sent this request; nothing was clicked yet.
    QTRY_COMPARE(lm.server.commands("net_local_ips").size(), std::size_t{1});

    // A refresh keeps the address the user chose when the driver still has it.
    emit lm.manager.net_local_ips_found({"10.0.0.5", "192.168.1.20"});
    // The choice differs from the default, so a kept choice can be told from a selection that fell
    // back to 192.160.0.10.
    F(&d).cmbLocalIp->setCurrentText("10.0.0.5");
    QTest::mouseClick(F(&d).btnRefreshLocalIp, Qt::LeftButton);
    QTRY_COMPARE(lm.server.commands("net_local_ips").size(), std::size_t{2});
    emit lm.manager.net_local_ips_found({"192.168.1.20", "10.0.0.5"});
    QCOMPARE(F(&d).cmbLocalIp->currentText(), QString("10.0.0.5"));
  }

  void discovery_checks_and_request() {
    RecordingPrompter p;
    {
      NetDiscoverDialog d(nullptr, nullptr, &p);
      QTest::mouseClick(F(&d).btnDiscover, Qt::LeftButton);
      QCOMPARE(p.last(), QString("warning|提示|管家未就绪，无法发送查找命令。"));
      // The manager is still missing, yet the next warning is about the address: the address is
      // checked first, the manager second.
      F(&d).cmbLocalIp->setEditText("   ");
      QTest::mouseClick(F(&d).btnDiscover, Qt::LeftButton);
      QCOMPARE(p.last(), QString("warning|提示|请先选择本机 IP。"));
    }
    LinkedManager lm;
    NetDiscoverDialog d(nullptr, &lm.manager, &p);
    // The prompter already holds the warnings of the first dialog, so the later check compares
    // against this count and not against zero.
    const std::size_t boxes = p.boxes.size();
    emit lm.manager.net_devices_found({entry({{"sp_ip", "1.2.3.4"}})});
    QCOMPARE(F(&d).lstDevices->count(), 1);
    // The padding must be gone both from the status line and from the request.
    F(&d).cmbLocalIp->setEditText(" 127.0.0.1 ");
    F(&d).spinLocalPort->setValue(5000);
    QTest::mouseClick(F(&d).btnDiscover, Qt::LeftButton);
    QCOMPARE(p.boxes.size(), boxes);
    QCOMPARE(F(&d).lstDevices->count(), 0);  // the old answer is gone
    QCOMPARE(d.status_text(), QString("正在 127.0.0.1:5000 网段查找网口光谱仪…"));
    QTRY_COMPARE(lm.server.commands("net_discover").size(), std::size_t{1});
    const Json cmd = lm.server.commands("net_discover")[0];
    QCOMPARE(cmd["local_ip"].get<std::string>(), std::string("127.0.0.1"));
    QCOMPARE(cmd["local_port"].get<int>(), 5000);
  }

  // Entries with missing or odd values are listed with what they have; an
  // empty answer shows the hint to connect by address.
  void discovery_answers() {
    AppManager m;
    NetDiscoverDialog d(nullptr, &m);
    emit m.net_devices_found({});
    QCOMPARE(F(&d).lstDevices->count(), 0);
    QCOMPARE(d.status_text(), QString("未发现网口光谱仪。可在上方手动输入 IP 后点击「直接连接当前 IP」。"));
    // The hint above quotes this caption, so the two texts have to change together.
    QCOMPARE(F(&d).btnConnectManual->text(), QString("直接连接当前 IP"));

    // The number 1234 and the port "5001" are converted, and the padded address is trimmed. A
    // missing port, or 99999, which lies above 65535, gives 21441. The last element is no map and
    // reads as an entry without values; it is still listed and counted, hence 5.
    emit m.net_devices_found({
        entry({{"serial", "BLE24D0091"}, {"sp_ip", "127.0.0.2"}, {"sp_port", 21441}, {"status", "空闲"}}),
        entry({{"sp_ip", "10.0.0.9"}}),
        entry({{"serial", 1234}, {"sp_ip", " 10.0.0.8 "}, {"sp_port", "5001"}, {"status", QVariant()}}),
        entry({{"sp_ip", "10.0.0.7"}, {"sp_port", 99999}}),
        QVariant("not a device"),
    });
    QCOMPARE(list_texts(F(&d).lstDevices),
             (QStringList{"127.0.0.2:21441    SN=BLE24D0091    [空闲]", "10.0.0.9:21441    SN=    []",
                          "10.0.0.8:5001    SN=1234    []", "10.0.0.7:21441    SN=    []",
                          ":21441    SN=    []"}));
    QCOMPARE(d.status_text(), QString("发现 5 台网口光谱仪，双击列表项连接。"));
  }

  void connecting_by_double_click() {
    LinkedManager lm;
    NetDiscoverDialog d(nullptr, &lm.manager);
    d.resize(560, 440);
    d.show();
    // The mouse events need item rectangles, which exist only once the list is laid out in a shown
    // window.
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    emit lm.manager.net_local_ips_found({"127.0.0.1"});
    F(&d).cmbLocalIp->setCurrentText("127.0.0.1");
    emit lm.manager.net_devices_found({entry({{"sp_ip", "127.0.0.2"}, {"serial", "A"}}),
                                       entry({{"sp_ip", "10.0.0.3"}, {"sp_port", 5000}}),
                                       entry({{"serial", "no address"}})});

    // Without a port the device's default one.
    double_click(F(&d).lstDevices, 0);
    // The double-click also copies the device's address and port into the fields for connecting by
    // hand.
    QCOMPARE(F(&d).editSpIp->text(), QString("127.0.0.2"));
    QCOMPARE(F(&d).spinSpPort->value(), 21441);
    QCOMPARE(d.status_text(), QString("正在连接 127.0.0.2:21441 …"));
    QTRY_COMPARE(lm.server.commands("net_connect").size(), std::size_t{1});
    Json cmd = lm.server.commands("net_connect")[0];
    // Comparing the whole object also catches missing or additional keys. The local port is the
    // spin box's initial value, as this test never sets it.
    QCOMPARE(cmd, (Json{{"cmd", "net_connect"},
                        {"local_ip", "127.0.0.1"},
                        {"local_port", 21441},
                        {"sp_ip", "127.0.0.2"},
                        {"sp_port", 21441}}));

    double_click(F(&d).lstDevices, 1);
    QTRY_COMPARE(lm.server.commands("net_connect").size(), std::size_t{2});
    QCOMPARE(lm.server.commands("net_connect")[1]["sp_port"].get<int>(), 5000);
    QCOMPARE(F(&d).spinSpPort->value(), 5000);

    // An entry without an address connects nothing.
    const QString before = d.status_text();
    double_click(F(&d).lstDevices, 2);
    // Polling cannot prove that nothing was sent, so a stray request gets time to arrive before
    // the count is compared.
    QTest::qWait(100);
    QCOMPARE(lm.server.commands("net_connect").size(), std::size_t{2});
    QCOMPARE(d.status_text(), before);
  }

  void connecting_by_address() {
    RecordingPrompter p;
    {
      NetDiscoverDialog d(nullptr, nullptr, &p);
      // The local address is prefilled, so the empty spectrometer address is what triggers this
      // warning.
      QTest::mouseClick(F(&d).btnConnectManual, Qt::LeftButton);
      QCOMPARE(p.last(), QString("warning|提示|请先填写本机 IP 与光谱仪 IP。"));
      F(&d).editSpIp->setText("10.0.0.3");
      QTest::mouseClick(F(&d).btnConnectManual, Qt::LeftButton);
      QCOMPARE(p.last(), QString("warning|提示|管家未就绪，无法发送连接命令。"));
      // A double-click without a manager says why nothing was sent.
      d._on_devices_found({entry({{"sp_ip", "10.0.0.4"}})});
      // The slots are called directly: there is no manager to emit the answer, and the dialog is
      // not shown for real clicks.
      d._on_device_double_clicked(F(&d).lstDevices->item(0));
      QCOMPARE(d.status_text(), QString("连接请求发送失败：管家未就绪"));
    }
    LinkedManager lm;
    NetDiscoverDialog d(nullptr, &lm.manager, &p);
    F(&d).editSpIp->setText("  10.0.0.3 ");
    // The two ports differ from each other and from 21441, so a request that mixed them up would
    // fail the comparison.
    F(&d).spinSpPort->setValue(6000);
    F(&d).spinLocalPort->setValue(7000);
    QTest::mouseClick(F(&d).btnConnectManual, Qt::LeftButton);
    QCOMPARE(d.status_text(), QString("正在连接 10.0.0.3:6000 …"));
    QTRY_COMPARE(lm.server.commands("net_connect").size(), std::size_t{1});
    QCOMPARE(lm.server.commands("net_connect")[0], (Json{{"cmd", "net_connect"},
                                                         {"local_ip", "192.160.0.10"},
                                                         {"local_port", 7000},
                                                         {"sp_ip", "10.0.0.3"},
                                                         {"sp_port", 6000}}));
  }

  // The status line follows a connection request to its end: the device has
  // joined, the driver refused it, or no answer came in time.
  void connection_outcome_reaches_the_status_line() {
    LinkedManager lm;
    RecordingPrompter p;
    NetDiscoverDialog d(nullptr, &lm.manager, &p);
    auto connect_to = [&](const QString& ip, int port) {
      F(&d).editSpIp->setText(ip);
      F(&d).spinSpPort->setValue(port);
      QTest::mouseClick(F(&d).btnConnectManual, Qt::LeftButton);
      QCOMPARE(d.status_text(), QString("正在连接 %1:%2 …").arg(ip).arg(port));
    };
    // An empty address leaves out `sp_ip` and `sp_port`, which is how a USB device is told from a
    // network one.
    auto joined = [&](int channel, const QString& ip) {
      QVariantMap info{
          {"channel_id", channel}, {"serial", "BLE24D0091"}, {"model", "BL-ETH2048"}, {"pixels", 2048}};
      if (!ip.isEmpty()) info.insert("sp_ip", ip), info.insert("sp_port", 21441);
      emit lm.manager.device_connected(info);
    };

    connect_to("127.0.0.2", 21441);
    joined(0, {});  // a USB device answering meanwhile is not this request's answer
    QCOMPARE(d.status_text(), QString("正在连接 127.0.0.2:21441 …"));
    joined(100, "127.0.0.2");
    QCOMPARE(
        d.status_text(),
        QString("已连接 127.0.0.2:21441 — 通道 100（BL-ETH2048，SN=BLE24D0091），已加入主窗口的设备列表。"));
    QVERIFY(!d.connect_pending());

    connect_to("10.0.0.3", 6000);
    emit lm.manager.error_occurred("驱动错误：积分时间无效：0 ms");  // unrelated
    QCOMPARE(d.status_text(), QString("正在连接 10.0.0.3:6000 …"));
    // Both errors carry the same prefix; this one names the pending address and so ends the
    // request. The status line shows it without the prefix.
    emit lm.manager.error_occurred("驱动错误：无法连接网口光谱仪 10.0.0.3:6000");
    QCOMPARE(d.status_text(), QString("连接 10.0.0.3:6000 失败：无法连接网口光谱仪 10.0.0.3:6000"));
    QVERIFY(!d.connect_pending());

    // Set before the request so that its wait is the short one; 50 ms appears in the message as
    // 0.05 seconds.
    d.set_connect_timeout_ms(50);
    connect_to("10.0.0.4", 21441);
    QTRY_COMPARE(
        d.status_text(),
        QString("连接 10.0.0.4:21441 未成功：驱动 0.05 秒内没有回应，请检查光谱仪的地址、端口与网线。"));
    // A late join is still reported.
    joined(100, "10.0.0.4");
    QVERIFY(d.status_text().startsWith("已连接 10.0.0.4:21441 — 通道 100"));
    // Every outcome above went to the status line alone, without a message box.
    QVERIFY(p.boxes.empty());
  }

  // However it closes, the answers stop reaching it.
  void closed_dialog_hears_nothing_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("close button") << 0;
    QTest::newRow("window frame") << 1;
    QTest::newRow("escape") << 2;
  }
  void closed_dialog_hears_nothing() {
    QFETCH(int, how);
    AppManager m;
    NetDiscoverDialog d(nullptr, &m);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QSignalSpy finished(&d, &QDialog::finished);
    QVERIFY(d.is_subscribed());
    if (how == 0) QTest::mouseClick(F(&d).btnClose, Qt::LeftButton);
    if (how == 1) d.close();
    if (how == 2) QTest::keyClick(&d, Qt::Key_Escape);
    // Each way of closing must report the end exactly once.
    QCOMPARE(finished.count(), 1);
    QVERIFY(d.isHidden());
    QVERIFY(!d.is_subscribed());
    // Taken after closing, so the comparison below shows only what the two later signals might
    // have changed.
    const QString status = d.status_text();
    emit m.net_devices_found({entry({{"sp_ip", "127.0.0.2"}})});
    emit m.net_local_ips_found({"10.0.0.5"});
    QCOMPARE(F(&d).lstDevices->count(), 0);
    QCOMPARE(combo_items(F(&d).cmbLocalIp), QStringList{"192.160.0.10"});
    QCOMPARE(d.status_text(), status);
  }

  // F9 and the menu open one modeless instance; a closed one is forgotten.
  void main_window_keeps_one_instance() {
    AppManager m;
    MainWindow w;
    w.attach_manager(&m);
    w.show();
    // The F9 shortcut fires only in the active window.
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(w.net_discover_dialog(), nullptr);
    QTest::keyClick(&w, Qt::Key_F9);
    // A QPointer turns null when the dialog is deleted, which makes its release visible below.
    QPointer<NetDiscoverDialog> first = w.net_discover_dialog();
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QVERIFY(!first->isModal());
    // Hidden is not closed: the window still holds this instance, and the menu must show it again
    // instead of building a second one.
    first->hide();
    w.findChild<QAction*>("action_net_discover")->trigger();
    QCOMPARE(w.net_discover_dialog(), first.data());
    QVERIFY(first->isVisible());
    QCOMPARE(w.findChildren<NetDiscoverDialog*>().size(), qsizetype(1));
    first->close();
    // The window forgets the dialog at once, while the object itself goes later, from the event
    // loop.
    QCOMPARE(w.net_discover_dialog(), nullptr);
    QTRY_VERIFY(!first);  // released
    QApplication::setActiveWindow(&w);
    QTest::keyClick(&w, Qt::Key_F9);
    QVERIFY(w.net_discover_dialog());
    QCOMPARE(w.findChildren<NetDiscoverDialog*>().size(), qsizetype(1));
  }
};

QTEST_MAIN(NetDiscoverDialogTest)
#include "net_discover_dialog_test.moc"
