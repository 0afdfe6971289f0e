// The figure follows the layout our reports use: 12 × 7 in at 150 dpi, the
// fit panel three times as high as the residual panel, one shared
// wavelength axis. QCustomPlot works in device-independent pixels, so the
// figure is laid out at 100 px per inch and written with a 1.5 scale.
#include "fit_plot.h"

#include <qcustomplot.h>
#include <QApplication>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "numerics/number_text.h"

namespace bl {
namespace {

// Renders a fit result to a PNG without showing a window. make_plot_application supplies the
// QApplication that plot_fit_result checks for before it builds its widget. The drawing cuts the
// input arrays to a common length, stacks a heading and two axis rects, fills them with curves and
// hand-picked legend entries, and then reads the value ranges back from the graphs, so the ranges
// have to come after the curves. Sizes are logical pixels until the export enlarges them: 1200 ×
// 700 becomes 1800 × 1050.
constexpr int LOGICAL_DPI = 100;
constexpr double OUTPUT_DPI = 150.0;
constexpr int WIDTH_IN = 12;
constexpr int HEIGHT_IN = 7;

// Line widths are given in points, as in print.
double pt(double points) {
  // 1.8 pt gives 1.8 · 100 / 72 = 2.5 logical pixels, which the 1.5 export scale turns into 3.75
  // pixels, again 1.8 pt at 150 dpi.
  return points * LOGICAL_DPI / 72.0;
}

QColor with_alpha(const char* name, double alpha) {
  QColor c(name);
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

void style_grid(QCPAxisRect* rect) {
  for (QCPAxis* axis : {rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft)}) {
    axis->grid()->setPen(QPen(with_alpha("#000000", 0.25), 0.0, Qt::SolidLine));
    axis->grid()->setSubGridVisible(false);
  }
}

QCPGraph* add_curve(QCustomPlot& plot, QCPAxisRect* rect, const QVector<double>& x, const QVector<double>& y,
                    const QColor& colour, double width_pt, const QString& name,
                    Qt::PenStyle style = Qt::SolidLine) {
  QCPGraph* g = plot.addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
  // The last argument tells QCustomPlot that the keys are already sorted, so x must ascend;
  // nothing here sorts it.
  g->setData(x, y, true);
  g->setPen(QPen(colour, pt(width_pt), style));
  g->setName(name);
  // Adaptive sampling would merge dense points into fewer line segments; without it the line runs
  // through the data as given.
  g->setAdaptiveSampling(false);
  return g;
}

QCPLegend* add_legend(QCustomPlot& plot, QCPAxisRect* rect, int font_pt) {
  auto* legend = new QCPLegend;
  // The inset layout takes ownership of the legend and ties it to the plot. This has to precede
  // setLayer, which looks the layer up by name in the parent plot.
  rect->insetLayout()->addElement(legend, Qt::AlignTop | Qt::AlignRight);
  legend->setLayer(QStringLiteral("legend"));
  QFont f = plot.font();
  f.setPointSize(font_pt);
  legend->setFont(f);
  legend->setBrush(QColor(255, 255, 255, 220));
  legend->setBorderPen(QPen(QColor("#cccccc")));
  return legend;
}

}  // namespace

std::unique_ptr<QCoreApplication> make_plot_application(int& argc, char** argv) {
  // Qt picks its platform plugin while the QApplication is constructed, so the variable must be
  // set before that. An empty value counts as unset.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps the reference to argc and the argv pointer, so both must outlive the
  // returned object.
  return std::make_unique<QApplication>(argc, argv);
}

void plot_fit_result(const FitResult& r, const std::string& title,
                     const std::optional<std::string>& save_path, bool /*show*/) {
  // QCustomPlot is a widget, and Qt aborts the process when a widget is created without a
  // QApplication. A plain QCoreApplication fails the cast too and ends in an exception instead.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    throw Error("绘制拟合结果需要图形界面应用对象（QApplication）");
  }
  // With arrays of 100, 100 and 98 values, the first 98 points are drawn; one empty array makes n
  // zero and is refused.
  const size_t n = std::min({r.wl.size(), r.irr_raw.size(), r.irr_fit.size()});
  if (n == 0) throw Error("拟合结果没有数据，无法绘图");

  QCustomPlot plot;
  plot.resize(WIDTH_IN * LOGICAL_DPI, HEIGHT_IN * LOGICAL_DPI);
  plot.setNoAntialiasingOnDrag(false);
  plot.setAntialiasedElements(QCP::aeAll);
  // Removes the axis rect a new QCustomPlot starts with, which frees cell (0, 0) for the heading.
  plot.plotLayout()->clear();
  // Each panel has its own legend with only the curves it names.
  plot.setAutoAddPlottableToLegend(false);

  QVector<double> x(static_cast<int>(n)), raw(static_cast<int>(n)), fit(static_cast<int>(n)),
      res(static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) {
    const int k = static_cast<int>(i);
    x[k] = r.wl[i];
    raw[k] = r.irr_raw[i];
    fit[k] = r.irr_fit[i];
    // Residuals may be shorter than the curves or empty; the points they lack are computed as raw
    // minus fit.
    res[k] = i < r.residuals.size() ? r.residuals[i] : r.irr_raw[i] - r.irr_fit[i];
  }

