// The analysis panel: reads its inputs, runs the analysis kernels on the
// injected spectrum, shows the results and hands them to the host.
#include "analysis_panel.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <cmath>

#include "analysis/coord_query.h"
#include "common/errors.h"
#include "prompter.h"
#include "ui_analysis_panel.h"

namespace bl {

namespace {

// Fixed notation without an exponent, rounded: 532.456 with two decimals gives 532.46.
QString fmt(double v, int decimals) {
  return QString::number(v, 'f', decimals);
}

// Reads the message as UTF-8 whatever the system's code page is, so Chinese error texts stay
// legible.
QString what_of(const std::exception& e) {
  return QString::fromUtf8(e.what());
}

// A finite number written in full in the text (white space around it allowed).
std::optional<double> parse_number(const QString& text) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The box layout below `layout` that holds `w` directly, with its index there.
std::pair<QBoxLayout*, int> box_holding(QLayout* layout, const QWidget* w) {
  // Searches depth first through nested layouts. When the widget sits directly in a layout that is
  // not a box, the cast gives null, so callers must test the pointer and not the index.
  if (!layout) return {nullptr, -1};
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* it = layout->itemAt(i);
    if (it->widget() == w) return {qobject_cast<QBoxLayout*>(layout), i};
    if (it->layout()) {
      auto found = box_holding(it->layout(), w);
      if (found.first) return found;
    }
  }
  return {nullptr, -1};
}

}  // namespace

AnalysisPanelWidget::AnalysisPanelWidget(QWidget* parent, Prompter* prompter)
    : QWidget(parent), ui_(std::make_unique<Ui::AnalysisPanelWidget>()), prompter_(prompter) {
  ui_->setupUi(this);
  // A given prompter is borrowed and must outlive the panel; without one the panel owns its own.
  // Either way prompter_ is set before a slot can use it.
  if (!prompter_) {
    own_prompter_ = std::make_unique<Prompter>();
    prompter_ = own_prompter_.get();
  }
  connect(ui_->btn_find_peak, &QPushButton::clicked, this, &AnalysisPanelWidget::_on_find_peak);
  connect(ui_->btn_calc_bw, &QPushButton::clicked, this, &AnalysisPanelWidget::_on_calc_bw);
  connect(ui_->btn_integrate, &QPushButton::clicked, this, &AnalysisPanelWidget::_on_integrate);
  connect(ui_->edit_query_x, &QLineEdit::returnPressed, this, &AnalysisPanelWidget::_on_query_x);
  connect(ui_->btn_query_x, &QPushButton::clicked, this, &AnalysisPanelWidget::_on_query_x);
  connect(ui_->edit_query_y, &QLineEdit::returnPressed, this, &AnalysisPanelWidget::_on_query_y);
  connect(ui_->btn_query_y, &QPushButton::clicked, this, &AnalysisPanelWidget::_on_query_y);
  _add_hints();
}

// Defined here, where the generated form class is complete, because unique_ptr needs that to
// delete it.
AnalysisPanelWidget::~AnalysisPanelWidget() = default;

void AnalysisPanelWidget::_add_hints() {
  // The first string of a pair is the object name of a widget in the form, so renaming that widget
  // there silently loses its hint.
  static const std::pair<const char*, const char*> hints[] = {
      {"edit_wl_end", "← 分析的起止波长(nm)；留空=整条谱线"},
      {"btn_find_peak", "← 范围内找最高峰(亚像素)，谱图标★；勾「实时叠加」=采集逐帧标峰"},
      {"edit_peak_percentages", "← 逗号分隔的%；寻峰后在谱图画峰值线+交点波长"},
      {"btn_calc_bw", "← 先寻峰；量峰值该%处谱宽Δλ，并在谱图标注带宽区"},
      {"btn_query_x", "← 点此查该波长处的强度"},
      {"btn_query_y", "← 点此查该强度对应的所有波长"},
      {"btn_integrate", "← 范围内曲线梯形积分；谱图填充标注积分区域"},
  };
  for (const auto& [anchor_name, text] : hints) {
    // A hint is a help, not a part of the tool: an anchor the form lacks, or
    // one outside a box layout, simply gets none.
    auto* anchor = findChild<QWidget*>(anchor_name);
    if (!anchor || !anchor->parentWidget()) continue;
    // The index is looked up anew for each hint, because a hint inserted earlier into the same box
    // shifts the widgets after it.
    const auto [box, index] = box_holding(anchor->parentWidget()->layout(), anchor);
    if (!box) continue;
    auto* hint = new QLabel(QString::fromUtf8(text), anchor->parentWidget());
    hint->setObjectName(QString("hint_%1").arg(anchor_name));
    hint->setStyleSheet("color: #888888; font-size: 11px;");
    hint->setWordWrap(true);
    box->insertWidget(index + 1, hint, 1);
  }
}

