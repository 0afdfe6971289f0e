/*
 * Extends QCustomPlot into a dark plot whose curves, markers, labels and bands are created by
 * helper functions and sorted onto stacked layers. Curve points go through set_curve_data, which
 * discards the cached extent; autoscale measures it again, sets the limits and stores the first
 * result as the home view. While live drawing is on, most new objects go to a separately buffered
 * layer, so a frame need not redraw the rest. Mouse presses start a label drag, a span selection
 * or a pan, in that order of precedence, and the state kept from the press decides what moves and
 * releases do and which signals they emit.
 */
#include "plot_widget.h"

#include <QFontDatabase>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

#include "legend_placement.h"

namespace bl {

namespace plot_style {

QStringList font_families() {
  // The Windows families come first; on Linux the CJK font installed with the
  // system keeps the Chinese labels readable.
  return {"SimSun", "Microsoft YaHei", "DejaVu Sans", "Noto Sans CJK SC"};
}

QFont plot_font(double point_size, bool bold) {
  QFont f;
  f.setFamilies(font_families());
  f.setPointSizeF(point_size);
  f.setBold(bold);
  return f;
}

QFont axis_label_font() {
  return plot_font(13, true);
}

}  // namespace plot_style

namespace {

// Replaces the alpha the colour had; the clamp is there because setAlphaF accepts only 0 to 1.
QColor with_alpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
  return c;
}

QPen pen(const QColor& c, double width, Qt::PenStyle style = Qt::SolidLine) {
  QPen p(c);
  p.setWidthF(width);
  p.setStyle(style);
  return p;
}

constexpr const char* kLayerLines = "bl_lines";
constexpr const char* kLayerMarkers = "bl_markers";
constexpr const char* kLayerLabels = "bl_labels";

}  // namespace

PlotWidget::PlotWidget(QWidget* parent) : QCustomPlot(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setContextMenuPolicy(Qt::CustomContextMenu);
  setNoAntialiasingOnDrag(true);
  setPlottingHint(QCP::phCacheLabels, true);
  // Every paint covers the whole widget with the opaque background (see
  // paintEvent): nothing of the window beneath needs painting first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(this, &QCustomPlot::beforeReplot, this, [this] { below_valid_ = false; });
  connect(this, &QCustomPlot::afterReplot, this, &PlotWidget::buffers_redrawn);
  // Drawing order: curves, then reference lines, markers and their labels.
  addLayer(kLayerLines, layer("main"), limAbove);
  // Each call names the layer added just before it, so the order of these calls is the drawing
  // order: layer() finds nothing for a name that does not exist yet.
  addLayer(kLayerMarkers, layer(kLayerLines), limAbove);
  addLayer(kLayerLabels, layer(kLayerMarkers), limAbove);
  addLayer(LIVE_LAYER, layer(kLayerLabels), limAbove);
  // A buffered layer has a paint buffer of its own and can be replotted without the layers below
  // it.
  layer(LIVE_LAYER)->setMode(QCPLayer::lmBuffered);
  setCurrentLayer("main");
  xAxis2->setVisible(true);
  yAxis2->setVisible(true);
  legend->setVisible(false);
  axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
  apply_style(QString(), QString());
}

// A point is 1/72 inch: 9 pt at 96 dpi gives 12 px. A reported dpi of zero falls back to 96.
double PlotWidget::pt_to_px(double pt) const {
  const double dpi = logicalDpiY() > 0 ? logicalDpiY() : 96.0;
  return pt * dpi / 72.0;
}

void PlotWidget::clear_axes() {
  if (span_rect_) {
    removeItem(span_rect_);
  }
  clearItems();
  clearGraphs();
  // The entries are keyed by graph address, and those graphs have just been deleted. home_ is left
  // alone here, so clearing for a redraw does not lose the home view.
  extents_.clear();
  legend->setVisible(false);
  // The dragged label was deleted with the other items; a later mouse move must not reach it.
  drag_item_ = nullptr;
}

