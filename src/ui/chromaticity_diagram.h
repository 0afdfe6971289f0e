// CIE 1931 xy chromaticity diagram: the spectral locus with its purple line,
// the Planckian locus with isotemperature lines, the live point and the
// points of chosen spectrum-list entries.
#pragma once

#include <QColor>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

class QCustomPlot;
class QCPGraph;
class QCPItemText;

namespace bl {

class ChromaticityDiagram : public QWidget {
  Q_OBJECT
 public:
  struct Marker {
    QString label;
    QPointF xy;
    QColor color;
  };

  explicit ChromaticityDiagram(QWidget* parent = nullptr);

  /// The live chromaticity; nothing hides the point.
  void set_live_point(std::optional<QPointF> xy);
  /// Replaces the points of list entries.
  void set_markers(const std::vector<Marker>& markers);

  std::optional<QPointF> live_point() const { return live_; }
  const std::vector<Marker>& markers() const { return markers_; }
  QCustomPlot* plot() const { return plot_; }

  /// CIE 1931 xy of the spectral locus from 380 to 780 nm (1-nm steps) and
  /// of the Planckian locus at kelvin; shared with tests.
  static std::vector<QPointF> spectral_locus();
  static QPointF planckian_xy(double kelvin);

 private:
  void _draw_background();
  void _replot_points();

  QCustomPlot* plot_ = nullptr;
  QCPGraph* live_graph_ = nullptr;
  std::vector<QCPGraph*> marker_graphs_;
  std::vector<QCPItemText*> marker_labels_;
  std::optional<QPointF> live_;
  std::vector<Marker> markers_;
};

}  // namespace bl
