// Quick dark update and its progress overlay.
#include "dark_update_overlay.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "manager/app_manager.h"
#include "plot_widget.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

// Runs a dark update from the tool button and shows its progress over the plot. A click starts the
// capture in the manager and shows the overlay; the manager's frames then advance the count, and
// its dark_updated signal completes it. A timeout or the end of acquisition cancels the capture
// instead. The flag active_ ties these together: it is set when the overlay is shown and cleared
// on completion or cancel, and the frame, timeout and stop handlers do nothing without it. The
// event filter on the plot keeps the overlay centred when the plot is resized.
DarkUpdateOverlay::DarkUpdateOverlay(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  connect(ctx.ui->btn_tool_update_dark, &QPushButton::clicked, this, [this] { _update_dark_noise(); });
  ctx.plot()->installEventFilter(this);
}

// Call it once per manager: a second call would connect the slots again, and each frame would
// count twice.
void DarkUpdateOverlay::connect_manager() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  // Connected after the acquisition panel's handlers: the cancel message
  // replaces its "采集已停止".
  connect(m, &AppManager::frame_ready, this, &DarkUpdateOverlay::_on_dark_progress_frame);
  connect(m, &AppManager::dark_updated, this, &DarkUpdateOverlay::_on_dark_updated);
  connect(m, &AppManager::acquisition_stopped, this, &DarkUpdateOverlay::_on_dark_acq_stopped);
}

int DarkUpdateOverlay::timeout_ms() const {
  // Stays at -1 when there are no channels, which selects the minimum. Otherwise the minimum holds
  // up to an integration of 2500 ms (2 * 2500 + 3000 = 8000); 10000 ms gives 23000 ms.
  int longest = -1;
  for (const auto& [cid, c] : ctx_.state->channels()) longest = std::max(longest, c.integration_ms);
  if (longest < 0) return MIN_TIMEOUT_MS;
  return std::max(MIN_TIMEOUT_MS, 2 * longest + 3000);
}

QString DarkUpdateOverlay::count_text() const {
  return count_label_ ? count_label_->text() : QString();
}

void DarkUpdateOverlay::_update_dark_noise() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  if (!m->is_acquiring()) {
    ctx_.set_status("请先开始连续采集，并在遮光（不是关灯，仅遮光）状态下点击\"更新暗噪声\"");
    return;
  }
  try {
    // The capture is started before the overlay is shown, so an exception here leaves no overlay
    // and no running timeout behind.
    m->start_dark_capture(DARK_FRAMES);
    ctx_.set_status("正在更新暗噪声…请保持遮光（约需 10 帧）");
    show_overlay(DARK_FRAMES);
  } catch (const std::exception& e) {
    ctx_.set_status(QString("更新暗噪声失败：%1").arg(QString::fromUtf8(e.what())));
  }
}

void DarkUpdateOverlay::ensure_overlay() {
  // Built on first use and then kept. The label, bar and timer are created together with the
  // frame, so a non-null overlay_ means the others exist too.
  if (overlay_) return;
  overlay_ = new QFrame(ctx_.plot());
  overlay_->setObjectName("darkUpdateOverlay");
  overlay_->setStyleSheet(
      "#darkUpdateOverlay{background:rgba(30,30,30,0.94);border:1px solid #4A90D9;border-radius:12px;}"
      "#darkUpdateOverlay QLabel{color:#EEEEEE;background:transparent;}"
      "#darkUpdateOverlay QProgressBar{background:#2B2B2B;border:1px solid #555555;border-radius:6px;"
      "height:16px;text-align:center;color:#EEEEEE;}"
      "#darkUpdateOverlay QProgressBar::chunk{background:#4A90D9;border-radius:5px;}");
  auto* lay = new QVBoxLayout(overlay_);
  lay->setContentsMargins(24, 18, 24, 18);
  lay->setSpacing(10);
  auto* title = new QLabel("正在更新暗背景…", overlay_);
  title->setAlignment(Qt::AlignCenter);
  QFont f = title->font();
  f.setPointSize(13);
  f.setBold(true);
  title->setFont(f);
  lay->addWidget(title);
  auto* hint = new QLabel("请保持遮光（不是关灯，仅遮光）", overlay_);
  hint->setAlignment(Qt::AlignCenter);
  hint->setStyleSheet("color:#AAAAAA;");
  lay->addWidget(hint);
  progress_ = new QProgressBar(overlay_);
  progress_->setMinimum(0);
  progress_->setTextVisible(false);
  progress_->setMinimumWidth(240);
  lay->addWidget(progress_);
  count_label_ = new QLabel(overlay_);
  count_label_->setObjectName("lbl_dark_update_count");
  count_label_->setAlignment(Qt::AlignCenter);
  count_label_->setStyleSheet("color:#4A90D9;");
  lay->addWidget(count_label_);
  overlay_->hide();

  timeout_ = new QTimer(this);
  timeout_->setSingleShot(true);
  connect(timeout_, &QTimer::timeout, this, &DarkUpdateOverlay::_on_timeout);
}

