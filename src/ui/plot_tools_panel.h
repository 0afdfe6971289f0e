// Plot tools: zoom, pan, scroll zoom, wavelength cursors, the band (FWHM)
// tool, Y max, the maximum marker, reset view, the plot's context menu and
// the percentage peak lines of list entries.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <optional>
#include <vector>

#include "plot_widget.h"

class QButtonGroup;

namespace bl {

class WindowContext;

class PlotToolsPanel : public QObject {
  Q_OBJECT

 public:
  explicit PlotToolsPanel(WindowContext& ctx);

  QString active_tool() const { return active_tool_; }
  // Tools set the view through the state's locked view of the current tab.
  int cursor_count() const { return static_cast<int>(cursors_.size()); }
  int fwhm_region_count() const { return static_cast<int>(fwhm_regions_.size()); }
  double peak_line_pct() const { return peak_line_pct_; }
  QString cursor_label_text(int index) const;
  QString fwhm_label_text(int index) const;
  QString max_marker_text() const { return max_marker_text_; }

  void _tool_zoom();
  void _tool_pan();
  void _tool_wavelength();
  void _tool_fwhm();
  void _tool_reset();
  void _tool_ymax();
  void _tool_max();
  void _on_scroll_zoom(QPointF pixel, int steps_up);
  void _on_cursor_click(double x);
  void _on_span_selected(double xmin, double xmax);
  void _remove_fwhm_region(int index);
  void _show_plot_context_menu(const QPoint& pos);
  QStringList plot_context_menu_entries(const QPoint& pos) const;
  void _prompt_peak_line_pct();
  void _clear_peak_line();
  void _draw_peak_line_for_spectrum(const std::vector<int>& visible_positions);
  // Draws the cursors and bands kept as records into a redrawn plot.
  void redraw_marks();
  void _clear_all_cursors();
  void _clear_all_fwhm();
  void _clear_max_marker();
  std::optional<QCPRange> _compute_reset_xlim() const;
  QCPRange _compute_reset_ylim() const;
  void _apply_reset_spectrum_view();
  // No cursors, band regions, max marker or peak line; the pan tool active.
  void reset_for_restart();

 private:
  struct Cursor {
    QPointer<QCPItemStraightLine> line;
    QPointer<QCPItemText> label;
    double x = 0.0;
    QString text;
    QString color;
  };
  struct FwhmRegion {
    QPointer<QCPItemRect> span;
    QPointer<QCPItemStraightLine> left, right;
    QPointer<QCPItemText> label;
    QString text;
    double wl_min = 0.0, wl_max = 0.0;
    double centre = 0.0, label_y = 0.0;
    QString color;
  };

  PlotWidget* plot() const;
  void set_tool(const QString& tool);
  void set_peak_line(double pct);
  void lock_view(const QCPRange& x, const QCPRange& y);
  void back_to_pan();
  void draw_cursor(int index);
  void draw_fwhm_region(int index);
  int fwhm_region_at(const QPoint& pos) const;

  WindowContext& ctx_;
  QButtonGroup* tool_group_ = nullptr;
  std::vector<Cursor> cursors_;
  std::vector<FwhmRegion> fwhm_regions_;
  QString active_tool_ = "pan";
  bool cursor_handler_connected_ = false;
  bool span_selector_created_ = false;
  bool label_dragging_ = false;
  QPointer<QCPGraph> max_marker_;
  QPointer<QCPItemText> max_marker_label_;
  QString max_marker_text_;
  int max_marker_src_ = -1;
  double peak_line_pct_ = 0.0;
  int peak_line_spectrum_idx_ = -1;
};

}  // namespace bl
