/*
 * Leads through six steps from a list of spectra to a PCA, clustering or MLR report with a plot.
 * The user picks a spectrum, _on_apply_cal turns its counts into irradiance, and calibrated_ then
 * feeds every analysis as the sample of interest. _on_next lets _check_step guard the way forward
 * and runs _run_analysis on leaving the parameter step. Choosing another spectrum drops
 * calibrated_ and the report, so the calibration has to be repeated. For PCA and clustering the
 * chosen spectrum is sample 0, for MLR it is the last one, and the reports and plots rely on these
 * places.
 */
#include "spectrum_analysis_wizard.h"

#include <qcustomplot.h>

#include <QButtonGroup>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "analysis/line_analytics_files.h"
#include "analysis/line_analytics_report.h"
#include "common/errors.h"
#include "legend_placement.h"
#include "manager/app_manager.h"
#include "plot_widget.h"
#include "prompter.h"
#include "ui_spectrum_analysis_wizard.h"

namespace bl {
namespace {

// Indexed by step_, which counts from 0, so the title "1 / 6" belongs to step 0.
const char* const kStepTitles[SpectrumAnalysisWizard::kSteps] = {
    "步骤 1 / 6：准备",         "步骤 2 / 6：选择谱线", "步骤 3 / 6：绝对辐照度校正",
    "步骤 4 / 6：选择分析方法", "步骤 5 / 6：分析参数", "步骤 6 / 6：结果"};

// matplotlib's default colour cycle, which the analysis plots have always used.
const char* const kCycle[10] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
const char* const kClusterColors[8] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                       "#9467bd", "#8c564b", "#e377c2", "#7f7f7f"};
const char* const kIrradianceUnit = "Irradiance [μW/cm²/nm]";

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}
QString fixed(double v, int decimals) {
  return QString::number(v, 'f', decimals);
}

QColor alpha(QColor c, double a) {
  c.setAlphaF(static_cast<float>(a));
  return c;
}

// Marker diameter in pixels for a matplotlib marker size (an area in pt²).
double marker_px(double area) {
  // The root gives the diameter in points and 96/72 turns points into pixels: an area of 36 is 6
  // pt, which makes 8 px.
  return std::sqrt(area) * 96.0 / 72.0;
}

// A time of 0 or below counts as unknown, the same as having no device information.
std::optional<double> integration_of(const SpectrumData& s) {
  if (s.device_info && s.device_info->integration_time > 0) return s.device_info->integration_time;
  return std::nullopt;
}

// The list is joined by '+', and an entry may carry a value after '='. With "dark+smooth=3" both
// "dark" and "smooth" are found; the comparison respects upper and lower case.
bool has_token(const std::string& list, const std::string& token) {
  const QStringList parts = QString::fromStdString(list).split('+', Qt::SkipEmptyParts);
  for (const QString& p : parts)
    if (p.section('=', 0, 0).trimmed() == QString::fromStdString(token)) return true;
  return false;
}

// Why counts of this spectrum cannot be turned into irradiance: the table
// gives irradiance per dark-subtracted count per ms, so the spectrum must be
// counts, know its integration time and be dark-subtracted. Empty when fine.
QString calibration_refusal(const SpectrumData& s) {
  // Tested ahead of the general check on counts so that Raman shift spectra get a message about
  // their axis.
  if (s.data_type == "raman_shift") return "该谱线是拉曼位移谱（横轴为 cm⁻¹），不能做绝对辐照度校正。";
  if (s.data_type != "count")
    return "该谱线的数据不是计数（数据类型：" + QString::fromStdString(s.data_type) + "，单位：" +
           QString::fromStdString(s.y_unit) + "），不能再做绝对辐照度校正。";
  if (!integration_of(s))
    return "该谱线没有积分时间信息，无法换算为辐照度（校正表按每毫秒计数给出）。\n请使用带积分时间的快照或谱"
           "线文件。";
  const FileDeviceInfo* d = s.device_info ? &*s.device_info : nullptr;
  // Two signs are accepted: a "dark" entry among the corrections, or the measurement type
  // "Background" in any case of letters. Without device information neither can hold.
  const bool dark =
      d && (has_token(d->corrections, "dark") ||
            QString::fromStdString(d->measurement_type).compare("Background", Qt::CaseInsensitive) == 0);
  if (!dark)
    return "该谱线没有扣除暗背景，原始计数中的暗电流偏置会被当作光信号校正。\n请在\"扣背景谱\"下采集（或打开"
           "扣除过暗背景的文件）后再试。";
  return {};
}

