// Device list, per-channel acquisition rows and device polling.
#include "device_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "manager/settings_form.h"
#include "ui_main.h"
#include "wheel_guard.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

namespace {

// Keeps the device list and one row of integration and smoothing controls per channel in step with
// the connected spectrometers. Device lists come from the polling thread, or from a timer while
// acquiring, when polling is paused; both end in _on_devices_changed, which rebuilds the rows. An
// edit in a row goes out to the pipe client or the manager, and then to the window state, from
// which the rest of the window reads it. Requests from the window state and automatic integration
// come back the other way into the same controls. The maps of controls by channel id are valid
// only until the next rebuild.
bool is_nir_name(const QString& name) {
  return name.toLower().contains("nir");
}

// A channel that has stopped delivering stays listed (it is still connected)
// but greyed, so the user sees which one the frames go on without.
void mark_item(QListWidgetItem* item, bool silent) {
  // The plain row text is kept in the item's data, so the suffix is added to a fresh copy each
  // time and disappears when the channel delivers again.
  const QString text = item->data(Qt::UserRole + 1).toString();
  item->setText(silent ? text + "  （无数据）" : text);
  item->setForeground(QColor(silent ? "#AAAAAA" : "#3CB371"));
}

}  // namespace

DevicePanel::DevicePanel(WindowContext& ctx, WheelGuard* wheel_guard)
    : QObject(ctx.window), ctx_(ctx), wheel_guard_(wheel_guard) {
  ctx.ui->lbl_device_indicator->setStyleSheet("color: #AAAAAA; font-size: 18px;");
  ctx.ui->list_devices->hide();
  // Device polling pauses while acquiring; this keeps the device area true to
  // the connection meanwhile (a driver that vanishes turns it grey).
  acquiring_watch_ = new QTimer(this);
  // Only configured here; follow_acquisition starts and stops it.
  acquiring_watch_->setInterval(poll_period_ms_);
  connect(acquiring_watch_, &QTimer::timeout, this, &DevicePanel::_watch_devices_while_acquiring);
  connect(ctx.ui->combo_trigger, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this](int i) { _on_trigger_changed(i); });

  WindowState* st = ctx.state;
  // Polling pauses from just before a start until acquisition has ended.
  connect(st, &WindowState::acquisition_starting, this, [this] { pause_polling(); });
  // Every state other than Stopped counts as acquiring, so polling does not resume in between.
  connect(st, &WindowState::acquisition_changed, this,
          [this](Acquisition a) { follow_acquisition(a != Acquisition::Stopped); });
  // Two things can pause polling, a hold and an acquisition. Releasing the hold resumes it only if
  // nothing is being acquired; follow_acquisition makes the opposite check when acquisition ends.
  connect(st, &WindowState::polling_hold_changed, this, [this](bool hold) {
    if (hold)
      pause_polling();
    else if (!ctx_.state->is_acquiring())
      resume_polling();
  });
  connect(st, &WindowState::smoothing_preset_requested, this, &DevicePanel::_apply_channel_smoothing);
  // The time goes to the driver even when the box shows it already: the
  // driver may run another one (the set-up wizard changes them directly).
  connect(st, &WindowState::integration_requested, this, [this](int cid, int ms) {
    QSpinBox* s = channel_spin(cid);
    if (!s) return;
    // setValue emits valueChanged only when the value differs. With 10 shown and 10 requested
    // nothing would be sent, so the handler is called directly; otherwise the signal calls it.
    if (s->value() == ms)
      _on_channel_integration_changed(cid, ms);
    else
      s->setValue(ms);
  });
  // Automatic integration owns the time while it is on, so the boxes are locked. Rows built later
  // make the same check for themselves.
  connect(st, &WindowState::auto_integration_changed, this, [this](bool on) {
    for (const auto& [cid, spin] : spins_) spin->setEnabled(!on);
  });
}

// Either the timer or the polling thread watches the devices, not both, except that a hold keeps
// the thread paused after acquisition has ended.
void DevicePanel::follow_acquisition(bool acquiring) {
  watch_while_acquiring(acquiring);
  if (acquiring)
    pause_polling();
  else if (!ctx_.state->polling_held())
    resume_polling();
}