void PlotWidget::apply_style(const QString& xlabel, const QString& ylabel) {
  const QColor bg(plot_style::BACKGROUND);
  setBackground(bg);
  axisRect()->setBackground(bg);
  const QPen spine = pen(QColor("#444444"), 1.0);
  for (QCPAxis* ax : {xAxis, yAxis, xAxis2, yAxis2}) {
    ax->setBasePen(spine);
    ax->setTickLabelColor(QColor("#AAAAAA"));
    ax->setTickLabelFont(plot_style::plot_font(9));
    ax->setTickPen(pen(QColor("#AAAAAA"), 0.8));
    ax->setSubTickPen(pen(QColor("#666666"), 0.5));
    // Zero length inside and 4 px outside make the ticks point away from the curves.
    ax->setTickLength(0, 4);
    ax->setSubTickLength(0, 2);
    ax->setSubTicks(true);
    ax->grid()->setPen(pen(with_alpha(QColor("#3A3A3A"), 0.7), 0.6));
    ax->grid()->setSubGridPen(pen(with_alpha(QColor("#2E2E2E"), 0.5), 0.3));
    // With no zero line pen, QCustomPlot draws the line at 0 like any other grid line.
    ax->grid()->setZeroLinePen(Qt::NoPen);
  }
  // The opposite spines frame the axes only.
  for (QCPAxis* ax : {xAxis2, yAxis2}) {
    ax->setTicks(false);
    ax->setTickLabels(false);
    ax->grid()->setVisible(false);
  }
  for (QCPAxis* ax : {xAxis, yAxis}) ax->grid()->setSubGridVisible(true);
  fit_tick_counts();
  set_axis_labels(xlabel, ylabel, QColor("#AAAAAA"));
}

void PlotWidget::fit_tick_counts() {
  // At most 15 intervals on x and 12 on y, fewer when the plot is too small
  // for that many labels ("3250", "0.001") to stand apart: a narrow Raman or
  // dialog plot ran its x labels into each other.
  constexpr int kPxPerXTick = 64;
  constexpr int kPxPerYTick = 36;
  // A plot 800 px wide asks for 12 intervals, and one 150 px wide computes 2 and is raised to 3.
  // The ticker takes the count as a target and still picks round steps.
  xAxis->ticker()->setTickCount(std::clamp(width() / kPxPerXTick, 3, 15));
  yAxis->ticker()->setTickCount(std::clamp(height() / kPxPerYTick, 3, 12));
}

void PlotWidget::resizeEvent(QResizeEvent* event) {
  // Must come before the base handler, which lays out and replots with the tick counts set here.
  fit_tick_counts();
  QCustomPlot::resizeEvent(event);
}

void PlotWidget::set_axis_labels(const QString& xlabel, const QString& ylabel, const QColor& color) {
  for (QCPAxis* ax : {xAxis, yAxis}) {
    ax->setLabelFont(plot_style::axis_label_font());
    ax->setLabelColor(color);
  }
  xAxis->setLabel(xlabel);
  yAxis->setLabel(ylabel);
}

QCPItemText* PlotWidget::add_centered_text(const QString& text, const QColor& color, double size_pt) {
  auto* t = new QCPItemText(this);
  t->setLayer(kLayerLabels);
  // Placed as a fraction of the axis rect, so the text stays in the middle whatever the axis
  // ranges are.
  t->position->setType(QCPItemPosition::ptAxisRectRatio);
  t->position->setCoords(0.5, 0.5);
  t->setPositionAlignment(Qt::AlignCenter);
  t->setTextAlignment(Qt::AlignCenter);
  t->setText(text);
  t->setColor(color);
  t->setFont(plot_style::plot_font(size_pt));
  t->setClipToAxisRect(false);
  return t;
}

// Sends an item to the live layer while live drawing is on. Helpers that call setLayer directly,
// such as add_vspan and add_centered_text, keep their fixed layer in both modes.
void PlotWidget::place(QCPLayerable* item, const char* layer_name) {
  item->setLayer(live_drawing_ ? LIVE_LAYER : layer_name);
}