// A table made for another instrument gives the wrong response; said, not refused.
QString calibration_mismatch(const SpectrumData& s, const AbsoluteCalData& cal) {
  const std::string serial = s.device_info ? s.device_info->serial_number : std::string();
  // The serials are compared if both are known; a table or spectrum without one gives no warning.
  if (cal.serial.empty() || serial.empty() || cal.serial == serial) return {};
  return "校正表属于 " +
         QString::fromStdString(cal.model.empty() ? cal.serial : cal.model + " " + cal.serial) +
         "，而该谱线来自序列号 " + QString::fromStdString(serial) + " 的光谱仪，校正结果可能不可信。";
}

// The calibrated points that are defined (finite irradiance).
AnalysisSample defined_points(const CalibratedSpectrum& c, const std::string& name) {
  AnalysisSample s;
  s.name = name;
  for (size_t i = 0; i < c.wavelengths.size() && i < c.irradiance.size(); ++i) {
    // Skipping wavelength and value together keeps the two lists aligned: three points with NaN in
    // the middle become two pairs.
    if (std::isnan(c.irradiance[i])) continue;
    s.wavelengths.push_back(c.wavelengths[i]);
    s.intensities.push_back(c.irradiance[i]);
  }
  return s;
}

// The host must already have a layout, because the plot is added to it; the host widget is also
// the parent and owns the plot.
QCustomPlot* make_plot(QWidget* host, int width, int height) {
  auto* plot = new QCustomPlot(host);
  plot->setMinimumSize(width, height);
  keep_legend_clear_of_data(plot, LegendFallback::OutsideAxes);
  keep_labels_apart(plot);
  host->layout()->addWidget(plot);
  return plot;
}

// Empties a figure and gives it a title: no curves, items, legend entries,
// second axis or custom ticks are left from the previous drawing.
void reset_plot(QCustomPlot* plot, const QString& title) {
  plot->clearPlottables();
  plot->clearItems();
  plot->legend->setVisible(false);
  plot->legend->setFont(plot_style::plot_font(8));
  // From the second drawing on, row 0 holds the old title. It is removed and simplify drops the
  // empty row before a new one is inserted; otherwise titles would pile up above the axes.
  if (plot->plotLayout()->rowCount() > 1) {
    plot->plotLayout()->remove(plot->plotLayout()->element(0, 0));
    plot->plotLayout()->simplify();
  }
  plot->plotLayout()->insertRow(0);
  plot->plotLayout()->addElement(0, 0, new QCPTextElement(plot, title, plot_style::plot_font(11, true)));
  for (QCPAxis* ax : {plot->xAxis, plot->yAxis, plot->yAxis2}) {
    // A fresh ticker replaces the text ticker that the one-component PCA plot leaves on the x
    // axis; otherwise sample names would label the next plot.
    ax->setTicker(QSharedPointer<QCPAxisTicker>(new QCPAxisTicker));
    ax->setTickLabelRotation(0);
    ax->setTickLabelFont(plot_style::plot_font(8));
    ax->setLabelFont(plot_style::plot_font(9));
    ax->setLabel({});
  }
  plot->yAxis2->setVisible(false);
}

// Adds `share` of the range above the data (room for a legend or labels).
void headroom(QCPAxis* ax, double share) {
  // A range of 0 to 10 with a share of 0.3 becomes 0 to 13; the lower end stays.
  const QCPRange r = ax->range();
  ax->setRange(r.lower, r.upper + share * r.size());
}

// Axis ranges around the data with a small margin, then a queued repaint.
// The legend sits in the top right corner: the value axes leave room above
// the curves so that it covers none of them.
void tight(QCustomPlot* plot, bool with_second_axis = false) {
  plot->rescaleAxes(true);
  // Scaling around the centre widens both sides evenly: 0 to 100 becomes -4 to 104.
  for (QCPAxis* ax : {plot->xAxis, plot->yAxis}) ax->scaleRange(1.08, ax->range().center());
  // The second axis is scaled on request, since the plots that hide it have no curve on it.
  if (with_second_axis) plot->yAxis2->scaleRange(1.08, plot->yAxis2->range().center());
  if (plot->legend->visible()) {
    // Comes after the scaling, so the share is taken from the widened range and the room is not
    // scaled again.
    headroom(plot->yAxis, 0.3);
    if (with_second_axis) headroom(plot->yAxis2, 0.3);
  }
  plot->replot(QCustomPlot::rpQueuedReplot);
}

QCPGraph* points(QCustomPlot* plot, const QVector<double>& x, const QVector<double>& y, QCPScatterStyle style,
                 const QString& name) {
  QCPGraph* g = plot->addGraph();
  g->setData(x, y, true);
  g->setLineStyle(QCPGraph::lsNone);
  g->setScatterStyle(style);
  g->setName(name);
  // An empty name means "no legend entry", here and in line().
  if (name.isEmpty()) g->removeFromLegend();
  return g;
}