// Collects what is known of one channel and hands it to the window state in one piece. It reads
// connected_ and the maps by channel id, so these must be filled before the call.
void DevicePanel::publish_channel(int cid) {
  ChannelSettings c;
  c.channel_id = cid;
  for (const DeviceEntry& d : connected_)
    if (d.channel_id == cid) {
      c.model = d.model;
      c.serial = d.serial;
    }
  c.nir = is_nir_.count(cid) && is_nir_.at(cid);
  // What the driver was told, as the pipe client records it; the spin box
  // before anything was sent.
  const auto pc = ctx_.pipe_client();
  const QSpinBox* spin = channel_spin(cid);
  // Rounded to whole milliseconds: 99.6 becomes 100. Without a client the box is used, and without
  // a box 0.
  c.integration_ms =
      pc ? static_cast<int>(std::lround(pc->commanded_integration_ms(cid))) : (spin ? spin->value() : 0);
  // A commanded time of 0 or less is no usable setting, so the box value takes its place.
  if (c.integration_ms <= 0 && spin) c.integration_ms = spin->value();
  if (const QComboBox* combo = channel_smooth_combo(cid)) c.smoothing = combo->currentIndex();
  c.silent = silent_.count(cid) > 0;
  ctx_.state->set_channel(c);
}

DevicePanel::~DevicePanel() {
  if (poll_thread_) {
    // Destroying a QThread that still runs aborts the program, so this blocks until the thread has
    // finished.
    poll_thread_->stop();
    if (poll_thread_->isRunning()) poll_thread_->wait();
  }
}

void DevicePanel::connect_manager() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  // Automatic integration mirrors its choice into the channel's spin box
  // without sending it back to the driver.
  connect(m, &AppManager::auto_integration_changed, this, [this](int cid, double ms) {
    if (QSpinBox* s = channel_spin(cid)) {
      // Without the blocker, valueChanged would run _on_channel_integration_changed, which sends
      // the time to the driver again and stores it as the remembered time of this serial number.
      const QSignalBlocker block(s);
      s->setValue(static_cast<int>(std::lround(ms)));
    }
    // The blocked signal would also have published the channel, so the window state is told here.
    ctx_.state->set_applied_integration(cid, static_cast<int>(std::lround(ms)));
  });
  connect(m, &AppManager::channel_silence_changed, this, &DevicePanel::_on_channel_silence);
}

void DevicePanel::_on_channel_silence(int channel_id, bool silent, const QString& text) {
  // Remembered beyond this call because the list items are recreated with each new device list,
  // which marks them from this set.
  if (silent)
    silent_.insert(channel_id);
  else
    silent_.erase(channel_id);
  QListWidget* list = ctx_.ui->list_devices;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->data(Qt::UserRole).toInt() == channel_id) mark_item(list->item(i), silent);
  ctx_.state->set_channel_silent(channel_id, silent);
  ctx_.set_status(text);
}

// ---------------------------------------------------------------- polling

void DevicePanel::start_device_polling() {
  // Asks an earlier thread to stop first, so that a restart does not leave two of them polling.
  stop_device_polling();
  poll_thread_ = new DevicePollingThread(ctx_.pipe_client(), this, poll_period_ms_);
  connect(poll_thread_, &DevicePollingThread::devices_changed, this,
          [this](const DeviceList& d) { _on_devices_changed(d); });
  poll_thread_->start();
}

void DevicePanel::stop_device_polling() {
  if (!poll_thread_) return;
  poll_thread_->stop();
  // Deleted only once it has finished. A thread still running stays in poll_thread_, and
  // is_device_polling() goes on reporting it.
  if (!poll_thread_->isRunning()) {
    poll_thread_->deleteLater();
    poll_thread_ = nullptr;
  }
}

void DevicePanel::set_poll_period_ms(int ms) {
  // Used for the next polling thread, which gets its period when it is created; the timer below
  // changes at once.
  poll_period_ms_ = ms;
  acquiring_watch_->setInterval(ms);
}

bool DevicePanel::is_device_polling() const {
  return poll_thread_ && poll_thread_->isRunning();
}

void DevicePanel::pause_polling() {
  // Does nothing before polling has been started; the same holds for resume_polling.
  if (poll_thread_) poll_thread_->pause();
}

void DevicePanel::resume_polling() {
  if (poll_thread_) poll_thread_->resume();
}

void DevicePanel::watch_while_acquiring(bool on) {
  if (on)
    acquiring_watch_->start();
  else
    acquiring_watch_->stop();
}

void DevicePanel::_watch_devices_while_acquiring() {
  // Reads the client's cached channel list only, as the polling thread does.
  const DeviceList now = DevicePollingThread::query(ctx_.pipe_client().get());
  // An unchanged list must stop here: going on would rebuild every row and send the settings to
  // the driver on each tick.
  if (now == connected_) return;
  _on_devices_changed(now);
  if (poll_thread_) poll_thread_->resync();
}

// ---------------------------------------------------------------- devices

QSpinBox* DevicePanel::channel_spin(int cid) const {
  const auto it = spins_.find(cid);
  return it == spins_.end() ? nullptr : it->second;
}

