// Drawing the analysis results on the main plot.
#include "analysis_overlays.h"

#include <algorithm>
#include <cmath>

namespace bl {

namespace {

QString fmt(double v, int decimals) {
  return QString::number(v, 'f', decimals);
}

}  // namespace

AnalysisOverlays::AnalysisOverlays(PlotWidget* plot, QObject* parent) : QObject(parent), plot_(plot) {
  // The plot reports a released label through this signal, which is how a dragged position gets
  // into the records.
  connect(plot_, &PlotWidget::label_released, this, &AnalysisOverlays::on_label_released);
}

AnalysisOverlays::Drawn& AnalysisOverlays::drawn(Group g) {
  switch (g) {
    case Group::PeakLines:
      return drawn_peak_;
    case Group::BandWidth:
      return drawn_width_;
    case Group::Integration:
      break;
  }
  return drawn_integral_;
}

// Removes what is drawn and leaves the records, so the draw functions can call it before drawing
// afresh. The pointers are QPointers because a full redraw of the plot may already have deleted
// the objects.
void AnalysisOverlays::erase_drawing(Group g) {
  Drawn& d = drawn(g);
  for (const auto& it : d.items) plot_->remove_item_safe(it);
  for (const auto& gr : d.graphs)
    if (gr) plot_->removeGraph(gr);
  d.items.clear();
  d.graphs.clear();
}

// Drops the records as well as the drawing, so a later redraw() does not bring the group back. It
// does not repaint; callers do that once after their last change.
void AnalysisOverlays::clear(Group g) {
  erase_drawing(g);
  switch (g) {
    case Group::PeakLines:
      peak_.reset();
      lines_.clear();
      break;
    case Group::BandWidth:
      width_.reset();
      break;
    case Group::Integration:
      integral_.reset();
      break;
  }
}

void AnalysisOverlays::clear_all() {
  clear(Group::PeakLines);
  clear(Group::BandWidth);
  clear(Group::Integration);
  plot_->draw_idle();
}

// Judged by the records, so the answer does not change while the plot has been cleared and
// redraw() has not run yet.
bool AnalysisOverlays::empty() const {
  return !peak_ && lines_.empty() && !width_ && !integral_;
}

// Expects a label that lives in a record, because a new text item is made at each drawing and the
// dragged offset has to survive it. A remembered offset wins over keep_inside, so the user's
// placement is not corrected.
QCPItemText* AnalysisOverlays::draggable(QCPItemText* t, Label& label) {
  plot_->set_draggable(t);
  if (label.moved_to)
    t->position->setCoords(*label.moved_to);
  else
    plot_->keep_inside(t, {plot_->legend_rect()});  // a label over the top edge would be cut off
  label.item = t;
  return t;
}

void AnalysisOverlays::on_label_released(QCPItemText* t) {
  // Remember where the user put the label, relative to its point, so the next
  // redraw puts it there again.
  auto keep = [t](Label& l) {
    // Matches by item, so a text that belongs to no record changes nothing.
    if (l.item == t) l.moved_to = t->position->coords();
  };
  if (peak_) keep(peak_->label);
  for (Line& l : lines_) keep(l.label);
  if (width_) keep(width_->label);
  if (integral_) keep(integral_->label);
}

// ---------------------------------------------------------------- peak marker and lines

void AnalysisOverlays::show_peak(const PeakResult& peak) {
  // The old lines were calculated for the old peak, so they go with it. The panel therefore has to
  // emit peak_found before peak_lines_requested; in the other order the new lines would be wiped
  // here.
  clear(Group::PeakLines);
  // The label starts empty, so a position dragged for the previous peak is not carried over to the
  // new one.
  peak_ = PeakMarker{peak, {}};
  draw_peak_group();
  plot_->draw_idle();
}

void AnalysisOverlays::add_peak_lines(const std::vector<PeakLine>& lines) {
  for (size_t k = 0; k < lines.size(); ++k) {
    // The index stays within the six entries of PEAKLINE_COLORS: the seventh line of a call has k
    // = 6 and gets colour 0 again. Counting restarts with each call, so lines added later can
    // share colours with earlier ones.
    lines_.push_back(Line{lines[k], static_cast<int>(k % 6), {}});
    // Draws just the new line; the others are still on the plot. The reference is used at once,
    // before another push_back can move the vector's elements.
    draw_line(lines_.back(), drawn_peak_);
  }
  plot_->draw_idle();
}

void AnalysisOverlays::draw_peak_group() {
  // Erasing first keeps a second call from drawing the marker and lines twice.
  erase_drawing(Group::PeakLines);
  Drawn& d = drawn_peak_;
  if (peak_) {
    const QColor red("#FF3030");
    const double x = peak_->peak.center_wl(), y = peak_->peak.peak_intensity();
    // QCustomPlot draws its star with lines only: a dark edge would leave
    // nothing to see on the dark plot, so the lines take the marker colour.
    QCPGraph* star = plot_->add_marker(x, y, QCPScatterStyle::ssStar, 15, red, red, 1.8);
    d.graphs.emplace_back(star);
    AnnotationStyle st;
    st.color = red;
    st.edge = red;
    st.size_pt = 9;
    st.alpha = 0.8;
    st.margin_pt = 1.5;
    d.items.emplace_back(
        draggable(plot_->add_annotation(x, y, 6, 10, QString("峰 %1 nm").arg(fmt(x, 2)), st), peak_->label));
  }
  for (Line& l : lines_) draw_line(l, d);
}

void AnalysisOverlays::draw_line(Line& l, Drawn& d) {
  const QColor color(PEAKLINE_COLORS[l.color_index]);
  const double y = l.line.intensity_value;
  // The record stays in lines_ without an item, so labels() returns null for it and label_texts()
  // leaves it out.
  if (!std::isfinite(y)) return;  // nothing sensible to draw for this line
  const auto& xs = l.line.wl_intersects;
  double x0 = 0, x1 = 0;
  // Without crossings the line spans the x range shown at the time of drawing. Otherwise it runs
  // from the smallest to the largest crossing, whatever their order: 534.8 and 530.2 give a
  // segment from 530.2 to 534.8.
  if (xs.empty()) {
    x0 = plot_->xlim().lower;
    x1 = plot_->xlim().upper;
  } else {
    const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
    x0 = *lo;
    x1 = *hi;
  }
  d.items.emplace_back(plot_->add_segment(x0, y, x1, y, color, 1.3, Qt::DashLine));
  AnnotationStyle st;
  st.color = color;
  st.edge = color;
  st.size_pt = 8;
  st.align = Qt::AlignRight | Qt::AlignVCenter;
  QCPItemText* label =
      plot_->add_annotation(x0, y, -4, 0, QString("%1% 线").arg(fmt(l.line.percentage, 0)), st);
  label->setFont(plot_style::plot_font(8, true));
  label->setBrush(Qt::NoBrush);  // a plain label beside its line, no box
  label->setPen(Qt::NoPen);
  d.items.emplace_back(draggable(label, l.label));
  // The exact comparisons with x0 and x1 hold because both were copied from this same list. For
  // crossings at 530, 532 and 535 the labels are right-aligned, centred and left-aligned; a single
  // crossing is centred.
  for (double x : xs) {
    d.graphs.emplace_back(plot_->add_marker(x, y, QCPScatterStyle::ssCircle, 5, color, color, 1.0));
    AnnotationStyle ps = st;
    // The outer crossings' labels lean outwards, so on a narrow peak the two
    // wavelengths do not run into one another.
    const Qt::Alignment h = xs.size() < 2 ? Qt::AlignHCenter
                            : x == x0     ? Qt::AlignRight
                            : x == x1     ? Qt::AlignLeft
                                          : Qt::AlignHCenter;
    ps.align = h | Qt::AlignBottom;
    QCPItemText* t = plot_->add_annotation(x, y, 0, 6, QString("%1nm").arg(fmt(x, 1)), ps);
    t->setBrush(Qt::NoBrush);
    t->setPen(Qt::NoPen);
    // Listed for erasing but not tied to a Label, so these texts cannot be dragged and return to
    // their computed place at each redraw.
    d.items.emplace_back(t);
  }
}

// ---------------------------------------------------------------- band width

void AnalysisOverlays::show_band_width(const BandWidthResult& bw) {
  clear(Group::BandWidth);
  width_ = Width{bw, {}};
  draw_band_width();
  plot_->draw_idle();
}

void AnalysisOverlays::draw_band_width() {
  // The erasing comes before the check, so the function also works as a plain removal when there
  // is no record.
  erase_drawing(Group::BandWidth);
  if (!width_) return;
  Drawn& d = drawn_width_;
  const BandWidthResult& bw = width_->bw;
  const QColor color("#FF4500");
  const double y = bw.intensity_value;
  d.items.emplace_back(plot_->add_vspan(bw.wl_lower, bw.wl_upper, color, 0.08, Qt::NoPen, 0));
  d.items.emplace_back(plot_->add_vline(bw.wl_lower, color, 1.2, 1.0, Qt::DotLine));
  d.items.emplace_back(plot_->add_vline(bw.wl_upper, color, 1.2, 1.0, Qt::DotLine));
  d.items.emplace_back(plot_->add_segment(bw.wl_lower, y, bw.wl_upper, y, color, 2.0, Qt::SolidLine, true));
  AnnotationStyle st;
  st.color = color;
  st.edge = color;
  st.size_pt = 8.5;
  st.alpha = 0.8;
  st.margin_pt = 2;
  st.align = Qt::AlignHCenter | Qt::AlignBottom;
  // For 50 %, limits of 530.04 and 534.64 and a width of 4.6, the text reads 50%, 4.60 nm and
  // 530.0 ~ 534.6 nm. All four values go into one arg call, which fills the placeholders in a
  // single pass.
  const QString text =
      QString("%1% 带宽 Δλ = %2 nm\n（%3 ~ %4 nm）")
          .arg(fmt(bw.percentage, 0), fmt(bw.delta_wl, 2), fmt(bw.wl_lower, 1), fmt(bw.wl_upper, 1));
  // Higher than the 10 points one would pick: the crossings of a peak line at
  // the same level carry their wavelength labels 6 points above it.
  QCPItemText* t = plot_->add_annotation(0.5 * (bw.wl_lower + bw.wl_upper), y, 0, 22, text, st);
  t->setFont(plot_style::plot_font(8.5, true));
  t->setTextAlignment(Qt::AlignHCenter);
  d.items.emplace_back(draggable(t, width_->label));
}

// ---------------------------------------------------------------- band integral

void AnalysisOverlays::show_integration(const BandIntegrationResult& res, const std::vector<double>& x,
                                        const std::vector<double>& y) {
  clear(Group::Integration);
  // Keeps its own copy of the points inside the band, so redraw() works after the analysed curve
  // has changed or gone.
  Integral rec{res, {}, {}, {}};
  // The shorter length limits the loop, so unequal arrays are not read past their end. Empty
  // arrays give a record without points, drawn as two limit lines and a label.
  const size_t n = std::min(x.size(), y.size());
  // Both limits belong to the band: for 500 to 510, samples at 500 and 510 are kept and 499 and
  // 511 dropped. A NaN wavelength fails the comparison and is dropped too.
  for (size_t i = 0; i < n; ++i)
    if (res.wl_start <= x[i] && x[i] <= res.wl_end) {
      rec.x.push_back(x[i]);
      rec.y.push_back(y[i]);
    }
  integral_ = std::move(rec);
  draw_integration();
  plot_->draw_idle();
}

void AnalysisOverlays::draw_integration() {
  erase_drawing(Group::Integration);
  if (!integral_) return;
  Drawn& d = drawn_integral_;
  const BandIntegrationResult& r = integral_->res;
  const QColor color("#FF7F0E");
  // Stays 0 when the band has no points or no finite intensity.
  double label_y = 0.0;
  if (!integral_->x.empty()) {
    d.graphs.emplace_back(plot_->add_fill(integral_->x, integral_->y, color, 0.28));
    // Starting from minus infinity lets a band of negative values find its true maximum. A top of
    // 2000 puts the label at 600.
    double top = -std::numeric_limits<double>::infinity();
    for (double v : integral_->y)
      if (std::isfinite(v)) top = std::max(top, v);
    // Below half height: at half height it would cover the band-width
    // arrow and label, which sit at 50 % of the peak by construction.
    if (std::isfinite(top)) label_y = 0.3 * top;
  }
  d.items.emplace_back(plot_->add_vline(r.wl_start, color, 1.2, 1.0, Qt::DashLine));
  d.items.emplace_back(plot_->add_vline(r.wl_end, color, 1.2, 1.0, Qt::DashLine));
  AnnotationStyle st;
  st.color = QColor("#A85400");
  st.edge = color;
  st.face = Qt::white;
  st.size_pt = 9;
  st.alpha = 0.92;
  st.margin_pt = 2;
  st.align = Qt::AlignCenter;
  // The integral is written with four significant digits, since its size varies with the intensity
  // scale: 12345.678 becomes 1.235e+04.
  const QString text = QString("∫ %1 ~ %2 nm\n= %3 %4")
                           .arg(fmt(r.wl_start, 0), fmt(r.wl_end, 0), QString::number(r.integral, 'g', 4),
                                QString::fromStdString(r.unit));
  QCPItemText* t = plot_->add_annotation(0.5 * (r.wl_start + r.wl_end), label_y, 0, 0, text, st);
  t->setFont(plot_style::plot_font(9, true));
  t->setColor(QColor("#A85400"));  // the text itself is opaque on its light box
  t->setTextAlignment(Qt::AlignHCenter);
  d.items.emplace_back(draggable(t, integral_->label));
}

// ---------------------------------------------------------------- redraw and read-outs

void AnalysisOverlays::redraw() {
  // Each drawing failure is confined to its record: what was drawn stays.
  try {
    // The draw functions erase their own leftovers first, so this also works when the plot still
    // holds the old objects.
    draw_peak_group();
  } catch (const std::exception& e) {
    qWarning("peak overlay not drawn: %s", e.what());
  }
  try {
    draw_band_width();
  } catch (const std::exception& e) {
    qWarning("band-width overlay not drawn: %s", e.what());
  }
  try {
    draw_integration();
  } catch (const std::exception& e) {
    qWarning("integration overlay not drawn: %s", e.what());
  }
}

QStringList AnalysisOverlays::label_texts(Group group) const {
  QStringList out;
  // A null entry means that the record has no drawn label at the moment; it has no text to report.
  for (QCPItemText* t : labels(group))
    if (t) out << t->text();
  return out;
}

// The peak marker's label comes first when there is a marker, followed by the lines in the order
// they were added. Records without a drawn label keep their place as null.
std::vector<QCPItemText*> AnalysisOverlays::labels(Group group) const {
  std::vector<QCPItemText*> out;
  switch (group) {
    case Group::PeakLines:
      if (peak_) out.push_back(peak_->label.item);
      for (const Line& l : lines_) out.push_back(l.label.item);
      break;
    case Group::BandWidth:
      if (width_) out.push_back(width_->label.item);
      break;
    case Group::Integration:
      if (integral_) out.push_back(integral_->label.item);
      break;
  }
  return out;
}

}  // namespace bl