// Draws on the left axis unless another value axis is given. The x values must be in ascending
// order, because the last argument of setData tells QCustomPlot that they are sorted already.
QCPGraph* line(QCustomPlot* plot, const std::vector<double>& x, const std::vector<double>& y, const QPen& pen,
               const QString& name, QCPAxis* value_axis = nullptr) {
  QCPGraph* g = plot->addGraph(plot->xAxis, value_axis ? value_axis : plot->yAxis);
  g->setData(QVector<double>(x.begin(), x.end()), QVector<double>(y.begin(), y.end()), true);
  g->setPen(pen);
  g->setName(name);
  if (name.isEmpty()) g->removeFromLegend();
  return g;
}

}  // namespace

SpectrumAnalysisWizard::SpectrumAnalysisWizard(QWidget* parent, std::vector<SpectrumData> spectra,
                                               int selected_row, const AppManager* manager,
                                               Prompter* prompter)
    : QDialog(parent),
      ui_(std::make_unique<Ui::SpectrumAnalysisWizard>()),
      manager_(manager),
      spectra_(std::move(spectra)),
      selected_row_(selected_row) {
  // Without a prompter from the caller the wizard makes and owns one. One that is passed in is not
  // owned and must outlive the dialog.
  if (!prompter) {
    own_prompter_ = std::make_unique<Prompter>();
    prompter = own_prompter_.get();
  }
  prompter_ = prompter;
  ui_->setupUi(this);

  // The ids do double duty: they select the page in stacked_config and the branch in
  // _run_analysis, so the order of the pages has to match.
  methods_ = new QButtonGroup(this);
  methods_->addButton(ui_->rb_pca, 0);
  methods_->addButton(ui_->rb_cluster, 1);
  methods_->addButton(ui_->rb_mlr, 2);
  cal_plot_ = make_plot(ui_->plot_cal_host, 500, 300);        // 5 × 3 in at 100 dpi
  result_plot_ = make_plot(ui_->plot_result_host, 500, 280);  // 5 × 2.8 in

  connect(ui_->btn_back, &QPushButton::clicked, this, &SpectrumAnalysisWizard::_on_back);
  connect(ui_->btn_next, &QPushButton::clicked, this, &SpectrumAnalysisWizard::_on_next);
  connect(ui_->btn_finish, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui_->cmb_spectrum, &QComboBox::currentIndexChanged, this,
          &SpectrumAnalysisWizard::_on_spectrum_changed);
  connect(ui_->btn_apply_cal, &QPushButton::clicked, this, &SpectrumAnalysisWizard::_on_apply_cal);
  connect(ui_->btn_apply_spectrum, &QPushButton::clicked, this, &SpectrumAnalysisWizard::_on_apply_spectrum);
  connect(methods_, &QButtonGroup::idToggled, this,
          [this](int, bool) { ui_->stacked_config->setCurrentIndex(std::max(0, methods_->checkedId())); });
  const QString data_title = "选择数据文件", data_filter = "CSV (*.csv *.txt);;所有文件 (*.*)";
  connect(ui_->btn_browse_cal, &QPushButton::clicked, this, [this] {
    _browse(ui_->edit_cal_path, "选择绝对辐照度校正文件",
            "校正文件 (*.csv *.txt *.json *.irr);;所有文件 (*.*)");
  });
  const std::pair<QPushButton*, QLineEdit*> data_browsers[] = {
      {ui_->btn_browse_ref, ui_->edit_ref_path},
      {ui_->btn_browse_cluster_ref, ui_->edit_cluster_ref},
      {ui_->btn_browse_mlr_train, ui_->edit_mlr_train},
      {ui_->btn_browse_mlr_y, ui_->edit_mlr_y}};
  for (const auto& [btn, edit] : data_browsers) {
    // The init-capture copies the pointer under the same name, because a structured binding cannot
    // be captured directly before C++20.
    connect(btn, &QPushButton::clicked, this,
            [this, edit = edit, data_title, data_filter] { _browse(edit, data_title, data_filter); });
  }

  ui_->btn_finish->hide();
  _fill_spectrum_combo();
  // A snapshot for the status label; _check_step asks the manager again when the user wants to go
  // on.
  const bool acquiring = manager_ && manager_->is_acquiring();
  ui_->lbl_status->setText(QString(acquiring ? "● 当前正在采集 — 须先停止" : "● 采集已停止") +
                           "\n● 谱线列表共 " + QString::number(spectra_.size()) + " 条");
  _show_step(0);
}

