// What the one plot shows: the live curves of the newest frame, the visible
// list entries, a library preview, the empty-plot text, and the view the
// user locked by zooming.
#pragma once

#include <QObject>
#include <QPointer>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "manager/spec_channel.h"
#include "plot_widget.h"
#include "window_state.h"

namespace bl {

class WindowContext;

class LivePlot : public QObject {
  Q_OBJECT

 public:
  explicit LivePlot(WindowContext& ctx);

  int redraw_count() const { return redraw_count_; }

  // ---- the view the user reached on the current tab (zoom, pan, scroll, reset) ----
  bool user_zoomed() const;
  void lock_view(const QCPRange& x, const QCPRange& y);
  void unlock_view();

  // Carries out a redraw request of the window state.
  void redraw(Redraw what);

  void _apply_plot_style();
  void _draw_empty_plot();
  void _replot_live_multi(const Frame& channels);
  void _replot_live(std::span<const double> wl, std::span<const double> y);
  void _replot_current_view();
  void _replot_all();
  // Draws the visible entries of `unit` (see WindowState::entry_unit; the
  // view's unit when empty) and tells the state which it left out.
  int _plot_visible_snapshots(const QString& unit = {});

 signals:
  // A full redraw has drawn the curves and set the view, and is about to
  // show the picture: drawings that outlive redraws add themselves now.
  void scene_redrawn();
  // The list entries are drawn and the view is set, acquisition or not: the
  // percentage peak line of an entry belongs here.
  void entries_drawn(const std::vector<int>& visible_positions);
  // The view of a full redraw is set: marks kept as records (cursors, bands)
  // are drawn into it now, before the picture is shown.
  void marks_wanted();

 private:
  // What a live redraw draws besides the live data: while it is unchanged,
  // and nobody else has drawn since, a new frame only replaces the live
  // curves and their marks on the live layer.
  struct Scene {
    bool acquiring = false, live_visible = false, irr_trunc = false, zoomed = false;
    QString view_mode, note;
    int tab = -1;
    double peak_line_pct = 0.0;
    std::vector<int> channel_ids;
    std::vector<std::tuple<const double*, const double*, size_t, bool, std::string>> entries;
    const void* preview = nullptr;
    bool operator==(const Scene&) const = default;
  };
  Scene scene_of(const Frame& channels) const;
  bool update_live_layer(const Frame& channels);
  std::vector<double> live_x(const SpecChannel& ch, std::vector<double>& y) const;
  void remember_live_scene(const Frame& channels, int first_extra_graph, int first_extra_item);
  void remember_live_extras(int first_extra_graph, int first_extra_item);  // marks made after them
  void forget_live_scene() { live_scene_.reset(); }

  // Shows the legend (when asked and there are entries) in the corner that
  // hides the fewest data points.
  void show_legend_clear_of_data(bool legend);
  void finish_plot();  // limits, synchronous draw
  // A tab that cannot show what it stands for says so on the plot, for as
  // long as it lasts (the status bar's message is soon replaced).
  void set_view_note(const QString& note);
  void apply_limits();                                  // the locked view, else the curves' extent
  std::pair<QCPRange, QCPRange> sensible_view() const;  // for a plot without curves
  void draw_live_peak_extras();
  std::vector<int> visible_entries() const;
  std::vector<int> drawn_entries() const;  // visible and of the view's unit

  WindowContext& ctx_;
  WindowState& st_;
  int redraw_count_ = 0;
  std::optional<Scene> live_scene_;
  std::vector<QPointer<QCPGraph>> live_graphs_;
  int live_hidden_before_ = 0;  // live points under the legend at the last frame
  std::vector<QPointer<QCPGraph>> extra_graphs_;
  std::vector<QPointer<QCPAbstractItem>> extra_items_;
  QPointer<QCPTextElement> note_;  // the line above the axes, while there is one
  int graphs_after_ = -1, items_after_ = -1;
};

}  // namespace bl
