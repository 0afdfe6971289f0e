// The plot's autoscale follows the data of every curve, however its points
// changed: new points, points changed in place, curves removed and added.
#include <QtTest>
#include <cmath>
#include <vector>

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
};

QTEST_MAIN(PlotWidgetTest)
#include "plot_widget_test.moc"