SpectrumAnalysisWizard::~SpectrumAnalysisWizard() = default;

void SpectrumAnalysisWizard::_show_step(int step) {
  // Every change of step passes through here, so the clamp keeps step_ a valid index for the
  // titles and pages.
  step_ = std::clamp(step, 0, kSteps - 1);
  ui_->stacked->setCurrentIndex(step_);
  ui_->lbl_step_title->setText(kStepTitles[step_]);
  ui_->btn_back->setEnabled(step_ >= 1);
  ui_->btn_next->setVisible(step_ <= 4);
  ui_->btn_finish->setVisible(step_ == 5);
  // Brings up the parameters of the method chosen on the page before.
  if (step_ == 4) ui_->stacked_config->setCurrentIndex(std::max(0, methods_->checkedId()));
}

void SpectrumAnalysisWizard::_on_back() {
  if (step_ > 0) _show_step(step_ - 1);
}

// Tells whether the current step may be left forwards, and warns with the reason if not. Going
// back needs no check.
bool SpectrumAnalysisWizard::_check_step() {
  const QString title = "无法继续";
  switch (step_) {
    case 0:
      if (manager_ && manager_->is_acquiring()) {
        _warn(title, "请先停止采集后再进行谱线分析。");
        return false;
      }
      if (spectra_.empty()) {
        _warn(title, "谱线列表为空，请先采集或导入谱线。");
        return false;
      }
      return true;
    case 1:
      if (ui_->cmb_spectrum->currentIndex() < 0) {
        _warn(title, "请选择一条谱线。");
        return false;
      }
      return true;
    case 2:
      // The later steps dereference calibrated_ without testing it and depend on this gate.
      // Choosing another spectrum resets it, and the gate then closes again.
      if (!calibrated_) {
        _warn(title, "请先导入校正数据并点击「应用校正并预览」。");
        return false;
      }
      return true;
    default:
      return true;
  }
}

void SpectrumAnalysisWizard::_on_next() {
  if (step_ >= kSteps - 1 || !_check_step()) return;
  // The analysis runs while the parameter page is still shown. If it throws, the message is shown
  // and the user stays there to correct the input.
  if (step_ == 4) {
    try {
      _run_analysis();
    } catch (const std::exception& e) {
      _warn("分析失败", QString::fromUtf8(e.what()));
      return;
    }
  }
  _show_step(step_ + 1);
}

void SpectrumAnalysisWizard::_fill_spectrum_combo() {
  // Filling the box would send change signals, the first as soon as an item is added. They are
  // held back, and _on_spectrum_changed is called once at the end.
  QSignalBlocker block(ui_->cmb_spectrum);
  ui_->cmb_spectrum->clear();
  for (size_t i = 0; i < spectra_.size(); ++i) {
    const SpectrumData& s = spectra_[i];
    const QString label = s.label.empty() ? "谱线" + QString::number(i + 1) : qs(s.label);
    const auto [wl0, wl1] = s.wl_range();
    // The position in spectra_ is stored with the item, and _selected_index reads it from there.
    ui_->cmb_spectrum->addItem(label + "  [" + fixed(wl0, 1) + "–" + fixed(wl1, 1) + " nm]",
                               static_cast<int>(i));
  }
  // A row outside the list, such as -1 for no selection, falls back to the first spectrum.
  if (selected_row_ >= 0 && selected_row_ < static_cast<int>(spectra_.size()))
    ui_->cmb_spectrum->setCurrentIndex(selected_row_);
  else if (!spectra_.empty())
    ui_->cmb_spectrum->setCurrentIndex(0);
  _on_spectrum_changed();
}

// Gives a position that is valid in spectra_, or -1; callers must test for -1 before indexing.
int SpectrumAnalysisWizard::_selected_index() const {
  if (ui_->cmb_spectrum->currentIndex() < 0) return -1;
  const int i = ui_->cmb_spectrum->currentData().toInt();
  return i >= 0 && i < static_cast<int>(spectra_.size()) ? i : -1;
}

QString SpectrumAnalysisWizard::_selected_name(const QString& fallback) const {
  const int i = _selected_index();
  if (i < 0 || spectra_[static_cast<size_t>(i)].label.empty()) return fallback;
  return qs(spectra_[static_cast<size_t>(i)].label);
}

