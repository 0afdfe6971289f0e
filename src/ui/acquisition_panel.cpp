// Acquisition commands and the coalescing of live frames.
#include "acquisition_panel.h"

#include <QLabel>
#include <QMainWindow>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "list_entry.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "manager/settings_form.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

AcquisitionPanel::AcquisitionPanel(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  peak_label_ = new QLabel(ctx.window);
  peak_label_->setObjectName("lbl_live_peak");
  peak_label_->setStyleSheet("color: #4A90D9; padding-right: 8px;");
  ctx.window->statusBar()->addPermanentWidget(peak_label_);
  frame_timer_ = new QTimer(this);
  frame_timer_->setInterval(display::FRAME_COALESCE_MS);
  connect(frame_timer_, &QTimer::timeout, this, &AcquisitionPanel::_on_coalesce_tick);
  single_timer_ = new QTimer(this);
  single_timer_->setSingleShot(true);
  connect(single_timer_, &QTimer::timeout, this, &AcquisitionPanel::_on_single_timeout);

  Ui::MainWindow* ui = ctx.ui;
  auto key = [this](int k, auto fn) {
    auto* sc = new QShortcut(QKeySequence(k), ctx_.window);
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, fn);
  };
  connect(ui->btn_single, &QPushButton::clicked, this, [this] { _single_acquire(); });
  connect(ui->action_single, &QAction::triggered, this, [this] { _single_acquire(); });
  key(Qt::Key_F5, [this] { _single_acquire(); });
  connect(ui->btn_continuous, &QPushButton::clicked, this, [this] { _continuous_acquire(); });
  connect(ui->action_continuous, &QAction::triggered, this, [this] { _continuous_acquire(); });
  key(Qt::Key_F6, [this] { _continuous_acquire(); });
  connect(ui->btn_stop, &QPushButton::clicked, this, [this] { _stop_acquire(); });
  connect(ui->action_stop, &QAction::triggered, this, [this] { _stop_acquire(); });
  key(Qt::Key_F7, [this] { _stop_acquire(); });
  // The buttons show the state, whoever changed it (a reconnection, the set-up).
  connect(ctx.state, &WindowState::acquisition_changed, this,
          [this](Acquisition a) { show_buttons(a != Acquisition::Stopped); });
  connect(ctx.state, &WindowState::restart_requested, this, [this] { reset_live(); });
  connect(ctx.state, &WindowState::multi_run_changed, this, &AcquisitionPanel::show_multi_run);
}

const LiveFrame& AcquisitionPanel::live() const {
  return ctx_.state->live();
}

bool AcquisitionPanel::single_pending() const {
  return ctx_.state->single_pending();
}

void AcquisitionPanel::connect_manager() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  // The redraw interval chosen in the settings (read once: a change needs a restart).
  frame_timer_->setInterval(settings_form_from(m->settings()).redraw_ms);
  connect(m, &AppManager::frame_ready, this, &AcquisitionPanel::_on_frame_ready);
  connect(m, &AppManager::peak_updated, this, &AcquisitionPanel::_on_peak_updated);
  connect(m, &AppManager::acquisition_stopped, this, &AcquisitionPanel::_on_acquisition_stopped);
}

void AcquisitionPanel::_set_acquiring(bool acquiring) {
  if (!acquiring)
    ctx_.state->set_acquisition(Acquisition::Stopped);
  else if (!ctx_.state->is_acquiring())
    ctx_.state->set_acquisition(Acquisition::Continuous);
  show_buttons(acquiring);
}

void AcquisitionPanel::show_buttons(bool acquiring) {
  Ui::MainWindow* ui = ctx_.ui;
  ui->btn_single->setEnabled(!acquiring);
  ui->btn_continuous->setEnabled(!acquiring);
  ui->action_single->setEnabled(!acquiring);
  ui->action_continuous->setEnabled(!acquiring);
  ui->btn_stop->setEnabled(acquiring);
  ui->action_stop->setEnabled(acquiring);
}

bool AcquisitionPanel::_is_acquiring_now() const {
  return ctx_.is_acquiring();
}

bool AcquisitionPanel::start(Acquisition mode, const QString& status) {
  ctx_.state->begin_acquisition(mode);
  ctx_.manager->start_acquisition();
  // A failed start is reported through error_occurred and leaves the manager
  // idle; keep the buttons usable then.
  const bool running = ctx_.manager->is_acquiring();
  if (!running) {
    ctx_.state->set_acquisition(Acquisition::Stopped);
    return false;
  }
  ctx_.set_status(status);
  return true;
}

void AcquisitionPanel::_single_acquire() {
  if (!ctx_.manager) {
    ctx_.set_status("AppManager 未初始化");
    return;
  }
  if (!start(Acquisition::Single, "单次采集中...")) return;
  // In software-trigger mode the driver exposes only on a trigger: the
  // single acquisition sends it.
  if (ctx_.state->trigger_mode() == 1) {
    if (auto pc = ctx_.pipe_client()) {
      try {
        pc->acquire_single();
      } catch (const std::exception& e) {
        ctx_.report("软件触发", e);
      }
    }
  }
  // An external trigger may come whenever the experiment gives it; the
  // other modes owe a frame within the exposure.
  if (ctx_.state->trigger_mode() != 2) single_timer_->start(single_timeout_ms());
}

int AcquisitionPanel::single_timeout_ms() const {
  int longest = 0;
  for (const auto& [cid, ch] : ctx_.state->channels()) longest = std::max(longest, ch.integration_ms);
  return std::max(3000, 2 * longest + 2000);
}

