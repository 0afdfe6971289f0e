// Plot tools and their drawings on the plot.
#include "plot_tools_panel.h"

#include <spdlog/spdlog.h>
#include <QButtonGroup>
#include <QMenu>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/band_integrator.h"
#include "analysis/coord_query.h"
#include "analysis/peak_lines.h"
#include "list_entry.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

namespace {

// Four exclusive tool buttons choose what the mouse does on the plot: zoom, pan, place wavelength
// cursors or mark bands. Cursors and bands are kept as records with their position, colour and
// finished text; the plot items beside them are only their current drawing, which redraw_marks
// builds anew after a full redraw. Tool, peak line percentage and locked view are passed on to the
// shared WindowState. The peak line works differently: only its percentage and target are kept
// here, and a redraw has to draw or drop it.
QString fmt(double v, int decimals) {
  return QString::number(v, 'f', decimals);
}

}  // namespace

PlotToolsPanel::PlotToolsPanel(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  Ui::MainWindow* ui = ctx.ui;
  tool_group_ = new QButtonGroup(this);
  // One of the four tools is checked at a time. Reset, Y maximum and maximum marker stay outside
  // the group because they act once and do not change the tool.
  tool_group_->setExclusive(true);
  for (QPushButton* b : {ui->btn_tool_zoom, ui->btn_tool_pan, ui->btn_tool_wavelength, ui->btn_tool_fwhm}) {
    b->setCheckable(true);
    tool_group_->addButton(b);
  }
  // setChecked() emits no clicked(), so the navigation mode has to be set by hand.
  ui->btn_tool_pan->setChecked(true);
  plot()->set_nav_mode(PlotWidget::NavMode::Pan);
  connect(ui->btn_tool_zoom, &QPushButton::clicked, this, [this] { _tool_zoom(); });
  connect(ui->btn_tool_pan, &QPushButton::clicked, this, [this] { _tool_pan(); });
  connect(ui->btn_tool_wavelength, &QPushButton::clicked, this, [this] { _tool_wavelength(); });
  connect(ui->btn_tool_fwhm, &QPushButton::clicked, this, [this] { _tool_fwhm(); });
  connect(ui->btn_tool_reset, &QPushButton::clicked, this, [this] { _tool_reset(); });
  connect(ui->btn_tool_ymax, &QPushButton::clicked, this, [this] { _tool_ymax(); });
  connect(ui->btn_tool_max, &QPushButton::clicked, this, [this] { _tool_max(); });

  PlotWidget* p = plot();
  connect(p, &PlotWidget::wheel_zoom, this, &PlotToolsPanel::_on_scroll_zoom);
  connect(p, &QWidget::customContextMenuRequested, this, &PlotToolsPanel::_show_plot_context_menu);
  // The connection is permanent; the flag decides whether a click places a cursor.
  // _tool_wavelength raises it and _clear_all_cursors lowers it.
  connect(p, &PlotWidget::left_clicked, this, [this](QPointF pixel) {
    if (!cursor_handler_connected_) return;
    if (const auto d = plot()->pixel_to_data(pixel)) _on_cursor_click(d->x());
  });
  connect(p, &PlotWidget::span_selected, this, &PlotToolsPanel::_on_span_selected);
  // A pan keeps its view like a zoom: the next frame must not undo it.
  connect(p, &PlotWidget::view_panned, this, [this] { lock_view(plot()->xlim(), plot()->ylim()); });
  connect(p, &PlotWidget::label_pressed, this, [this](QCPItemText* t) {
    for (const auto& r : fwhm_regions_) {
      if (r.label == t) {
        // While a band label is dragged the span selector is off, or the same mouse movement would
        // also select a new band.
        label_dragging_ = true;
        plot()->set_span_selector_active(false);
      }
    }
  });
  connect(p, &PlotWidget::label_released, this, [this](QCPItemText*) {
    if (!label_dragging_) return;
    label_dragging_ = false;
    // The selector comes back only if the band tool is still the active one.
    if (span_selector_created_ && active_tool_ == "fwhm") plot()->set_span_selector_active(true);
  });
  connect(ctx.state, &WindowState::restart_requested, this, [this] { reset_for_restart(); });
}