void SpectrumAnalysisWizard::_on_spectrum_changed() {
  // A calibration belongs to the spectrum it was made of: analysing or
  // adding it under another spectrum's name would mislabel the data.
  analysis_report_.clear();
  if (calibrated_) {
    calibrated_.reset();
    // The preview belongs to the dropped calibration, so its curves go with it.
    cal_plot_->clearGraphs();
    cal_plot_->replot(QCustomPlot::rpQueuedReplot);
  }
  const int i = _selected_index();
  if (i < 0) {
    ui_->lbl_spectrum_info->clear();
    return;
  }
  const SpectrumData& s = spectra_[static_cast<size_t>(i)];
  const auto [wl0, wl1] = s.wl_range();
  QString text = "数据类型：" + qs(s.data_type) + "，单位：" + qs(s.y_unit) + "\n波长范围：" + fixed(wl0, 2) +
                 " – " + fixed(wl1, 2) + " nm";
  if (s.device_info && s.device_info->integration_time != 0)
    text += "，积分时间 " + QString::number(s.device_info->integration_time, 'g', 6) + " ms";
  text += "，点数 " + QString::number(s.wavelengths.size());
  ui_->lbl_spectrum_info->setText(text);
}

void SpectrumAnalysisWizard::_browse(QLineEdit* edit, const QString& title, const QString& filter) {
  const QString path = prompter_->open_file(this, title, filter);
  if (!path.isEmpty()) edit->setText(path);
}

void SpectrumAnalysisWizard::_info(const QString& title, const QString& text) {
  prompter_->information(this, title, text);
}

void SpectrumAnalysisWizard::_warn(const QString& title, const QString& text) {
  prompter_->warning(this, title, text);
}

void SpectrumAnalysisWizard::_on_apply_cal() {
  const QString path = ui_->edit_cal_path->text().trimmed();
  if (path.isEmpty()) {
    _info("提示", "请先选择校正文件。");
    return;
  }
  const int i = _selected_index();
  if (i < 0) return;
  const SpectrumData& s = spectra_[static_cast<size_t>(i)];
  // Refused before the file is read, since no table could make such a spectrum fit for
  // calibration.
  if (const QString why = calibration_refusal(s); !why.isEmpty()) {
    _warn("无法校正", why);
    return;
  }
  // Loading and calibrating work on locals, so an exception in either leaves the members as they
  // were.
  AbsoluteCalData cal;
  CalibratedSpectrum result;
  try {
    cal = load_absolute_cal(path.toStdString());
    result = apply_absolute_calibration(s.wavelengths, s.intensities, cal, integration_of(s));
  } catch (const std::exception& e) {
    // The previous table and calibrated spectrum stay.
    _warn("校正失败", QString::fromUtf8(e.what()));
    return;
  }
  if (const QString diff = calibration_mismatch(s, cal); !diff.isEmpty()) _warn("校正表与谱线不符", diff);
  // The table and its result are replaced together: _collect_samples applies cal_ to the other
  // spectra, which has to be the table calibrated_ was made with.
  cal_ = std::move(cal);
  calibrated_ = std::move(result);
  _plot_calibration(s, *calibrated_);
  // Points marked NaN have no defined irradiance; the count tells the user how much of the
  // spectrum can be used.
  const auto n_ok = std::count_if(calibrated_->irradiance.begin(), calibrated_->irradiance.end(),
                                  [](double v) { return !std::isnan(v); });
  _info("校正完成", "工作波段内有效点数：" + QString::number(n_ok) + "/" +
                        QString::number(calibrated_->irradiance.size()) + "\n校正表范围：" +
                        fixed(cal_->wavelengths.front(), 1) + "–" + fixed(cal_->wavelengths.back(), 1) +
                        " nm");
}

void SpectrumAnalysisWizard::_plot_calibration(const SpectrumData& raw, const CalibratedSpectrum& cal) {
  QCustomPlot* p = cal_plot_;
  reset_plot(p, "绝对辐照度校正预览");
  QPen blue(alpha(QColor("blue"), 0.45));
  blue.setWidthF(1.2);
  line(p, raw.wavelengths, raw.intensities, blue, "原始");
  // The undefined points are taken out before drawing, so the red curve joins the defined ones
  // directly.
  const AnalysisSample ok = defined_points(cal, "");
  // Must follow reset_plot, which hides this axis. Counts and irradiance differ in unit and size,
  // so each curve gets its own scale.
  p->yAxis2->setVisible(true);
  p->yAxis2->setTickLabels(true);
  QPen red(QColor("red"));
  red.setWidthF(1.2);
  line(p, ok.wavelengths, ok.intensities, red, "绝对辐照度", p->yAxis2);
  p->xAxis->setLabel("波长 (nm)");
  p->yAxis->setLabel("原始强度");
  p->yAxis2->setLabel("µW/cm²/nm");
  p->legend->setVisible(true);
  tight(p, true);
}

