// The analysis results drawn on the main plot: peak marker and peak lines,
// band width, band integral. The records are kept, so a full redraw of the
// plot (every live frame that changes the scene) draws them again, and a
// label the user dragged keeps its place.
#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <optional>
#include <vector>

#include "analysis/band_integrator.h"
#include "analysis/peak_finder.h"
#include "analysis/peak_lines.h"
#include "plot_widget.h"

namespace bl {

class AnalysisOverlays : public QObject {
  Q_OBJECT

 public:
  enum class Group { PeakLines, BandWidth, Integration };

  static constexpr const char* PEAKLINE_COLORS[6] = {"#FFD700", "#00E5FF", "#FF69B4",
                                                     "#7CFC00", "#FFA500", "#BA55D3"};

  explicit AnalysisOverlays(PlotWidget* plot, QObject* parent = nullptr);

  // A new peak marker replaces the whole peak-line group.
  void show_peak(const PeakResult& peak);
  // Added to the lines already drawn.
  void add_peak_lines(const std::vector<PeakLine>& lines);
  void show_band_width(const BandWidthResult& bw);
  // `x`/`y` is the analysed spectrum: the band under it is filled.
  void show_integration(const BandIntegrationResult& res, const std::vector<double>& x,
                        const std::vector<double>& y);
  void clear(Group group);
  void clear_all();

  // Draws every kept record again; the plot was cleared and redrawn. Does
  // not repaint: the caller's draw shows them.
  void redraw();

  // ---- what is shown, for the window's tests and screenshots ----
  bool empty() const;
  QStringList label_texts(Group group) const;
  // The drawn labels of a group (null where a redraw removed them).
  std::vector<QCPItemText*> labels(Group group) const;
  int peak_line_count() const { return static_cast<int>(lines_.size()); }

  // ---- the kept results, for the report ----
  std::optional<PeakResult> peak() const {
    return peak_ ? std::optional<PeakResult>(peak_->peak) : std::nullopt;
  }
  std::vector<PeakLine> peak_lines() const {
    std::vector<PeakLine> out;
    for (const Line& l : lines_) out.push_back(l.line);
    return out;
  }
  std::optional<BandWidthResult> band_width() const {
    return width_ ? std::optional<BandWidthResult>(width_->bw) : std::nullopt;
  }
  std::optional<BandIntegrationResult> integration() const {
    return integral_ ? std::optional<BandIntegrationResult>(integral_->res) : std::nullopt;
  }

 private:
  struct Label {
    QPointer<QCPItemText> item;
    std::optional<QPointF> moved_to;  // pixel offset from its point after the user dragged it
  };
  struct Drawn {
    std::vector<QPointer<QCPAbstractItem>> items;
    std::vector<QPointer<QCPGraph>> graphs;
  };
  struct PeakMarker {
    PeakResult peak;
    Label label;
  };
  struct Line {
    PeakLine line;
    int color_index = 0;
    Label label;
  };
  struct Width {
    BandWidthResult bw;
    Label label;
  };
  struct Integral {
    BandIntegrationResult res;
    std::vector<double> x, y;  // the points of the band
    Label label;
  };

  Drawn& drawn(Group g);
  void erase_drawing(Group g);
  void draw_peak_group();
  void draw_band_width();
  void draw_integration();
  void draw_line(Line& l, Drawn& d);
  QCPItemText* draggable(QCPItemText* t, Label& label);
  void on_label_released(QCPItemText* t);

  PlotWidget* plot_;
  std::optional<PeakMarker> peak_;
  std::vector<Line> lines_;
  std::optional<Width> width_;
  std::optional<Integral> integral_;
  Drawn drawn_peak_, drawn_width_, drawn_integral_;
};

}  // namespace bl