void DarkUpdateOverlay::show_overlay(int total) {
  ensure_overlay();
  // At least 1, because a progress bar whose minimum and maximum are both 0 shows a busy animation
  // instead of progress.
  total_ = std::max(1, total);
  count_ = 0;
  progress_->setMaximum(total_);
  progress_->setValue(0);
  count_label_->setText(QString("0 / %1 帧").arg(total_));
  active_ = true;
  overlay_->show();
  // Needs the count text set above, since the overlay is sized to its contents before it is
  // placed.
  centre();
  overlay_->raise();
  timeout_->start(timeout_ms());
}

void DarkUpdateOverlay::centre() {
  if (!overlay_) return;
  overlay_->adjustSize();
  const QWidget* host = ctx_.plot();
  // Never negative, so an overlay larger than the plot keeps its top left corner visible. A plot
  // 800 wide with an overlay 300 wide gives x = 250.
  const int x = std::max(0, (host->width() - overlay_->width()) / 2);
  const int y = std::max(0, (host->height() - overlay_->height()) / 2);
  overlay_->move(x, y);
}

void DarkUpdateOverlay::hide_overlay() {
  active_ = false;
  if (timeout_) timeout_->stop();
  if (overlay_) overlay_->hide();
}

void DarkUpdateOverlay::_on_dark_progress_frame(const FramePtr&) {
  if (!active_) return;
  ++count_;
  // More frames than total_ may arrive before dark_updated does; the display then stays at the
  // full count while count_ goes on.
  const int n = std::min(count_, total_);
  progress_->setValue(n);
  count_label_->setText(QString("%1 / %2 帧").arg(n).arg(total_));
  centre();
  // Restarted with every frame: the timeout means "no frame for that long".
  timeout_->start(timeout_ms());
}

void DarkUpdateOverlay::_on_dark_updated(int channel_count) {
  if (active_) {
    timeout_->stop();
    // Completion comes from the manager, not from the count, so the bar is filled even if fewer
    // frames were counted here.
    progress_->setValue(total_);
    // A single arg() replaces both %1 marks: "10 / 10".
    count_label_->setText(QString("%1 / %1 帧 — 完成").arg(total_));
    // Cleared before the delayed hide, so frames arriving in between neither change the finished
    // text nor restart the timeout.
    active_ = false;
    QTimer::singleShot(HIDE_DELAY_MS, overlay_, [this] {
      // A new update may have started meanwhile; it keeps its overlay.
      if (!active_) overlay_->hide();
    });
  }
  ctx_.set_status(QString("暗噪声已更新（%1 个通道，10 帧平均；积分时间不变）").arg(channel_count));
}

void DarkUpdateOverlay::_on_timeout() {
  // A timeout after completion or cancel must not cancel anything.
  if (!active_) return;
  if (AppManager* m = ctx_.manager) m->cancel_dark_capture();
  hide_overlay();
  ctx_.set_status("更新暗背景已取消：长时间未收到采集帧，请确认光谱仪已连接且正处于连续采集状态");
}

void DarkUpdateOverlay::_on_dark_acq_stopped() {
  // An ordinary stop with no update running passes through here as well and must keep its own
  // status message.
  if (!active_) return;
  if (AppManager* m = ctx_.manager) m->cancel_dark_capture();
  hide_overlay();
  ctx_.set_status("采集已停止，更新暗背景已取消");
}

bool DarkUpdateOverlay::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed and then passed on, so the plot still handles its own resize. While
  // active_ is set the overlay exists.
  if (watched == ctx_.plot() && event->type() == QEvent::Resize && active_) centre();
  return QObject::eventFilter(watched, event);
}

}  // namespace bl