void SpectrumAnalysisWizard::_on_apply_spectrum() {
  if (!calibrated_) {
    _info("提示", "尚无校正结果可添加。");
    return;
  }
  const int i = _selected_index();
  if (i < 0) return;
  const SpectrumData& sel = spectra_[static_cast<size_t>(i)];
  // Undefined points are left out, so the added spectrum can have fewer points than the one it
  // came from.
  const AnalysisSample ok = defined_points(*calibrated_, "");
  SpectrumData out;
  out.wavelengths = ok.wavelengths;
  out.intensities = ok.intensities;
  out.y_unit = kIrradianceUnit;
  out.data_type = "irradiance";
  out.label = (sel.label.empty() ? std::string("谱线") : sel.label) + "_绝对辐照度";
  out.device_info = sel.device_info;
  out.source_file = sel.source_file;
  out.visible = true;
  // The parent takes the result through this interface. The cast gives null if there is no parent
  // or if it does not implement the interface, and the user is then told.
  auto* sink = dynamic_cast<AnalysisSpectrumSink*>(parentWidget());
  if (!sink) {
    _warn("无法添加", "主窗口不支持回写谱线。");
    return;
  }
  sink->append_spectrum_from_analysis(out);
  _info("完成", "已添加校正谱线到主界面列表。");
}

std::vector<AnalysisSample> SpectrumAnalysisWizard::_collect_samples(bool use_others,
                                                                     const QString& ref_path) const {
  // The chosen spectrum has to stay first: _run_analysis takes the grid from the first sample, and
  // the reports and plots treat row 0 as the spectrum of interest.
  std::vector<AnalysisSample> samples{defined_points(*calibrated_, _selected_name("当前谱线").toStdString())};
  const int selected = _selected_index();
  if (use_others) {
    for (size_t i = 0; i < spectra_.size(); ++i) {
      const SpectrumData& s = spectra_[i];
      // The chosen spectrum is in the list already, and fewer than 3 points are too few to take
      // part.
      if (static_cast<int>(i) == selected || s.wavelengths.size() < 3) continue;
      const std::string name = s.label.empty() ? "谱线" + std::to_string(i + 1) : s.label;
      AnalysisSample sample{name, s.wavelengths, s.intensities};
      // With a table at hand the other spectra are converted as well, so that they are compared
      // with the chosen one in the same unit.
      if (cal_) {
        sample = defined_points(
            apply_absolute_calibration(s.wavelengths, s.intensities, *cal_, integration_of(s)), name);
      }
      // Tested again, because dropping undefined points can bring a sample below 3.
      if (sample.wavelengths.size() >= 3) samples.push_back(std::move(sample));
    }
  }
  if (!ref_path.trimmed().isEmpty()) {
    for (AnalysisSample& r : load_spectra_batch_csv(ref_path.trimmed().toStdString())) {
      // The prefix keeps reference samples apart from listed spectra of the same name. Their
      // values are used as they stand in the file.
      r.name = "参考:" + r.name;
      samples.push_back(std::move(r));
    }
  }
  return samples;
}