PlotWidget* PlotToolsPanel::plot() const {
  return ctx_.plot();
}

// Sets only the name here and in the shared state; the button and the navigation mode are up to
// the caller.
void PlotToolsPanel::set_tool(const QString& tool) {
  active_tool_ = tool;
  ctx_.state->set_active_tool(tool);
}

// Zero stands for no line; the menu tests for a value above 0.
void PlotToolsPanel::set_peak_line(double pct) {
  peak_line_pct_ = pct;
  ctx_.state->set_peak_line_pct(pct);
}

void PlotToolsPanel::lock_view(const QCPRange& x, const QCPRange& y) {
  ctx_.state->lock_view(LockedView{{x.lower, x.upper}, {y.lower, y.upper}});
}

// Runs in index order because draw_cursor(i) keeps clear of the labels below i, and those have
// already been redrawn by then.
void PlotToolsPanel::redraw_marks() {
  // A full redraw removed every item; the records stay and are drawn anew.
  for (int i = 0; i < static_cast<int>(cursors_.size()); ++i) {
    plot()->remove_item_safe(cursors_[i].line);
    plot()->remove_item_safe(cursors_[i].label);
    draw_cursor(i);
  }
  for (int i = 0; i < static_cast<int>(fwhm_regions_.size()); ++i) {
    FwhmRegion& r = fwhm_regions_[i];
    for (QCPAbstractItem* it :
         {static_cast<QCPAbstractItem*>(r.span), static_cast<QCPAbstractItem*>(r.left),
          static_cast<QCPAbstractItem*>(r.right), static_cast<QCPAbstractItem*>(r.label)})
      plot()->remove_item_safe(it);
    draw_fwhm_region(i);
  }
}

// Also stops clicks from placing cursors, so a tool that wants them must raise the flag after this
// call.
void PlotToolsPanel::_clear_all_cursors() {
  cursor_handler_connected_ = false;
  for (auto& c : cursors_) {
    plot()->remove_item_safe(c.line);
    plot()->remove_item_safe(c.label);
  }
  cursors_.clear();
}

// Also switches the span selector off and forgets it, so that releasing a dragged label cannot
// turn it on again.
void PlotToolsPanel::_clear_all_fwhm() {
  plot()->set_span_selector_active(false);
  span_selector_created_ = false;
  for (auto& r : fwhm_regions_) {
    plot()->remove_item_safe(r.span);
    plot()->remove_item_safe(r.left);
    plot()->remove_item_safe(r.right);
    plot()->remove_item_safe(r.label);
  }
  fwhm_regions_.clear();
}

// The marker is a graph and its label an item, hence the two ways of removal. The pointers are
// nulled so that a second call finds no marker, and source -1 tells _prompt_peak_line_pct that
// there is no marked spectrum.
void PlotToolsPanel::_clear_max_marker() {
  if (max_marker_) plot()->removeGraph(max_marker_);
  plot()->remove_item_safe(max_marker_label_);
  max_marker_ = nullptr;
  max_marker_label_ = nullptr;
  max_marker_text_.clear();
  max_marker_src_ = -1;
}

namespace {

void ensure_pan(PlotWidget* p) {
  p->set_nav_mode(PlotWidget::NavMode::Pan);
}

}  // namespace

// Cursors and bands belong to their own tools, so changing to zoom removes both kinds.
void PlotToolsPanel::_tool_zoom() {
  _clear_all_cursors();
  _clear_all_fwhm();
  set_tool("zoom");
  plot()->set_nav_mode(PlotWidget::NavMode::Zoom);
  plot()->draw_idle();
}

void PlotToolsPanel::_tool_pan() {
  _clear_all_cursors();
  _clear_all_fwhm();
  set_tool("pan");
  ensure_pan(plot());
  plot()->draw_idle();
}

