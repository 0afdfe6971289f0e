// Formats the metrics for people: units on every value, "—" for what is not
// given, and the reason beside it.
#include "light_metrics_panel.h"

#include <QLabel>
#include <QLayout>
#include <cmath>

#include "chromaticity_diagram.h"
#include "ui_light_metrics_panel.h"

namespace bl {
namespace {

const QString DASH = QStringLiteral("—");

QString fixed(double v, int digits) {
  return QString::number(v, 'f', digits);
}

// Illuminance with sensible digits from a few lx to 100 klx.
QString lux_text(double lux) {
  // Examples: 1234.6 gives "1235 lx", 45.67 gives "45.7 lx" and 3.456 gives "3.46 lx".
  return QString::number(lux, 'f', lux >= 1000 ? 0 : lux >= 10 ? 1 : 2) + " lx";
}

// A negative dominant_nm carries a complementary wavelength: -550.2 is shown as 550.2 nm behind
// the prefix "补色". Purity is a fraction, so 0.253 reads 25.3%.
QString dominant_text(const LightMetrics& m) {
  if (!m.dominant_nm) return DASH;
  const double nm = *m.dominant_nm;
  const QString wl = nm < 0 ? "补色 " + fixed(-nm, 1) + " nm" : fixed(nm, 1) + " nm";
  return wl + " / " + fixed(100.0 * m.purity, 1) + "%";
}

// One finished string per value, filled by texts() for both the panel's labels and
// light_metrics_text(), so a change of format reaches both.
struct Texts {
  QString ev, cct, duv, xy, uv, ra, r9, peak, dominant, ppfd, irr;
};

Texts texts(const LightMetrics& m) {
  Texts t;
  const QString relative = QStringLiteral("—（相对光谱）");
  // A missing illuminance, like a missing PPFD or irradiance below, is put down to a relative
  // spectrum; a missing CCT reads as out of range instead.
  t.ev = m.illuminance_lux ? lux_text(*m.illuminance_lux) : relative;
  t.cct = m.cct_k ? fixed(*m.cct_k, 0) + " K" : QStringLiteral("超出范围");
  // No "-0.0000" for a source on the locus.
  t.duv = m.duv ? (std::abs(*m.duv) < 5e-5 ? QStringLiteral("0.0000") : QString::asprintf("%+.4f", *m.duv))
                : DASH;
  t.xy = fixed(m.x, 4) + ", " + fixed(m.y, 4);
  t.uv = fixed(m.u_prime, 4) + ", " + fixed(m.v_prime, 4);
  t.ra = m.cri_ra ? fixed(*m.cri_ra, 1) : DASH;
  // The array counts from 0, so index 8 is R9.
  t.r9 = m.cri_r ? fixed((*m.cri_r)[8], 1) : DASH;
  t.peak = fixed(m.peak_nm, 1) + " nm";
  t.dominant = dominant_text(m);
  t.ppfd = m.ppfd_umol_m2_s ? fixed(*m.ppfd_umol_m2_s, 2) + " µmol/m²/s" : relative;
  t.irr = m.irradiance_w_m2 ? fixed(*m.irradiance_w_m2, 3) + " W/m²" : relative;
  return t;
}

}  // namespace

QString light_metrics_text(const LightMetrics& m) {
  const Texts t = texts(m);
  QStringList lines{"照度 " + t.ev,
                    "CCT " + t.cct + "  Duv " + t.duv,
                    "x, y " + t.xy,
                    "Ra " + t.ra + "  R9 " + t.r9,
                    "峰值 " + t.peak + "  主波长 " + t.dominant,
                    "PPFD " + t.ppfd};
  if (!m.complete) lines << "不完整";
  return lines.join('\n');
}

LightMetricsPanel::LightMetricsPanel(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::LightMetricsPanel>()) {
  ui_->setupUi(this);
  // The holder is the Qt parent and deletes the diagram; diagram_ is a plain pointer that owns
  // nothing. The form has to give the holder a layout, which the next line uses unchecked.
  diagram_ = new ChromaticityDiagram(ui_->diagram_holder);
  ui_->diagram_holder->layout()->addWidget(diagram_);
  ui_->lbl_notes->hide();
}

// Defined here, where the generated form header is included: the class header only declares
// Ui::LightMetricsPanel, and unique_ptr needs the complete type to delete it.
LightMetricsPanel::~LightMetricsPanel() = default;

void LightMetricsPanel::_clear_values() {
  for (QLabel* l : {ui_->lbl_ev, ui_->lbl_cct, ui_->lbl_duv, ui_->lbl_xy, ui_->lbl_uv, ui_->lbl_ra,
                    ui_->lbl_r9, ui_->lbl_peak, ui_->lbl_dominant, ui_->lbl_ppfd, ui_->lbl_irr})
    l->setText(DASH);
}

void LightMetricsPanel::show_unavailable(const QString& reason) {
  // Keeps current() in agreement with the labels: it is empty whenever they show dashes for this
  // reason.
  current_.reset();
  _clear_values();
  ui_->lbl_status->setText(reason);
  ui_->lbl_status->show();
  ui_->lbl_notes->hide();
  // Takes away the live point alone. The markers of list entries are set separately through
  // diagram() and stay.
  diagram_->set_live_point(std::nullopt);
}

void LightMetricsPanel::show_metrics(const LightMetrics& m) {
  current_ = m;
  const Texts t = texts(m);
  ui_->lbl_ev->setText(t.ev);
  ui_->lbl_cct->setText(t.cct);
  ui_->lbl_duv->setText(t.duv);
  ui_->lbl_xy->setText(t.xy);
  ui_->lbl_uv->setText(t.uv);
  ui_->lbl_ra->setText(t.ra);
  ui_->lbl_r9->setText(t.r9);
  ui_->lbl_peak->setText(t.peak);
  ui_->lbl_dominant->setText(t.dominant);
  ui_->lbl_ppfd->setText(t.ppfd);
  ui_->lbl_irr->setText(t.irr);
  // The status label serves two ends: the reason from show_unavailable() and the warning about
  // incomplete metrics. Complete metrics hide it, so an earlier reason does not linger.
  ui_->lbl_status->setVisible(!m.complete);
  if (!m.complete) ui_->lbl_status->setText("不完整：结果只含已测波段");
  QStringList notes;
  for (const std::string& n : m.notes) notes << QString::fromStdString(n);
  ui_->lbl_notes->setText(notes.join('\n'));
  ui_->lbl_notes->setVisible(!notes.isEmpty());
  diagram_->set_live_point(QPointF(m.x, m.y));
}

std::optional<LightMetrics> LightMetricsPanel::show_spectrum(std::span<const double> wl,
                                                             std::span<const double> values,
                                                             const std::string& data_type) {
  try {
    // Computed before any label is touched, so an exception here cannot leave the panel half
    // updated; the handler then replaces the old values with dashes and shows the exception's
    // text, read as UTF-8, as the reason.
    const LightMetrics m = light_metrics(wl, values, light_metrics_options_for(data_type));
    show_metrics(m);
    return m;
  } catch (const std::exception& e) {
    show_unavailable(QString::fromUtf8(e.what()));
    return std::nullopt;
  }
}

}  // namespace bl
