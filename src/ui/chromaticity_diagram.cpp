// The diagram's background (loci, isotemperature lines, wavelength marks) is
// drawn once; only the points change with the frames.
#include "chromaticity_diagram.h"

#include <qcustomplot.h>

#include <QVBoxLayout>
#include <cmath>

#include "photometry/cie_tables.h"
#include "photometry/colour_temperature.h"

namespace bl {
namespace {

// Applied to both sides of the Planckian locus, so each line is 0.06 long in uv.
constexpr double ISO_HALF_LENGTH = 0.03;  // Duv range of the isotemperature lines
const double ISO_KELVINS[] = {1500, 2000, 3000, 4000, 5000, 6500, 10000};
const int LOCUS_LABELS_NM[] = {460, 480, 490, 500, 510, 520, 540, 560, 580, 600, 620, 700};

// CIE 1960 uv to CIE 1931 xy. For u = 0.2, v = 0.3 the divisor is 0.4 - 2.4 + 4 = 2, which gives x
// = 0.3, y = 0.3.
QPointF uv_to_xy(double u, double v) {
  const double d = 2.0 * u - 8.0 * v + 4.0;
  return {3.0 * u / d, 2.0 * v / d};
}

// A QCPCurve and not a graph, because a graph sorts its points by x and would scramble a closed or
// doubling-back line. The index serves as the parameter t and keeps the given order. The plot owns
// the new curve.
QCPCurve* curve(QCustomPlot* plot, const std::vector<QPointF>& pts, const QPen& pen) {
  auto* c = new QCPCurve(plot->xAxis, plot->yAxis);
  QVector<double> t, x, y;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    t << double(i);
    x << pts[i].x();
    y << pts[i].y();
  }
  c->setData(t, x, y);
  c->setPen(pen);
  return c;
}

// `at` is in plot coordinates, so the text moves with the axes; the plot owns the item.
QCPItemText* label(QCustomPlot* plot, const QPointF& at, const QString& text, const QColor& colour,
                   Qt::Alignment align) {
  auto* l = new QCPItemText(plot);
  l->position->setCoords(at.x(), at.y());
  l->setText(text);
  l->setColor(colour);
  l->setPositionAlignment(align);
  QFont f = plot->font();
  f.setPointSize(7);
  l->setFont(f);
  l->setClipToAxisRect(true);
  return l;
}

}  // namespace

std::vector<QPointF> ChromaticityDiagram::spectral_locus() {
  const CieObserver& o = cie_tables().deg2;
  std::vector<QPointF> pts;
  for (int nm = 380; nm <= 780; ++nm) {
    // The table is indexed in 1-nm steps from CIE_FIRST_NM and has to cover 380 to 780 nm, which
    // yields 401 points.
    const int k = nm - CIE_FIRST_NM;
    const double s = o.x[k] + o.y[k] + o.z[k];
    pts.emplace_back(o.x[k] / s, o.y[k] / s);
  }
  return pts;
}

QPointF ChromaticityDiagram::planckian_xy(double kelvin) {
  const auto [u, v] = planckian_uv(kelvin);
  return uv_to_xy(u, v);
}

ChromaticityDiagram::ChromaticityDiagram(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  plot_ = new QCustomPlot(this);
  plot_->setObjectName("plot_chromaticity");
  plot_->setMinimumSize(220, 220);
  layout->addWidget(plot_);
  _draw_background();
  // Created after the background, so the live point is painted over the curves; marker graphs are
  // added later still and lie above it.
  live_graph_ = plot_->addGraph();
  live_graph_->setLineStyle(QCPGraph::lsNone);
  live_graph_->setScatterStyle(
      QCPScatterStyle(QCPScatterStyle::ssCircle, QPen(QColor("#FFFFFF"), 1.6), QBrush(QColor("#FF6B6B")), 9));
  live_graph_->setName("实时");
  plot_->replot();
}

