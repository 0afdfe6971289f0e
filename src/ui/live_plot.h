// What the one plot shows: the live curves of the newest frame, the visible
// list entries, a library preview, the empty-plot text, and the view the
// user locked by zooming.
#pragma once

#include <QObject>
#include <optional>
#include <span>
#include <vector>

#include "manager/spec_channel.h"
#include "plot_widget.h"

namespace bl {

class WindowContext;

class LivePlot : public QObject {
  Q_OBJECT

 public:
  explicit LivePlot(WindowContext& ctx);

  int redraw_count() const { return redraw_count_; }

  // ---- the view the user reached (zoom tool, scroll, reset) ----
  bool user_zoomed() const { return user_zoomed_; }
  void lock_view(const QCPRange& x, const QCPRange& y);
  void unlock_view();

  void _apply_plot_style();
  void _draw_empty_plot();
  void _replot_live_multi(const Frame& channels);
  void _replot_live(std::span<const double> wl, std::span<const double> y);
  void _replot_current_view();
  void _replot_all();
  int _plot_visible_snapshots();

 private:
  void finish_plot(bool legend);  // limits, legend, synchronous draw
  void draw_live_peak_extras();
  std::vector<int> visible_entries() const;

  WindowContext& ctx_;
  int redraw_count_ = 0;
  bool user_zoomed_ = false;
  std::optional<QCPRange> locked_x_, locked_y_;
};

}  // namespace bl
