// Network spectrometer dialog: local addresses, discovery, connect.
#include "net_discover_dialog.h"

#include <QListWidgetItem>
#include <QSet>
#include <QTimer>
#include <algorithm>

#include "common/error_text.h"
#include "common/errors.h"
#include "manager/app_manager.h"
#include "manager/spec_channel.h"
#include "prompter.h"
#include "ui_net_discover_dialog.h"

namespace bl {

namespace {

// Every request leaves through the manager, and its answer comes back as a manager signal that
// fills the combo, the list or the status line. Both ways of connecting, the manual button and a
// double-click on a found device, end in send_connect, which records the target in pending_ and
// starts a single-shot timer. That wait ends with a network channel joining, a driver error about
// the connection, a failed send, the timeout or the closing of the dialog. Without a manager the
// combo still offers the default local address, and the request buttons answer with a warning.
constexpr int ENTRY_ROLE = Qt::UserRole;

// A missing key and a null value both give an empty string, so callers test only isEmpty().
QString text_value(const QVariantMap& m, const char* key) {
  const QVariant v = m.value(key);
  return v.isValid() && !v.isNull() ? v.toString() : QString();
}

}  // namespace

// An entry that is not a map converts to an empty map and yields a device with empty texts and
// port 0. The list row and the double-click both parse through here, so they agree on the address.
NetDiscoverDialog::NetDevice NetDiscoverDialog::device_entry(const QVariant& entry) {
  const QVariantMap m = entry.toMap();
  NetDevice d;
  d.serial = text_value(m, "serial");
  d.sp_ip = text_value(m, "sp_ip").trimmed();
  d.status = text_value(m, "status");
  bool ok = false;
  // Text that is no number leaves ok false; together with the range test below, 70000 or "abc"
  // both end as port 0.
  const int port = m.value("sp_port").toInt(&ok);
  // A port the network cannot have counts as missing.
  d.sp_port = ok && port > 0 && port <= 65535 ? port : 0;
  return d;
}

// Serial and status go in with one arg() call, which replaces both at once, so a "%4" inside a
// serial stays plain text.
QString NetDiscoverDialog::device_text(const NetDevice& d) {
  const int port = d.sp_port > 0 ? d.sp_port : DEFAULT_PORT;
  return QString("%1:%2    SN=%3    [%4]").arg(d.sp_ip).arg(port).arg(d.serial, d.status);
}

// The duplicate test runs on the trimmed text, so "A" and " A" count once. An empty input still
// gives one entry, the default address, which lets callers rely on finding it.
QStringList NetDiscoverDialog::local_address_list(const QStringList& ips) {
  QStringList out;
  QSet<QString> seen;
  for (const QString& ip : ips) {
    const QString t = ip.trimmed();
    if (t.isEmpty() || seen.contains(t)) continue;
    seen.insert(t);
    out << t;
  }
  if (!seen.contains(DEFAULT_LOCAL_IP)) out << DEFAULT_LOCAL_IP;
  std::sort(out.begin(), out.end());
  return out;
}

NetDiscoverDialog::NetDiscoverDialog(QWidget* parent, AppManager* manager, Prompter* prompter)
    : QDialog(parent),
      ui_(std::make_unique<Ui::NetDiscoverDialog>()),
      manager_(manager),
      prompter_(prompter) {
  ui_->setupUi(this);
  setModal(false);
  // Either way prompter_ is set from here on, so warn() needs no null check.
  if (!prompter_) {
    own_prompter_ = std::make_unique<Prompter>();
    prompter_ = own_prompter_.get();
  }
  connect(ui_->btnRefreshLocalIp, &QPushButton::clicked, this, [this] { _refresh_local_ips(); });
  connect(ui_->btnDiscover, &QPushButton::clicked, this, [this] { _on_discover(); });
  connect(ui_->btnConnectManual, &QPushButton::clicked, this, [this] { _on_connect_manual(); });
  connect(ui_->btnClose, &QPushButton::clicked, this, &QDialog::close);
  connect(ui_->lstDevices, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { _on_device_double_clicked(item); });
  // Without a manager the four connections stay empty, and is_subscribed() reports false.
  if (manager_) {
    // The answers are emitted on the pipe reader thread and arrive queued.
    devices_conn_ = connect(manager_, &AppManager::net_devices_found, this,
                            [this](const QVariantList& list) { _on_devices_found(list); });
    if (!devices_conn_) set_status("无法订阅设备发现信号：信号连接失败");
    ips_conn_ = connect(manager_, &AppManager::net_local_ips_found, this,
                        [this](const QStringList& ips) { _fill_local_ips(ips); });
    if (!ips_conn_) set_status("无法订阅本机 IP 信号：信号连接失败");
    joined_conn_ = connect(manager_, &AppManager::device_connected, this,
                           [this](const QVariantMap& info) { _on_device_connected(info); });
    error_conn_ = connect(manager_, &AppManager::error_occurred, this,
                          [this](const QString& message) { _on_driver_error(message); });
  }
  connect_timer_ = new QTimer(this);
  connect_timer_->setSingleShot(true);
  connect_timer_->setInterval(CONNECT_TIMEOUT_MS);
  connect(connect_timer_, &QTimer::timeout, this, [this] {
    // The text reads pending_, so the reset comes after it. The seconds come from the timer's own
    // interval and follow set_connect_timeout_ms: 10000 shows 10, 2500 shows 2.5.
    if (!pending_) return;
    set_status(QString("连接 %1:%2 未成功：驱动 %3 秒内没有回应，请检查光谱仪的地址、端口与网线。")
                   .arg(pending_->sp_ip)
                   .arg(pending_->sp_port)
                   .arg(connect_timer_->interval() / 1000.0));
    pending_.reset();
  });
  // Comes last because the answer needs the subscriptions above; without a manager it fills the
  // combo at once.
  _refresh_local_ips();
}

// Covers a dialog destroyed without passing through done(), for example together with its parent.
NetDiscoverDialog::~NetDiscoverDialog() {
  unsubscribe();
}

QString NetDiscoverDialog::status_text() const {
  return ui_->lblStatus->text();
}

bool NetDiscoverDialog::is_subscribed() const {
  return bool(devices_conn_) || bool(ips_conn_);
}

void NetDiscoverDialog::set_status(const QString& text) {
  ui_->lblStatus->setText(text);
}

void NetDiscoverDialog::warn(const QString& text) {
  prompter_->warning(this, "提示", text);
}

// May run twice, from done() and again from the destructor: disconnecting an empty connection does
// nothing. Connections are made only in the constructor, so showing a closed dialog again does not
// restore them.
void NetDiscoverDialog::unsubscribe() {
  QObject::disconnect(devices_conn_);
  QObject::disconnect(ips_conn_);
  QObject::disconnect(joined_conn_);
  QObject::disconnect(error_conn_);
  devices_conn_ = {};
  ips_conn_ = {};
  joined_conn_ = {};
  error_conn_ = {};
  pending_.reset();
  if (connect_timer_) connect_timer_->stop();
}

void NetDiscoverDialog::set_connect_timeout_ms(int ms) {
  connect_timer_->setInterval(ms);
}

void NetDiscoverDialog::done(int result) {
  // Comes before the base class emits finished(), so whoever reacts to that signal finds no
  // request pending.
  unsubscribe();
  QDialog::done(result);
}

// ------------------------------------------------------------ local addresses

void NetDiscoverDialog::_refresh_local_ips() {
  // A request that was sent returns early and leaves the filling to the answer; a null manager or
  // an exception falls through to the default address below.
  if (manager_) {
    // Until the driver answers, the default address keeps the combo usable.
    if (ui_->cmbLocalIp->count() == 0) {
      const QSignalBlocker block(ui_->cmbLocalIp);
      ui_->cmbLocalIp->addItem(DEFAULT_LOCAL_IP);
    }
    set_status("正在从驱动读取本机网卡 IP…");
    try {
      manager_->request_net_local_ips();
      return;
    } catch (const std::exception& e) {
      set_status("读取本机 IP 失败：" + QString::fromStdString(error_text(e)));
    }
  }
  _fill_local_ips({DEFAULT_LOCAL_IP});
}

void NetDiscoverDialog::_fill_local_ips(const QStringList& ips) {
  // Read before clear(), which would lose it.
  const QString keep = ui_->cmbLocalIp->currentText().trimmed();
  const QStringList list = local_address_list(ips);
  {
    const QSignalBlocker block(ui_->cmbLocalIp);
    ui_->cmbLocalIp->clear();
    ui_->cmbLocalIp->addItems(list);
    // A refresh keeps the address the user works with when it still exists.
    const int kept = keep.isEmpty() ? -1 : list.indexOf(keep);
    // The fallback index is valid because local_address_list always includes the default address.
    ui_->cmbLocalIp->setCurrentIndex(kept >= 0 ? kept : list.indexOf(DEFAULT_LOCAL_IP));
  }
  set_status(QString("本机网卡 IP 已刷新（%1 个）").arg(list.size()));
}

// ------------------------------------------------------------ discovery

void NetDiscoverDialog::_on_discover() {
  const QString local_ip = ui_->cmbLocalIp->currentText().trimmed();
  const int local_port = ui_->spinLocalPort->value();
  // The checks come before the list is cleared, so a refused click keeps the earlier results on
  // screen.
  if (local_ip.isEmpty()) {
    warn("请先选择本机 IP。");
    return;
  }
  if (!manager_) {
    warn("管家未就绪，无法发送查找命令。");
    return;
  }
  ui_->lstDevices->clear();
  set_status(QString("正在 %1:%2 网段查找网口光谱仪…").arg(local_ip).arg(local_port));
  try {
    manager_->request_net_discover(local_ip.toStdString(), local_port);
  } catch (const std::exception& e) {
    set_status("查找请求发送失败：" + QString::fromStdString(error_text(e)));
  }
}

void NetDiscoverDialog::_on_devices_found(const QVariantList& devices) {
  // Each answer replaces the list, so the answers of two searches do not add up.
  ui_->lstDevices->clear();
  if (devices.isEmpty()) {
    set_status("未发现网口光谱仪。可在上方手动输入 IP 后点击「直接连接当前 IP」。");
    return;
  }
  for (const QVariant& entry : devices) {
    // Giving the list as parent appends the item and hands over its ownership.
    auto* item = new QListWidgetItem(device_text(device_entry(entry)), ui_->lstDevices);
    // The raw entry travels with the row, so a double-click parses the data again and not the
    // displayed text.
    item->setData(ENTRY_ROLE, entry);
  }
  set_status(QString("发现 %1 台网口光谱仪，双击列表项连接。").arg(devices.size()));
}

// ------------------------------------------------------------ connecting

void NetDiscoverDialog::send_connect(const QString& local_ip, int local_port, const QString& sp_ip,
                                     int sp_port) {
  set_status(QString("正在连接 %1:%2 …").arg(sp_ip).arg(sp_port));
  try {
    // Throwing here sends a missing manager down the same path as a failed send.
    if (!manager_) throw Error("管家未就绪");
    // Target and timer are set before the request goes out, so that an answer finds them in place;
    // the catch block undoes both. A new request replaces the previous target and restarts the
    // timer.
    pending_ = Pending{sp_ip, sp_port};
    connect_timer_->start();
    manager_->request_net_connect(local_ip.toStdString(), local_port, sp_ip.toStdString(), sp_port);
  } catch (const std::exception& e) {
    pending_.reset();
    connect_timer_->stop();
    set_status("连接请求发送失败：" + QString::fromStdString(error_text(e)));
  }
}

void NetDiscoverDialog::_on_device_connected(const QVariantMap& info) {
  const int channel = info.value("channel_id").toInt();
  // Returns before pending_ is touched, so a USB device that joins meanwhile does not end the wait
  // for a network one.
  if (!is_network_channel(channel)) return;  // USB devices are the main window's business
  QString ip = info.value("sp_ip").toString();
  int port = info.value("sp_port").toInt();
  // An answer without an address is taken as the reply to the pending request, and a missing port
  // is filled in the same way.
  if (pending_ && (ip.isEmpty() || ip == pending_->sp_ip)) {
    ip = pending_->sp_ip;
    if (port <= 0) port = pending_->sp_port;
  }
  pending_.reset();
  connect_timer_->stop();
  const QString who =
      ip.isEmpty() ? QString("网口光谱仪") : QString("%1:%2").arg(ip).arg(port > 0 ? port : DEFAULT_PORT);
  QStringList what;
  if (const QString model = info.value("model").toString(); !model.isEmpty()) what << model;
  if (const QString serial = info.value("serial").toString(); !serial.isEmpty()) what << "SN=" + serial;
  set_status(QString("已连接 %1 — 通道 %2%3，已加入主窗口的设备列表。")
                 .arg(who)
                 .arg(channel)
                 .arg(what.isEmpty() ? QString() : "（" + what.join("，") + "）"));
}

void NetDiscoverDialog::_on_driver_error(const QString& message) {
  // An error that arrives after the timeout finds nothing pending and is ignored.
  if (!pending_) return;
  // Only the driver's refusals of a connection: an unrelated error while
  // waiting is not this request's answer.
  static const QString prefix = "驱动错误：";
  if (!message.startsWith(prefix)) return;
  const QString text = message.mid(prefix.size());
  // With the prefix removed, "端口被占用" counts as the answer because it names the port, while
  // "积分时间无效" names neither address nor port and leaves the request waiting.
  const bool about_it =
      text.contains(pending_->sp_ip) || text.contains("IP") || text.contains("端口") || text.contains("网口");
  if (!about_it) return;
  set_status(QString("连接 %1:%2 失败：%3").arg(pending_->sp_ip).arg(pending_->sp_port).arg(text));
  pending_.reset();
  connect_timer_->stop();
}

void NetDiscoverDialog::_on_connect_manual() {
  const QString local_ip = ui_->cmbLocalIp->currentText().trimmed();
  const int local_port = ui_->spinLocalPort->value();
  const QString sp_ip = ui_->editSpIp->text().trimmed();
  const int sp_port = ui_->spinSpPort->value();
  if (local_ip.isEmpty() || sp_ip.isEmpty()) {
    warn("请先填写本机 IP 与光谱仪 IP。");
    return;
  }
  if (!manager_) {
    warn("管家未就绪，无法发送连接命令。");
    return;
  }
  send_connect(local_ip, local_port, sp_ip, sp_port);
}

void NetDiscoverDialog::_on_device_double_clicked(QListWidgetItem* item) {
  if (!item) return;
  const QVariant entry = item->data(ENTRY_ROLE);
  // A row without data, or an entry without an address, makes the double-click do nothing.
  if (!entry.isValid()) return;
  const NetDevice d = device_entry(entry);
  if (d.sp_ip.isEmpty()) return;
  const int port = d.sp_port > 0 ? d.sp_port : DEFAULT_PORT;
  // The manual fields take over the device's address, so the manual button can repeat the attempt.
  ui_->editSpIp->setText(d.sp_ip);
  ui_->spinSpPort->setValue(port);
  send_connect(ui_->cmbLocalIp->currentText().trimmed(), ui_->spinLocalPort->value(), d.sp_ip, port);
}

}  // namespace bl