void ChromaticityDiagram::_draw_background() {
  const QColor bg("#1E1E1E"), fg("#AAAAAA");
  plot_->setBackground(bg);
  plot_->axisRect()->setBackground(bg);
  for (QCPAxis* a : {plot_->xAxis, plot_->yAxis}) {
    a->setBasePen(QPen(QColor("#444444")));
    a->setTickPen(QPen(fg));
    a->setSubTickPen(QPen(QColor("#666666")));
    a->setTickLabelColor(fg);
    a->setLabelColor(fg);
    a->grid()->setPen(QPen(QColor("#3A3A3A"), 0.6));
  }
  plot_->xAxis->setLabel("x");
  plot_->yAxis->setLabel("y");
  // Room around the horseshoe for its wavelength marks.
  plot_->xAxis->setRange(-0.06, 0.8);
  plot_->yAxis->setRange(-0.05, 0.9);

  // Spectral locus closed by the purple line.
  std::vector<QPointF> locus = spectral_locus();
  // Repeating the 380 nm point makes the curve run straight back from the 780 nm end: that stretch
  // is the purple line.
  locus.push_back(locus.front());
  curve(plot_, locus, QPen(QColor("#DDDDDD"), 1.4));
  const CieObserver& o = cie_tables().deg2;
  for (int nm : LOCUS_LABELS_NM) {
    const int k = nm - CIE_FIRST_NM;
    const double s = o.x[k] + o.y[k] + o.z[k];
    const QPointF p(o.x[k] / s, o.y[k] / s);
    // Marks sit outside the locus, away from the white point.
    const QPointF w(1.0 / 3.0, 1.0 / 3.0);
    const QPointF d = p - w;
    const double len = std::hypot(d.x(), d.y());
    // Scales the direction to a length of 0.04 whatever the distance: d = (0.3, -0.4) has length
    // 0.5 and gives an offset of (0.024, -0.032).
    const QPointF at = p + d * (0.04 / len);
    label(plot_, at, QString::number(nm), QColor("#888888"), Qt::AlignCenter);
  }

  // Planckian locus 1000–100000 K and isotemperature lines of ±0.05 Duv.
  std::vector<QPointF> planck;
  // Steps of 3 % instead of a fixed number of kelvins, since the locus crowds together at high
  // temperatures: 156 points, the last near 97,700 K.
  for (double t = 1000.0; t <= 100000.0; t *= 1.03) planck.push_back(planckian_xy(t));
  curve(plot_, planck, QPen(QColor("#E8C840"), 1.2));
  for (double t : ISO_KELVINS) {
    const auto [u, v] = planckian_uv(t);
    // Two points 0.1 % either side, about 4995 K and 5005 K for 5000 K, give the tangent by
    // central difference; turning it by 90 degrees gives the normal.
    const auto [u1, v1] = planckian_uv(t * 1.001);
    const auto [u0, v0] = planckian_uv(t / 1.001);
    double nx = -(v1 - v0), ny = u1 - u0;  // normal to the locus in uv
    const double len = std::hypot(nx, ny);
    // Needs unit length, or ISO_HALF_LENGTH would not be a distance in uv.
    nx /= len;
    ny /= len;
    // The offset is made in uv and converted afterwards, because the right angle holds in uv and
    // not in xy. The conversion keeps straight lines straight, so two end points are enough.
    const QPointF a = uv_to_xy(u - ISO_HALF_LENGTH * nx, v - ISO_HALF_LENGTH * ny);
    const QPointF b = uv_to_xy(u + ISO_HALF_LENGTH * nx, v + ISO_HALF_LENGTH * ny);
    curve(plot_, {a, b}, QPen(QColor("#B89A30"), 0.8));
    // Labels at the upper ends, where the fan of lines opens up.
    const QPointF top = a.y() > b.y() ? a : b;
    label(plot_, top, QString("%1K").arg(t, 0, 'f', 0), QColor("#B89A30"),
          Qt::AlignHCenter | Qt::AlignBottom);
  }
}

void ChromaticityDiagram::set_live_point(std::optional<QPointF> xy) {
  live_ = xy;
  live_graph_->data()->clear();
  if (xy) live_graph_->addData(xy->x(), xy->y());
  // Queued, so several updates before the event loop runs again share one repaint.
  plot_->replot(QCustomPlot::rpQueuedReplot);
}

void ChromaticityDiagram::set_markers(const std::vector<Marker>& markers) {
  markers_ = markers;
  _replot_points();
}

void ChromaticityDiagram::_replot_points() {
  // removeGraph and removeItem delete the objects, so both lists are emptied right after, before a
  // stale pointer can be used. The live graph and the background are in neither list and stay.
  for (QCPGraph* g : marker_graphs_) plot_->removeGraph(g);
  for (QCPItemText* l : marker_labels_) plot_->removeItem(l);
  marker_graphs_.clear();
  marker_labels_.clear();
  for (const Marker& m : markers_) {
    QCPGraph* g = plot_->addGraph();
    g->setLineStyle(QCPGraph::lsNone);
    g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDiamond, QPen(m.color, 1.2), QBrush(m.color), 7));
    g->addData(m.xy.x(), m.xy.y());
    marker_graphs_.push_back(g);
    // Starts 0.012 to the right of the point in x, clear of the diamond.
    marker_labels_.push_back(
        label(plot_, m.xy + QPointF(0.012, 0.0), m.label, m.color, Qt::AlignLeft | Qt::AlignVCenter));
  }
  plot_->replot(QCustomPlot::rpQueuedReplot);
}

}  // namespace bl
