// Device area: the device indicator and list, one integration/smoothing row
// per connected channel, and the trigger mode.
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QStatusBar>

#include "main_window.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "ui_main.h"

namespace bl {

namespace {

// Turns each device list it receives into the device area: indicator, status text, list lines and
// one integration/smoothing row per device. _on_devices_changed stores the list, redraws the
// summary and has the channel rows rebuilt from scratch. The maps filled by that rebuild are keyed
// by channel id, and the edit handlers use them or the id to reach the right device. Edits go out
// through the pipe client or the manager; without these the controls still change but nothing is
// sent.
bool is_nir_name(const std::string& name) {
  return QString::fromStdString(name).toLower().contains("nir");
}

}  // namespace

// Null for a channel without a row. The box belongs to its row widget, so a pointer kept across a
// device change no longer points to a live box.
QSpinBox* MainWindow::channel_spin(int cid) const {
  const auto it = _channel_spins.find(cid);
  return it == _channel_spins.end() ? nullptr : it->second;
}

QComboBox* MainWindow::channel_smooth_combo(int cid) const {
  const auto it = _channel_smooth_combos.find(cid);
  return it == _channel_smooth_combos.end() ? nullptr : it->second;
}

void MainWindow::_on_devices_changed(const DeviceList& devices) {
  _connected_devices = devices;
  ui_->list_devices->clear();
  if (!devices.empty()) {
    ui_->lbl_device_indicator->setStyleSheet("color: #3CB371; font-size: 18px;");
    ui_->lbl_device_status->setText(QString("已连接 %1 台设备").arg(devices.size()));
    ui_->list_devices->show();
    QStringList models;
    for (const DeviceEntry& d : devices) {
      const QString name = d.model.empty() ? QString("未知型号") : QString::fromStdString(d.model);
      // A device with model "A1" and serial "S7" reads "● A1  /  S7"; without a serial the
      // separator is dropped too.
      const QString text = d.serial.empty() ? QString("● %1").arg(name)
                                            : QString("● %1  /  %2").arg(name, QString::fromStdString(d.serial));
      // Passing the list as parent appends the item and hands over its ownership.
      auto* item = new QListWidgetItem(text, ui_->list_devices);
      item->setForeground(QColor("#3CB371"));
      models << QString::fromStdString(d.model);
    }
    set_status("设备已连接：" + models.join("  |  "));
  } else {
    ui_->lbl_device_indicator->setStyleSheet("color: #AAAAAA; font-size: 18px;");
    ui_->lbl_device_status->setText("未检测到设备（每2秒自动扫描）");
    ui_->list_devices->hide();
  }
  // Runs for an empty list as well, which is how the rows of unplugged devices disappear.
  _rebuild_channel_integration_spins(devices);
}

void MainWindow::_rebuild_channel_integration_spins(const DeviceList& devices) {
  for (QWidget* w : _channel_rows) {
    ui_->integration_layout->removeWidget(w);
    // Deferred deletion lets a signal that is still being delivered from a control in the row
    // finish first.
    w->deleteLater();
  }
  _channel_rows.clear();
  while (QLayoutItem* it = ui_->integration_layout->takeAt(0)) delete it;
  // These maps hold plain pointers into the rows just discarded, so they are emptied before new
  // rows are entered.
  _channel_spins.clear();
  _channel_smooth_combos.clear();
  _channel_is_nir.clear();
  _channel_serials.clear();

  for (const DeviceEntry& d : devices) {
    const int cid = d.channel_id;
    const QString name = d.model.empty() ? QString("通道%1").arg(cid) : QString::fromStdString(d.model);
    const QString short_name = name.left(10);
    const std::string sn = d.serial;
    int default_ms = is_nir_name(name.toStdString()) ? 100 : 10;
    if (!sn.empty() && _manager) {
      try {
        // A remembered time replaces the default of 100 or 10 ms, rounded to whole milliseconds:
        // 12.6 becomes 13.
        if (auto mem = _manager->get_integration_memory(sn)) default_ms = static_cast<int>(std::lround(*mem));
      } catch (...) {
      }
    }
    auto* row = new QWidget;
    row->setObjectName(QString("channel_row_%1").arg(cid));
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    auto* lbl = new QLabel(QString("CH%1(%2):").arg(cid).arg(short_name), row);
    lbl->setStyleSheet("color:#888; font-size:10px;");
    lay->addWidget(lbl);
    auto* spin = new QSpinBox(row);
    spin->setObjectName(QString("spin_integration_%1").arg(cid));
    spin->setRange(1, 60000);
    // Keeps a remembered value inside the box's range: 0 becomes 1 and 70000 becomes 60000.
    spin->setValue(std::clamp(default_ms, 1, 60000));
    spin->setMaximumWidth(65);
    spin->setSuffix(" ms");
    spin->setStyleSheet("font-size:10px;");
    spin->setToolTip(QString("通道%1 (%2 %3) 积分时间").arg(cid).arg(name, QString::fromStdString(sn)));
    lay->addWidget(spin);
    auto* lbl2 = new QLabel("平滑:", row);
    lbl2->setStyleSheet("color:#888; font-size:10px;");
    lay->addWidget(lbl2);
    auto* combo = new QComboBox(row);
    combo->setObjectName(QString("combo_smooth_%1").arg(cid));
    combo->addItems({"关闭", "1档-轻微", "2档-中等", "3档-较强"});
    combo->setMaximumWidth(80);
    combo->setStyleSheet("font-size:10px;");
    combo->setToolTip(QString("通道%1 (%2) 物理平滑档位").arg(cid).arg(name));
    lay->addWidget(combo);
    lay->addStretch();

    const bool nir = is_nir_name(name.toStdString());
    const int level = nir ? 1 : 0;
    // Set before the signals are connected, so building a row does not run the change handlers.
    // The manager is therefore told the level directly below.
    combo->setCurrentIndex(level);
    if (_manager) {
      try {
        _manager->set_channel_smooth_level(cid, level);
      } catch (...) {
      }
    }
    if (ui_->chk_auto_it->isChecked()) spin->setEnabled(false);
    connect(spin, qOverload<int>(&QSpinBox::valueChanged), this,
            [this, cid](int ms) { _on_channel_integration_changed(cid, ms); });
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this, cid](int lv) { _on_channel_smooth_changed(cid, lv); });

    _channel_serials[cid] = sn;
    _channel_spins[cid] = spin;
    _channel_smooth_combos[cid] = combo;
    _channel_is_nir[cid] = nir;
    _channel_rows.push_back(row);
    ui_->integration_layout->addWidget(row);
  }
}

// The pipe client gets the time by channel id, the manager's memory by serial number, so a device
// finds its value again under another channel id. The two steps are independent: a failure of the
// first does not skip the second.
void MainWindow::_on_channel_integration_changed(int cid, int ms) {
  if (auto pc = pipe_client()) {
    try {
      pc->set_integration(ms, cid);
    } catch (...) {
    }
  }
  const auto it = _channel_serials.find(cid);
  if (_manager && it != _channel_serials.end() && !it->second.empty()) {
    try {
      _manager->set_integration_memory(it->second, ms);
    } catch (...) {
    }
  }
}

void MainWindow::_on_channel_smooth_changed(int cid, int level) {
  if (!_manager) return;
  try {
    _manager->set_channel_smooth_level(cid, level);
  } catch (...) {
  }
}

void MainWindow::_on_trigger_changed(int mode) {
  if (auto pc = pipe_client()) {
    try {
      pc->set_trigger(mode);
    } catch (...) {
    }
  }
}

}  // namespace bl
