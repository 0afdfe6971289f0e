// Drawing the live frame and the spectrum list into the plot.
#include "live_plot.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "analysis/peak_lines.h"
#include "legend_placement.h"
#include "list_entry.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

namespace {

bool is_rta(const QString& mode) {
  return mode == "R" || mode == "T" || mode == "A";
}

// Keeps the points with lo <= x (only when lo > 0) and x <= hi.
void truncate_xy(std::vector<double>& x, std::vector<double>& y, double lo, double hi) {
  std::vector<double> nx, ny;
  const size_t n = std::min(x.size(), y.size());
  nx.reserve(n);
  ny.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (lo > 0 && !(x[i] >= lo)) continue;
    if (!(x[i] <= hi)) continue;
    nx.push_back(x[i]);
    ny.push_back(y[i]);
  }
  x.swap(nx);
  y.swap(ny);
}

}  // namespace

namespace {

QCPRange qcp(const AxisRange& r) {
  return QCPRange(r.lower, r.upper);
}

}  // namespace

LivePlot::LivePlot(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx), st_(*ctx.state) {
  // While the zoom tool is active, the view the user reached is kept.
  connect(ctx.plot(), &QCustomPlot::afterReplot, this, [this] {
    if (st_.active_tool() != "zoom") return;
    lock_view(ctx_.plot()->xlim(), ctx_.plot()->ylim());
  });
  connect(ctx.state, &WindowState::redraw_requested, this, &LivePlot::redraw);
  connect(ctx.state, &WindowState::restart_requested, this, [this] {
    st_.unlock_all_views();
    _draw_empty_plot();
  });
}

bool LivePlot::user_zoomed() const {
  return st_.locked_view().has_value();
}

void LivePlot::lock_view(const QCPRange& x, const QCPRange& y) {
  st_.lock_view(LockedView{{x.lower, x.upper}, {y.lower, y.upper}});
}

void LivePlot::unlock_view() {
  st_.unlock_view();
}

void LivePlot::redraw(Redraw what) {
  const LiveFrame& live = st_.live();
  switch (what) {
    case Redraw::Current:
      _replot_current_view();
      break;
    case Redraw::All:
      _replot_all();
      break;
    case Redraw::Empty:
      _draw_empty_plot();
      break;
    case Redraw::Tab:
      if (live.wl && live.intensities)
        _replot_live(*live.wl, *live.intensities);
      else if (!st_.spectra().empty())
        _replot_all();
      else
        _draw_empty_plot();
      break;
  }
}

std::vector<int> LivePlot::drawn_entries() const {
  std::vector<int> out;
  for (int i : visible_entries())
    if (!st_.entries_off_axis().count(i)) out.push_back(i);
  return out;
}

std::vector<int> LivePlot::visible_entries() const {
  std::vector<int> vis;
  const auto& spectra = st_.spectra();
  for (size_t i = 0; i < spectra.size(); ++i)
    if (spectra[i].data.visible) vis.push_back(static_cast<int>(i));
  return vis;
}

void LivePlot::_apply_plot_style() {
  ctx_.plot()->apply_style(st_.xlabel(), st_.ylabel());
}

void LivePlot::set_view_note(const QString& note) {
  PlotWidget* p = ctx_.plot();
  if (note.isEmpty() && !note_) return;
  if (note_ && note_->text() == note) return;
  if (note.isEmpty()) {
    p->plotLayout()->remove(note_);
    p->plotLayout()->simplify();
  } else if (note_) {
    note_->setText(note);
  } else {
    // A line above the axes: it covers no data, and stays while the tab
    // cannot show what it stands for.
    p->plotLayout()->insertRow(0);
    note_ = new QCPTextElement(p, note, plot_style::plot_font(10));
    note_->setObjectName("view_note");
    note_->setTextColor(QColor("#E8A040"));
    note_->setMargins(QMargins(0, 4, 0, 0));
    p->plotLayout()->addElement(0, 0, note_);
  }
  // The axes take their new height now, before anything is placed in them.
  QCPLayoutGrid* grid = p->plotLayout();
  grid->setOuterRect(p->viewport());
  grid->update(QCPLayoutElement::upPreparation);
  grid->update(QCPLayoutElement::upMargins);
  grid->update(QCPLayoutElement::upLayout);
}

