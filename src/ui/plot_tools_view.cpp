// Plot tools that set the view or mark it: Y max, the maximum marker and
// the reset of the spectrum view.
#include <algorithm>
#include <cmath>
#include <limits>

#include "acquisition_panel.h"
#include "calibration_panel.h"
#include "list_entry.h"
#include "live_plot.h"
#include "manager/pipe_client.h"
#include "plot_tools_panel.h"
#include "spectrum_list_panel.h"
#include "spectrum_view_panel.h"
#include "ui_main.h"
#include "window_context.h"

namespace bl {

namespace {

QString fmt(double v, int decimals) { return QString::number(v, 'f', decimals); }

}  // namespace

// ---------------------------------------------------------------- Y max, max marker

void PlotToolsPanel::_tool_ymax() {
  ctx_.live_plot->unlock_view();
  PlotWidget* p = plot();
  if (p->graphCount() == 0) return;
  try {
    const QCPRange xr = p->xlim();
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int g = 0; g < p->graphCount(); ++g) {
      const auto data = p->graph(g)->data();
      if (data->size() <= 2) continue;
      for (auto it = data->constBegin(); it != data->constEnd(); ++it) {
        if (it->key < xr.lower || it->key > xr.upper || !std::isfinite(it->value)) continue;
        lo = std::min(lo, it->value);
        hi = std::max(hi, it->value);
      }
    }
    if (!std::isfinite(lo)) return;
    const double margin = hi > lo ? 0.05 * (hi - lo) : 1.0;
    p->set_limits(xr, QCPRange(lo - margin, hi + margin));
    p->draw_idle();
  } catch (const std::exception& e) {
    ctx_.set_status(QString("Y 轴适配失败：%1").arg(QString::fromUtf8(e.what())));
  }
}

void PlotToolsPanel::_tool_max() {
  const LiveFrame& live = ctx_.acquisition->live();
  const std::vector<double>* xs = nullptr;
  const std::vector<double>* ys = nullptr;
  QString name;
  int src = -1;
  const int row = ctx_.ui->list_spectra->currentRow();
  std::vector<int> vis;
  for (size_t i = 0; i < ctx_.list->spectra().size(); ++i)
    if (ctx_.list->spectra()[i].data.visible) vis.push_back(static_cast<int>(i));
  auto take = [&](int i) {
    xs = &ctx_.list->spectra()[i].data.wavelengths;
    ys = &ctx_.list->spectra()[i].data.intensities;
    name = QString::fromStdString(ctx_.list->spectra()[i].data.label);
    src = i;
  };
  if (row >= 0 && row < static_cast<int>(ctx_.list->spectra().size())) {
    take(row);
  } else if (vis.size() == 1) {
    take(vis.front());
  } else if (vis.empty() && ctx_.list->live_visible() && live.wl && live.intensities && !live.intensities->empty()) {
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
  const size_t n = std::min(xs->size(), ys->size());
  for (size_t i = 1; i < n; ++i)
    if ((*ys)[i] > (*ys)[best]) best = i;
  const double x = (*xs)[best], y = (*ys)[best];
  const QString unit = ctx_.calibration->_is_irradiance_mode() ? "µW/cm²/nm" : "";
  _clear_max_marker();
  PlotWidget* p = plot();
  // A star is drawn with lines only: its pen must be the gold, not the
  // plot's background colour, or it cannot be seen.
  max_marker_ = p->add_marker(x, y, QCPScatterStyle::ssStar, 14, QColor("#FFD700"), QColor("#FFD700"), 1.5);
  max_marker_text_ = QString("%1\n%2\n@ %3 nm")
                         .arg(name, QString("最大值=%1 %2").arg(fmt(y, 4), unit).trimmed(), fmt(x, 2));
  AnnotationStyle st;
  st.color = QColor("#FFD700");
  st.edge = st.color;
  st.size_pt = 9;
  max_marker_label_ = p->add_annotation(x, y, 10, 14, max_marker_text_, st);
  p->keep_inside(max_marker_label_, {p->legend_rect()});
  max_marker_src_ = src;
  p->draw_idle();
  ctx_.set_status(QString("%1 最大值：%2 %3").arg(name, fmt(y, 4), unit).trimmed() + QString("  @ %1 nm").arg(fmt(x, 2)));
}

// ---------------------------------------------------------------- reset

void PlotToolsPanel::_tool_reset() {
  _clear_all_cursors();
  _clear_all_fwhm();
  plot()->set_nav_mode(PlotWidget::NavMode::None);
  plot()->draw_idle();
  active_tool_ = "pan";
  ctx_.ui->btn_tool_pan->setChecked(true);
  _apply_reset_spectrum_view();
  plot()->set_nav_mode(PlotWidget::NavMode::Pan);
}

namespace {

std::optional<std::pair<double, double>> span_of(const std::vector<double>& v) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double x : v) {
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
  return std::make_pair(lo, hi);
}

}  // namespace

