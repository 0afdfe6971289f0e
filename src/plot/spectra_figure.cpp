/*
 * Turns spectra into an off-screen plot and writes a plot to disk as an image. The two public
 * functions are independent: one builds and returns a plot, the other takes any plot and leaves
 * ownership with the caller. Axis titles follow the first spectrum, so a list should share one
 * data type. Images are rendered into memory before the file is written, so a rendering error
 * leaves the target untouched.
 */
#include "spectra_figure.h"

#include <qcustomplot.h>
#include <QBuffer>
#include <QFileInfo>
#include <QSvgGenerator>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "report_fonts.h"

namespace bl {
namespace {

// The spectrum list's colour cycle, so the report matches the window.
const char* const kColours[] = {"#4A90D9", "#E87040", "#3CB371", "#E8C840", "#9B59B6",
                                "#E84060", "#17A589", "#F0A500", "#5D6D7E", "#A93226"};

// An unlisted data type falls back to the spectrum's own unit text.
QString y_title(const std::string& data_type, const std::string& unit) {
  if (data_type == "count" || data_type == "raman_shift") return QStringLiteral("强度 (Counts)");
  if (data_type == "irradiance") return QString::fromUtf8("辐照度 (\xCE\xBCW/cm\xC2\xB2/nm)");
  if (data_type == "reflectance") return QStringLiteral("反射率 (%)");
  if (data_type == "transmittance") return QStringLiteral("透过率 (%)");
  if (data_type == "absorbance") return QStringLiteral("吸收度");
  return QString::fromStdString(unit);
}

}  // namespace

std::unique_ptr<QCustomPlot> make_spectra_figure(const std::vector<SpectrumData>& spectra, int width,
                                                 int height) {
  // The plot has no parent widget, so the returned pointer is its sole owner.
  auto plot = std::make_unique<QCustomPlot>();
  plot->resize(width, height);
  const QFont font = report_font(10);
  plot->setFont(font);
  plot->xAxis->setLabelFont(report_font(11));
  plot->yAxis->setLabelFont(report_font(11));
  plot->xAxis->setTickLabelFont(font);
  plot->yAxis->setTickLabelFont(font);
  const bool raman = !spectra.empty() && spectra.front().data_type == "raman_shift";
  plot->xAxis->setLabel(raman ? QString::fromUtf8("拉曼位移 (cm\xE2\x81\xBB\xC2\xB9)")
                              : QStringLiteral("波长 (nm)"));
  plot->yAxis->setLabel(spectra.empty() ? QStringLiteral("强度")
                                        : y_title(spectra.front().data_type, spectra.front().y_unit));
  for (std::size_t k = 0; k < spectra.size(); ++k) {
    const SpectrumData& s = spectra[k];
    QCPGraph* g = plot->addGraph();
    QVector<double> x(s.wavelengths.begin(), s.wavelengths.end());
    QVector<double> y(s.intensities.begin(), s.intensities.end());
    // The last argument tells QCustomPlot that the points are already sorted by x, so it does not
    // sort them itself.
    g->setData(x, y, true);
    // The colours repeat after ten: the eleventh spectrum, k = 10, gets the first colour again.
    g->setPen(QPen(QColor(kColours[k % 10]), 1.2));
    g->setName(QString::fromStdString(s.label));
    // Without adaptive sampling QCustomPlot does not merge points that share a pixel column, so
    // vector output keeps the curve's detail.
    g->setAdaptiveSampling(false);
  }
  plot->legend->setVisible(!spectra.empty() && spectra.size() <= 8);
  plot->legend->setFont(font);
  plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
  // Must follow the loop, since the ranges are taken from the data of the graphs added so far.
  plot->rescaleAxes();
  plot->replot(QCustomPlot::rpImmediateRefresh);
  return plot;
}

void save_plot_image(QCustomPlot& plot, const std::string& path) {
  // Lower-casing the suffix lets "A.PNG" pass as well.
  const QString suffix = QFileInfo(QString::fromStdString(path)).suffix().toLower();
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  if (suffix == QLatin1String("png")) {
    // The scale of 2.0 turns a 1000 × 560 plot into 2000 × 1120 pixels.
    const QPixmap pixmap = plot.toPixmap(plot.width(), plot.height(), 2.0);
    if (!pixmap.save(&buffer, "PNG")) throw Error("无法生成 PNG 图像：" + path);
  } else if (suffix == QLatin1String("svg")) {
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(QSize(plot.width(), plot.height()));
    // With the view box equal to the size, one drawing unit is one plot pixel.
    svg.setViewBox(QRect(0, 0, plot.width(), plot.height()));
    svg.setTitle(QStringLiteral("Brightlane 谱线图"));
    QCPPainter painter(&svg);
    plot.toPainter(&painter, plot.width(), plot.height());
    // Ending the painter completes the SVG document, so it has to happen before the buffer is
    // read.
    painter.end();
  } else {
    throw Error("图像文件应以 .png 或 .svg 结尾：" + path);
  }
  write_file_atomic(
      path, std::string_view(buffer.data().constData(), static_cast<std::size_t>(buffer.data().size())));
}

}  // namespace bl