void LivePlot::_draw_empty_plot() {
  forget_live_scene();
  set_view_note({});
  PlotWidget* p = ctx_.plot();
  p->clear_axes();
  p->apply_style(QString(), QString());
  for (QCPAxis* ax : {p->xAxis, p->yAxis}) {
    ax->setTickLabelColor(QColor("#888888"));
    ax->setTickPen(QPen(QColor("#888888")));
    ax->setSubTickPen(QPen(QColor("#888888")));
  }
  p->set_axis_labels("波长 (nm)", st_.ylabel(), QColor("#888888"));
  auto* t = p->add_centered_text("采集后此处显示谱线图\n\n打开 CSV 文件或开始采集", QColor("#666666"), 13);
  t->setObjectName("empty_plot_text");
  const auto [x, y] = sensible_view();
  p->set_limits(x, y);
  p->draw_now();
  ++redraw_count_;
}

std::pair<QCPRange, QCPRange> LivePlot::sensible_view() const {
  // The devices' span (or the data's), else the range of the usual detectors;
  // the y range of the current unit.
  std::optional<QCPRange> x;
  if (const auto r = st_.reset_xlim()) x = qcp(*r);
  if (!x) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const ListEntry& e : st_.spectra())
      for (double w : e.data.wavelengths)
        if (std::isfinite(w)) {
          lo = std::min(lo, w);
          hi = std::max(hi, w);
        }
    if (lo < hi) x = QCPRange(lo - display::RESET_X_MARGIN_NM, hi + display::RESET_X_MARGIN_NM);
  }
  return {x.value_or(QCPRange(300, 1100)), qcp(st_.reset_ylim())};
}

void LivePlot::apply_limits() {
  PlotWidget* p = ctx_.plot();
  if (const auto locked = st_.locked_view()) {
    p->set_limits(qcp(locked->x), qcp(locked->y));
  } else if (p->graphCount() == 0) {
    const auto [x, y] = sensible_view();
    p->set_limits(x, y);
  } else {
    p->autoscale();
  }
}

void LivePlot::show_legend_clear_of_data(bool legend) {
  PlotWidget* p = ctx_.plot();
  bool has_legend_items = false;
  for (int i = 0; i < p->graphCount(); ++i)
    if (p->legend->hasItemWithPlottable(p->graph(i))) has_legend_items = true;
  p->show_legend(legend && has_legend_items);
  // Before the marks are placed: their labels keep clear of the legend.
  apply_limits();
  place_legend_clear_of_data(p);
  live_hidden_before_ = 0;
  // The legend's new corner takes effect with the next layout; the marks'
  // labels read its rectangle now.
  p->axisRect()->insetLayout()->update(QCPLayoutElement::upLayout);
}

void LivePlot::finish_plot() {
  PlotWidget* p = ctx_.plot();
  apply_limits();
  if (p->graphCount() == 0) {
    // Nothing to draw (every curve hidden): say so instead of a blank plot.
    const bool entries = !st_.spectra().empty();
    p->add_centered_text(
         entries ? "所有谱线已隐藏\n（点击眼睛图标显示）" : "采集后此处显示谱线图\n\n打开 CSV 文件或开始采集",
         QColor("#666666"), 13)
        ->setObjectName(entries ? "hidden_plot_text" : "empty_plot_text");
  }
  p->draw_now();
  ++redraw_count_;
}

LivePlot::Scene LivePlot::scene_of(const Frame& channels) const {
  Scene s;
  s.acquiring = ctx_.is_acquiring();
  s.live_visible = st_.live_visible();
  s.view_mode = st_.view_mode();
  s.note = st_.missing_for_view();
  s.tab = static_cast<int>(st_.view_role());
  s.irr_trunc =
      st_.irr_range().second > 0 && st_.view_role() == SpectrumTab::Irradiance && st_.irradiance_shown();
  s.zoomed = user_zoomed();
  s.peak_line_pct = st_.peak_line_pct();
  for (const SpecChannel& ch : channels) s.channel_ids.push_back(ch.channel_id);
  for (const ListEntry& e : st_.spectra())
    s.entries.emplace_back(e.data.wavelengths.data(), e.data.intensities.data(), e.data.intensities.size(),
                           e.data.visible, e.data.label);
  if (const auto& preview = st_.library_preview()) s.preview = &*preview;
  return s;
}

