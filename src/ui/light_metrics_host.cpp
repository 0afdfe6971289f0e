/*
 * Keeps a metrics panel in step with the window state along two paths. A new live frame starts a
 * short single-shot timer, whose timeout recomputes the values from the frame then held by the
 * state; a change of the list, the ticks or the current row rebuilds the markers on the diagram. A
 * change of view or correction first decides whether the panel is visible, then runs both. Both
 * refreshes return at once while the panel is hidden, so showing it has to be followed by both.
 */
#include "light_metrics_host.h"

#include <QSplitter>
#include <QTimer>
#include <set>

#include "chromaticity_diagram.h"
#include "light_metrics_panel.h"
#include "list_entry.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

LightMetricsHost::LightMetricsHost(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  panel_ = new LightMetricsPanel(ctx.window);
  panel_->setObjectName("panel_light_metrics");
  panel_->setMinimumWidth(280);
  ctx.ui->main_splitter->addWidget(panel_);
  ctx.ui->main_splitter->setStretchFactor(ctx.ui->main_splitter->indexOf(panel_), 0);
  panel_->hide();
  coalesce_ = new QTimer(this);
  coalesce_->setSingleShot(true);
  coalesce_->setInterval(COALESCE_MS);
  connect(coalesce_, &QTimer::timeout, this, &LightMetricsHost::refresh_live);
  WindowState* s = ctx.state;
  // At most one computation per coalescing interval, always of the newest frame.
  connect(s, &WindowState::live_frame_changed, this, [this] {
    // A running timer is left alone: restarting it at each frame would put the timeout off for as
    // long as frames come faster than COALESCE_MS.
    if (panel_->isVisible() && !coalesce_->isActive()) coalesce_->start();
  });
  for (auto signal : {&WindowState::view_changed, &WindowState::corrections_changed})
    connect(s, signal, this, &LightMetricsHost::on_view_changed);
  connect(s, &WindowState::irradiance_switch_changed, this, &LightMetricsHost::on_view_changed);
  connect(s, &WindowState::background_active_changed, this, &LightMetricsHost::on_view_changed);
  connect(s, &WindowState::spectra_changed, this, &LightMetricsHost::refresh_markers);
  connect(s, &WindowState::checked_rows_changed, this, &LightMetricsHost::refresh_markers);
  connect(s, &WindowState::current_row_changed, this, &LightMetricsHost::refresh_markers);
}

void LightMetricsHost::on_view_changed() {
  const bool irradiance_tab = ctx_.state->view_role() == SpectrumTab::Irradiance;
  // Must come before the two refreshes, which test isVisible() and would do nothing on a panel
  // still hidden.
  panel_->setVisible(irradiance_tab);
  if (!irradiance_tab) return;
  refresh_live();
  refresh_markers();
}

void LightMetricsHost::refresh_live() {
  if (!panel_->isVisible()) return;
  const WindowState& s = *ctx_.state;
  if (!s.irradiance_shown()) {
    panel_->show_unavailable(
        "光源参数只从定标后的辐照度计算：请加载辐照度定标文件、采集暗背景并打开辐照度校正。");
    return;
  }
  const LiveFrame& live = s.live();
  if (!live.channels || live.channels->empty()) {
    panel_->show_unavailable("等待实时辐照度谱线……");
    return;
  }
  // The stitched spectrum, or of several channels the one that spans most of the visible.
  const SpecChannel* best = nullptr;
  double span = 0.0;
  for (const SpecChannel& ch : *live.channels) {
    const double v = visible_span_nm(ch.wl);
    // The strict comparison from 0 leaves out channels without visible light and keeps the first
    // of equals: spans of 0, 320 and 320 nm pick the second channel.
    if (v > span) {
      span = v;
      best = &ch;
    }
  }
  if (!best) {
    panel_->show_unavailable("实时谱线不含可见光波段（380–780 nm），无法计算光源参数。");
    return;
  }
  panel_->show_spectrum(best->wl, best->intensities, "irradiance");
}

void LightMetricsHost::refresh_markers() {
  if (!panel_->isVisible()) return;
  std::vector<ChromaticityDiagram::Marker> markers;
  // The ticked rows and the current one.
  const auto& entries = ctx_.state->spectra();
  std::set<int> rows = ctx_.state->checked_rows();
  if (ctx_.state->current_row() >= 0) rows.insert(ctx_.state->current_row());
  for (const int row : rows) {
    // Rows are plain numbers, so one that no longer fits the list is skipped instead of read out
    // of bounds.
    if (row < 0 || row >= static_cast<int>(entries.size())) continue;
    const std::size_t i = static_cast<std::size_t>(row);
    const ListEntry& e = entries[i];
    // Entries without metrics give no marker. The colour follows the row as in the plot, so row 12
    // has COLORS[2] in both.
    if (const LightMetrics* m = light_metrics_of(e))
      markers.push_back(
          {QString::fromStdString(e.data.label), QPointF(m->x, m->y), QColor(display::COLORS[i % 10])});
  }
  panel_->diagram()->set_markers(markers);
}

}  // namespace bl