void PlotToolsPanel::_on_scroll_zoom(QPointF pixel, int steps_up) {
  PlotWidget* p = plot();
  if (!p->inside_axes(pixel)) return;
  const auto d = p->pixel_to_data(pixel);
  if (!d) return;
  // The two factors are reciprocal (0.8 × 1.25 = 1), so a step in and a step out at the same point
  // restore the view. Only the sign of steps_up counts, not its size.
  const double f = steps_up > 0 ? 0.8 : 1.25;
  const double cx = d->x(), cy = d->y();
  const QCPRange xr = p->xlim(), yr = p->ylim();
  // Both distances from the pointer shrink by the same factor, so the point under it stays in
  // place. With a view of 400 to 800, the pointer at 500 and f = 0.8, the new view is 420 to 740.
  const QCPRange nx(cx - (cx - xr.lower) * f, cx + (xr.upper - cx) * f);
  const QCPRange ny(cy - (cy - yr.lower) * f, cy + (yr.upper - cy) * f);
  p->set_limits(nx, ny);
  // Locked for the same reason as a pan: the next frame must keep this view.
  lock_view(nx, ny);
  p->draw_idle();
}

// ---------------------------------------------------------------- cursors

void PlotToolsPanel::_tool_wavelength() {
  // A second click on the tool with cursors present removes them and goes back to pan; with none
  // placed yet it only arms the tool again.
  if (active_tool_ == "wavelength" && !cursors_.empty()) {
    _clear_all_cursors();
    set_tool("pan");
    // Checking pan unchecks this button through the exclusive group but triggers no click, so mode
    // and tool are set here as well.
    ctx_.ui->btn_tool_pan->setChecked(true);
    ensure_pan(plot());
    plot()->draw_idle();
    return;
  }
  _clear_all_fwhm();
  plot()->set_nav_mode(PlotWidget::NavMode::None);
  set_tool("wavelength");
  cursor_handler_connected_ = true;
}

// The readings are taken once, at the click, and stored as text. Later frames or a redraw do not
// change them.
void PlotToolsPanel::_on_cursor_click(double x) {
  const LiveFrame& live = ctx_.state->live();
  // The colours repeat after ten: the eleventh cursor has the colour of the first.
  const QString color = display::CURSOR_COLORS[cursors_.size() % 10];
  const bool irr = ctx_.state->irradiance_shown();
  const QString unit = irr ? " µW/cm²/nm" : "";
  std::vector<std::pair<QString, double>> values;
  if (live.wl && live.intensities && ctx_.state->live_visible() && !live.wl->empty()) {
    try {
      // An undefined sample has no reading to show ("nan").
      const double y = query_y_from_x(*live.wl, *live.intensities, x);
      if (std::isfinite(y)) values.emplace_back("实时", y);
    } catch (const std::exception&) {
      // Outside this curve's axis (or too short a curve): no value to show.
    }
  }
  for (const ListEntry& e : ctx_.state->spectra()) {
    if (!e.data.visible) continue;
    try {
      const double y = query_y_from_x(e.data.wavelengths, e.data.intensities, x);
      if (std::isfinite(y)) values.emplace_back(QString::fromStdString(e.data.label), y);
    } catch (const std::exception&) {
      // Outside this curve's axis (or too short a curve): no value to show.
    }
  }
  QStringList lines{fmt(x, 2) + "nm"};
  // A single reading needs no curve name and gets a general one; several are listed by name. With
  // no reading the label holds just the wavelength, such as "546.07nm" for 546.074.
  if (values.size() == 1) {
    lines << QString("%1=%2%3").arg(irr ? "辐照" : "Y", fmt(values[0].second, 4), unit);
  } else {
    for (const auto& [name, y] : values) lines << QString("%1=%2%3").arg(name, fmt(y, 4), unit);
  }
  Cursor c;
  c.x = x;
  c.text = lines.join("\n");
  c.color = color;
  cursors_.push_back(c);
  // The record must be in the list first, since draw_cursor stores the new items in it.
  draw_cursor(static_cast<int>(cursors_.size()) - 1);
  plot()->draw_idle();
}