std::optional<QCPRange> PlotToolsPanel::_compute_reset_xlim() const {
  const LiveFrame& live = ctx_.acquisition->live();
  if (ctx_.is_raman_active()) {
    std::optional<std::pair<double, double>> s;
    if (live.wl) s = span_of(*live.wl);
    if (!s) {
      for (const ListEntry& e : ctx_.list->spectra())
        if (e.data.visible && e.data.data_type == "raman_shift" && !e.data.wavelengths.empty()) {
          s = span_of(e.data.wavelengths);
          break;
        }
    }
    if (!s) return std::nullopt;
    return QCPRange(s->first - display::RESET_X_MARGIN_RAMAN_CM1, s->second + display::RESET_X_MARGIN_RAMAN_CM1);
  }
  const double m = display::RESET_X_MARGIN_NM;
  if (auto pc = ctx_.pipe_client()) {
    {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (const auto& [cid, axis] : pc->channel_axes()) {
        if (axis.empty()) continue;
        if (auto s = span_of(axis)) {
          lo = std::min(lo, s->first);
          hi = std::max(hi, s->second);
        }
      }
      if (!std::isfinite(lo)) {
        if (auto s = span_of(pc->wavelengths())) {
          lo = s->first;
          hi = s->second;
        }
      }
      if (std::isfinite(lo) && std::isfinite(hi)) return QCPRange(lo - m, hi + m);
    }
  }
  if (live.wl) {
    if (auto s = span_of(*live.wl); s && s->second > 200) return QCPRange(s->first - m, s->second + m);
  }
  for (const ListEntry& e : ctx_.list->spectra()) {
    if (!e.data.visible || e.data.wavelengths.empty() || e.data.data_type == "raman_shift") continue;
    if (auto s = span_of(e.data.wavelengths); s && s->second > 200) return QCPRange(s->first - m, s->second + m);
  }
  return std::nullopt;
}

QCPRange PlotToolsPanel::_compute_reset_ylim() const {
  const LiveFrame& live = ctx_.acquisition->live();
  const QString yl = ctx_.view->_get_ylabel();
  const double full = display::SPECTROMETER_ADC_FULLSCALE + display::RESET_Y_OVER_ADC;
  auto collect = [this, &live] {
    std::vector<double> v;
    auto add = [&v](const std::vector<double>& a) {
      for (double x : a)
        if (std::isfinite(x)) v.push_back(x);
    };
    if (live.intensities) add(*live.intensities);
    if (live.channels)
      for (const SpecChannel& ch : *live.channels) add(ch.intensities);
    for (const ListEntry& e : ctx_.list->spectra())
      if (e.data.visible) add(e.data.intensities);
    return v;
  };
  if (yl == "Count") return QCPRange(0, full);
  if (yl == "µW·cm⁻²·nm⁻¹") {
    const auto v = collect();
    if (v.empty()) return QCPRange(0, 1);
    const double m = *std::max_element(v.begin(), v.end());
    return QCPRange(0, std::max(1.12 * m + 1, m + 1));
  }
  if (yl.contains("透过率") || yl.contains("反射率")) return QCPRange(0, 105);
  if (yl.contains("吸收度")) {
    const auto v = collect();
    if (v.empty()) return QCPRange(0, 1);
    const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
    const double pad = *mx > *mn ? 0.08 * (*mx - *mn) : 0.5;
    return QCPRange(*mn - pad, *mx + pad);
  }
  return QCPRange(0, full);
}

void PlotToolsPanel::_apply_reset_spectrum_view() {
  const auto xl = _compute_reset_xlim();
  const QCPRange yl = _compute_reset_ylim();
  if (!xl) {
    ctx_.live_plot->unlock_view();
    plot()->home();
  } else {
    ctx_.live_plot->lock_view(*xl, yl);
  }
  ctx_.live_plot->_replot_current_view();
}

}  // namespace bl
