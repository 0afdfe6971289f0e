// The plot's autoscale follows the data of every curve, however its points
// changed: new points, points changed in place, curves removed and added;
// the live curves' points under the legend are counted as over the whole
// plot; and what reaches the screen after live frames is the picture of a
// full replot.
#include <QScreen>
#include <QtTest>
#include <cmath>
#include <vector>

#include "legend_placement.h"
#include "plot_widget.h"

using namespace bl;

namespace {

std::vector<double> ramp(int n, double lo, double hi) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = lo + (hi - lo) * i / (n - 1);
  return v;
}

// The data's range with the plot's 5 % margins.
QCPRange padded(double lo, double hi) {
  return QCPRange(lo - 0.05 * (hi - lo), hi + 0.05 * (hi - lo));
}

bool near(const QCPRange& a, const QCPRange& b) {
  const double tol = 1e-9 * std::max(1.0, b.size());
  return std::abs(a.lower - b.lower) <= tol && std::abs(a.upper - b.upper) <= tol;
}

// What the window system holds of the widget's window.
QImage on_screen(QWidget& w) {
  return w.screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Pixels where two pictures of one size differ by more than `tol` in a channel.
int differing_pixels(const QImage& a, const QImage& b, int tol) {
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > tol || std::abs(qGreen(p) - qGreen(q)) > tol ||
          std::abs(qBlue(p) - qBlue(q)) > tol)
        ++n;
    }
  return n;
}

// A peak that walks along the axis, frame by frame.
std::vector<double> peak_at(const std::vector<double>& x, double centre) {
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    y[i] = 10.0 + 80.0 * std::exp(-0.5 * std::pow((x[i] - centre) / 15.0, 2));
  return y;
}

}  // namespace

class PlotWidgetTest : public QObject {
  Q_OBJECT

 private slots:
  void autoscale_follows_every_change_of_the_data() {
    PlotWidget p;
    p.resize(800, 500);
    const std::vector<double> x = ramp(200, 400.0, 900.0);
    QCPGraph* a = p.add_curve(x, ramp(200, 0.0, 100.0), Qt::red, 1.0, "a");
    p.add_curve(x, ramp(200, 10.0, 50.0), Qt::green, 1.0, "b");
    p.autoscale();
    QVERIFY(near(p.ylim(), padded(0.0, 100.0)));
    QVERIFY(near(p.xlim(), padded(400.0, 900.0)));

    // New points on one curve, the other unchanged: the view takes both.
    PlotWidget::set_curve_data(a, x, ramp(200, -20.0, 300.0));
    p.autoscale();
    QVERIFY2(near(p.ylim(), padded(-20.0, 300.0)), "new points");

    // Points changed in place, as the Raman overlays do, and said so.
    for (auto it = a->data()->begin(); it != a->data()->end(); ++it) it->value *= 2.0;
    p.curve_data_changed(a);
    p.autoscale();
    QVERIFY2(near(p.ylim(), padded(-40.0, 600.0)), "changed in place");

    // A curve removed and another added (perhaps where the old one lived).
    p.removeGraph(a);
    p.add_curve(ramp(50, 300.0, 500.0), ramp(50, 5.0, 70.0), Qt::blue, 1.0, "c");
    p.autoscale();
    QVERIFY2(near(p.ylim(), padded(5.0, 70.0)), "removed and added");
    QVERIFY2(near(p.xlim(), padded(300.0, 900.0)), "removed and added, x");

    // Everything cleared and drawn again.
    p.clear_axes();
    p.add_curve(x, ramp(200, 1.0, 2.0), Qt::red, 1.0, "d");
    p.autoscale();
    QVERIFY2(near(p.ylim(), padded(1.0, 2.0)), "after clearing");
  }

  void many_frames_on_a_live_curve_keep_the_view_on_the_newest() {
    PlotWidget p;
    const std::vector<double> x = ramp(100, 0.0, 10.0);
    p.add_curve(x, ramp(100, 0.0, 1.0), Qt::red, 1.0, "list");
    QCPGraph* live = p.add_curve(x, ramp(100, 0.0, 1.0), Qt::green, 1.0, "live");
    for (int k = 1; k <= 500; ++k) {
      PlotWidget::set_curve_data(live, x, ramp(100, 0.0, 1.0 + k));
      // A marker per frame, removed with the next one, as the live peak is drawn.
      QCPGraph* marker = p.add_marker(5.0, 0.5 + k, QCPScatterStyle::ssDisc, 4, Qt::red, Qt::white, 0.5);
      p.autoscale();
      QVERIFY(near(p.ylim(), padded(0.0, 1.0 + k)));
      p.removeGraph(marker);
    }
  }