void PlotToolsPanel::draw_cursor(int index) {
  Cursor& c = cursors_[index];
  PlotWidget* p = plot();
  const QColor col(c.color);
  c.line = p->add_vline(c.x, col, 1.0, 0.9, Qt::DashLine);
  AnnotationStyle st;
  st.color = col;
  st.edge = col;
  st.alpha = 0.8;
  st.margin_pt = 1;
  st.align = Qt::AlignHCenter | Qt::AlignTop;
  // Anchored just below the top of the current view, at 980 for an upper limit of 1000;
  // keep_inside then adjusts the place.
  c.label = p->add_annotation(c.x, 0.98 * p->ylim().upper, 0, 0, c.text, st);
  // Clear of the axes' edges, the legend and the labels placed before.
  std::vector<QRectF> avoid{p->legend_rect()};
  for (int i = 0; i < index; ++i)
    if (cursors_[i].label) avoid.push_back(p->label_rect(cursors_[i].label));
  p->keep_inside(c.label, avoid);
  c.label->setTextAlignment(Qt::AlignHCenter);
  p->set_draggable(c.label);
}

QString PlotToolsPanel::cursor_label_text(int index) const {
  if (index < 0 || index >= static_cast<int>(cursors_.size())) return {};
  return cursors_[index].text;
}

// ---------------------------------------------------------------- band tool

void PlotToolsPanel::_tool_fwhm() {
  if (active_tool_ == "fwhm" && !fwhm_regions_.empty()) {
    _clear_all_fwhm();
    set_tool("pan");
    ctx_.ui->btn_tool_pan->setChecked(true);
    ensure_pan(plot());
    plot()->draw_idle();
    return;
  }
  _clear_all_cursors();
  plot()->set_nav_mode(PlotWidget::NavMode::None);
  set_tool("fwhm");
  // Remembered so that the end of a label drag knows there is a selector to turn on again.
  span_selector_created_ = true;
  plot()->set_span_selector_active(true);
}

void PlotToolsPanel::_on_span_selected(double lo, double hi) {
  const LiveFrame& live = ctx_.state->live();
  // Written as a negation so that NaN limits are refused along with an empty or reversed span.
  if (!(lo < hi)) return;
  if (static_cast<int>(fwhm_regions_.size()) >= display::MAX_FWHM_REGIONS) {
    ctx_.set_status("最多同时显示 4 个 FWHM 区域");
    return;
  }
  const double width = hi - lo;
  const double centre = (lo + hi) / 2;
  double label_y;
  if (live.intensities && !live.intensities->empty()) {
    // Minus infinity marks "no sample in the band" and is caught below. NaN samples do not get
    // through, because std::max keeps best when the comparison fails.
    double best = -std::numeric_limits<double>::infinity();
    if (live.wl) {
      for (size_t i = 0; i < live.wl->size() && i < live.intensities->size(); ++i)
        if ((*live.wl)[i] >= lo && (*live.wl)[i] <= hi) best = std::max(best, (*live.intensities)[i]);
    }
    // A band can fall between two samples, such as 500.2 to 500.8 on a 1 nm grid; the label height
    // then comes from the maximum of the whole curve.
    if (!std::isfinite(best)) best = *std::max_element(live.intensities->begin(), live.intensities->end());
    label_y = 1.05 * best;
  } else {
    // Without a live curve the label sits at 85 % of the view height, at 850 for a view of 0 to
    // 1000.
    const QCPRange yr = plot()->ylim();
    label_y = yr.lower + 0.85 * (yr.upper - yr.lower);
  }
  std::vector<std::pair<QString, double>> integrals;
  // The totals are labelled µW/cm², so they are formed only while irradiance is shown, and among
  // the stored spectra only from those that hold irradiance.
  if (ctx_.state->irradiance_shown()) {
    if (live.wl && live.intensities && ctx_.state->live_visible() && !live.intensities->empty()) {
      try {
        integrals.emplace_back("实时",
                               integrate_band(*live.wl, *live.intensities, lo, hi, "irradiance").integral);
      } catch (const std::exception&) {
        // Outside this curve's axis (or too short a curve): no value to show.
      }
    }
    for (const ListEntry& e : ctx_.state->spectra()) {
      if (!e.data.visible || e.data.data_type != "irradiance") continue;
      try {
        integrals.emplace_back(
            QString::fromStdString(e.data.label),
            integrate_band(e.data.wavelengths, e.data.intensities, lo, hi, "irradiance").integral);
      } catch (const std::exception&) {
        // Outside this curve's axis (or too short a curve): no value to show.
      }
    }
  }
  QStringList lines{QString("宽度 = %1 nm").arg(fmt(width, 2)),
                    QString("%1 ~ %2 nm").arg(fmt(lo, 2), fmt(hi, 2))};
  if (integrals.size() == 1) {
    lines << QString("总辐照 = %1 µW/cm²").arg(fmt(integrals[0].second, 2));
  } else {
    for (const auto& [name, v] : integrals) lines << QString("%1：%2 µW/cm²").arg(name, fmt(v, 2));
  }
  // Limits, text and height are stored as plain values, so the band can be redrawn without the
  // frame it was measured on.
  FwhmRegion r;
  r.color = display::FWHM_COLORS[fwhm_regions_.size() % 4];
  r.text = lines.join("\n");
  r.wl_min = lo;
  r.wl_max = hi;
  r.label_y = label_y;
  r.centre = centre;
  fwhm_regions_.push_back(r);
  draw_fwhm_region(static_cast<int>(fwhm_regions_.size()) - 1);
  plot()->draw_idle();
  // The number is the count after adding, so the first band is #1. The status line gives the width
  // with one decimal more than the label.
  QString status = QString("FWHM #%1：范围 %2–%3 nm  宽度 %4 nm")
                       .arg(fwhm_regions_.size())
                       .arg(fmt(lo, 2), fmt(hi, 2), fmt(width, 3));
  if (integrals.size() == 1) {
    status += QString("  总辐照 %1 µW/cm²").arg(fmt(integrals[0].second, 3));
  } else if (integrals.size() > 1) {
    QStringList parts;
    for (const auto& [name, v] : integrals) parts << QString("%1 %2").arg(name, fmt(v, 3));
    status += "  辐照度: " + parts.join("  ") + " µW/cm²";
  }
  ctx_.set_status(status);
}