void PlotWidget::set_live_drawing(bool on) {
  live_drawing_ = on;
  // What is drawn live is created on the live layer and not in the legend
  // (the marks of a frame): anything put on another layer, or into the
  // legend, would leave that layer's buffer stale and cost a full replot at
  // every frame.
  setCurrentLayer(on ? LIVE_LAYER : "main");
  setAutoAddPlottableToLegend(!on);
}

QCPGraph* PlotWidget::add_curve(std::span<const double> x, std::span<const double> y, const QColor& color,
                                double width, const QString& label) {
  QCPGraph* g = addGraph();
  if (live_drawing_) g->setLayer(LIVE_LAYER);
  // Live drawing adds plottables to the legend by hand (see set_live_drawing).
  if (live_drawing_) g->addToLegend();
  g->setPen(pen(color, width));
  g->setName(label);
  g->setAdaptiveSampling(true);
  set_curve_data(g, x, y);
  return g;
}

// For points changed without set_curve_data: the same container and size would otherwise pass for
// unchanged data. With its entry gone, the graph is measured at every autoscale until
// set_curve_data tracks it again.
void PlotWidget::curve_data_changed(QCPGraph* graph) {
  extents_.erase(graph);
}

bool PlotWidget::curve_extent(QCPGraph* g, QCPRange& x, QCPRange& y) {
  const auto it = extents_.find(g);
  // A new graph may get the address of a deleted one, so the guarded pointer in the entry must
  // match as well as the key.
  const bool tracked = it != extents_.end() && it->second.graph == g;
  if (tracked && it->second.measured && it->second.container == g->data().data() &&
      it->second.size == g->data()->size()) {
    x = it->second.x;
    y = it->second.y;
    return it->second.found_x && it->second.found_y;
  }
  bool fx = false, fy = false;
  x = g->getKeyRange(fx);
  y = g->getValueRange(fy);
  // Only graphs that set_curve_data has registered are cached; others are measured on each call.
  // Failed measurements are stored too, so an empty curve is not searched again.
  if (tracked) {
    Extent& e = it->second;
    e.container = g->data().data();
    e.size = g->data()->size();
    e.measured = true;
    e.found_x = fx;
    e.found_y = fy;
    e.x = x;
    e.y = y;
  }
  return fx && fy;
}

void PlotWidget::set_curve_data(QCPGraph* g, std::span<const double> x, std::span<const double> y) {
  if (auto* owner = qobject_cast<PlotWidget*>(g->parentPlot())) {
    // New points: measured again at the next autoscale, and kept from then on.
    auto& extents = owner->extents_;
    // Curves removed one by one leave their entries behind; drop them now and then.
    if (extents.size() > 2 * static_cast<size_t>(owner->graphCount()) + 16)
      std::erase_if(extents, [](const auto& entry) { return entry.second.graph.isNull(); });
    Extent& e = extents[g];
    // The reset clears the measured flag. This is needed because the overwrite below keeps both
    // container and size, the two things curve_extent compares.
    e = Extent{};
    e.graph = g;
  }
  const size_t n = std::min(x.size(), y.size());
  // A live frame usually has the points of the last one on the same axis:
  // its values are written over the old ones, without a new buffer per frame.
  if (static_cast<size_t>(g->data()->size()) == n) {
    bool same_shape = true;
    double prev = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n && same_shape; ++i) {
      // Overwriting skips the container's sorting, so the new keys must already ascend and hold no
      // NaN: 1, 2, 2, 3 passes, while 1, 3, 2 takes the full path below. The old keys are not
      // compared, so a shifted axis of equal length is also written in place.
      same_shape = !std::isnan(x[i]) && x[i] >= prev;
      prev = x[i];
    }
    if (same_shape) {
      size_t i = 0;
      for (auto it = g->data()->begin(); it != g->data()->end(); ++it, ++i) {
        it->key = x[i];
        it->value = y[i];
      }
      return;
    }
  }
  QVector<QCPGraphData> data;
  data.reserve(static_cast<int>(n));
  bool sorted = true;
  double prev = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) {
    // A NaN key has no place in a sorted container, so the point is dropped. A NaN value is kept,
    // and QCustomPlot shows it as a gap in the line.
    if (std::isnan(x[i])) continue;
    if (x[i] < prev) sorted = false;
    prev = x[i];
    data.append(QCPGraphData(x[i], y[i]));
  }
  // The flag tells set() whether it may skip its own sort; a wrong true would break the binary
  // searches QCustomPlot does on the keys.
  g->data()->set(data, sorted);
}

