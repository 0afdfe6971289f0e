// How the plot reaches the screen. QCustomPlot composes its layer buffers
// with alpha blending at every paint, whole-widget; at a redraw per live frame
// that was most of the GUI thread. Here the buffers under the live layer are
// composed once per full replot into one opaque picture (drawn as a copy), a
// live frame clears and repaints the live layer's area only, and buffers
// with nothing to show are not blended at all.
#include <QPaintEvent>
#include <algorithm>

#include "plot_widget.h"

namespace bl {

namespace {

// QCustomPlot keeps these members protected; pointers to members taken
// through a subclass reach them (nothing of these types is ever made).
struct PixmapBufferAccess : QCPPaintBufferPixmap {
  static QPixmap* pixmap(QCPAbstractPaintBuffer* buffer) {
    auto* b = dynamic_cast<QCPPaintBufferPixmap*>(buffer);
    return b ? &(b->*(&PixmapBufferAccess::mBuffer)) : nullptr;
  }
};
struct LayerAccess : QCPLayer {
  static void draw_to_buffer(QCPLayer* layer) { (layer->*(&LayerAccess::drawToPaintBuffer))(); }
};
struct LayerableAccess : QCPLayerable {
  static QRect clip(const QCPLayerable* l) { return (l->*(&LayerableAccess::clipRect))(); }
};

// Whether a layer puts any paint into its buffer: the plot's selection
// rectangle sits on the overlay layer at all times but draws only while
// the user drags it.
bool paints(const QCPLayer* layer) {
  for (QCPLayerable* child : layer->children()) {
    if (!child->realVisibility()) continue;
    if (auto* rect = qobject_cast<QCPSelectionRect*>(child); rect && !rect->isActive()) continue;
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::vector<QCPLayer*>> PlotWidget::layers_by_buffer() const {
  // Logical layers share the current buffer, a buffered layer takes the
  // next one, and logical layers after it start another.
  std::vector<std::vector<QCPLayer*>> groups(1);
  for (int i = 0; i < mLayers.size(); ++i) {
    QCPLayer* l = mLayers.at(i);
    if (l->mode() == QCPLayer::lmLogical) {
      groups.back().push_back(l);
      continue;
    }
    groups.push_back({l});
    if (i + 1 < mLayers.size() && mLayers.at(i + 1)->mode() == QCPLayer::lmLogical) groups.emplace_back();
  }
  return groups;
}

int PlotWidget::live_buffer_index() const {
  const QCPLayer* live = const_cast<PlotWidget*>(this)->layer(LIVE_LAYER);
  const auto groups = layers_by_buffer();
  for (size_t i = 0; i < groups.size(); ++i)
    if (groups[i].size() == 1 && groups[i].front() == live) return static_cast<int>(i);
  return -1;
}

QRect PlotWidget::live_area() const {
  // Each child paints clipped to its clip rectangle (shifted by a pixel in
  // QCPLayer::draw): a pixel more on every side holds all its paint.
  QRect area;
  for (const QCPLayerable* child : const_cast<PlotWidget*>(this)->layer(LIVE_LAYER)->children())
    area |= LayerableAccess::clip(child).adjusted(-1, -1, 1, 1);
  return area & rect();
}

void PlotWidget::buffers_redrawn() {
  // A full replot cleared every buffer and drew the live layer where its
  // items are now.
  live_area_ = live_area();
}

void PlotWidget::replot_live_layer() {
  // Items put on or taken off the live layer (the peak marks of each frame)
  // mark its buffer stale; it is drawn again here anyway. With any other
  // buffer stale (a resize, a change below) everything is drawn again.
  const int live = live_buffer_index();
  QPixmap* pixmap = live >= 0 && live < mPaintBuffers.size()
                        ? PixmapBufferAccess::pixmap(mPaintBuffers.at(live).data())
                        : nullptr;
  bool others = false;
  for (int i = 0; i < mPaintBuffers.size(); ++i)
    if (i != live && mPaintBuffers.at(i)->invalidated()) others = true;
  if (!pixmap || others || mReplotting) {
    replot(rpImmediateRefresh);
    return;
  }
  // Last frame's paint and this frame's: nothing else of the widget changes.
  const QRect now = live_area();
  const QRect area = now | live_area_;
  {
    QPainter clear(pixmap);
    clear.setCompositionMode(QPainter::CompositionMode_Source);
    clear.fillRect(area, Qt::transparent);
  }
  LayerAccess::draw_to_buffer(layer(LIVE_LAYER));
  mPaintBuffers.at(live)->setInvalidated(false);
  live_area_ = now;
  if (!area.isEmpty()) repaint(area);
}

bool PlotWidget::compose_below(const std::vector<std::vector<QCPLayer*>>& groups, int live) {
  const QSize size = mPaintBuffers.front()->size();
  const double ratio = mPaintBuffers.front()->devicePixelRatio();
  if (below_valid_ && below_.deviceIndependentSize().toSize() == size) return true;
  // Only logical layers under the live one: each of them changes only in a
  // full replot, which invalidates this picture.
  for (int i = 0; i < live; ++i)
    for (const QCPLayer* l : groups[static_cast<size_t>(i)])
      if (l->mode() != QCPLayer::lmLogical) return false;
  if (below_.size() != size * ratio) below_ = QPixmap(size * ratio);
  below_.setDevicePixelRatio(ratio);
  below_.fill(mBackgroundBrush.color());  // opaque: a copy when drawn
  QCPPainter painter(&below_);
  drawBackground(&painter);
  for (int i = 0; i < live; ++i) mPaintBuffers.at(i)->draw(&painter);
  below_valid_ = true;
  return true;
}

void PlotWidget::paintEvent(QPaintEvent* event) {
  const auto groups = layers_by_buffer();
  const int live = live_buffer_index();
  const bool opaque = mBackgroundBrush.style() == Qt::SolidPattern && mBackgroundBrush.color().alpha() == 255;
  bool plain = live > 0 && opaque && !mOpenGl && mViewport == rect() && !mPaintBuffers.isEmpty() &&
               qFuzzyCompare(mBufferDevicePixelRatio, devicePixelRatioF()) &&
               groups.size() == static_cast<size_t>(mPaintBuffers.size());
  if (plain) plain = compose_below(groups, live);
  if (!plain) {
    QCustomPlot::paintEvent(event);
    return;
  }
  QCPPainter painter(this);
  if (!painter.isActive()) return;
  painter.drawPixmap(0, 0, below_);
  for (int i = live; i < mPaintBuffers.size(); ++i) {
    const auto& layers = groups[static_cast<size_t>(i)];
    if (std::any_of(layers.begin(), layers.end(), paints)) mPaintBuffers.at(i)->draw(&painter);
  }
}

}  // namespace bl
