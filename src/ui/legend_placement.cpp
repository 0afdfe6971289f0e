// Legend and label placement by counting the data pixels they would cover.
#include "legend_placement.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace bl {

namespace {

// Samples along a segment this far apart, so a line through a small box is seen.
constexpr double SEGMENT_STEP_PX = 3.0;
// Longer segments are far off screen and sampled no finer than this.
constexpr int MAX_SEGMENT_SAMPLES = 4000;

// A gap in the data (NaN) or a value the axis cannot map gives a pixel that must not enter the
// counts.
bool finite(const QPointF& p) {
  return std::isfinite(p.x()) && std::isfinite(p.y());
}

// The pixels of a graph's points and lines; with `near`, only those of the
// stretch of keys over that rectangle (the rest cannot fall into it).
void add_graph(const QCPGraph& g, std::vector<QPointF>& out, const QRectF* near = nullptr) {
  const QCPAxis* kx = g.keyAxis();
  const QCPAxis* vy = g.valueAxis();
  if (!kx || !vy) return;
  // Segments are sampled just when the graph really draws a line; r is half the marker's size, or
  // 0 without markers.
  const bool line = g.lineStyle() != QCPGraph::lsNone && g.pen().style() != Qt::NoPen;
  const double r = g.scatterStyle().isNone() ? 0.0 : g.scatterStyle().size() / 2.0;
  auto begin = g.data()->constBegin(), end = g.data()->constEnd();
  if (near) {
    // Keys are sorted: the points over the rectangle's columns (a marker's
    // size and a pixel wider), and the one beyond each side for the lines
    // that cross into it.
    const QRectF w = near->adjusted(-r - 1, -r - 1, r + 1, r + 1);
    const double a = kx->pixelToCoord(w.left()), b = kx->pixelToCoord(w.right());
    if (std::isfinite(a) && std::isfinite(b)) {
      // The min and max keep the range in order on a reversed axis. The true argument makes
      // QCustomPlot include one point beyond each end, without which a line crossing the rectangle
      // between two samples would be missed.
      begin = g.data()->findBegin(std::min(a, b), true);
      end = g.data()->findEnd(std::max(a, b), true);
    }
  }
  bool has_prev = false;
  QPointF prev;
  for (auto it = begin; it != end; ++it) {
    const QPointF p(kx->coordToPixel(it->key), vy->coordToPixel(it->value));
    // A point that cannot be drawn breaks the line, so no samples are laid across the gap.
    if (!finite(p)) {
      has_prev = false;
      continue;
    }
    out.push_back(p);
    if (r > 0) {
      // A marker covers its whole box.
      for (const QPointF d : {QPointF(-r, -r), QPointF(r, -r), QPointF(-r, r), QPointF(r, r)})
        out.push_back(p + d);
    }
    if (line && has_prev) {
      const QPointF d = p - prev;
      const double len = std::hypot(d.x(), d.y());
      // The end points are added on their own, so the loop fills in what lies between them. A 30
      // px segment gives n = 10 and nine points 3 px apart, a 5 px segment gives n = 1 and none,
      // and a 30000 px one stops at n = 4000, 7.5 px apart.
      const int n = std::min(MAX_SEGMENT_SAMPLES, static_cast<int>(len / SEGMENT_STEP_PX));
      for (int k = 1; k < n; ++k) out.push_back(prev + d * (static_cast<double>(k) / n));
    }
    prev = p;
    has_prev = true;
  }
}

// Covers the whole body of a bar with a 3 px grid of points, so a legend over its middle counts as
// hiding data. A bar 30 px wide and 60 px high gives 11 × 21 = 231 points, which makes large bars
// weigh more than single samples.
void add_bars(const QCPBars& b, std::vector<QPointF>& out) {
  const QCPAxis* kx = b.keyAxis();
  const QCPAxis* vy = b.valueAxis();
  if (!kx || !vy) return;
  for (auto it = b.data()->constBegin(); it != b.data()->constEnd(); ++it) {
    const double x0 = kx->coordToPixel(it->key - b.width() / 2),
                 x1 = kx->coordToPixel(it->key + b.width() / 2);
    const double y0 = vy->coordToPixel(0.0), y1 = vy->coordToPixel(it->value);
    if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) continue;
    // Pixel y grows downwards and values may be negative, so either end of the bar can be the
    // upper one.
    const double lo = std::min(y0, y1), hi = std::max(y0, y1);
    for (double y = lo; y <= hi; y += SEGMENT_STEP_PX)
      for (double x = std::min(x0, x1); x <= std::max(x0, x1); x += SEGMENT_STEP_PX) out.emplace_back(x, y);
  }
}