void PlotToolsPanel::draw_fwhm_region(int index) {
  FwhmRegion& r = fwhm_regions_[index];
  PlotWidget* p = plot();
  const QColor col(r.color);
  r.span = p->add_vspan(r.wl_min, r.wl_max, col, 0.12, Qt::DashLine, 0.8);
  r.left = p->add_vline(r.wl_min, col, 0.8, 0.7);
  r.right = p->add_vline(r.wl_max, col, 0.8, 0.7);
  AnnotationStyle st;
  st.color = col;
  st.edge = col;
  st.size_pt = 9;
  st.alpha = 0.7;
  st.align = Qt::AlignHCenter | Qt::AlignBottom;
  // Above the top of the view the label would be cut off; it then hangs from
  // the top edge instead.
  double y = r.label_y;
  // Only the local y is lowered; the record keeps its height, so a redraw in a taller view puts
  // the label back above the curve.
  if (y > p->ylim().upper) {
    y = p->ylim().upper;
    st.align = Qt::AlignHCenter | Qt::AlignTop;
  }
  r.label = p->add_annotation(r.centre, y, 0, 0, r.text, st);
  p->keep_inside(r.label, {p->legend_rect()});
  r.label->setTextAlignment(Qt::AlignHCenter);
  p->set_draggable(r.label);
}

QString PlotToolsPanel::fwhm_label_text(int index) const {
  if (index < 0 || index >= static_cast<int>(fwhm_regions_.size())) return {};
  return fwhm_regions_[index].text;
}

void PlotToolsPanel::_remove_fwhm_region(int index) {
  // The index comes from an open menu, and the list may have become shorter by the time the entry
  // is chosen.
  if (index < 0 || index >= static_cast<int>(fwhm_regions_.size())) return;
  FwhmRegion& r = fwhm_regions_[index];
  plot()->remove_item_safe(r.span);
  plot()->remove_item_safe(r.left);
  plot()->remove_item_safe(r.right);
  plot()->remove_item_safe(r.label);
  // Ends the use of r: the following bands move down one place, and their indices change.
  fwhm_regions_.erase(fwhm_regions_.begin() + index);
  plot()->draw_idle();
  ctx_.set_status(QString("已删除 FWHM 区域（剩余 %1 个）").arg(fwhm_regions_.size()));
}

// ---------------------------------------------------------------- context menu, peak lines