// The marker is a graph with one point and no line, so it moves with the axes and counts in
// autoscale like a curve.
QCPGraph* PlotWidget::add_marker(double x, double y, QCPScatterStyle::ScatterShape shape, double size,
                                 const QColor& face, const QColor& edge, double edge_width) {
  QCPGraph* g = addGraph();
  place(g, kLayerMarkers);
  g->setLineStyle(QCPGraph::lsNone);
  g->setScatterStyle(QCPScatterStyle(shape, pen(edge, edge_width), QBrush(face), size));
  g->addData(x, y);
  // Outside live drawing addGraph enters the new graph in the legend, where a marker does not
  // belong.
  g->removeFromLegend();
  return g;
}

QCPItemText* PlotWidget::add_annotation(double x, double y, double dx_pt, double dy_pt, const QString& text,
                                        const AnnotationStyle& st) {
  // The invisible tracer sits on the data point and the text hangs from it at a pixel offset. The
  // label therefore follows its point through zoom and pan at a constant distance.
  auto* anchor = new QCPItemTracer(this);
  anchor->setStyle(QCPItemTracer::tsNone);
  place(anchor, kLayerLabels);
  anchor->position->setCoords(x, y);
  auto* t = new QCPItemText(this);
  place(t, kLayerLabels);
  // Must precede setCoords: attaching a parent switches the position from plot coordinates to
  // pixels relative to that parent. At 96 dpi an offset of 10 pt is then about 13.3 px.
  t->position->setParentAnchor(anchor->position);
  t->position->setCoords(pt_to_px(dx_pt), -pt_to_px(dy_pt));  // pixels, y grows downwards
  t->setPositionAlignment(st.align);
  t->setTextAlignment(Qt::AlignLeft);
  t->setText(text);
  t->setColor(st.color);
  t->setFont(plot_style::plot_font(st.size_pt));
  t->setBrush(QBrush(with_alpha(st.face, st.alpha)));
  t->setPen(pen(with_alpha(st.edge.isValid() ? st.edge : st.color, st.alpha), 1.0));
  const int m = static_cast<int>(std::lround(pt_to_px(st.margin_pt)));
  t->setPadding(QMargins(m, m, m, m));
  return t;
}

QCPItemStraightLine* PlotWidget::add_vline(double x, const QColor& color, double width, double alpha,
                                           Qt::PenStyle style) {
  auto* l = new QCPItemStraightLine(this);
  place(l, kLayerLines);
  // A straight line item runs through both points without end, so the heights 0 and 1 only give
  // its direction.
  l->point1->setCoords(x, 0);
  l->point2->setCoords(x, 1);
  l->setPen(pen(with_alpha(color, alpha), width, style));
  return l;
}

QCPItemStraightLine* PlotWidget::add_hline(double y, const QColor& color, double width, double alpha,
                                           Qt::PenStyle style) {
  auto* l = new QCPItemStraightLine(this);
  place(l, kLayerLines);
  l->point1->setCoords(0, y);
  l->point2->setCoords(1, y);
  l->setPen(pen(with_alpha(color, alpha), width, style));
  return l;
}

QCPItemRect* PlotWidget::add_vspan(double x0, double x1, const QColor& color, double alpha,
                                   Qt::PenStyle edge_style, double edge_width) {
  auto* r = new QCPItemRect(this);
  r->setLayer(kLayerLines);
  r->topLeft->setTypeX(QCPItemPosition::ptPlotCoords);
  // x follows the data while y is a fraction of the axis rect, 0 at the top and 1 at the bottom.
  // The band thus covers the full height at any y range.
  r->topLeft->setTypeY(QCPItemPosition::ptAxisRectRatio);
  r->bottomRight->setTypeX(QCPItemPosition::ptPlotCoords);
  r->bottomRight->setTypeY(QCPItemPosition::ptAxisRectRatio);
  r->topLeft->setCoords(std::min(x0, x1), 0);
  r->bottomRight->setCoords(std::max(x0, x1), 1);
  r->setBrush(QBrush(with_alpha(color, alpha)));
  r->setPen(edge_width > 0 ? pen(with_alpha(color, alpha), edge_width, edge_style) : QPen(Qt::NoPen));
  return r;
}