void AnalysisPanelWidget::_info(const QString& title, const QString& text) {
  prompter_->information(this, title, text);
}
void AnalysisPanelWidget::_warn(const QString& title, const QString& text) {
  prompter_->warning(this, title, text);
}
void AnalysisPanelWidget::_critical(const QString& title, const QString& text) {
  prompter_->critical(this, title, text);
}

void AnalysisPanelWidget::set_spectrum(const std::vector<double>& wl,
                                       const std::vector<double>& intensities) {
  // A peak found on the previous curve says nothing about the new one. Dropping it makes the
  // band-width tool ask for a new peak search first.
  last_peak_.reset();
  if (wl.empty() || wl.size() != intensities.size()) {
    // Nothing the tools could measure: they ask for a spectrum instead of
    // reading past the end of one array.
    wl_.clear();
    y_.clear();
    ui_->edit_wl_start->setPlaceholderText(QString());
    ui_->edit_wl_end->setPlaceholderText(QString());
    return;
  }
  wl_ = wl;
  y_ = intensities;
  // The placeholders show the limits that _read_range uses when the fields are left empty.
  ui_->edit_wl_start->setPlaceholderText(fmt(wl_.front(), 1));
  ui_->edit_wl_end->setPlaceholderText(fmt(wl_.back(), 1));
}

void AnalysisPanelWidget::update_realtime_peak(const PeakResult& peak) {
  // Without the tick the live peak is ignored, so a peak found by hand stays in force during
  // acquisition.
  if (!ui_->chk_realtime_peak->isChecked()) return;
  // The live peak also becomes the one that _on_calc_bw measures.
  last_peak_ = peak;
  ui_->lbl_peak_result->setText(
      QString("实时峰：λ = %1 nm  I = %2").arg(fmt(peak.center_wl(), 2), fmt(peak.peak_intensity(), 1)));
  emit peak_found(peak);
}

// An empty result means the user has already been told why, so callers simply return.
std::optional<std::pair<double, double>> AnalysisPanelWidget::_read_range() {
  if (!has_spectrum()) {
    _info("提示", "请先在主窗口选中一条谱线。");
    return std::nullopt;
  }
  const QString s = ui_->edit_wl_start->text().trimmed();
  const QString e = ui_->edit_wl_end->text().trimmed();
  // An empty field stands for that end of the curve: on a 400–800 nm curve, an empty start and an
  // end of 600 give 400 to 600. The first and last samples serve as limits, so the wavelengths
  // must ascend; descending ones would fail the check below with both fields empty.
  const std::optional<double> start = s.isEmpty() ? std::optional(wl_.front()) : parse_number(s);
  const std::optional<double> end = e.isEmpty() ? std::optional(wl_.back()) : parse_number(e);
  if (!start || !end) {
    _warn("输入错误", "波长范围必须为数字（单位：nm）。");
    return std::nullopt;
  }
  // Equal limits are refused as well, as they would leave no width to search or integrate.
  if (*start >= *end) {
    _warn("输入错误", "起始波长必须小于结束波长。");
    return std::nullopt;
  }
  return std::make_pair(*start, *end);
}

void AnalysisPanelWidget::_on_find_peak() {
  const auto range = _read_range();
  if (!range) return;
  try {
    // Throws when it finds no peak to report; last_peak_ and the result label then keep their
    // previous values.
    const PeakResult peak = find_peak_static(wl_, y_, range->first, range->second);
    last_peak_ = peak;
    ui_->lbl_peak_result->setText(
        QString("峰位：λ = %1 nm  I = %2").arg(fmt(peak.center_wl(), 3), fmt(peak.peak_intensity(), 2)));
    // Has to come before the lines are sent, because the overlays clear the old lines when a new
    // peak arrives.
    emit peak_found(peak);

    // Peak lines are an extra on top of the peak: input they cannot use
    // draws no lines and asks nothing.
    const QString text = ui_->edit_peak_percentages->text().trimmed();
    if (text.isEmpty()) return;
    std::vector<double> pcts;
    // Both the ASCII and the full-width comma separate values, and empty pieces are skipped, so a
    // trailing comma does no harm. A piece that is no number cancels the lines altogether: 50,abc
    // draws none, not just the one at 50 %.
    for (const QString& piece : text.split(QRegularExpression("[,，]"), Qt::SkipEmptyParts)) {
      if (piece.trimmed().isEmpty()) continue;
      const auto v = parse_number(piece);
      if (!v) return;
      pcts.push_back(*v);
    }
    if (pcts.empty()) return;
    // The inner try keeps a failure of the lines from reaching the handler below, which would
    // report a failed peak search although the peak was found.
    try {
      const std::vector<PeakLine> lines = calc_peak_lines(wl_, y_, peak, pcts);
      emit peak_lines_requested(lines);
    } catch (const Error&) {
      // A percentage outside 0–100 draws no lines; the peak above stands.
    }
  } catch (const Error& e) {
    // The application's own Error is shown as a warning with its text; other exceptions are
    // reported as critical. The other tools follow the same split.
    _warn("寻峰失败", what_of(e));
  } catch (const std::exception& e) {
    _critical("寻峰错误", "执行寻峰时出错：\n" + what_of(e));
  }
}