QStringList PlotToolsPanel::plot_context_menu_entries(const QPoint& pos) const {
  // Gives the context menu as text without opening it, with "-" for a separator. It repeats the
  // conditions and order of _show_plot_context_menu, so a change to one needs the same change in
  // the other.
  QStringList out;
  const auto d = plot()->pixel_to_data(pos);
  bool hit = false;
  if (d)
    for (const auto& r : fwhm_regions_)
      if (d->x() >= r.wl_min && d->x() <= r.wl_max) hit = true;
  if (hit)
    out << "删除此FWHM区域"
        << "-";
  out << "画峰值线...";
  if (peak_line_pct_ > 0) out << "清除峰值线";
  out << "-"
      << "单次采集"
      << "连续采集"
      << "停止采集"
      << "-"
      << "Y轴最大"
      << "恢复谱线视图";
  return out;
}

void PlotToolsPanel::_show_plot_context_menu(const QPoint& pos) {
  int hit = -1;
  if (const auto d = plot()->pixel_to_data(pos)) {
    // Where bands overlap, the one created first is the one the menu offers to delete.
    for (size_t i = 0; i < fwhm_regions_.size(); ++i)
      if (d->x() >= fwhm_regions_[i].wl_min && d->x() <= fwhm_regions_[i].wl_max) {
        hit = static_cast<int>(i);
        break;
      }
  }
  QMenu menu(ctx_.window);
  if (hit >= 0) {
    menu.addAction("删除此FWHM区域", this, [this, hit] { _remove_fwhm_region(hit); });
    menu.addSeparator();
  }
  menu.addAction("画峰值线...", this, [this] { _prompt_peak_line_pct(); });
  if (peak_line_pct_ > 0) menu.addAction("清除峰值线", this, [this] { _clear_peak_line(); });
  menu.addSeparator();
  // The acquisition entries click the real buttons, so menu and button take the same path; the
  // enabled state is copied when the menu is built.
  menu.addAction("单次采集", ctx_.ui->btn_single, &QPushButton::click)
      ->setEnabled(ctx_.ui->btn_single->isEnabled());
  menu.addAction("连续采集", ctx_.ui->btn_continuous, &QPushButton::click)
      ->setEnabled(ctx_.ui->btn_continuous->isEnabled());
  menu.addAction("停止采集", ctx_.ui->btn_stop, &QPushButton::click)
      ->setEnabled(ctx_.ui->btn_stop->isEnabled());
  menu.addSeparator();
  menu.addAction("Y轴最大", this, [this] { _tool_ymax(); });
  menu.addAction("恢复谱线视图", this, [this] { _tool_reset(); });
  // Blocks until the menu closes, which is why the menu can live on the stack.
  menu.exec(plot()->mapToGlobal(pos));
}

void PlotToolsPanel::_prompt_peak_line_pct() {
  // Offers the percentage in use, or 50 when no line is set.
  const int initial = peak_line_pct_ > 0 ? static_cast<int>(peak_line_pct_) : 50;
  auto v = ctx_.prompter->get_int(ctx_.window, "画峰值线", "输入峰值百分比（10~60%）：", initial, 10, 60, 5);
  if (!v) return;
  // Only the 5 % steps are offered; a typed value snaps to the nearest one.
  const int val = std::clamp(10 + 5 * static_cast<int>(std::lround((*v - 10) / 5.0)), 10, 60);
  set_peak_line(val);
  // The line follows the spectrum that carries the maximum marker, otherwise the selected row.
  // With no row selected this is -1, and the drawing falls back to the first visible spectrum.
  peak_line_spectrum_idx_ =
      (max_marker_ && max_marker_src_ >= 0) ? max_marker_src_ : ctx_.ui->list_spectra->currentRow();
  ctx_.set_status(QString("已启用 %1% 峰值线").arg(val));
  ctx_.state->request_redraw(Redraw::Current);
}

void PlotToolsPanel::reset_for_restart() {
  _clear_all_cursors();
  _clear_all_fwhm();
  _clear_max_marker();
  set_peak_line(0.0);
  peak_line_spectrum_idx_ = -1;
  ctx_.ui->btn_tool_pan->setChecked(true);
  // Called directly because setChecked() above does not trigger the button's click.
  _tool_pan();
}