std::vector<double> LivePlot::live_x(const SpecChannel& ch, std::vector<double>& y) const {
  const auto xs = st_.x_of(ch.wl, ch.wl_nm);
  std::vector<double> x(xs.begin(), xs.end());
  const auto [irr_lo, irr_hi] = st_.irr_range();
  if (irr_hi > 0 && st_.view_role() == SpectrumTab::Irradiance && st_.irradiance_shown())
    truncate_xy(x, y, irr_lo, irr_hi);
  return x;
}

void LivePlot::remember_live_scene(const Frame& channels, int first_extra_graph, int first_extra_item) {
  remember_live_extras(first_extra_graph, first_extra_item);
  live_scene_ = scene_of(channels);
}

void LivePlot::remember_live_extras(int first_extra_graph, int first_extra_item) {
  PlotWidget* p = ctx_.plot();
  extra_graphs_.clear();
  extra_items_.clear();
  for (int i = first_extra_graph; i < p->graphCount(); ++i) extra_graphs_.emplace_back(p->graph(i));
  for (int i = first_extra_item; i < p->itemCount(); ++i) extra_items_.emplace_back(p->item(i));
  graphs_after_ = p->graphCount();
  items_after_ = p->itemCount();
}

bool LivePlot::update_live_layer(const Frame& channels) {
  PlotWidget* p = ctx_.plot();
  if (!live_scene_ || p->graphCount() != graphs_after_ || p->itemCount() != items_after_) return false;
  // Redrawing the live layer leaves what the scene is made of as it was, so
  // the scene taken here is the one remembered: each list entry is looked at
  // once a frame.
  Scene now = scene_of(channels);
  if (!(now == *live_scene_)) return false;
  const bool live_drawn = now.live_visible && now.acquiring;
  if (live_drawn && live_graphs_.size() != channels.size()) return false;
  for (const auto& g : live_graphs_)
    if (!g) return false;
  for (const auto& g : extra_graphs_)
    if (g) p->removeGraph(g);
  for (const auto& it : extra_items_) p->remove_item_safe(it);
  if (live_drawn) {
    for (size_t i = 0; i < channels.size(); ++i) {
      const SpecChannel& ch = channels[i];
      std::vector<double> y = st_.transform_live_channel(ch.channel_id, ch.wl, ch.intensities);
      const std::vector<double> x = live_x(ch, y);
      PlotWidget::set_curve_data(live_graphs_[i], x, y);
    }
  }
  const int g0 = p->graphCount(), i0 = p->itemCount();
  if (!is_rta(now.view_mode) && live_drawn) {
    p->set_live_drawing(true);
    draw_live_peak_extras();
    p->set_live_drawing(false);
  }
  // The view follows the data, but not every flicker of the noise: the old
  // range stays while it holds the data with little to spare, so most frames
  // repaint the live layer alone.
  const QCPRange ox = p->xlim(), oy = p->ylim();
  apply_limits();
  auto holds = [](const QCPRange& old, const QCPRange& wanted) {
    // `wanted` is the data's extent with 5 % margins on each side.
    const double margin = wanted.size() / 22.0;
    return old.lower <= wanted.lower + margin && wanted.upper - margin <= old.upper &&
           old.size() <= 1.25 * wanted.size();
  };
  if (!user_zoomed() && holds(ox, p->xlim()) && holds(oy, p->ylim())) p->set_limits(ox, oy);
  remember_live_extras(g0, i0);
  live_scene_ = std::move(now);
  // The live curves moved under the legend: it goes to a clearer corner,
  // and the marks' labels make way for it there. Only the live curves moved,
  // so only their points are looked at, and the corners are weighed again
  // only when they newly reach under it (not at every frame of a curve that
  // stays under a legend no corner keeps clear).
  std::vector<const QCPGraph*> live;
  for (const auto& g : live_graphs_) live.push_back(g.data());
  const int hidden = points_under_legend(*p, live);
  const bool newly_hidden = hidden > 0 && live_hidden_before_ == 0;
  live_hidden_before_ = hidden;
  if (newly_hidden && place_legend_clear_of_data(p)) {
    p->axisRect()->insetLayout()->update(QCPLayoutElement::upLayout);
    emit marks_wanted();
    remember_live_extras(g0, i0);
    p->draw_now();
  } else if (p->xlim() == ox && p->ylim() == oy)
    p->replot_live_layer();
  else
    p->draw_now();
  ++redraw_count_;
  return true;
}

