// TEC cooling and automatic integration.
#include "tec_panel.h"

#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "manager/settings_form.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

// Runs the cooling controls and guards automatic integration. Requests go to the manager and their
// answers come back through tec_updated, whose handler updates the widgets and publishes a changed
// copy of the shared TecState. A probe answered with support sends the default target and the
// enable request; one timer repeats the probe until cooling is on or the attempts run out, another
// reads the temperature while it is on. A user's own target or switch-off takes precedence over
// these defaults. Automatic integration is locked while irradiance or background subtraction is
// active.
template <class F>
void TecPanel::publish(F&& change) {
  TecState t = ctx_.state->tec();
  change(t);
  ctx_.state->set_tec(t);
}

namespace {

const char* const TIP_UNLOCKED =
    "自动调整积分时间，使所有通道最强点光强维持在55000左右（40000~62000范围内稳定）";
const char* const TIP_IRR =
    "辐照度模式下禁止使用自动积分时间（IRR定标系数基于固定积分时间，自动调整会导致测量结果完全错误）";
const char* const TIP_BG =
    "扣背景模式下禁止使用自动积分时间（背景光谱基于固定积分时间采集，自动调整会导致扣背景结果完全错误）";

// A temperature of an answer: a finite number, else nothing (a malformed
// answer must not show a made-up reading).
std::optional<double> celsius_of(const QVariantMap& p) {
  const QVariant v = p.value("celsius");
  switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
      const double c = v.toDouble();
      if (std::isfinite(c)) return c;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> bool_of(const QVariantMap& p, const char* key) {
  const QVariant v = p.value(key);
  // Strict on purpose of the callers: a missing entry, the number 1 or the text "true" gives
  // nothing, and the answer is then ignored.
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

}  // namespace

TecPanel::TecPanel(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  Ui::MainWindow* ui = ctx.ui;
  read_timer_ = new QTimer(this);
  read_timer_->setInterval(TEC_PERIOD_MS);
  connect(read_timer_, &QTimer::timeout, this, &TecPanel::_on_tec_timer_tick);
  bootstrap_timer_ = new QTimer(this);
  bootstrap_timer_->setInterval(TEC_PERIOD_MS);
  connect(bootstrap_timer_, &QTimer::timeout, this, &TecPanel::_on_tec_bootstrap_tick);

  connect(ui->chk_tec_enable, &QCheckBox::toggled, this, &TecPanel::_on_tec_enable_toggled);
  connect(ui->btn_tec_set_target, &QPushButton::clicked, this, [this] { _on_tec_set_target(); });
  connect(ui->btn_tec_read_target, &QPushButton::clicked, this, [this] { _on_tec_read_target(); });
  connect(ui->btn_tec_refresh_current, &QPushButton::clicked, this, [this] { _on_tec_refresh_current(); });
  connect(ui->chk_auto_it, &QCheckBox::toggled, this, &TecPanel::_on_auto_it_toggled);
  connect(ui->spin_auto_it_interval, qOverload<int>(&QSpinBox::valueChanged), this,
          &TecPanel::_on_auto_it_interval_changed);
  // Irradiance and background subtraction need a fixed integration time.
  connect(ctx.state, &WindowState::irradiance_switch_changed, this, &TecPanel::_set_auto_it_irr_lock);
  connect(ctx.state, &WindowState::background_active_changed, this, &TecPanel::_set_auto_it_bg_lock);
  connect(ctx.state, &WindowState::default_cooling_requested, this, &TecPanel::_apply_default_tec_cooling);
  // toggled reports changes only, so the state is given the box's initial value here.
  ctx.state->set_auto_integration(ui->chk_auto_it->isChecked());

  ui->spin_auto_it_interval->setEnabled(ui->chk_auto_it->isChecked());
  ui->chk_auto_it->setToolTip(TIP_UNLOCKED);
  // Stays disabled until a tec_info answer reports support.
  ui->grp_tec->setEnabled(false);
  show_unknown_support();
}

void TecPanel::connect_manager() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  connect(m, &AppManager::tec_updated, this, &TecPanel::_on_tec_updated);
  connect(m, &AppManager::auto_integration_changed, this, &TecPanel::_on_auto_it_changed);
  connect(m, &AppManager::auto_integration_stable, this, &TecPanel::_on_auto_it_stable);
  // With this as context object the delayed call is dropped if the panel is destroyed first.
  QTimer::singleShot(TEC_START_DELAY_MS, this, [this] { _init_tec_integration(); });
}

void TecPanel::status(const QString& text, int ms) {
  ctx_.window->statusBar()->showMessage(text, ms);
}

// Checked before each user request: support must have been reported and a manager must be there.
bool TecPanel::usable() const {
  return supported_ && ctx_.manager;
}

bool TecPanel::is_bootstrapping() const {
  return bootstrap_timer_->isActive();
}

bool TecPanel::is_reading() const {
  return read_timer_->isActive();
}

void TecPanel::set_read_period_ms(int ms) {
  read_timer_->setInterval(ms);
}

void TecPanel::show_unknown_support() {
  ctx_.ui->lbl_tec_support->setText("—");
  ctx_.ui->lbl_tec_support->setStyleSheet("color:#888888;");
  ctx_.ui->lbl_tec_current->setText("— ℃");
}

// ---------------------------------------------------------------- TEC start and bootstrap

void TecPanel::_init_tec_integration() {
  // Back to the state before the first answer. The user's target and switch-off are forgotten too,
  // so the defaults apply again.
  supported_ = false;
  user_disabled_ = false;
  user_target_.reset();
  default_target_sent_ = false;
  signature_.clear();
  read_timer_->stop();
  // The method can run again with each connect_manager(); the flag keeps the device signal
  // connected once.
  if (!started_) {
    started_ = true;
    connect(ctx_.state, &WindowState::devices_changed, this, &TecPanel::_on_devices_changed_for_tec);
  }
  ctx_.ui->grp_tec->setEnabled(false);
  show_unknown_support();
  if (ctx_.manager) ctx_.manager->tec_probe();
  start_bootstrap();
}

void TecPanel::start_bootstrap() {
  // Each start grants a full set of attempts, also when the timer is already running.
  attempts_ = 0;
  bootstrap_timer_->start();
}

void TecPanel::_on_tec_bootstrap_tick() {
  AppManager* m = ctx_.manager;
  if (!m) {
    bootstrap_timer_->stop();
    return;
  }
  // Probing during acquisition would put TEC traffic between the frames;
  // such ticks do not count.
  if (m->is_acquiring()) return;
  // The count goes up before the comparison: with a limit of 3, ticks 1 to 3 act and the fourth
  // stops the timer. A switch-off by the user ends the retries at once, so cooling is not turned
  // on again behind their back.
  if (++attempts_ > BOOTSTRAP_LIMIT || user_disabled_) {
    bootstrap_timer_->stop();
    return;
  }
  if (!supported_) {
    m->tec_probe();
  } else if (!ctx_.ui->chk_tec_enable->isChecked()) {
    // This ticks the box, so the next tick ends the bootstrap. If the driver refuses in between,
    // the answer unticks the box and the next tick tries again.
    _apply_default_tec_cooling();
  } else {
    bootstrap_timer_->stop();
  }
}

void TecPanel::_on_devices_changed_for_tec(const DeviceList& devices) {
  if (devices.empty()) {
    signature_.clear();
    // Devices plugged in later get the default target again, unless the user has set a target;
    // user_target_ is kept.
    default_target_sent_ = false;
    supported_ = false;
    ctx_.ui->grp_tec->setEnabled(false);
    show_unknown_support();
    {
      // Losing the devices is not a switch-off by the user, so user_disabled_ must keep its value.
      const QSignalBlocker block(ctx_.ui->chk_tec_enable);
      ctx_.ui->chk_tec_enable->setChecked(false);
    }
    read_timer_->stop();
    return;
  }
  // The sorted channel ids identify the set, so a list that only changed its order causes no new
  // probe. Going from {1, 2} to {1, 3} clears default_target_sent_ and probes; going from an empty
  // signature to {1, 2} probes but leaves the flag.
  std::vector<int> ids;
  for (const DeviceEntry& d : devices) ids.push_back(d.channel_id);
  std::sort(ids.begin(), ids.end());
  if (ids == signature_) return;
  // The first list after start-up names the devices already probed; any
  // later change brings devices that have not had the default yet.
  if (!signature_.empty()) default_target_sent_ = false;
  signature_ = ids;
  if (ctx_.manager) ctx_.manager->tec_probe();
  start_bootstrap();
}

// ---------------------------------------------------------------- answers

void TecPanel::_on_tec_updated(const QVariantMap& p) {
  const QString event = p.value("event").toString();
  Ui::MainWindow* ui = ctx_.ui;
  // tec_info is handled apart because it carries "supported" where the other events carry "ok".
  if (event == "tec_info") {
    const std::optional<bool> sup = bool_of(p, "supported");
    if (!sup) return;  // an answer that says nothing changes nothing
    supported_ = *sup;
    // The panel names the channel its requests reach.
    const int channel = p.contains("channel_id") ? p.value("channel_id").toInt() : -1;
    QString name;
    if (channel >= 0) {
      // Channel 2 gives "CH2", followed by the model if the pipe client knows one. Without a
      // channel the name stays empty and the title is the plain one.
      name = QString("CH%1").arg(channel);
      if (const auto pc = ctx_.pipe_client()) {
        const std::string model = pc->get_device_info(channel).model;
        if (!model.empty()) name += " " + QString::fromStdString(model);
      }
    }
    ui->grp_tec->setTitle(supported_ && !name.isEmpty() ? QString("TEC 制冷（%1）").arg(name)
                                                        : QString("TEC 制冷"));
    publish([&](TecState& t) {
      t.supported = supported_;
      t.channel = channel;
      t.channel_name = name;
    });
    ui->grp_tec->setEnabled(supported_);
    if (supported_) {
      ui->lbl_tec_support->setText("● 是");
      ui->lbl_tec_support->setStyleSheet("color:#3CB371;");
      // The default goes out before the read-back: read first, the answer
      // would carry the old target and overwrite the −20.0 just shown.
      _apply_default_tec_cooling();
      if (AppManager* m = ctx_.manager) {
        m->tec_get_target();
        m->tec_get_current();
      }
    } else {
      ui->lbl_tec_support->setText("○ 否");
      ui->lbl_tec_support->setStyleSheet("color:#888888;");
    }
    return;
  }
  const std::optional<bool> ok = bool_of(p, "ok");
  // An answer without a proper "ok" is neither a success nor a failure and changes nothing.
  if (!ok) return;
  const QString message = p.value("message").toString();
  const std::optional<double> c = celsius_of(p);
  if (event == "tec_current") {
    if (!*ok)
      status("TEC 读取当前温度失败：" + message, 4000);
    else if (c) {
      // The sign is shown for positive values too: 5 gives "+5.0 ℃". A success without a finite
      // temperature leaves the last reading in place.
      ui->lbl_tec_current->setText(QString::asprintf("%+.1f ℃", *c));
      publish([&](TecState& t) { t.current_c = *c; });
    }
  } else if (event == "tec_target") {
    if (!*ok) {
      status("TEC 读取目标温度失败：" + message, 4000);
    } else if (c) {
      const QSignalBlocker block(ui->spin_tec_target);
      ui->spin_tec_target->setValue(*c);
      publish([&](TecState& t) { t.target_c = *c; });
    }
  } else if (event == "tec_target_set") {
    if (!*ok)
      status("TEC 设置目标失败：" + message, 4000);
    else if (c) {
      // The spin box is not touched: whoever sent the target, user or default, has put the value
      // there already.
      status(QString::asprintf("TEC 目标温度已设置为 %+.1f ℃", *c), 3000);
      publish([&](TecState& t) { t.target_c = *c; });
    }
  } else if (event == "tec_enabled") {
    if (*ok) {
      status("TEC 制冷已开启", 3000);
      publish([](TecState& t) { t.enabled = true; });
      read_timer_->start();
    } else {
      // The box never shows cooling the driver refused.
      const QSignalBlocker block(ui->chk_tec_enable);
      // Unblocked, this would run _on_tec_enable_toggled, which would record a switch-off by the
      // user and send tec_disable.
      ui->chk_tec_enable->setChecked(false);
      read_timer_->stop();
      publish([](TecState& t) { t.enabled = false; });
      status("TEC 开启失败：" + message, 4000);
    }
  } else if (event == "tec_disabled") {
    if (*ok) {
      status("TEC 制冷已关闭", 3000);
      publish([](TecState& t) { t.enabled = false; });
      read_timer_->stop();
    } else {
      status("TEC 关闭失败：" + message, 4000);
    }
  }
}

// Reached from a support answer, from bootstrap ticks and on request through the state, so it must
// bear repeated calls: the target goes out at most once per device set, while the enable request
// is repeated.
void TecPanel::_apply_default_tec_cooling() {
  if (!usable()) return;
  AppManager* m = ctx_.manager;
  Ui::MainWindow* ui = ctx_.ui;
  // A target the user has sent is never replaced by the default.
  if (!user_target_ && !default_target_sent_) {
    default_target_sent_ = true;
    // The target chosen in the settings, else the built-in one.
    const double target = settings_form_from(m->settings()).tec_target_c;
    m->tec_set_target(target);
    const QSignalBlocker block(ui->spin_tec_target);
    ui->spin_tec_target->setValue(target);
  }
  // After a switch-off by the user the target may still be sent, but cooling is not turned on.
  if (!user_disabled_) {
    m->tec_enable();
    {
      const QSignalBlocker block(ui->chk_tec_enable);
      // Ticked before the driver has answered; a refusal takes the tick back in _on_tec_updated.
      // The blocker keeps the tick from sending a second tec_enable.
      ui->chk_tec_enable->setChecked(true);
    }
    read_timer_->start();
  }
}

void TecPanel::_on_tec_timer_tick() {
  // The timer ends itself here, so a path that only unticks the box needs no stop of its own.
  if (!supported_ || !ctx_.ui->chk_tec_enable->isChecked()) {
    read_timer_->stop();
    return;
  }
  AppManager* m = ctx_.manager;
  // Reads are skipped during acquisition but the timer keeps running, so they resume afterwards by
  // themselves.
  if (!m || m->is_acquiring()) return;
  m->tec_get_current();
}

// ---------------------------------------------------------------- user controls

void TecPanel::_on_tec_enable_toggled(bool ticked) {
  if (!usable()) return;
  try {
    // The panel's own changes of this box are made under blockers, so a toggle here is the user's.
    // It is recorded before the request, so the bootstrap already respects it.
    user_disabled_ = !ticked;
    if (ticked)
      ctx_.manager->tec_enable();
    else
      ctx_.manager->tec_disable();
  } catch (const std::exception& e) {
    status(QString("TEC 切换异常：%1").arg(QString::fromUtf8(e.what())), 4000);
  }
}

void TecPanel::_on_tec_set_target() {
  if (!usable()) return;
  try {
    const double t = ctx_.ui->spin_tec_target->value();
    ctx_.manager->tec_set_target(t);
    // Recorded only once the request has gone out without an exception; from then on the default
    // target is held back.
    user_target_ = t;
  } catch (const std::exception& e) {
    status(QString("TEC 设置目标异常：%1").arg(QString::fromUtf8(e.what())), 4000);
  }
}

void TecPanel::_on_tec_read_target() {
  if (!usable()) return;
  try {
    // The value arrives later as a tec_target answer, which also overwrites what the spin box
    // shows.
    ctx_.manager->tec_get_target();
  } catch (const std::exception& e) {
    status(QString("TEC 读目标异常：%1").arg(QString::fromUtf8(e.what())), 4000);
  }
}

void TecPanel::_on_tec_refresh_current() {
  if (!usable()) return;
  try {
    ctx_.manager->tec_get_current();
  } catch (const std::exception& e) {
    status(QString("TEC 读当前温度异常：%1").arg(QString::fromUtf8(e.what())), 4000);
  }
}

// ---------------------------------------------------------------- automatic integration

void TecPanel::_on_auto_it_toggled(bool ticked) {
  Ui::MainWindow* ui = ctx_.ui;
  ui->spin_auto_it_interval->setEnabled(ticked);
  // Comes before the manager check, so the state follows the box even without a manager.
  ctx_.state->set_auto_integration(ticked);
  AppManager* m = ctx_.manager;
  if (!m) return;
  try {
    if (ticked) {
      // Starts the control only within a running acquisition that is not a single shot. Otherwise
      // the tick is just kept in the state.
      if (m->is_acquiring() && !ctx_.state->single_pending()) {
        m->start_auto_integration(ui->spin_auto_it_interval->value());
        status("[自动积分] 已启用，每次采集自动调整积分时间", 3000);
      }
    } else {
      // The box is the user's word: the control stops now, not at the
      // next stop of acquisition.
      m->stop_auto_integration();
      status("[自动积分] 已关闭，可手动调整积分时间", 3000);
    }
  } catch (const std::exception& e) {
    ctx_.report("自动积分", e);
  }
}

void TecPanel::_on_auto_it_interval_changed(int seconds) {
  if (ctx_.manager) ctx_.manager->set_auto_integration_interval(seconds);
}

void TecPanel::_on_auto_it_changed(int channel_id, double ms) {
  // The device rows follow the manager's signal themselves.
  const int rounded = static_cast<int>(std::lround(ms));
  status(QString("[自动积分] CH%1: → %2 ms").arg(channel_id).arg(rounded), 3000);
}

void TecPanel::_on_auto_it_stable(bool stable) {
  if (stable) status("[自动积分] 光强已稳定 ✓", 5000);
}

// Irradiance and background subtraction lock the same box, each through its own method, and either
// one alone is enough to keep it locked.
void TecPanel::_set_auto_it_irr_lock(bool locked) {
  Ui::MainWindow* ui = ctx_.ui;
  if (locked) {
    // Deliberately not blocked: the toggle runs _on_auto_it_toggled, which stops the control and
    // updates the state.
    if (ui->chk_auto_it->isChecked()) ui->chk_auto_it->setChecked(false);
    ui->chk_auto_it->setEnabled(false);
    ui->spin_auto_it_interval->setEnabled(false);
    ui->chk_auto_it->setToolTip(TIP_IRR);
    // Shown last, so that it replaces the switched-off message from the toggle above.
    status("[辐照度模式] 自动积分时间已禁用", 4000);
    return;
  }
  // With both locks on, ending irradiance returns here and the box stays locked; ending background
  // subtraction afterwards releases it. The box comes back unticked, since the lock removed the
  // tick.
  if (ctx_.state->background_active()) return;
  ui->chk_auto_it->setEnabled(true);
  ui->spin_auto_it_interval->setEnabled(ui->chk_auto_it->isChecked());
  ui->chk_auto_it->setToolTip(TIP_UNLOCKED);
}

void TecPanel::_set_auto_it_bg_lock(bool locked) {
  Ui::MainWindow* ui = ctx_.ui;
  if (locked) {
    if (ui->chk_auto_it->isChecked()) ui->chk_auto_it->setChecked(false);
    ui->chk_auto_it->setEnabled(false);
    ui->spin_auto_it_interval->setEnabled(false);
    ui->chk_auto_it->setToolTip(TIP_BG);
    status("[扣背景模式] 自动积分时间已禁用", 4000);
    return;
  }
  // The counterpart of the check in _set_auto_it_irr_lock: the last lock to end does the release.
  if (ctx_.state->irradiance_switch()) return;
  ui->chk_auto_it->setEnabled(true);
  ui->spin_auto_it_interval->setEnabled(ui->chk_auto_it->isChecked());
  ui->chk_auto_it->setToolTip(TIP_UNLOCKED);
}

}  // namespace bl