void AnalysisPanelWidget::_on_calc_bw() {
  // The width is measured from a peak, so one must have been found or received live since the
  // curve was last set.
  if (!last_peak_) {
    _info("提示", "请先执行寻峰后再测量带宽。");
    return;
  }
  const double pct = ui_->spin_bw_percentage->value();
  try {
    const BandWidthResult bw = calc_band_width_at_percentage(wl_, y_, *last_peak_, pct);
    ui_->lbl_bw_result->setText(
        QString("%1% 带宽：Δλ = %2 nm  （%3 ~ %4 nm）")
            .arg(fmt(pct, 0), fmt(bw.delta_wl, 3), fmt(bw.wl_lower, 2), fmt(bw.wl_upper, 2)));
    emit bw_result_ready(bw);
  } catch (const Error& e) {
    _warn("带宽计算失败", what_of(e));
  } catch (const std::exception& e) {
    _critical("计算错误", "带宽计算出错：\n" + what_of(e));
  }
}

void AnalysisPanelWidget::_on_query_x() {
  if (!has_spectrum()) {
    _info("提示", "请先在主窗口选中一条谱线。");
    return;
  }
  const QString text = ui_->edit_query_x->text().trimmed();
  // An empty field is no mistake: nothing is asked and the previous answer stays.
  if (text.isEmpty()) return;
  const auto x = parse_number(text);
  if (!x) {
    ui_->lbl_query_y_result->setText("输入无效");
    return;
  }
  try {
    // The labels are named after the answer they show, so the query by x writes to the y label and
    // the query by y to the x label.
    ui_->lbl_query_y_result->setText("I = " + fmt(query_y_from_x(wl_, y_, *x), 4));
  } catch (const std::exception& e) {
    ui_->lbl_query_y_result->setText("超出范围");
    _warn("查询失败", what_of(e));
  }
}

void AnalysisPanelWidget::_on_query_y() {
  if (!has_spectrum()) {
    _info("提示", "请先在主窗口选中一条谱线。");
    return;
  }
  const QString text = ui_->edit_query_y->text().trimmed();
  if (text.isEmpty()) return;
  const auto y = parse_number(text);
  if (!y) {
    ui_->lbl_query_x_result->setText("输入无效");
    return;
  }
  try {
    // One intensity can occur at several wavelengths, for example on both flanks of a peak: 530.2
    // and 534.8 are shown as 530.20nm / 534.80nm. An empty list is a valid answer with its own
    // text.
    const std::vector<double> xs = query_x_from_y(wl_, y_, *y);
    QStringList parts;
    for (double x : xs) parts << fmt(x, 2) + "nm";
    ui_->lbl_query_x_result->setText(parts.isEmpty() ? QString("无对应波长") : parts.join(" / "));
  } catch (const std::exception& e) {
    ui_->lbl_query_x_result->setText("错误");
    _warn("查询失败", what_of(e));
  }
}

void AnalysisPanelWidget::_on_integrate() {
  const auto range = _read_range();
  if (!range) return;
  try {
    const BandIntegrationResult r = integrate_band(wl_, y_, range->first, range->second, "auto");
    // The first arg call fills %1 to %4 together and the next two fill the lowest placeholder
    // left, so their order decides what lands in %5 and %6. The limits shown come from the result,
    // not from the input fields.
    ui_->lbl_integrate_result->setText(
        QString("积分：%1 %2  （%3–%4 nm，%5 点，%6）")
            .arg(fmt(r.integral, 4), QString::fromStdString(r.unit), fmt(r.wl_start, 1), fmt(r.wl_end, 1))
            .arg(r.point_count)
            .arg(QString::fromStdString(r.method)));
    // Carries the result without the curve; the host adds the samples so that the area can be
    // filled.
    emit band_integrated(r);
  } catch (const Error& e) {
    _warn("积分失败", what_of(e));
  } catch (const std::exception& e) {
    _critical("积分错误", "计算波段积分时出错：\n" + what_of(e));
  }
}

}  // namespace bl
