// Acquisition commands and the coalescing of live frames.
#include "acquisition_panel.h"

#include <QShortcut>
#include <QTimer>

#include "device_panel.h"
#include "list_entry.h"
#include "live_plot.h"
#include "manager/app_manager.h"
#include "spectrum_list_panel.h"
#include "ui_main.h"
#include "window_context.h"

namespace bl {

AcquisitionPanel::AcquisitionPanel(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  frame_timer_ = new QTimer(this);
  frame_timer_->setInterval(display::FRAME_COALESCE_MS);
  connect(frame_timer_, &QTimer::timeout, this, &AcquisitionPanel::_on_coalesce_tick);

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
}

void AcquisitionPanel::connect_manager() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  connect(m, &AppManager::frame_ready, this, &AcquisitionPanel::_on_frame_ready);
  connect(m, &AppManager::peak_updated, this, &AcquisitionPanel::_on_peak_updated);
  connect(m, &AppManager::acquisition_stopped, this, &AcquisitionPanel::_on_acquisition_stopped);
}

void AcquisitionPanel::_set_acquiring(bool acquiring) {
  Ui::MainWindow* ui = ctx_.ui;
  ui->btn_single->setEnabled(!acquiring);
  ui->btn_continuous->setEnabled(!acquiring);
  ui->action_single->setEnabled(!acquiring);
  ui->action_continuous->setEnabled(!acquiring);
  ui->btn_stop->setEnabled(acquiring);
  ui->action_stop->setEnabled(acquiring);
  ctx_.devices->watch_while_acquiring(acquiring);
}

bool AcquisitionPanel::_is_acquiring_now() const { return ctx_.is_acquiring(); }

bool AcquisitionPanel::start(const QString& status) {
  ctx_.list->_drop_live_frozen();
  ctx_.list->_refresh_spectrum_list();
  ctx_.devices->pause_polling();
  ctx_.manager->start_acquisition();
  // A failed start is reported through error_occurred and leaves the manager
  // idle; keep the buttons usable then.
  const bool running = ctx_.manager->is_acquiring();
  _set_acquiring(running);
  if (!running) {
    ctx_.devices->resume_polling();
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
  if (start("单次采集中...")) single_mode_ = true;
}

void AcquisitionPanel::_continuous_acquire() {
  if (!ctx_.manager) {
    ctx_.set_status("AppManager 未初始化");
    return;
  }
  single_mode_ = false;
  if (!start("连续采集中...")) return;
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
  ctx_.manager->stop_acquisition();
  ctx_.devices->resume_polling();
}

void AcquisitionPanel::_on_acquisition_stopped() {
  _set_acquiring(false);
  frame_timer_->stop();
  pending_.reset();
  if (ctx_.manager) {
    try {
      if (ctx_.manager->is_auto_integration_active()) ctx_.manager->stop_auto_integration();
    } catch (const std::exception& e) {
      ctx_.report("停止自动积分", e);
    }
  }
  ctx_.list->_freeze_live_into_list();
  ctx_.set_status("采集已停止");
}

void AcquisitionPanel::_on_frame_ready(const FramePtr& frame) {
  if (!frame || frame->empty()) return;
  live_.channels = frame;
  const SpecChannel& first = frame->front();
  live_.wl = first.wl;
  live_.intensities = first.intensities;
  live_.wl_nm = first.wl_nm;
  if (single_mode_) {
    single_mode_ = false;
    pending_.reset();
    ctx_.live_plot->_replot_live_multi(*frame);
    if (ctx_.manager) ctx_.manager->stop_acquisition();
    ctx_.devices->resume_polling();
    return;
  }
  pending_ = frame;
  if (!frame_timer_->isActive()) frame_timer_->start();
}

void AcquisitionPanel::_on_coalesce_tick() {
  if (!pending_) {
    frame_timer_->stop();
    return;
  }
  const FramePtr frame = std::move(pending_);
  pending_.reset();
  ctx_.live_plot->_replot_live_multi(*frame);
}

void AcquisitionPanel::reset_live() {
  live_ = LiveFrame{};
  single_mode_ = false;
  pending_.reset();
  frame_timer_->stop();
}

void AcquisitionPanel::_on_peak_updated(const PeakResult& peak) {
  live_.latest_peak = peak;
  ctx_.set_status(
      QString("实时峰：%1 nm  强度：%2").arg(peak.wl_nm, 0, 'f', 2).arg(peak.intensity, 0, 'f', 0));
}

}  // namespace bl