void AcquisitionPanel::_on_single_timeout() {
  if (!ctx_.state->single_pending()) return;
  const QString mode = ctx_.state->trigger_mode() == 1 ? "软件触发" : "自由运行";
  if (ctx_.manager) ctx_.manager->stop_acquisition();
  ctx_.state->set_acquisition(Acquisition::Stopped);
  ctx_.set_status(QString("单次采集超时：%1 秒内无光谱帧（%2），实时谱线已恢复")
                      .arg(single_timeout_ms() / 1000.0, 0, 'f', 1)
                      .arg(mode));
}

void AcquisitionPanel::_continuous_acquire() {
  if (!ctx_.manager) {
    ctx_.set_status("AppManager 未初始化");
    return;
  }
  if (!start(Acquisition::Continuous, "连续采集中...")) return;
  if (ctx_.ui->chk_auto_it->isChecked()) {
    try {
      ctx_.manager->start_auto_integration(ctx_.ui->spin_auto_it_interval->value());
    } catch (const std::exception& e) {
      ctx_.set_status("错误：" + QString::fromUtf8(e.what()));
    }
  }
}

void AcquisitionPanel::_stop_acquire() {
  if (!ctx_.manager) return;
  // A multi-acquire run is ended by its window, which writes the buffered
  // frames and reports the result.
  if (ctx_.state->multi_run()) {
    ctx_.state->request_multi_stop();
    return;
  }
  ctx_.manager->stop_acquisition();
}

void AcquisitionPanel::show_multi_run() {
  Ui::MainWindow* ui = ctx_.ui;
  const bool run = ctx_.state->multi_run().has_value();
  const QString why = run ? QString("多功能采集进行中，请先停止多功能采集") : QString();
  for (QWidget* b : {static_cast<QWidget*>(ui->btn_single), static_cast<QWidget*>(ui->btn_continuous)})
    b->setToolTip(why);
  ui->btn_stop->setToolTip(run ? QString("停止多功能采集") : QString());
  if (run) {
    show_buttons(true);
    ctx_.set_status("多功能采集进行中：帧直接写入 " + ctx_.state->multi_run()->folder + "（主界面画面暂停）");
  }
}

void AcquisitionPanel::_on_acquisition_stopped() {
  frame_timer_->stop();
  single_timer_->stop();
  pending_.reset();
  pending_peak_text_.clear();
  if (ctx_.manager) {
    try {
      if (ctx_.manager->is_auto_integration_active()) ctx_.manager->stop_auto_integration();
    } catch (const std::exception& e) {
      ctx_.report("停止自动积分", e);
    }
  }
  ctx_.state->end_acquisition();
  ctx_.set_status("采集已停止");
}

void AcquisitionPanel::_on_frame_ready(const FramePtr& frame) {
  if (!frame || frame->empty()) return;
  ctx_.state->set_live_frame(frame);
  if (ctx_.state->single_pending()) {
    single_timer_->stop();
    pending_.reset();
    emit frame_to_draw(frame);
    if (ctx_.manager) ctx_.manager->stop_acquisition();
    ctx_.state->set_acquisition(Acquisition::Stopped);
    return;
  }
  pending_ = frame;
  if (!frame_timer_->isActive()) frame_timer_->start();
}

void AcquisitionPanel::_on_coalesce_tick() {
  if (!pending_peak_text_.isEmpty()) {
    show_peak_text(std::exchange(pending_peak_text_, QString()));
  }
  if (!pending_) {
    frame_timer_->stop();
    return;
  }
  const FramePtr frame = std::move(pending_);
  pending_.reset();
  emit frame_to_draw(frame);
}

void AcquisitionPanel::reset_live() {
  single_timer_->stop();
  ctx_.state->clear_live();
  peak_label_->clear();
  // The next acquisition's read-outs size the field anew.
  peak_label_->setMinimumSize(0, 0);
  peak_label_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  peak_fitted_chars_ = 0;
  pending_.reset();
  pending_peak_text_.clear();
  frame_timer_->stop();
}

void AcquisitionPanel::_on_peak_updated(const PeakResult& peak) {
  ctx_.state->set_live_peak(peak);
  // A field of its own: every frame brings a peak, and the status bar's
  // messages (a snapshot saved, the TEC, the pipe) must stay readable.
  // In Raman mode the frame's axis, and so the peak, is a Raman shift.
  const QString unit = ctx_.state->raman_active() ? "cm⁻¹" : "nm";
  const QString text =
      QString("实时峰：%1 %2  强度：%3").arg(peak.wl_nm, 0, 'f', 2).arg(unit).arg(peak.intensity, 0, 'f', 0);
  // At a thousand frames a second the field would be repainted for every
  // frame: a newer read-out within the redraw interval waits for the next tick.
  if (peak_shown_.isValid() && peak_shown_.elapsed() < frame_timer_->interval()) {
    pending_peak_text_ = text;
    if (!frame_timer_->isActive()) frame_timer_->start();  // its next tick shows the text
    return;
  }
  pending_peak_text_.clear();
  show_peak_text(text);
}

void AcquisitionPanel::show_peak_text(const QString& text) {
  peak_shown_.start();
  if (peak_label_->text() == text) return;
  peak_label_->setText(text);
  // A field of a fixed size takes a new text without the status bar being
  // laid out and repainted again, and its neighbours stay where they are
  // while the figures change. It grows when a longer read-out needs room
  // (with a little to spare: digits differ in width in some fonts).
  if (text.size() <= peak_fitted_chars_) return;
  peak_fitted_chars_ = static_cast<int>(text.size());
  const QSize hint = peak_label_->sizeHint();
  const int spare = 2 * peak_label_->fontMetrics().averageCharWidth();
  peak_label_->setFixedSize(std::max(peak_label_->minimumWidth(), hint.width() + spare), hint.height());
}

}  // namespace bl
