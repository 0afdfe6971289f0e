// The one interactive plot of the main window: a QCustomPlot with the dark
// instrument style, our own overlay items (markers, boxed annotations, vertical
// and horizontal lines, shaded spans), navigation (pan, rectangle zoom, home
// view), a horizontal span selector and draggable labels.
#pragma once

#include <qcustomplot.h>

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace bl {

// Fonts and colours shared by every drawing on the plot.
namespace plot_style {
QStringList font_families();  // SimSun, Microsoft YaHei, DejaVu Sans, then a CJK fallback
QFont plot_font(double point_size, bool bold = false);
QFont axis_label_font();  // size 13, bold
inline constexpr const char* BACKGROUND = "#1E1E1E";
}  // namespace plot_style

// Options of a boxed annotation.
struct AnnotationStyle {
  QColor color;
  double size_pt = 8;
  QColor face = QColor("#1E1E1E");
  QColor edge;
  double alpha = 0.85;
  double margin_pt = 2;
  Qt::Alignment align = Qt::AlignLeft | Qt::AlignBottom;  // which point of the text sits at the anchor
};

class PlotWidget : public QCustomPlot {
  Q_OBJECT

 public:
  enum class NavMode { None, Pan, Zoom };

  explicit PlotWidget(QWidget* parent = nullptr);

  // ---- building a drawing ----
  // Removes every curve, item and text; the axes stay.
  void clear_axes();
  // Background, spines, ticks, grids and labels of the instrument style.
  void apply_style(const QString& xlabel, const QString& ylabel);
  void set_axis_labels(const QString& xlabel, const QString& ylabel, const QColor& color);
  // Lines of text centred in the axes.
  QCPItemText* add_centered_text(const QString& text, const QColor& color, double size_pt);
  QCPGraph* add_curve(std::span<const double> x, std::span<const double> y, const QColor& color, double width,
                      const QString& label);
  // Replaces a curve's points (NaN x dropped).
  static void set_curve_data(QCPGraph* graph, std::span<const double> x, std::span<const double> y);
  // The points of `graph` were changed in place, not through set_curve_data:
  // autoscale measures its extent again.
  void curve_data_changed(QCPGraph* graph);

  // ---- the live layer ----
  // While on, what the add_… calls make goes on a layer of its own above the
  // list curves and reference lines, with its own paint buffer: a new live
  // frame then repaints that layer only (replot_live_layer) and the rest of
  // the picture comes from its buffer.
  void set_live_drawing(bool on);
  void replot_live_layer();
  QCPGraph* add_marker(double x, double y, QCPScatterStyle::ScatterShape shape, double size,
                       const QColor& face, const QColor& edge, double edge_width);
  // Text at data point (x, y), shifted by (dx_pt right, dy_pt up) in points.
  QCPItemText* add_annotation(double x, double y, double dx_pt, double dy_pt, const QString& text,
                              const AnnotationStyle& style);
  QCPItemStraightLine* add_vline(double x, const QColor& color, double width, double alpha,
                                 Qt::PenStyle style = Qt::SolidLine);
  QCPItemStraightLine* add_hline(double y, const QColor& color, double width, double alpha,
                                 Qt::PenStyle style = Qt::SolidLine);
  // Shaded vertical band from x0 to x1 over the full height of the axes.
  QCPItemRect* add_vspan(double x0, double x1, const QColor& color, double alpha, Qt::PenStyle edge_style,
                         double edge_width);
  // A segment between two data points; `arrows` puts a head on both ends.
  QCPItemLine* add_segment(double x0, double y0, double x1, double y1, const QColor& color, double width,
                           Qt::PenStyle style = Qt::SolidLine, bool arrows = false);
  // The area between the value 0 and the curve (x, y), kept out of the legend.
  QCPGraph* add_fill(std::span<const double> x, std::span<const double> y, const QColor& color, double alpha);
  void remove_item_safe(QCPAbstractItem* item);
  // Where a text item is drawn, in pixels, for the current view.
  QRectF label_rect(const QCPItemText* item) const;
  // Keeps a label inside the axes: at an edge it goes to the other side of
  // its point (or slides along the edge when that does not help), and it
  // moves down past the rectangles in `avoid` (the legend, other labels).
  void keep_inside(QCPItemText* item, const std::vector<QRectF>& avoid = {});
  // The legend's rectangle when it is shown, else an empty one.
  QRectF legend_rect() const;

  // ---- limits ----
  void autoscale();  // to the curves, with 5 % margins; remembers the first view as home
  void set_limits(const QCPRange& x, const QCPRange& y);
  QCPRange xlim() const { return xAxis->range(); }
  QCPRange ylim() const { return yAxis->range(); }
  bool has_curves() const { return graphCount() > 0; }
  void home();
  std::optional<QPointF> pixel_to_data(const QPointF& pixel) const;
  bool inside_axes(const QPointF& pixel) const;

  // ---- legend ----
  void show_legend(bool on);

  // ---- navigation ----
  void set_nav_mode(NavMode mode);
  NavMode nav_mode() const { return nav_mode_; }

  // ---- span selector (band tool) ----
  void set_span_selector_active(bool on);
  bool span_selector_active() const { return span_active_; }

  // ---- draggable labels ----
  void set_draggable(QCPItemText* item, bool on = true);
  bool is_dragging_label() const { return drag_item_ != nullptr; }

  // Redraw now (synchronous) / when the event loop is idle.
  void draw_now() { replot(rpImmediateRefresh); }
  void draw_idle() { replot(rpQueuedReplot); }

 signals:
  void wheel_zoom(QPointF pixel, int steps_up);
  void left_clicked(QPointF pixel);
  void span_selected(double xmin, double xmax);
  void label_pressed(QCPItemText* item);
  void label_released(QCPItemText* item);
  // The user dragged the view (pan tool); the new ranges are set.
  void view_panned();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  static constexpr const char* LIVE_LAYER = "bl_live";
  // The layers drawn into each of mPaintBuffers, as setupPaintBuffers()
  // hands the buffers out.
  std::vector<std::vector<QCPLayer*>> layers_by_buffer() const;
  // Index in mPaintBuffers of the live layer's buffer (-1 without one).
  int live_buffer_index() const;
  // Where the live layer's items may paint: its buffer is cleared and the
  // widget repainted there only.
  QRect live_area() const;
  // The picture under the live layer, composed once per full replot.
  bool compose_below(const std::vector<std::vector<QCPLayer*>>& groups, int live);
  void buffers_redrawn();
  void fit_tick_counts();
  double pt_to_px(double pt) const;
  QCPItemText* draggable_label_at(const QPointF& pos) const;

  void place(QCPLayerable* item, const char* layer_name);

  // The data extent of a curve whose points came through set_curve_data,
  // kept until they change, so a redraw that gives one curve new points does
  // not rescan every other curve.
  struct Extent {
    QPointer<QCPGraph> graph;  // null once the curve is gone (its address may be reused)
    const void* container = nullptr;
    int size = -1;
    bool measured = false, found_x = false, found_y = false;
    QCPRange x, y;
  };
  bool curve_extent(QCPGraph* graph, QCPRange& x, QCPRange& y);

  std::unordered_map<const QCPGraph*, Extent> extents_;
  QPixmap below_;  // background and every buffer under the live layer, opaque
  bool below_valid_ = false;
  QRect live_area_;  // where the live buffer holds paint
  bool live_drawing_ = false;
  NavMode nav_mode_ = NavMode::None;
  std::optional<std::pair<QCPRange, QCPRange>> home_;
  bool span_active_ = false;
  std::optional<double> span_start_;
  QPointer<QCPItemRect> span_rect_;
  QPointer<QCPItemText> drag_item_;
  QPointF drag_offset_;
  std::optional<std::pair<QCPRange, QCPRange>> pan_from_;  // ranges at the press of a pan
};

}  // namespace bl