  auto* heading = new QCPTextElement(&plot, QString::fromStdString(title.empty() ? r.model_name : title),
                                     QFont(plot.font().family(), 12, QFont::Bold));
  auto* upper = new QCPAxisRect(&plot);
  auto* lower = new QCPAxisRect(&plot);
  plot.plotLayout()->addElement(0, 0, heading);
  plot.plotLayout()->addElement(1, 0, upper);
  plot.plotLayout()->addElement(2, 0, lower);
  // Heights 3 : 1 and a gap of 0.08 of the mean panel height between them.
  const double panel_px = (HEIGHT_IN * LOGICAL_DPI - 120.0) / 4.0;
  // No spacing from the layout itself: the gap between the panels comes solely from the bottom
  // margin of the upper one.
  plot.plotLayout()->setRowSpacing(0);
  // Stretch factors must be above zero, so the heading gets a tiny one and stays near its minimum
  // height while the panels share the rest 3 : 1.
  plot.plotLayout()->setRowStretchFactors({0.001, 3.0, 1.0});
  // The group gives both panels the same left and right margins although their tick labels differ
  // in width, so equal wavelengths line up vertically.
  auto* group = new QCPMarginGroup(&plot);
  upper->setMarginGroup(QCP::msLeft | QCP::msRight, group);
  lower->setMarginGroup(QCP::msLeft | QCP::msRight, group);
  upper->setAutoMargins(QCP::msLeft | QCP::msRight | QCP::msTop);
  // The bottom side is left out of the automatic margins above, otherwise this value would be
  // overwritten. One height part is (700 − 120) / 4 = 145 px, the mean panel is two parts, and
  // 0.08 · 290 rounds to 23 px.
  upper->setMargins(QMargins(0, 0, 0, static_cast<int>(std::lround(0.08 * panel_px * 2.0))));
  lower->setAutoMargins(QCP::msLeft | QCP::msRight | QCP::msBottom);
  lower->setMargins(QMargins(0, 0, 0, 0));

  // Upper panel: measurement and fit.
  style_grid(upper);
  QCPLegend* top_legend = add_legend(plot, upper, 9);
  QCPGraph* g_raw =
      add_curve(plot, upper, x, raw, with_alpha("#ddaaaa", 0.7), 0.8, QStringLiteral("Raw data"));
  QCPGraph* g_fit = add_curve(plot, upper, x, fit, QColor("#1a6fc4"), 1.8,
                              QString::fromStdString(r.model_name + "  R²=" + format_fixed(r.R2, 4)));
  top_legend->addItem(new QCPPlottableLegendItem(top_legend, g_raw));
  top_legend->addItem(new QCPPlottableLegendItem(top_legend, g_fit));
  upper->axis(QCPAxis::atLeft)->setLabel(QStringLiteral("Irradiance (μW/cm²/nm)"));
  upper->axis(QCPAxis::atBottom)->setTickLabels(false);

  // Lower panel: residuals, zero line and the ±σ band.
  style_grid(lower);
  QCPLegend* low_legend = add_legend(plot, lower, 8);
  const double sigma = r.noise_std;
  const double x0 = x.front(), x1 = x.back();
  add_curve(plot, lower, x, res, QColor("#666666"), 0.7, QStringLiteral("Residual"));
  add_curve(plot, lower, {x0, x1}, {0.0, 0.0}, QColor("#000000"), 0.8, QString());
  QCPGraph* plus = add_curve(plot, lower, {x0, x1}, {sigma, sigma}, with_alpha("#ff0000", 0.7), 0.7,
                             QString::fromStdString("±σ=" + format_fixed(sigma, 3)), Qt::DashLine);
  add_curve(plot, lower, {x0, x1}, {-sigma, -sigma}, with_alpha("#ff0000", 0.7), 0.7, QString(),
            Qt::DashLine);
  low_legend->addItem(new QCPPlottableLegendItem(low_legend, plus));
  lower->axis(QCPAxis::atBottom)->setLabel(QStringLiteral("Wavelength (nm)"));
  lower->axis(QCPAxis::atLeft)->setLabel(QStringLiteral("Residual"));

  // Shared wavelength axis; value axes fitted to their data with a margin.
  const QCPRange wl_range(x0, x1 > x0 ? x1 : x0 + 1.0);
  for (QCPAxisRect* rect : {upper, lower}) {
    rect->axis(QCPAxis::atBottom)->setRange(wl_range);
    rect->axis(QCPAxis::atLeft)->rescale();
  }
  QObject::connect(upper->axis(QCPAxis::atBottom), qOverload<const QCPRange&>(&QCPAxis::rangeChanged),
                   lower->axis(QCPAxis::atBottom), qOverload<const QCPRange&>(&QCPAxis::setRange));
  for (QCPAxisRect* rect : {upper, lower}) {
    bool found = false;
    QCPRange y;
    for (QCPGraph* g : rect->graphs()) {
      bool ok = false;
      const QCPRange gr = g->getValueRange(ok);
      if (!ok) continue;
      y = found ? QCPRange(std::min(y.lower, gr.lower), std::max(y.upper, gr.upper)) : gr;
      found = true;
    }
    if (found) {
      // Values from 0 to 40 get a pad of 2 and an axis from −2 to 42. A flat curve has size 0 and
      // gets ±1 instead. In the lower panel the zero and ±σ lines are graphs too, so they stay in
      // view.
      const double pad = y.size() > 0 ? 0.05 * y.size() : 1.0;
      rect->axis(QCPAxis::atLeft)->setRange(y.lower - pad, y.upper + pad);
    }
  }

  if (save_path) {
    const double scale = OUTPUT_DPI / LOGICAL_DPI;
    // The size is passed in logical pixels with the scale beside it; the 150 dpi goes into the
    // file as its resolution, so the image measures 12 × 7 inches. −1 selects the default
    // compression.
    if (!plot.savePng(QString::fromStdString(*save_path), WIDTH_IN * LOGICAL_DPI, HEIGHT_IN * LOGICAL_DPI,
                      scale, -1, static_cast<int>(OUTPUT_DPI), QCP::ruDotsPerInch)) {
      throw Error("无法保存拟合图像：" + *save_path);
    }
  }
}

}  // namespace bl