  // Only the stretch of a live curve over the legend is looked at; it must
  // count what the whole curve puts under the legend, lines crossing it
  // between far-off points and markers beside it included.
  void points_under_the_legend_of_live_curves_as_over_the_whole_plot() {
    struct Case {
      const char* name;
      std::vector<double> x, y;
      bool markers, reversed;
    };
    const std::vector<Case> cases = {
        {"a dense line", ramp(2000, 0.0, 100.0), ramp(2000, 0.0, 100.0), false, false},
        {"three points, a segment across it", {0.0, 50.0, 100.0}, {95.0, 95.0, 95.0}, false, false},
        {"two points on either side", {0.0, 100.0}, {0.0, 100.0}, false, false},
        {"markers beside it", ramp(400, 0.0, 100.0), ramp(400, 97.0, 97.0), true, false},
        {"reversed key axis", ramp(300, 0.0, 100.0), ramp(300, 100.0, 0.0), false, true},
        {"a gap of NaN", {0.0, 40.0, 90.0, 95.0, 100.0}, {99.0, NAN, 99.0, 99.0, 99.0}, false, false},
    };
    for (const Case& c : cases) {
      PlotWidget p;
      p.resize(600, 400);
      QCPGraph* g = p.addGraph();
      g->setName("live");
      PlotWidget::set_curve_data(g, c.x, c.y);
      if (c.markers) {
        g->setLineStyle(QCPGraph::lsNone);
        g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 12));
      }
      p.show_legend(true);
      p.set_limits(QCPRange(-5, 105), QCPRange(-5, 105));
      p.xAxis->setRangeReversed(c.reversed);
      p.replot();
      const QRectF legend(p.legend->outerRect());
      const int whole = points_under(data_pixels(p), legend);
      QVERIFY2(whole > 0, c.name);
      QCOMPARE(points_under_legend(p, {g}), whole);
    }
  }

  // A live frame repaints the live layer's area alone; the screen must then
  // hold what drawing everything again would show: nothing left of the
  // frames before (curve, peak mark, its label), the legend and the axes
  // still over the live curve.
  void live_frames_leave_the_picture_of_a_full_replot() {
    PlotWidget p;
    p.resize(800, 500);
    p.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p));
    const std::vector<double> x = ramp(400, 400.0, 900.0);
    p.add_curve(x, ramp(400, 0.0, 100.0), Qt::red, 0.9, "list a");
    p.add_curve(x, ramp(400, 100.0, 0.0), QColor("#3CB371"), 0.9, "list b");
    p.set_live_drawing(true);
    QCPGraph* live = p.add_curve(x, peak_at(x, 450.0), QColor("#4A90D9"), 0.9, "live");
    p.set_live_drawing(false);
    p.show_legend(true);
    p.autoscale();
    p.draw_now();
    QCPGraph* mark = nullptr;
    QCPItemText* label = nullptr;
    for (double centre = 450.0; centre <= 880.0; centre += 43.0) {
      PlotWidget::set_curve_data(live, x, peak_at(x, centre));
      if (mark) p.removeGraph(mark);
      p.remove_item_safe(label);
      p.set_live_drawing(true);
      mark = p.add_marker(centre, 90.0, QCPScatterStyle::ssTriangleInverted, 8, Qt::red, Qt::white, 0.8);
      AnnotationStyle st;
      st.color = Qt::red;
      label = p.add_annotation(centre, 90.0, 10, 12, QString("Peak=%1").arg(centre), st);
      // The first frame's label reaches out of the axes, over the tick labels.
      if (centre == 450.0) {
        label->setClipToAxisRect(false);
        label->position->setParentAnchor(nullptr);
        label->position->setType(QCPItemPosition::ptAbsolute);
        label->position->setCoords(p.axisRect()->left() + 40, p.axisRect()->bottom() + 8);
      }
      p.set_live_drawing(false);
      p.replot_live_layer();
    }
    const QImage after_frames = on_screen(p);
    p.draw_now();
    const QImage full = on_screen(p);
    QCOMPARE(after_frames.size(), full.size());
    QCOMPARE(differing_pixels(after_frames, full, 0), 0);
    // And, inside the axes, the picture QCustomPlot draws in one pass (the
    // tick labels outside come from its label cache, placed a little apart).
    const QRect axes = p.axisRect()->rect();
    const QImage direct = p.toPixmap(p.width(), p.height()).toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(direct.size(), full.size());
    const int apart = differing_pixels(direct.copy(axes), full.copy(axes), 8);
    QVERIFY2(apart == 0, qPrintable(QString("%1 pixels differ").arg(apart)));
  }
};

QTEST_MAIN(PlotWidgetTest)
#include "plot_widget_test.moc"