QComboBox* DevicePanel::channel_smooth_combo(int cid) const {
  const auto it = smooth_combos_.find(cid);
  return it == smooth_combos_.end() ? nullptr : it->second;
}

// Takes over a new device list. The order matters: the change is judged against the old list, then
// connected_ is replaced, then the rows are rebuilt, because publish_channel reads model and
// serial from connected_.
void DevicePanel::_on_devices_changed(const DeviceList& devices) {
  Ui::MainWindow* ui = ctx_.ui;
  // Only the steps from some devices to none and back count here; one of two devices leaving sets
  // neither flag.
  const bool lost = !connected_.empty() && devices.empty();
  const bool back = connected_.empty() && !devices.empty();
  connected_ = devices;
  // Forgets silent channels that are gone, so a channel that is connected again later starts
  // unmarked.
  for (auto it = silent_.begin(); it != silent_.end();) {
    const bool still = std::any_of(devices.begin(), devices.end(),
                                   [&](const DeviceEntry& d) { return d.channel_id == *it; });
    it = still ? std::next(it) : silent_.erase(it);
  }
  ui->list_devices->clear();
  if (!devices.empty()) {
    ui->lbl_device_indicator->setStyleSheet("color: #3CB371; font-size: 18px;");
    ui->lbl_device_status->setText(QString("已连接 %1 台设备").arg(devices.size()));
    ui->list_devices->show();
    QStringList models;
    for (const DeviceEntry& d : devices) {
      const QString name = d.model.empty() ? QString("未知型号") : QString::fromStdString(d.model);
      QString text = d.serial.empty() ? QString("● %1").arg(name)
                                      : QString("● %1  /  %2").arg(name, QString::fromStdString(d.serial));
      auto* item = new QListWidgetItem(text, ui->list_devices);
      // The row text keeps the one device-row format the rest of the window
      // and users' scripts read; how the device is attached goes in the tip.
      if (is_network_channel(d.channel_id)) item->setToolTip("网口光谱仪");
      // The channel id lets _on_channel_silence find the row; the role after it holds the plain
      // text for mark_item.
      item->setData(Qt::UserRole, d.channel_id);
      item->setData(Qt::UserRole + 1, text);
      mark_item(item, silent_.count(d.channel_id) > 0);
      models << QString::fromStdString(d.model);
    }
    ctx_.set_status("设备已连接：" + models.join("  |  "));
  } else {
    ui->lbl_device_indicator->setStyleSheet("color: #AAAAAA; font-size: 18px;");
    ui->lbl_device_status->setText("未检测到设备（每2秒自动扫描）");
    ui->list_devices->hide();
  }
  _rebuild_channel_integration_spins(devices);
  // While acquiring, the client reconnects by itself and acquisition resumes
  // when the driver is back; the user hears of both, and the buttons follow
  // the manager's state.
  if (ctx_.is_acquiring()) {
    // Said after the rebuild so that it replaces the general connection message set above.
    if (lost) ctx_.set_status("与驱动的连接已断开，正在重连…");
    if (back) ctx_.set_status("驱动已重新连接，采集继续");
  }
  if (lost || back) ctx_.state->sync_acquisition();
}