// The legend counts as inside the axes when it is found in their inset layout; -1 stands for
// outside.
int legend_index(QCPLayoutInset* inset, QCPLegend* legend) {
  for (int i = 0; i < inset->elementCount(); ++i)
    if (inset->elementAt(i) == legend) return i;
  return -1;
}

// The axis rect's cell in the main layout grid.
std::optional<std::pair<int, int>> cell_of(QCPLayoutGrid* grid, QCPLayoutElement* element) {
  for (int r = 0; r < grid->rowCount(); ++r)
    for (int c = 0; c < grid->columnCount(); ++c)
      if (grid->element(r, c) == element) return std::make_pair(r, c);
  return std::nullopt;
}

// Where a legend of this size would stand in the corner. QRect::right() is left + width - 1, hence
// the + 1: in an area 400 px wide starting at 0, a 100 px legend on the right begins at x = 300.
QRectF corner_rect(const QRect& area, const QSizeF& size, Qt::Alignment corner) {
  const double x = (corner & Qt::AlignLeft) ? area.left() : area.right() + 1 - size.width();
  const double y = (corner & Qt::AlignTop) ? area.top() : area.bottom() + 1 - size.height();
  return QRectF(QPointF(x, y), size);
}

// Puts the legend into the axes' inset layout at `corner` (taking it out of
// the main layout first when it stood outside).
bool put_inside(QCustomPlot* plot, Qt::Alignment corner) {
  QCPLegend* lg = plot->legend;
  QCPLayoutInset* inset = plot->axisRect()->insetLayout();
  int i = legend_index(inset, lg);
  bool moved = false;
  if (i < 0) {
    // simplify() removes the column left empty by the legend, so the axes get its width back.
    if (plot->plotLayout()->take(lg)) plot->plotLayout()->simplify();
    inset->addElement(lg, corner);
    moved = true;
    i = legend_index(inset, lg);
  }
  // Setting the alignment just when it differs keeps the return value honest: false tells the
  // caller that no further layout pass is needed.
  if (i >= 0 && inset->insetAlignment(i) != corner) {
    inset->setInsetAlignment(i, corner);
    moved = true;
  }
  return moved;
}

// Moves the legend from the inset layout into the grid cell right of the axes. Returns false, with
// nothing touched, when it is already outside or the axes are not in the main grid.
bool put_outside(QCustomPlot* plot) {
  QCPLegend* lg = plot->legend;
  QCPLayoutInset* inset = plot->axisRect()->insetLayout();
  if (legend_index(inset, lg) < 0) return false;  // already outside
  QCPLayoutGrid* grid = plot->plotLayout();
  const auto cell = cell_of(grid, plot->axisRect());
  if (!cell) return false;
  // take() releases the legend without deleting it, so it can be handed to the grid.
  inset->take(lg);
  inset->simplify();
  const int col = cell->second + 1;
  // A new column is needed when the axes are in the last one or the neighbouring cell is occupied;
  // what stands there shifts right instead of being replaced.
  if (col >= grid->columnCount() || grid->element(cell->first, col)) grid->insertColumn(col);
  grid->addElement(cell->first, col, lg);
  // The tiny stretch factor leaves the spare width to the axes and the legend's column near its
  // minimum.
  grid->setColumnStretchFactor(col, 0.001);
  lg->setMargins(QMargins(0, 7, 7, 7));
  return true;
}

}  // namespace

std::vector<QPointF> data_pixels(const QCustomPlot& plot) {
  std::vector<QPointF> out;
  for (int i = 0; i < plot.plottableCount(); ++i) {
    // Access by index is not const in QCustomPlot; the plot is not changed here.
    const QCPAbstractPlottable* p = const_cast<QCustomPlot&>(plot).plottable(i);
    if (!p || !p->visible() || !p->realVisibility()) continue;
    if (const auto* g = qobject_cast<const QCPGraph*>(p))
      add_graph(*g, out);
    else if (const auto* b = qobject_cast<const QCPBars*>(p))
      add_bars(*b, out);
  }
  return out;
}

// Counts entries of the list, not samples: a point with a marker has five of them, its centre and
// four corners, and so weighs more than one without.
int points_under(const std::vector<QPointF>& points, const QRectF& rect) {
  if (rect.isEmpty()) return 0;
  return static_cast<int>(
      std::count_if(points.begin(), points.end(), [&](const QPointF& p) { return rect.contains(p); }));
}