QCPItemLine* PlotWidget::add_segment(double x0, double y0, double x1, double y1, const QColor& color,
                                     double width, Qt::PenStyle style, bool arrows) {
  auto* l = new QCPItemLine(this);
  place(l, kLayerLines);
  l->start->setCoords(x0, y0);
  l->end->setCoords(x1, y1);
  l->setPen(pen(color, width, style));
  if (arrows) {
    // The head grows with the line: a width of 1.5 gives an arrow 10 wide and 12 long. Using it as
    // head and tail makes the segment point both ways.
    const QCPLineEnding head(QCPLineEnding::esSpikeArrow, 4 * width + 4, 4 * width + 6);
    l->setHead(head);
    l->setTail(head);
  }
  return l;
}

QCPGraph* PlotWidget::add_fill(std::span<const double> x, std::span<const double> y, const QColor& color,
                               double alpha) {
  QCPGraph* g = addGraph();
  g->setLayer("grid");  // under the curves, over the grid lines
  g->setPen(Qt::NoPen);
  g->setBrush(QBrush(with_alpha(color, alpha)));  // without a channel graph QCustomPlot fills down to 0
  set_curve_data(g, x, y);
  g->removeFromLegend();
  return g;
}

void PlotWidget::remove_item_safe(QCPAbstractItem* item) {
  // hasItem looks the pointer up in the plot's own list, so null and items no longer in this plot
  // are skipped.
  if (item && hasItem(item)) removeItem(item);
}

QRectF PlotWidget::label_rect(const QCPItemText* t) const {
  return text_rect(*t);
}

// Moves a label in pixels: mirror it about its point if it crosses the frame, clamp it, push it
// below the rectangles to avoid, then clamp again. The result fits the present axis ranges and
// widget size only, so call it after both are set.
void PlotWidget::keep_inside(QCPItemText* t, const std::vector<QRectF>& avoid) {
  if (!t) return;
  const QRectF area = QRectF(axisRect()->rect()).adjusted(1, 1, -1, -1);
  QRectF r = label_rect(t);
  const QPointF anchor = t->position->parentAnchor() ? t->position->parentAnchor()->pixelPosition()
                                                     : t->position->pixelPosition();
  QPointF shift(0, 0);
  // Mirrored about its point, a label over the edge usually fits.
  if (r.top() < area.top() || r.bottom() > area.bottom()) shift.ry() = 2 * anchor.y() - r.top() - r.bottom();
  // Mirroring keeps the distance to the point. Vertically, with the point at 20 and a label from
  // -10 to 10, the shift is 40 and the label lands at 30 to 50, again 10 px away.
  if (r.left() < area.left() || r.right() > area.right()) shift.rx() = 2 * anchor.x() - r.left() - r.right();
  r.translate(shift);
  auto clamp_into = [&] {
    double dx = 0, dy = 0;
    // Right is handled before left and bottom before top, so a label larger than the area keeps
    // its left and top edges in view.
    if (r.right() > area.right()) dx = area.right() - r.right();
    if (r.left() + dx < area.left()) dx = area.left() - r.left();
    if (r.bottom() > area.bottom()) dy = area.bottom() - r.bottom();
    if (r.top() + dy < area.top()) dy = area.top() - r.top();
    r.translate(dx, dy);
    shift += QPointF(dx, dy);
  };
  clamp_into();
  for (const QRectF& other : avoid) {
    // Goes through the list once, leaving a 2 px gap below each rectangle hit. The frame has the
    // last word: the final clamp may move the label back up.
    if (other.isEmpty() || !r.intersects(other)) continue;
    const double dy = other.bottom() + 2 - r.top();
    r.translate(0, dy);
    shift.ry() += dy;
  }
  clamp_into();
  // Setting the pixel position keeps the parent anchor, so the label still follows its data point
  // afterwards.
  if (!shift.isNull()) t->position->setPixelPosition(t->position->pixelPosition() + shift);
}

