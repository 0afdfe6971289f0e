// The "光源参数" panel and its chromaticity diagram on the substitute
// driver's lamps (halogen, white LED, mercury-argon lines as they arrive at
// the fibre), on a spectrum that is not irradiance and on one without visible
// light.
#include <qcustomplot.h>
#include <QLabel>
#include <QtTest>

#include "chromaticity_diagram.h"
#include "light_metrics_panel.h"
#include "light_source.h"
#include "photometry/colour_temperature.h"

using namespace bl;

namespace {

struct Spectrum {
  std::vector<double> wl, v;
};

// What the VIS spectrometer (1.3 nm resolution) reads from a driver source.
Spectrum driver_source(driver::SourceKind kind, double from = 300.0, double to = 1100.0) {
  Spectrum s;
  for (double w = from; w <= to; w += 0.4) {
    s.wl.push_back(w);
    s.v.push_back(kind == driver::SourceKind::Mercury
                      ? driver::line_irradiance(driver::mercury_argon_lines(), w, 1.3)
                      : driver::continuum_irradiance(kind, w));
  }
  return s;
}

QLabel* label(QWidget& w, const char* name) {
  QLabel* l = w.findChild<QLabel*>(name);
  if (!l) qFatal("no label %s", name);
  return l;
}

double number_in(const QLabel* l) {
  return l->text().section(' ', 0, 0).toDouble();
}

}  // namespace

class LightMetricsPanelTest : public QObject {
  Q_OBJECT
 private slots:
  void driverLampsShowTheirMetrics() {
    LightMetricsPanel panel;
    panel.resize(320, 700);
    panel.show();
    const Spectrum halogen = driver_source(driver::SourceKind::Halogen);
    QVERIFY(panel.show_spectrum(halogen.wl, halogen.v, "irradiance").has_value());
    QVERIFY(std::abs(number_in(label(panel, "lbl_cct")) - driver::HALOGEN_KELVIN) < 5.0);
    QVERIFY(label(panel, "lbl_ev")->text().endsWith(" lx"));
    QVERIFY(number_in(label(panel, "lbl_ra")) >= 99.0);
    QVERIFY(label(panel, "lbl_status")->isHidden());
    QVERIFY(panel.diagram()->live_point().has_value());

    const Spectrum led = driver_source(driver::SourceKind::Led);
    const auto m = panel.show_spectrum(led.wl, led.v, "irradiance");
    QVERIFY(m && m->cct_k && m->cri_ra);
    QCOMPARE(label(panel, "lbl_cct")->text(), QString::number(*m->cct_k, 'f', 0) + " K");
    QVERIFY(*m->cri_ra < 95.0);  // a phosphor LED is no black body

    // Mercury lines sit far off the locus: no CCT, said so.
    const Spectrum hg = driver_source(driver::SourceKind::Mercury);
    const auto h = panel.show_spectrum(hg.wl, hg.v, "irradiance");
    QVERIFY(h.has_value());
    if (!h->cct_k) {
      QCOMPARE(label(panel, "lbl_cct")->text(), QString("超出范围"));
      QVERIFY(label(panel, "lbl_notes")->isVisible());
    }
    QVERIFY(label(panel, "lbl_ppfd")->text().endsWith("µmol/m²/s"));
  }

  void countsAreRelativeAndTheInvisibleIsRefused() {
    LightMetricsPanel panel;
    panel.show();
    const Spectrum halogen = driver_source(driver::SourceKind::Halogen);
    QVERIFY(panel.show_spectrum(halogen.wl, halogen.v, "count").has_value());
    QCOMPARE(label(panel, "lbl_ev")->text(), QString("—（相对光谱）"));
    QVERIFY(label(panel, "lbl_cct")->text().endsWith(" K"));

    const Spectrum nir = driver_source(driver::SourceKind::Halogen, 900.0, 1700.0);
    QVERIFY(!panel.show_spectrum(nir.wl, nir.v, "irradiance").has_value());
    QVERIFY(label(panel, "lbl_status")->isVisible());
    QVERIFY(label(panel, "lbl_status")->text().contains("可见光"));
    QCOMPARE(label(panel, "lbl_cct")->text(), QString("—"));
    QVERIFY(!panel.diagram()->live_point().has_value());

    // A cut spectrum says it is incomplete.
    const Spectrum cut = driver_source(driver::SourceKind::Halogen, 450.0, 1100.0);
    QVERIFY(panel.show_spectrum(cut.wl, cut.v, "irradiance").has_value());
    QVERIFY(label(panel, "lbl_status")->isVisible());
    QVERIFY(label(panel, "lbl_notes")->text().contains("380.0–450.0 nm"));
    QVERIFY(light_metrics_text(*panel.current()).contains("不完整"));
  }

  void diagramDrawsTheLociAndTheChosenPoints() {
    ChromaticityDiagram d;
    const auto locus = ChromaticityDiagram::spectral_locus();
    QCOMPARE(int(locus.size()), 401);
    // 520 nm is near the top of the horseshoe; the Planckian locus at 6500 K near D65.
    QVERIFY(locus[140].y() > 0.8);
    const QPointF p = ChromaticityDiagram::planckian_xy(6500.0);
    QVERIFY(std::abs(p.x() - 0.3135) < 2e-3 && std::abs(p.y() - 0.3236) < 2e-3);
    d.set_markers({{"A", {0.4476, 0.4074}, Qt::cyan}, {"B", {0.31, 0.33}, Qt::green}});
    QCOMPARE(int(d.markers().size()), 2);
    const int graphs = d.plot()->graphCount();
    d.set_markers({{"A", {0.4476, 0.4074}, Qt::cyan}});
    QCOMPARE(d.plot()->graphCount(), graphs - 1);
  }

  // The panel as a user sees it on the three driver lamps; with
  // BL_SCREENSHOT_DIR set the pictures are saved there.
  void rendersForALook() {
    const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
    LightMetricsPanel panel;
    panel.setStyleSheet("background: #252526; color: #DDDDDD;");
    panel.resize(320, 760);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const std::pair<driver::SourceKind, const char*> lamps[] = {{driver::SourceKind::Halogen, "halogen"},
                                                                {driver::SourceKind::Led, "led"},
                                                                {driver::SourceKind::Mercury, "mercury"}};
    for (const auto& [kind, name] : lamps) {
      const Spectrum s = driver_source(kind);
      panel.show_spectrum(s.wl, s.v, "irradiance");
      QCoreApplication::sendPostedEvents();  // the layout follows the hidden texts
      panel.diagram()->plot()->replot();
      if (!dir.isEmpty()) QVERIFY(panel.grab().save(dir + "/light_metrics_" + name + ".png"));
    }
  }
};

QTEST_MAIN(LightMetricsPanelTest)
#include "light_metrics_panel_test.moc"