// Works out the box from font metrics, padding and alignment, so it holds for a position that was
// set just now and not yet drawn. Text of 40 × 12 px with a padding of 2 makes 44 × 16; aligned
// right and bottom at (100, 50), its top left corner is (56, 34).
QRectF text_rect(const QCPItemText& t) {
  const QFontMetricsF fm(t.font());
  const QRectF text = fm.boundingRect(QRectF(0, 0, 0, 0), Qt::TextDontClip | t.textAlignment(), t.text());
  const QMargins pad = t.padding();
  const QSizeF size(text.width() + pad.left() + pad.right(), text.height() + pad.top() + pad.bottom());
  const QPointF p = t.position->pixelPosition();
  const Qt::Alignment a = t.positionAlignment();
  const double x = (a & Qt::AlignLeft)    ? p.x()
                   : (a & Qt::AlignRight) ? p.x() - size.width()
                                          : p.x() - size.width() / 2;
  const double y = (a & Qt::AlignTop)      ? p.y()
                   : (a & Qt::AlignBottom) ? p.y() - size.height()
                                           : p.y() - size.height() / 2;
  return QRectF(QPointF(x, y), size);
}

int points_under_legend(const QCustomPlot& plot) {
  if (!plot.legend || !plot.legend->visible()) return 0;
  return points_under(data_pixels(plot), QRectF(plot.legend->outerRect()));
}

int points_under_legend(const QCustomPlot& plot, const std::vector<const QCPGraph*>& graphs) {
  if (!plot.legend || !plot.legend->visible()) return 0;
  const QRectF legend(plot.legend->outerRect());
  std::vector<QPointF> points;
  // Passing the legend's rectangle limits the work to the keys near it, which keeps this cheap for
  // long curves.
  for (const QCPGraph* g : graphs)
    if (g && g->visible() && g->realVisibility()) add_graph(*g, points, &legend);
  return points_under(points, legend);
}

// Counts the points under the legend's box in the four corners and moves it to the best one, or
// out of the axes when the fallback allows it and no corner is free. A legend standing outside
// comes back as soon as a corner is free.
bool place_legend_clear_of_data(QCustomPlot* plot, LegendFallback fallback) {
  QCPLegend* lg = plot->legend;
  if (!lg || !lg->visible()) return false;
  const QRect area = plot->axisRect()->rect();
  // The size hint does not depend on where the legend stands now, so the corners are compared with
  // the same box.
  const QSizeF size = lg->minimumOuterSizeHint();
  if (area.isEmpty() || size.isEmpty()) return false;
  const std::vector<QPointF> points = data_pixels(*plot);
  // The corner it has keeps it unless another hides strictly fewer points,
  // so a legend does not hop between equal corners from frame to frame.
  QCPLayoutInset* inset = plot->axisRect()->insetLayout();
  const int at = legend_index(inset, lg);
  Qt::Alignment best = LEGEND_CORNERS[0];
  // With the legend outside there is no current corner to defend, so the first count wins against
  // this maximum.
  int fewest = std::numeric_limits<int>::max();
  if (at >= 0 && inset->insetPlacement(at) == QCPLayoutInset::ipBorderAligned) {
    best = inset->insetAlignment(at);
    fewest = points_under(points, corner_rect(area, size, best));
  }
  for (const Qt::Alignment corner : LEGEND_CORNERS) {
    const int n = points_under(points, corner_rect(area, size, corner));
    // Strictly fewer is required: a legend at the bottom left hiding 4 points stays there against
    // another corner with 4 and leaves for one with 2.
    if (n < fewest) {
      fewest = n;
      best = corner;
    }
  }
  if (fewest > 0 && fallback == LegendFallback::OutsideAxes) return put_outside(plot);
  return put_inside(plot, best);
}

void keep_legend_clear_of_data(QCustomPlot* plot, LegendFallback fallback) {
  // Shared, because the connected lambda may be copied and its copies must see the same flag.
  auto busy = std::make_shared<bool>(false);
  QObject::connect(plot, &QCustomPlot::afterLayout, plot, [plot, fallback, busy] {
    // A layout signal that arrives while the handler is still at work is ignored, which rules out
    // endless recursion.
    if (*busy) return;
    *busy = true;
    if (place_legend_clear_of_data(plot, fallback)) {
      // The new place takes effect with a layout pass of its own.
      QCPLayoutGrid* grid = plot->plotLayout();
      // Runs QCustomPlot's layout phases again in their order, since margins need the preparation
      // and positions need the margins.
      grid->setOuterRect(plot->viewport());
      grid->update(QCPLayoutElement::upPreparation);
      grid->update(QCPLayoutElement::upMargins);
      grid->update(QCPLayoutElement::upLayout);
    }
    *busy = false;
  });
}