void LivePlot::_replot_live_multi(const Frame& channels) {
  if (update_live_layer(channels)) return;
  PlotWidget* p = ctx_.plot();
  p->clear_axes();
  _apply_plot_style();
  set_view_note(st_.missing_for_view());
  const bool acquiring = ctx_.is_acquiring();
  const bool live_visible = st_.live_visible();
  live_graphs_.clear();
  if (live_visible && acquiring) {
    p->set_live_drawing(true);
    for (size_t i = 0; i < channels.size(); ++i) {
      const SpecChannel& ch = channels[i];
      std::vector<double> y = st_.transform_live_channel(ch.channel_id, ch.wl, ch.intensities);
      const std::vector<double> x = live_x(ch, y);
      live_graphs_.emplace_back(
          p->add_curve(x, y, QColor(display::LIVE_COLORS[i % 4]), 0.9, QString("通道%1").arg(ch.channel_id)));
    }
    p->set_live_drawing(false);
  }
  const bool rta = is_rta(st_.view_mode());
  if (!rta) {
    _plot_visible_snapshots();
    apply_limits();  // the extras place their labels in the final view
    if (st_.peak_line_pct() > 0 && !acquiring) emit entries_drawn(drawn_entries());
    emit scene_redrawn();
  } else {
    apply_limits();
  }
  show_legend_clear_of_data(true);
  emit marks_wanted();
  const int g0 = p->graphCount(), i0 = p->itemCount();
  if (!rta) {
    if (live_visible && acquiring) {
      p->set_live_drawing(true);
      draw_live_peak_extras();
      p->set_live_drawing(false);
    }
  }
  finish_plot();
  remember_live_scene(channels, g0, i0);
}

void LivePlot::draw_live_peak_extras() {
  const LiveFrame& live = st_.live();
  if (!live.latest_peak || !(live.latest_peak->intensity > 0)) return;
  PlotWidget* p = ctx_.plot();
  const PeakResult& pk = *live.latest_peak;
  const QColor red("#FF6B6B");
  p->add_marker(pk.wl_nm, pk.intensity, QCPScatterStyle::ssTriangleInverted, 8, red, Qt::white, 0.8);
  AnnotationStyle st;
  st.color = red;
  st.edge = red;
  st.size_pt = 8;
  p->add_annotation(pk.wl_nm, pk.intensity, 10, 12,
                    QString("Peak=%1%2 (%3)")
                        .arg(pk.wl_nm, 0, 'f', 2)
                        .arg(st_.raman_active() ? "cm⁻¹" : "nm")
                        .arg(pk.intensity, 0, 'f', 2),
                    st);
  const double pct = st_.peak_line_pct();
  if (!(pct > 0) || !live.wl || !live.intensities) return;
  try {
    const std::vector<double> pcts{pct};
    const auto lines = calc_peak_lines(*live.wl, *live.intensities, pk, pcts);
    if (lines.empty() || lines.front().wl_intersects.empty()) return;
    const auto& line = lines.front();
    const QColor orange("#FFA500");
    p->add_hline(line.intensity_value, orange, 0.8, 0.8, Qt::DashLine);
    for (double wx : line.wl_intersects) p->add_vline(wx, orange, 0.6, 0.6, Qt::DotLine);
    QString text = QString("%1%线 (%2)").arg(pct, 0, 'f', 0).arg(line.intensity_value, 0, 'f', 2);
    if (line.wl_intersects.size() >= 2) {
      const auto bw = calc_band_width_at_percentage(*live.wl, *live.intensities, pk, pct);
      text += QString("\nΔλ=%1nm [%2~%3]")
                  .arg(bw.delta_wl, 0, 'f', 2)
                  .arg(bw.wl_lower, 0, 'f', 1)
                  .arg(bw.wl_upper, 0, 'f', 1);
    }
    AnnotationStyle ls;
    ls.color = orange;
    ls.edge = orange;
    ls.align = Qt::AlignLeft | Qt::AlignTop;
    p->add_annotation(line.wl_intersects.front(), line.intensity_value, 10, -18, text, ls);
  } catch (const std::exception& e) {
    // The peak line is an aid drawn on every frame: the failure is logged,
    // not put in the status bar where it would hide the live read-outs.
    spdlog::warn("live peak line: {}", e.what());
  }
}

