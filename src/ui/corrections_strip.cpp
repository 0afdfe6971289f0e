// The corrections strip: what the pipeline applies, how old each correction
// is, and which no longer fit the settings.
#include "corrections_strip.h"

#include <QDateTime>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QToolBar>

#include "corrections_in_effect.h"
#include "manager/app_manager.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

namespace {

QString age_text(const std::string& taken_at) {
  const QDateTime t = QDateTime::fromString(QString::fromStdString(taken_at), "yyyy-MM-dd HH:mm:ss");
  if (!t.isValid()) return {};
  const qint64 s = std::max<qint64>(0, t.secsTo(QDateTime::currentDateTime()));
  if (s < 60) return "刚刚";
  if (s < 3600) return QString("%1 分钟前").arg(s / 60);
  if (s < 86400) return QString("%1 小时前").arg(s / 3600);
  return QString("%1 天前").arg(s / 86400);
}

}  // namespace

CorrectionsStrip::CorrectionsStrip(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  // A line of its own above the status bar: beside the status messages one
  // of them would be cut as soon as several corrections are listed.
  auto* bar = new QToolBar("校正", ctx.window);
  bar->setObjectName("toolbar_corrections");
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->toggleViewAction()->setVisible(false);
  bar->setStyleSheet("QToolBar { border: none; padding: 0px; spacing: 0px; }");
  label_ = new QLabel(bar);
  label_->setObjectName("lbl_corrections");
  label_->setTextFormat(Qt::RichText);
  label_->setStyleSheet("color: #AAAAAA; font-size: 11px; padding-left: 6px;");
  bar->addWidget(label_);
  ctx.window->addToolBar(Qt::BottomToolBarArea, bar);
  timer_ = new QTimer(this);
  timer_->setInterval(AGE_REFRESH_MS);
  connect(timer_, &QTimer::timeout, this, &CorrectionsStrip::refresh);
  timer_->start();
  WindowState* st = ctx.state;
  connect(st, &WindowState::corrections_changed, this, &CorrectionsStrip::refresh);
  connect(st, &WindowState::channel_changed, this, &CorrectionsStrip::refresh);
  connect(st, &WindowState::view_changed, this, &CorrectionsStrip::refresh);
  connect(st, &WindowState::devices_changed, this, &CorrectionsStrip::refresh);
  connect(st, &WindowState::tec_changed, this, &CorrectionsStrip::refresh);
  refresh();
}

void CorrectionsStrip::connect_manager() {
  if (AppManager* m = ctx_.manager) connect(m, &AppManager::dark_updated, this, &CorrectionsStrip::refresh);
  refresh();
}

void CorrectionsStrip::refresh() {
  items_.clear();
  stale_.clear();
  QStringList html;
  for (const CorrectionInEffect& c : corrections_in_effect(ctx_.manager, *ctx_.state)) {
    const QString age = age_text(c.taken_at.toStdString());
    const QString text = age.isEmpty() ? c.name : c.name + " · " + age;
    items_ << text;
    if (c.stale.isEmpty()) {
      html << text.toHtmlEscaped();
    } else {
      stale_ << c.stale;
      html << "<span style='color:#E8A000;'>⚠ " + c.stale.toHtmlEscaped() + "</span>";
    }
  }
  label_->setText(html.isEmpty() ? QString("校正：无") : "校正：" + html.join(" ｜ "));
  label_->setToolTip(stale_.isEmpty() ? items_.join("\n") : stale_.join("\n"));
  // Each new mismatch is said once in the status bar; a mismatch that went
  // away and comes back is said again.
  // Mismatches that appear together are said in one message, or the last
  // would hide the others.
  QSet<QString> current(stale_.begin(), stale_.end());
  QStringList fresh;
  for (const QString& s : stale_)
    if (!announced_.contains(s)) fresh << s;
  if (!fresh.isEmpty()) ctx_.set_status("校正条件已变：" + fresh.join("；"));
  announced_ = current;
}

}  // namespace bl