// Throws away all rows and builds new ones, so values shown before survive only through what the
// manager remembers for the serial number.
void DevicePanel::_rebuild_channel_integration_spins(const DeviceList& devices) {
  ctx_.state->set_devices(devices);
  QVBoxLayout* layout = ctx_.ui->integration_layout;
  for (QWidget* w : rows_) {
    // deleteLater leaves the old row alive until the event loop runs, so it is taken out of the
    // layout first. The loop below then removes the remaining layout items.
    layout->removeWidget(w);
    w->deleteLater();
  }
  rows_.clear();
  while (QLayoutItem* it = layout->takeAt(0)) delete it;
  // These maps point into the rows just scheduled for deletion. Cleared now, lookups give null
  // instead of an old control.
  spins_.clear();
  smooth_combos_.clear();
  is_nir_.clear();
  serials_.clear();

  for (const DeviceEntry& d : devices) {
    const int cid = d.channel_id;
    const QString name = d.model.empty() ? QString("通道%1").arg(cid) : QString::fromStdString(d.model);
    const std::string sn = d.serial;
    const bool nir = is_nir_name(name);
    // Starting value by type, replaced by the remembered time if the device has a serial number
    // and the manager knows one: a remembered 12.6 gives 13 ms.
    int default_ms = nir ? 100 : 10;
    if (!sn.empty() && ctx_.manager) {
      if (auto mem = ctx_.manager->get_integration_memory(sn))
        default_ms = static_cast<int>(std::lround(*mem));
    }
    auto* row = new QWidget;
    row->setObjectName(QString("channel_row_%1").arg(cid));
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    auto* lbl = new QLabel(QString("CH%1(%2):").arg(cid).arg(name.left(10)), row);
    lbl->setStyleSheet("color:#888; font-size:10px;");
    lay->addWidget(lbl);
    auto* spin = new QSpinBox(row);
    spin->setObjectName(QString("spin_integration_%1").arg(cid));
    spin->setRange(1, 60000);
    // A remembered time may lie outside the range of the box, so it is limited to it.
    spin->setValue(std::clamp(default_ms, 1, 60000));
    spin->setSuffix(" ms");
    spin->setStyleSheet("font-size:10px;");
    // Wide enough for "60000 ms": a narrower box cuts the suffix off.
    spin->setMinimumWidth(spin->sizeHint().width());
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

    // NIR channels start at level 1 and others at 0 unless a level is remembered. The level is
    // also the index in the combo box, whose first entry is off.
    int level = nir ? 1 : 0;
    if (ctx_.manager) level = remembered_smoothing(ctx_.manager->settings(), sn).value_or(level);
    combo->setCurrentIndex(level);
    // The combo box is not connected yet, so setting its index told nobody; the manager gets the
    // level here.
    if (ctx_.manager) ctx_.manager->set_channel_smooth_level(cid, level);
    if (ctx_.state->auto_integration()) spin->setEnabled(false);
    if (wheel_guard_) {
      wheel_guard_->guard(spin);
      wheel_guard_->guard(combo);
    }
    // The driver applies what the row shows from the first frame on: the
    // client would otherwise keep its own default for the channel.
    if (auto pc = ctx_.pipe_client()) {
      try {
        pc->set_integration(spin->value(), cid);
      } catch (const std::exception& e) {
        ctx_.report("设置积分时间", e);
      }
    }
    // Connected only after the starting values are set. Earlier, filling in the row would already
    // count as an edit by the user and write the default time to the memory.
    connect(spin, qOverload<int>(&QSpinBox::valueChanged), this,
            [this, cid](int ms) { _on_channel_integration_changed(cid, ms); });
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this, cid](int lv) { _on_channel_smooth_changed(cid, lv); });

    // All maps are filled before publish_channel, which looks up the box, the combo and the NIR
    // flag by channel id.
    serials_[cid] = sn;
    spins_[cid] = spin;
    smooth_combos_[cid] = combo;
    is_nir_[cid] = nir;
    rows_.push_back(row);
    layout->addWidget(row);
    publish_channel(cid);
  }
}

void DevicePanel::_on_channel_integration_changed(int cid, int ms) {
  if (auto pc = ctx_.pipe_client()) {
    try {
      pc->set_integration(ms, cid);
    } catch (const std::exception& e) {
      ctx_.report("设置积分时间", e);
    }
  }
  const auto it = serials_.find(cid);
  // The time is remembered by serial number, not by channel id, so it follows the device to
  // another channel. A device without a serial number has nothing to be remembered under.
  if (ctx_.manager && it != serials_.end() && !it->second.empty())
    ctx_.manager->set_integration_memory(it->second, ms);
  // Comes after the driver call because the published time is the one the client records as
  // commanded.
  publish_channel(cid);
}

// Smoothing is set in the manager; unlike the integration time, nothing goes through the pipe
// client here.
void DevicePanel::_on_channel_smooth_changed(int cid, int level) {
  if (ctx_.manager) ctx_.manager->set_channel_smooth_level(cid, level);
  ctx_.state->set_channel_smoothing(cid, level);
}

void DevicePanel::_on_trigger_changed(int mode) {
  if (auto pc = ctx_.pipe_client()) {
    try {
      pc->set_trigger(mode);
      // Reached only if the driver call did not throw, so the window state keeps the last mode
      // that was accepted.
      ctx_.state->set_trigger_mode(mode);
    } catch (const std::exception& e) {
      ctx_.report("设置触发模式", e);
    }
  }
}

// Sets one level for all NIR channels and another for the rest: with 2 and 0, NIR rows go to level
// 2 and the others are switched off.
void DevicePanel::_apply_channel_smoothing(int nir_level, int vis_level) {
  for (const auto& [cid, combo] : smooth_combos_) {
    const bool nir = is_nir_.count(cid) && is_nir_.at(cid);
    const int level = nir ? nir_level : vis_level;
    {
      // Blocked because the steps below do the handler's work themselves. They run for every
      // channel, also where the combo box already shows the level and would emit no signal.
      const QSignalBlocker block(combo);
      combo->setCurrentIndex(level);
    }
    if (ctx_.manager) ctx_.manager->set_channel_smooth_level(cid, level);
    ctx_.state->set_channel_smoothing(cid, level);
  }
}

}  // namespace bl