QRectF PlotWidget::legend_rect() const {
  // The empty rect for a hidden legend is skipped by keep_inside.
  if (!legend || !legend->visible()) return {};
  return QRectF(legend->outerRect());
}

void PlotWidget::autoscale() {
  bool any = false;
  QCPRange xr, yr;
  for (int i = 0; i < graphCount(); ++i) {
    QCPRange gx, gy;
    if (!curve_extent(graph(i), gx, gy)) continue;
    if (!any) {
      xr = gx;
      yr = gy;
      any = true;
    } else {
      xr.expand(gx);
      yr.expand(gy);
    }
  }
  if (!any) return;
  auto pad = [](QCPRange r) {
    double span = r.size();
    // A zero span is replaced before padding: a single value of 50 gets span 5 and limits 49.75 to
    // 50.25, and a value of 0 gets span 1. A range of 100 to 300 becomes 90 to 310.
    if (span <= 0) span = std::max(1.0, std::abs(r.lower) * 0.1);
    return QCPRange(r.lower - 0.05 * span, r.upper + 0.05 * span);
  };
  set_limits(pad(xr), pad(yr));
  // Only the first autoscale sets the home view; later ones change the limits but not where home()
  // returns to.
  if (!home_) home_ = std::make_pair(xAxis->range(), yAxis->range());
}

void PlotWidget::set_limits(const QCPRange& x, const QCPRange& y) {
  xAxis->setRange(x);
  yAxis->setRange(y);
  // The opposite axes show no ticks but are given the same range as the main ones.
  xAxis2->setRange(x);
  yAxis2->setRange(y);
}

void PlotWidget::home() {
  if (home_) set_limits(home_->first, home_->second);
}

std::optional<QPointF> PlotWidget::pixel_to_data(const QPointF& pixel) const {
  const double x = xAxis->pixelToCoord(pixel.x());
  const double y = yAxis->pixelToCoord(pixel.y());
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return QPointF(x, y);
}

bool PlotWidget::inside_axes(const QPointF& pixel) const {
  return axisRect()->rect().contains(pixel.toPoint());
}

void PlotWidget::show_legend(bool on) {
  legend->setVisible(on);
  if (!on) return;
  legend->setFont(plot_style::plot_font(9));
  legend->setTextColor(QColor("#CCCCCC"));
  legend->setBrush(QBrush(with_alpha(QColor("#2A2A2A"), 0.85)));
  legend->setBorderPen(pen(with_alpha(QColor("#555555"), 0.85), 1.0));
}

// Pan and zoom exclude each other: Pan lets QCustomPlot drag the ranges, Zoom lets it zoom to the
// rectangle drawn, and None turns both off.
void PlotWidget::set_nav_mode(NavMode mode) {
  nav_mode_ = mode;
  setInteraction(QCP::iRangeDrag, mode == NavMode::Pan);
  setSelectionRectMode(mode == NavMode::Zoom ? QCP::srmZoom : QCP::srmNone);
  axisRect()->setRangeDrag(Qt::Horizontal | Qt::Vertical);
}

// Switching off in the middle of a selection drops the band without emitting span_selected.
void PlotWidget::set_span_selector_active(bool on) {
  span_active_ = on;
  if (!on) {
    span_start_.reset();
    if (span_rect_) {
      removeItem(span_rect_);
      replot(rpQueuedReplot);
    }
  }
}

void PlotWidget::set_draggable(QCPItemText* item, bool on) {
  if (item) item->setProperty("bl_draggable", on);
}