void SpectrumAnalysisWizard::_run_analysis() {
  const int method = methods_->checkedId();
  if (method == 0 || method == 1) {
    const bool pca = method == 0;
    const auto samples =
        pca ? _collect_samples(ui_->chk_use_other_spectra->isChecked(), ui_->edit_ref_path->text())
            : _collect_samples(ui_->chk_cluster_other->isChecked(), ui_->edit_cluster_ref->text());
    // All samples are brought onto the wavelengths of the chosen spectrum, which is
    // samples.front().
    const SpectraMatrix mx = build_spectra_matrix(samples, samples.front().wavelengths);
    if (pca) {
      const PCAResult res = run_pca(mx.matrix, mx.labels, mx.grid, ui_->spin_pca_comp->value());
      // The 0 is the row of the chosen spectrum, as it is in the clustering calls below.
      ui_->txt_result->setPlainText(qs(format_pca_report(res, 0)));
      analysis_report_ = ui_->txt_result->toPlainText();
      _plot_pca(res);
    } else {
      const ClusterResult res = run_clustering(mx.matrix, mx.labels, mx.grid, 0, ui_->spin_k->value());
      ui_->txt_result->setPlainText(qs(format_cluster_report(res, 0)));
      analysis_report_ = ui_->txt_result->toPlainText();
      _plot_cluster(res);
    }
    return;
  }
  const QString train_path = ui_->edit_mlr_train->text().trimmed(),
                y_path = ui_->edit_mlr_y->text().trimmed();
  // Exceptions are the way to refuse input here: _on_next catches them and shows the text as the
  // reason the analysis failed.
  if (train_path.isEmpty() || y_path.isEmpty()) throw InvalidArgument("请指定训练谱 CSV 与性质数据 CSV");
  std::vector<AnalysisSample> samples = load_spectra_batch_csv(train_path.toStdString());
  const std::vector<double> values = load_mlr_property_csv(y_path.toStdString()).second;
  // Values and training spectra are matched by position, so their numbers must agree. The test has
  // to come before the chosen spectrum is appended, which has no value of its own.
  if (values.size() != samples.size())
    throw InvalidArgument("性质数据条数(" + std::to_string(values.size()) + ")与训练谱列数(" +
                          std::to_string(samples.size()) + ")不一致");
  // Goes in last, so its index equals values.size(): after 5 training spectra it is sample 5. The
  // grid comes from the first training spectrum this time.
  samples.push_back(defined_points(*calibrated_, _selected_name("当前谱线").toStdString()));
  const SpectraMatrix mx = build_spectra_matrix(samples, samples.front().wavelengths);
  // Training spectra too short for the grid drop out, and their values with them.
  if (mx.source_index.back() != static_cast<int>(samples.size()) - 1)
    throw InvalidArgument("待分析谱线在训练谱波段内的有效点不足 3 个");
  // Built through source_index to follow rows that dropped out. With four training values a, b, c,
  // d and the second spectrum dropped, source_index is 0, 2, 3, 4 and y becomes a, c, d, 0. The
  // final 0 fills the place of the chosen spectrum, whose row is passed to run_mlr as the one to
  // predict.
  std::vector<double> y;
  for (int src : mx.source_index)
    y.push_back(static_cast<size_t>(src) < values.size() ? values[static_cast<size_t>(src)] : 0.0);
  const MLRResult res = run_mlr(mx.matrix, y, static_cast<int>(mx.matrix.rows()) - 1, mx.labels, mx.grid);
  ui_->txt_result->setPlainText(qs(format_mlr_report(res)));
  analysis_report_ = ui_->txt_result->toPlainText();
  _plot_mlr(res);
}

void SpectrumAnalysisWizard::_plot_pca(const PCAResult& res) {
  QCustomPlot* p = result_plot_;
  reset_plot(p, "PCA 得分");
  const Eigen::Index n = res.scores.rows();
  // Two components or more are drawn as PC1 against PC2; a single one has no second axis to use
  // and becomes a bar chart further down.
  if (res.scores.cols() >= 2) {
    for (Eigen::Index i = 0; i < n; ++i) {
      // The colours repeat after ten samples, so sample 10 has the colour of sample 0.
      const QColor c(kCycle[i % 10]);
      points(p, {res.scores(i, 0)}, {res.scores(i, 1)},
             QCPScatterStyle(QCPScatterStyle::ssDisc, c, c, marker_px(60)), {});
      auto* text = new QCPItemText(p);
      text->position->setCoords(res.scores(i, 0), res.scores(i, 1));
      text->setPositionAlignment(Qt::AlignLeft | Qt::AlignBottom);
      // Samples that score alike would have their names on each other.
      text->setProperty("bl_anchor", QPointF(res.scores(i, 0), res.scores(i, 1)));
      text->setPadding(QMargins(3, 0, 3, 2));
      text->setFont(plot_style::plot_font(8));
      text->setText(i < static_cast<Eigen::Index>(res.sample_labels.size()) ? qs(res.sample_labels[i])
                                                                            : QString());
    }
    // An open ring of about 14.6 px around the disc of about 10.3 px marks the chosen spectrum,
    // which is row 0.
    QCPScatterStyle ring(QCPScatterStyle::ssCircle, QPen(QColor("red"), 2), Qt::NoBrush, marker_px(120));
    points(p, {res.scores(0, 0)}, {res.scores(0, 1)}, ring, {});
    p->xAxis->setLabel("PC1");
    p->yAxis->setLabel("PC2");
    // Sets the ranges from the data, so the extra room for names must be added afterwards. The
    // repaint is merely queued and therefore shows the final ranges.
    tight(p);
    // The names stand right of and above their points.
    headroom(p->xAxis, 0.15);
    headroom(p->yAxis, 0.1);
    return;
  }
  // One component: a bar per sample.
  auto* bars = new QCPBars(p->xAxis, p->yAxis);
  QSharedPointer<QCPAxisTickerText> ticker(new QCPAxisTickerText);
  QVector<double> keys, values;
  for (Eigen::Index i = 0; i < n; ++i) {
    // Bars stand at 1, 2, 3 and so on, and the text ticker puts the sample name at the same place.
    keys << static_cast<double>(i + 1);
    values << res.scores(i, 0);
    ticker->addTick(static_cast<double>(i + 1), i < static_cast<Eigen::Index>(res.sample_labels.size())
                                                    ? qs(res.sample_labels[i])
                                                    : QString());
  }
  bars->setData(keys, values, true);
  bars->setWidth(0.8);
  bars->setPen(Qt::NoPen);
  bars->setBrush(QColor(kCycle[0]));
  bars->removeFromLegend();
  p->xAxis->setTicker(ticker);
  p->xAxis->setTickLabelRotation(30);
  p->yAxis->setLabel("PC1");
  p->rescaleAxes(true);
  // Bars are 0.8 wide, so three of them cover 0.6 to 3.4; the range of 0.4 to 3.6 leaves 0.2 free
  // on each side.
  p->xAxis->setRange(0.4, static_cast<double>(n) + 0.6);
  QCPRange yr = p->yAxis->range();
  // Bars start at zero, so zero must be in view: scores from 2 to 5 give 0 to 5, and the scaling
  // below makes that -0.2 to 5.2.
  yr.lower = std::min(yr.lower, 0.0);
  yr.upper = std::max(yr.upper, 0.0);
  p->yAxis->setRange(yr);
  p->yAxis->scaleRange(1.08, yr.center());
  p->replot(QCustomPlot::rpQueuedReplot);
}

