// Plot tools that set the view or mark it: Y max, the maximum marker and
// the reset of the spectrum view.
#include <algorithm>
#include <cmath>
#include <limits>

#include "list_entry.h"
#include "manager/pipe_client.h"
#include "plot_tools_panel.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

namespace {

QString fmt(double v, int decimals) {
  return QString::number(v, 'f', decimals);
}

}  // namespace

// ---------------------------------------------------------------- Y max, max marker

void PlotToolsPanel::_tool_ymax() {
  // Comes before the empty-plot return, so the view lock is given up even when there is nothing to
  // fit.
  ctx_.state->unlock_view();
  PlotWidget* p = plot();
  if (p->graphCount() == 0) return;
  try {
    const QCPRange xr = p->xlim();
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int g = 0; g < p->graphCount(); ++g) {
      const auto data = p->graph(g)->data();
      // Graphs of one or two points do not count towards the fit; the star that _tool_max adds is
      // a graph of a single point.
      if (data->size() <= 2) continue;
      for (auto it = data->constBegin(); it != data->constEnd(); ++it) {
        if (it->key < xr.lower || it->key > xr.upper || !std::isfinite(it->value)) continue;
        lo = std::min(lo, it->value);
        hi = std::max(hi, it->value);
      }
    }
    // lo is still infinite when no finite value lies within the shown x range, and then the limits
    // stay as they are.
    if (!std::isfinite(lo)) return;
    // Values from 100 to 300 get a margin of 10 and limits of 90 to 310; a flat curve at 5 gets 4
    // to 6, so the range never collapses to zero height.
    const double margin = hi > lo ? 0.05 * (hi - lo) : 1.0;
    p->set_limits(xr, QCPRange(lo - margin, hi + margin));
    p->draw_idle();
  } catch (const std::exception& e) {
    ctx_.set_status(QString("Y 轴适配失败：%1").arg(QString::fromUtf8(e.what())));
  }
}

void PlotToolsPanel::_tool_max() {
  const LiveFrame& live = ctx_.state->live();
  const std::vector<double>* xs = nullptr;
  const std::vector<double>* ys = nullptr;
  QString name;
  int src = -1;
  const int row = ctx_.ui->list_spectra->currentRow();
  std::vector<int> vis;
  for (size_t i = 0; i < ctx_.state->spectra().size(); ++i)
    if (ctx_.state->spectra()[i].data.visible) vis.push_back(static_cast<int>(i));
  // Keeps pointers, not copies, so the spectra must not change until the maximum has been read
  // through them.
  auto take = [&](int i) {
    xs = &ctx_.state->spectra()[i].data.wavelengths;
    ys = &ctx_.state->spectra()[i].data.intensities;
    name = QString::fromStdString(ctx_.state->spectra()[i].data.label);
    src = i;
  };
  // The selected row wins even if that spectrum is hidden, then the only visible one. The live
  // frame is used only when no stored spectrum is visible; with two visible and no row selected,
  // the user is asked to choose.
  if (row >= 0 && row < static_cast<int>(ctx_.state->spectra().size())) {
    take(row);
  } else if (vis.size() == 1) {
    take(vis.front());
  } else if (vis.empty() && ctx_.state->live_visible() && live.wl && live.intensities &&
             !live.intensities->empty()) {
    xs = &*live.wl;
    ys = &*live.intensities;
    name = "实时谱线";
    src = -1;
  }
  if (!xs || ys->empty() || xs->empty()) {
    ctx_.set_status("请先在谱线管理中选择一条谱线（或仅显示一条谱线）");
    return;
  }
  size_t best = 0;
  // The shorter array bounds the search. The strict comparison keeps the first of equal maxima: 3,
  // 7, 7 gives index 1.
  const size_t n = std::min(xs->size(), ys->size());
  for (size_t i = 1; i < n; ++i)
    if ((*ys)[i] > (*ys)[best]) best = i;
  const double x = (*xs)[best], y = (*ys)[best];
  const QString unit = ctx_.state->irradiance_shown() ? "µW/cm²/nm" : "";
  // Reached only once a source with data is found, so a failed call leaves the previous marker on
  // the plot.
  _clear_max_marker();
  PlotWidget* p = plot();
  // A star is drawn with lines only: its pen must be the gold, not the
  // plot's background colour, or it cannot be seen.
  max_marker_ = p->add_marker(x, y, QCPScatterStyle::ssStar, 14, QColor("#FFD700"), QColor("#FFD700"), 1.5);
  max_marker_text_ =
      QString("%1\n%2\n@ %3 nm").arg(name, QString("最大值=%1 %2").arg(fmt(y, 4), unit).trimmed(), fmt(x, 2));
  AnnotationStyle st;
  st.color = QColor("#FFD700");
  st.edge = st.color;
  st.size_pt = 9;
  max_marker_label_ = p->add_annotation(x, y, 10, 14, max_marker_text_, st);
  p->keep_inside(max_marker_label_, {p->legend_rect()});
  max_marker_src_ = src;
  p->draw_idle();
  ctx_.set_status(QString("%1 最大值：%2 %3").arg(name, fmt(y, 4), unit).trimmed() +
                  QString("  @ %1 nm").arg(fmt(x, 2)));
}

// ---------------------------------------------------------------- reset

void PlotToolsPanel::_tool_reset() {
  _clear_all_cursors();
  _clear_all_fwhm();
  plot()->set_nav_mode(PlotWidget::NavMode::None);
  plot()->draw_idle();
  set_tool("pan");
  ctx_.ui->btn_tool_pan->setChecked(true);
  _apply_reset_spectrum_view();
  // Mode None above switched dragging off; setting Pan last makes it work again after the view has
  // been reset.
  plot()->set_nav_mode(PlotWidget::NavMode::Pan);
}

// An empty result means that the state has no x range to reset to; _apply_reset_spectrum_view then
// goes to the plot's home view.
std::optional<QCPRange> PlotToolsPanel::_compute_reset_xlim() const {
  const auto r = ctx_.state->reset_xlim();
  if (!r) return std::nullopt;
  return QCPRange(r->lower, r->upper);
}

QCPRange PlotToolsPanel::_compute_reset_ylim() const {
  const AxisRange r = ctx_.state->reset_ylim();
  return QCPRange(r.lower, r.upper);
}

void PlotToolsPanel::_apply_reset_spectrum_view() {
  const auto xl = _compute_reset_xlim();
  const QCPRange yl = _compute_reset_ylim();
  // Without an x range the computed y range is not used either, and home() changes nothing until
  // an autoscale has stored a home view.
  if (!xl) {
    ctx_.state->unlock_view();
    plot()->home();
  } else {
    lock_view(*xl, yl);
  }
  ctx_.state->request_redraw(Redraw::Current);
}

}  // namespace bl