// Labels avoid the legend where it stands when this handler runs. Qt calls slots in the order they
// were connected, so keep_legend_clear_of_data() has to be connected first for labels to see the
// legend's new place.
void keep_labels_apart(QCustomPlot* plot) {
  QObject::connect(plot, &QCustomPlot::afterLayout, plot, [plot] {
    std::vector<QCPItemText*> labels;
    for (int i = 0; i < plot->itemCount(); ++i) {
      auto* t = qobject_cast<QCPItemText*>(plot->item(i));
      if (!t) continue;
      const QVariant anchor = t->property("bl_anchor");
      // Text items without the property are left where their owner put them.
      if (!anchor.isValid()) continue;
      // Each layout starts from the label's own point, not from where the
      // previous one moved it.
      t->position->setCoords(anchor.toPointF());
      // separate_labels() changes the alignment as well as the position, so both are reset;
      // otherwise the result would depend on earlier layouts.
      t->setPositionAlignment(Qt::AlignLeft | Qt::AlignBottom);
      labels.push_back(t);
    }
    if (!labels.empty()) separate_labels(plot, labels);
  });
}

// Places labels greedily: an earlier label is not moved again for a later one, so the order of the
// list is the order of priority.
void separate_labels(QCustomPlot* plot, const std::vector<QCPItemText*>& labels) {
  const QRectF area = QRectF(plot->axisRect()->rect()).adjusted(1, 1, -1, -1);
  const std::vector<QPointF> points = data_pixels(*plot);
  std::vector<QRectF> placed;
  if (plot->legend && plot->legend->visible()) placed.emplace_back(plot->legend->outerRect());
  // The alignment names the part of the text that sits on the anchor: left and bottom puts the
  // label above and to the right of it, which is tried first.
  const Qt::Alignment sides[] = {Qt::AlignLeft | Qt::AlignBottom, Qt::AlignRight | Qt::AlignBottom,
                                 Qt::AlignLeft | Qt::AlignTop, Qt::AlignRight | Qt::AlignTop};
  for (QCPItemText* t : labels) {
    if (!t) continue;
    const QPointF anchor = t->position->pixelPosition();
    const QRectF first = text_rect(*t);
    // The label's own point sits at its anchor and does not count against it.
    const double own = std::max(8.0, first.height() / 2);
    // An overlap with a placed label or the legend costs 1000, leaving the axes 500 and a covered
    // point 1, so hiding 30 points is preferred to sticking out. Points within the own radius of
    // the anchor are free: 8 px, or half the text height if that is more, such as 10 px for a text
    // 20 px high.
    auto cost = [&](const QRectF& r) {
      long c = 0;
      for (const QRectF& o : placed)
        if (r.intersects(o)) c += 1000;
      if (!area.contains(r)) c += 500;
      for (const QPointF& p : points)
        if (r.contains(p) && std::hypot(p.x() - anchor.x(), p.y() - anchor.y()) > own) ++c;
      return c;
    };
    long best_cost = std::numeric_limits<long>::max();
    Qt::Alignment best_align = t->positionAlignment();
    QPointF best_at = anchor;
    // Tries four sides at up to six distances, nearest first, and stops at the first place that
    // costs nothing. When none is free, the cheapest is used, and on a tie the one tried earlier.
    for (int level = 0; level < 6 && best_cost > 0; ++level) {
      for (const Qt::Alignment side : sides) {
        // Labels above the anchor move further up and those below further down, by one text height
        // per level: a 16 px label at level 2 is 32 px away.
        const double dy = (side & Qt::AlignBottom) ? -level * first.height() : level * first.height();
        const QPointF at = anchor + QPointF(0, dy);
        const double x = (side & Qt::AlignLeft) ? at.x() : at.x() - first.width();
        const double y = (side & Qt::AlignTop) ? at.y() : at.y() - first.height();
        const QRectF r(QPointF(x, y), first.size());
        const long c = cost(r);
        if (c < best_cost) {
          best_cost = c;
          best_align = side;
          best_at = at;
        }
        if (best_cost == 0) break;
      }
    }
    t->setPositionAlignment(best_align);
    // setPixelPosition() converts back to the position's own coordinate type, so the label still
    // follows the plot coordinates.
    if (best_at != anchor) t->position->setPixelPosition(best_at);
    // Measured again after the move, so that later labels avoid the final place.
    placed.push_back(text_rect(*t));
  }
}

}  // namespace bl