QCPItemText* PlotWidget::draggable_label_at(const QPointF& pos) const {
  // Runs from the newest item backwards, so of two overlapping labels the one added later is
  // taken. Items without the property read as false and cannot be dragged.
  for (int i = itemCount() - 1; i >= 0; --i) {
    auto* t = qobject_cast<QCPItemText*>(item(i));
    if (!t || !t->property("bl_draggable").toBool() || !t->visible()) continue;
    // QCustomPlot reports a press inside a filled text box as a distance
    // just under its selection tolerance, not as 0: the box itself decides.
    if (label_rect(t).adjusted(-1, -1, 1, 1).contains(pos)) return t;
  }
  return nullptr;
}

void PlotWidget::wheelEvent(QWheelEvent* event) {
  const int steps = event->angleDelta().y() > 0 ? 1 : -1;
  // One event is one step however large its delta: 120 and 360 both give 1. Purely horizontal
  // scrolling emits nothing, and QCustomPlot's own wheel handling is not called.
  if (event->angleDelta().y() != 0) emit wheel_zoom(event->position(), steps);
  event->accept();
}

void PlotWidget::mousePressEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  if (event->button() == Qt::LeftButton) {
    if (QCPItemText* t = draggable_label_at(pos)) {
      drag_item_ = t;
      const QPointF at = t->position->pixelPosition();
      // Keeps the grab point under the cursor; without the offset the label would jump to the
      // mouse at the first move.
      drag_offset_ = at - pos;
      emit label_pressed(t);
      event->accept();
      return;
    }
    if (span_active_ && inside_axes(pos)) {
      // Stored as a data coordinate, so the start stays at its wavelength even if the axis changes
      // during the drag.
      span_start_ = xAxis->pixelToCoord(pos.x());
      if (!span_rect_) {
        span_rect_ = add_vspan(*span_start_, *span_start_, QColor("#4A90D9"), 0.2, Qt::SolidLine, 0);
      }
      event->accept();
      return;
    }
    if (inside_axes(pos)) emit left_clicked(pos);
    // Remembers the view at the press, so that moves and the release can tell a real pan from a
    // plain click.
    if (nav_mode_ == NavMode::Pan && inside_axes(pos)) pan_from_ = std::make_pair(xlim(), ylim());
  }
  QCustomPlot::mousePressEvent(event);
}

void PlotWidget::mouseMoveEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  if (drag_item_) {
    const QPointF target = pos + drag_offset_;
    drag_item_->position->setPixelPosition(target);
    replot(rpQueuedReplot);
    event->accept();
    return;
  }
  if (span_start_ && span_rect_) {
    const double x = xAxis->pixelToCoord(pos.x());
    span_rect_->topLeft->setCoords(std::min(*span_start_, x), 0);
    span_rect_->bottomRight->setCoords(std::max(*span_start_, x), 1);
    // Queued replots requested before control returns to the event loop are merged into one, which
    // keeps fast mouse moves cheap.
    replot(rpQueuedReplot);
    event->accept();
    return;
  }
  // The base class does the range drag, so it must run before the view is compared with the one at
  // the press.
  QCustomPlot::mouseMoveEvent(event);
  if (pan_from_ && (xlim() != pan_from_->first || ylim() != pan_from_->second)) emit view_panned();
}

void PlotWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (drag_item_) {
    QCPItemText* t = drag_item_;
    // Cleared before the signal, so a slot that redraws the plot finds no drag in progress.
    drag_item_ = nullptr;
    emit label_released(t);
    event->accept();
    return;
  }
  if (span_start_) {
    const double a = *span_start_;
    const double b = xAxis->pixelToCoord(event->position().x());
    span_start_.reset();
    if (span_rect_) removeItem(span_rect_);
    replot(rpQueuedReplot);
    // The selection state is cleared first, then the ends go out in ascending order: a drag from
    // 520 to 500 emits 500 and 520. There is no minimum width, so a click without movement emits
    // two equal ends.
    emit span_selected(std::min(a, b), std::max(a, b));
    event->accept();
    return;
  }
  QCustomPlot::mouseReleaseEvent(event);
  if (pan_from_) {
    const bool moved = xlim() != pan_from_->first || ylim() != pan_from_->second;
    pan_from_.reset();
    // A press and release that leave the ranges unchanged emit nothing.
    if (moved) emit view_panned();
  }
}

}  // namespace bl