void LivePlot::_replot_live(std::span<const double> wl, std::span<const double> y) {
  forget_live_scene();
  PlotWidget* p = ctx_.plot();
  p->clear_axes();
  _apply_plot_style();
  set_view_note(st_.missing_for_view());
  const std::vector<double> ty = st_.transform_live_channel(0, wl, y);
  p->add_curve(st_.x_of(wl, st_.live().wl_nm), ty, QColor("#4A90D9"), 0.9, "实时");
  if (!is_rta(st_.view_mode())) {
    _plot_visible_snapshots();
    apply_limits();
    emit scene_redrawn();
  } else {
    apply_limits();
  }
  show_legend_clear_of_data(true);
  emit marks_wanted();
  finish_plot();
}

void LivePlot::_replot_current_view() {
  const LiveFrame& live = st_.live();
  if (live.channels && !live.channels->empty())
    _replot_live_multi(*live.channels);
  else if (live.wl && live.intensities)
    _replot_live(*live.wl, *live.intensities);
  else
    _replot_all();
}

int LivePlot::_plot_visible_snapshots(const QString& unit) {
  int drawn = 0;
  const QString want = unit.isEmpty() ? st_.view_unit() : unit;
  const auto& spectra = st_.spectra();
  std::set<int> off_axis;
  for (size_t i = 0; i < spectra.size(); ++i) {
    const ListEntry& e = spectra[i];
    if (!e.data.visible) continue;
    // A curve of another unit would set the scale of an axis it does not
    // belong on; it is left out, and its row says so.
    if (st_.entry_unit(e) != want) {
      off_axis.insert(static_cast<int>(i));
      continue;
    }
    ctx_.plot()->add_curve(st_.x_of(e.data.wavelengths, e.wl_nm), e.data.intensities,
                           QColor(display::COLORS[i % 10]), 0.9, QString::fromStdString(e.data.label));
    ++drawn;
  }
  if (const auto& preview = st_.library_preview()) {
    const LibraryRecord& r = *preview;
    const QString name = QString::fromStdString(r.name.empty() ? r.record_id : r.name);
    QCPGraph* g = ctx_.plot()->add_curve(r.wl, r.reflectance, QColor("#DDDDDD"), 1.2, "谱库：" + name);
    QPen pen = g->pen();
    pen.setStyle(Qt::DashLine);
    g->setPen(pen);
    ++drawn;
  }
  st_.set_entries_off_axis(std::move(off_axis));
  return drawn;
}

void LivePlot::_replot_all() {
  forget_live_scene();
  set_view_note({});
  PlotWidget* p = ctx_.plot();
  p->clear_axes();
  _apply_plot_style();
  const auto& spectra = st_.spectra();
  const auto& preview = st_.library_preview();
  const std::vector<int> vis = visible_entries();
  if (vis.empty() && !preview) {
    if (spectra.empty()) {
      _draw_empty_plot();
      return;
    }
    p->add_centered_text("所有谱线已隐藏\n（点击眼睛图标显示）", QColor("#666666"), 13)
        ->setObjectName("hidden_plot_text");
    apply_limits();
    p->draw_now();
    ++redraw_count_;
    return;
  }
  const std::string& t0 = vis.empty() ? preview->measurement_type : spectra[vis.front()].data.data_type;
  // The first visible entry sets the axes; entries of other units are left out.
  const QString unit = vis.empty() ? QString() : st_.entry_unit(spectra[vis.front()]);
  QString ylabel;
  if (t0 == "reflectance" || t0 == "transmittance" || t0 == "absorbance")
    ylabel = display::ylabel_for_type(t0);
  else if (t0 == "irradiance")
    ylabel = "µW·cm⁻²·nm⁻¹";
  else
    ylabel = "Count";
  const QString xlabel = unit.startsWith("cm-1") ? "Raman Shift (cm⁻¹)" : "波长 (nm)";
  p->set_axis_labels(xlabel, ylabel, QColor("#AAAAAA"));
  _plot_visible_snapshots(unit.isEmpty() ? QString("-") : unit);
  std::vector<int> drawn;
  for (int i : vis)
    if (!st_.entries_off_axis().count(i)) drawn.push_back(i);
  apply_limits();
  if (st_.peak_line_pct() > 0) emit entries_drawn(drawn);
  emit scene_redrawn();
  show_legend_clear_of_data(drawn.size() <= 8);
  emit marks_wanted();
  finish_plot();
}

}  // namespace bl
