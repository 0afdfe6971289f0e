// The corrections strip: what the pipeline applies, how old each correction
// is, and which no longer fit the settings.
#include "corrections_strip.h"

#include <QDateTime>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QToolBar>

#include "manager/app_manager.h"
#include "manager/applied_corrections.h"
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

QString ms_text(double ms) { return QString::number(ms, 'g', 6) + " ms"; }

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
  AppManager* m = ctx_.manager;
  const WindowState& st = *ctx_.state;
  auto now_of = [&](int channel_id) {
    SettingsNow now;
    now.channel_id = channel_id;
    if (const auto it = st.channels().find(channel_id); it != st.channels().end()) {
      now.serial = it->second.serial;
      now.integration_ms = it->second.integration_ms;
      now.smooth_level = it->second.smoothing;
    }
    if (st.tec().supported.value_or(false) && st.tec().channel == channel_id) {
      if (st.tec().enabled) now.tec_target_c = st.tec().target_c;
      else now.tec_off = true;
    }
    return now;
  };
  QStringList html;
  auto add = [&](const QString& text, const QString& stale_why) {
    items_ << text;
    if (stale_why.isEmpty()) {
      html << text.toHtmlEscaped();
    } else {
      stale_ << stale_why;
      html << "<span style='color:#E8A000;'>⚠ " + stale_why.toHtmlEscaped() + "</span>";
    }
  };
  if (m) {
    const AppliedCorrections a = applied_corrections(*m);
    if (a.dark) {
      const auto conditions = m->dark_conditions();
      const bool several = a.dark_channels.size() > 1;
      for (int ch : a.dark_channels) {
        const auto it = conditions.find(ch);
        if (it == conditions.end()) {
          add(QString("暗背景 CH%1（条件未知）").arg(ch), {});
          continue;
        }
        const QString why =
            QString::fromStdString(stale_text(CorrectionKind::dark, it->second, now_of(ch), several));
        const QString age = age_text(it->second.taken_at);
        add(QString("暗背景 CH%1 %2%3").arg(ch).arg(ms_text(it->second.integration_ms), age.isEmpty() ? "" : " · " + age),
            why);
      }
    }
    if (st.has_reference()) {
      const bool several = st.references().size() > 1;
      for (const auto& [ch, ref] : st.references()) {
        const auto it = st.reference_conditions().find(ch);
        if (it == st.reference_conditions().end()) {
          add(QString("参考 CH%1").arg(ch), {});
          continue;
        }
        const QString why =
            QString::fromStdString(stale_text(CorrectionKind::reference, it->second, now_of(ch), several));
        const QString age = age_text(it->second.taken_at);
        add(QString("参考 CH%1 %2%3").arg(ch).arg(ms_text(it->second.integration_ms), age.isEmpty() ? "" : " · " + age),
            why);
      }
    }
    if (!a.irradiance_files.empty()) {
      // Each channel with the file it is calibrated with (the file the
      // pipeline picks for its axis).
      const bool several = a.irradiance.size() > 1;
      for (const auto& [ch, use] : a.irradiance) {
        const QString why =
            QString::fromStdString(stale_text(CorrectionKind::irradiance, use.conditions, now_of(ch), several));
        add(QString("辐照定标 CH%1 %2").arg(ch).arg(QString::fromStdString(use.file)), why);
      }
      if (a.irradiance.empty()) add(QString("辐照定标 %1 个文件").arg(a.irradiance_files.size()), {});
    }
    if (a.stitch) add("拼接", {});
    for (const auto& [ch, level] : a.smoothing) add(QString("平滑 CH%1 %2 级").arg(ch).arg(level), {});
    if (a.averaging > 1) add(QString("平均 %1 次").arg(a.averaging), {});
    if (a.noise_reduce) add("降噪", {});
    if (a.drift) add("漂移补偿", {});
    if (a.raman) add("拉曼换算", {});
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