void SpectrumAnalysisWizard::_plot_cluster(const ClusterResult& res) {
  QCustomPlot* p = result_plot_;
  // Clusters count from 0 in the result and from 1 in the title.
  reset_plot(p, "聚类结果（当前谱线：簇 " + QString::number(res.target_cluster + 1) + "）");
  const Eigen::Index n = res.spectra_matrix.rows();
  // Copies one matrix row into a vector, the form line() takes.
  const auto row = [&](Eigen::Index i) {
    std::vector<double> y(static_cast<size_t>(res.spectra_matrix.cols()));
    for (Eigen::Index j = 0; j < res.spectra_matrix.cols(); ++j)
      y[static_cast<size_t>(j)] = res.spectra_matrix(i, j);
    return y;
  };
  for (Eigen::Index i = 0; i < n; ++i) {
    const int c = res.labels[static_cast<size_t>(i)];
    QPen pen(alpha(QColor(kClusterColors[c % 8]), 0.5));
    pen.setWidthF(1.2);
    // These curves are pale and have no name, so they show the cluster colours without filling the
    // legend.
    line(p, res.wavelength_grid, row(i), pen, {});
  }
  if (n > 0) {
    QPen red(QColor("red"));
    red.setWidthF(2);
    // Row 0, the chosen spectrum, is drawn a second time after all the others, so it lies on top
    // and is the one curve named in the legend.
    line(p, res.wavelength_grid, row(0), red,
         res.sample_labels.empty() ? QString() : qs(res.sample_labels[0]));
  }
  p->xAxis->setLabel("波长 (nm)");
  p->yAxis->setLabel("强度");
  p->legend->setVisible(true);
  tight(p);
}

void SpectrumAnalysisWizard::_plot_mlr(const MLRResult& res) {
  QCustomPlot* p = result_plot_;
  reset_plot(p, "MLR 拟合 (R²=" + fixed(res.r2_train, 3) +
                    (std::isnan(res.q2) ? QString() : "，Q²=" + fixed(res.q2, 3)) + ")");
  const QVector<double> measured(res.y_train.begin(), res.y_train.end());
  const QVector<double> fitted(res.y_pred_train.begin(), res.y_pred_train.end());
  const QColor steel("steelblue");
  points(p, measured, fitted, QCPScatterStyle(QCPScatterStyle::ssDisc, steel, steel, marker_px(36)),
         "训练集");
  // Starting with the bounds the wrong way round makes an empty result visible: without a finite
  // value lo stays above hi, and no diagonal is drawn.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto* v : {&res.y_train, &res.y_pred_train}) {
    for (double x : *v) {
      if (!std::isfinite(x)) continue;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  if (lo <= hi) {
    QPen dash(alpha(Qt::black, 0.5));
    dash.setStyle(Qt::DashLine);
    // The line of perfect agreement, where the fitted value equals the measured one; points above
    // it were fitted too high.
    line(p, {lo, hi}, {lo, hi}, dash, {});
  }
  // The chosen spectrum has no measured value, so its prediction serves as both coordinates. The
  // star therefore lies on the diagonal by construction and says nothing about the quality of the
  // fit.
  points(p, {res.y_pred_target}, {res.y_pred_target},
         QCPScatterStyle(QCPScatterStyle::ssStar, QPen(QColor("red"), 1.5), QColor("red"), marker_px(80)),
         "预测点");
  p->xAxis->setLabel("实测性质");
  p->yAxis->setLabel("拟合/预测");
  p->legend->setVisible(true);
  tight(p);
}

}  // namespace bl