void PlotToolsPanel::_clear_peak_line() {
  set_peak_line(0.0);
  ctx_.set_status("已清除峰值线");
  // The items of the line are not remembered, so a redraw is what takes them off the plot.
  ctx_.state->request_redraw(Redraw::Current);
}

// The indices in visible refer to the stored spectra, and a remembered target that is hidden gives
// way to the first visible one.
void PlotToolsPanel::_draw_peak_line_for_spectrum(const std::vector<int>& visible) {
  if (visible.empty()) return;
  try {
    int target = visible.front();
    if (std::find(visible.begin(), visible.end(), peak_line_spectrum_idx_) != visible.end())
      target = peak_line_spectrum_idx_;
    const SpectrumData& d = ctx_.state->spectra()[target].data;
    const auto& x = d.wavelengths;
    const auto& y = d.intensities;
    // Every sample needs its wavelength, and at least two points are needed to have a curve to
    // cross.
    if (x.size() < 2 || x.size() != y.size()) return;
    const PeakResult peak = find_peak_realtime(x, y, x.front(), x.back());
    // The negated test also turns away a NaN peak; a percentage of a peak at or below zero would
    // give no useful level.
    if (!(peak.intensity > 0)) return;
    const double pct = peak_line_pct_;
    // One percentage is asked for, so only the first result is read below.
    const std::vector<double> pcts{pct};
    const auto lines = calc_peak_lines(x, y, peak, pcts);
    if (lines.empty() || lines.front().wl_intersects.empty()) return;
    const PeakLine& line = lines.front();
    PlotWidget* p = plot();
    const QColor orange("#FFA500");
    p->add_hline(line.intensity_value, orange, 0.8, 0.8, Qt::DashLine);
    AnnotationStyle small;
    small.color = orange;
    small.edge = orange;
    small.margin_pt = 1.5;
    small.align = Qt::AlignHCenter | Qt::AlignBottom;
    // Close peaks put their labels side by side: each label that would
    // cover the one before it moves up a row.
    std::vector<QRectF> placed;
    for (double wx : line.wl_intersects) {
      p->add_vline(wx, orange, 0.6, 0.6, Qt::DotLine);
      QCPItemText* t = p->add_annotation(wx, line.intensity_value, 0, 6, fmt(wx, 2) + "nm", small);
      QRectF r = p->label_rect(t);
      double lift = 0;
      // Each hit raises the label by its height plus one pixel and makes another pass over all
      // placed labels, since the new row may be taken too. With labels 14 high, a third one that
      // overlaps two others goes to 15 and then to 30. The lift only grows, so the loop ends.
      for (bool moved = true; moved;) {
        moved = false;
        for (const QRectF& o : placed)
          if (r.translated(0, -lift).intersects(o)) {
            lift += r.height() + 1;
            moved = true;
          }
      }
      // Pixel y runs downwards, so moving up means subtracting.
      if (lift > 0) t->position->setPixelPosition(t->position->pixelPosition() - QPointF(0, lift));
      // Stored where it ended up, so that the next label is tested against the raised place.
      placed.push_back(r.translated(0, -lift));
    }
    QString text = QString("%1%线 (%2)  [%3]")
                       .arg(fmt(pct, 0), fmt(line.intensity_value, 2), QString::fromStdString(d.label));
    // A width needs a crossing on both sides. The inner try keeps a failure there from costing the
    // rest of the label, which is then drawn without the Δλ line.
    if (line.wl_intersects.size() >= 2) {
      try {
        const auto bw = calc_band_width_at_percentage(x, y, peak, pct);
        text +=
            QString("\nΔλ=%1nm [%2~%3]").arg(fmt(bw.delta_wl, 2), fmt(bw.wl_lower, 1), fmt(bw.wl_upper, 1));
      } catch (const std::exception&) {
        // Outside this curve's axis (or too short a curve): no value to show.
      }
    }
    AnnotationStyle st;
    st.color = orange;
    st.edge = orange;
    st.align = Qt::AlignLeft | Qt::AlignTop;
    p->add_annotation(line.wl_intersects.front(), line.intensity_value, 10, -18, text, st);
  } catch (const std::exception& e) {
    // Drawing aid only; a failure leaves the plot without the line and a log line.
    spdlog::warn("peak line: {}", e.what());
  }
}

}  // namespace bl
