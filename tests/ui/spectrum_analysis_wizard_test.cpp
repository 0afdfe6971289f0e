// Widget tests of the spectrum analysis wizard under the offscreen platform:
// the real dialog and form, real files, scripted message boxes and file
// choosers.
#include <qcustomplot.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>

#include <QListWidget>
#include <QTimer>

#include "main_window.h"
#include "manager/app_manager.h"
#include "prompter.h"
#include "report_export.h"
#include "spectrum_analysis_wizard.h"

using namespace bl;

namespace {

// The wizard's widgets, looked up by object name as the form names them.
struct WizardForm {
  QLabel* lbl_status = nullptr;
  QLabel* lbl_step_title = nullptr;
  QLabel* lbl_spectrum_info = nullptr;
  QComboBox* cmb_spectrum = nullptr;
  QPushButton* btn_back = nullptr;
  QPushButton* btn_next = nullptr;
  QPushButton* btn_finish = nullptr;
  QPushButton* btn_cancel = nullptr;
  QPushButton* btn_browse_cal = nullptr;
  QPushButton* btn_apply_cal = nullptr;
  QPushButton* btn_apply_spectrum = nullptr;
  QLineEdit* edit_cal_path = nullptr;
  QLineEdit* edit_ref_path = nullptr;
  QLineEdit* edit_cluster_ref = nullptr;
  QLineEdit* edit_mlr_train = nullptr;
  QLineEdit* edit_mlr_y = nullptr;
  QStackedWidget* stacked = nullptr;
  QStackedWidget* stacked_config = nullptr;
  QRadioButton* rb_pca = nullptr;
  QRadioButton* rb_cluster = nullptr;
  QRadioButton* rb_mlr = nullptr;
  QCheckBox* chk_use_other_spectra = nullptr;
  QCheckBox* chk_cluster_other = nullptr;
  QSpinBox* spin_pca_comp = nullptr;
  QSpinBox* spin_k = nullptr;
  QPlainTextEdit* txt_result = nullptr;
  // Looks up the widgets once and keeps bare pointers that the dialog goes on owning, so a
  // WizardForm is valid no longer than its wizard. A test that replaces its wizard has to build a
  // new form too.
  explicit WizardForm(QWidget& w) {
    lbl_status = find<QLabel>(w, "lbl_status");
    lbl_step_title = find<QLabel>(w, "lbl_step_title");
    lbl_spectrum_info = find<QLabel>(w, "lbl_spectrum_info");
    cmb_spectrum = find<QComboBox>(w, "cmb_spectrum");
    btn_back = find<QPushButton>(w, "btn_back");
    btn_next = find<QPushButton>(w, "btn_next");
    btn_finish = find<QPushButton>(w, "btn_finish");
    btn_cancel = find<QPushButton>(w, "btn_cancel");
    btn_browse_cal = find<QPushButton>(w, "btn_browse_cal");
    btn_apply_cal = find<QPushButton>(w, "btn_apply_cal");
    btn_apply_spectrum = find<QPushButton>(w, "btn_apply_spectrum");
    edit_cal_path = find<QLineEdit>(w, "edit_cal_path");
    edit_ref_path = find<QLineEdit>(w, "edit_ref_path");
    edit_cluster_ref = find<QLineEdit>(w, "edit_cluster_ref");
    edit_mlr_train = find<QLineEdit>(w, "edit_mlr_train");
    edit_mlr_y = find<QLineEdit>(w, "edit_mlr_y");
    stacked = find<QStackedWidget>(w, "stacked");
    stacked_config = find<QStackedWidget>(w, "stacked_config");
    rb_pca = find<QRadioButton>(w, "rb_pca");
    rb_cluster = find<QRadioButton>(w, "rb_cluster");
    rb_mlr = find<QRadioButton>(w, "rb_mlr");
    chk_use_other_spectra = find<QCheckBox>(w, "chk_use_other_spectra");
    chk_cluster_other = find<QCheckBox>(w, "chk_cluster_other");
    spin_pca_comp = find<QSpinBox>(w, "spin_pca_comp");
    spin_k = find<QSpinBox>(w, "spin_k");
    txt_result = find<QPlainTextEdit>(w, "txt_result");
  }
  // Lets a named form and a temporary be used alike: f->btn_next and WizardForm(*w)->btn_next both
  // reach the member. The temporary may die at once, since the widgets belong to the dialog.
  WizardForm* operator->() { return this; }

 private:
  template <class T>
  static T* find(QWidget& w, const char* name) {
    // findChild searches the whole tree below the dialog and matches class as well as name, so a
    // widget that changed its type counts as absent too.
    T* p = w.findChild<T*>(name);
    // qFatal ends the test program here with the widget's name; otherwise the null pointer would
    // surface later as a crash in some unrelated test.
    if (!p) qFatal("wizard form has no %s", name);
    return p;
  }
};

// Stands in for real message boxes: a call is recorded and returns at once, so no modal loop waits
// for a user. Tests trigger an action and then read what was recorded, in order of appearance.
class ScriptedPrompter : public Prompter {
 public:
  // One recorded call. For a file chooser, kind is "open_file" and text holds the filter string
  // instead of a message.
  struct Box {
    QString kind, title, text;
  };
  std::vector<Box> boxes;
  // Answers for coming file choosers, used front to back, one per call. An empty queue yields an
  // empty path, which is how a test plays the user cancelling.
  std::deque<QString> open_paths;
  void information(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"info", t, x}); }
  void warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
  void critical(QWidget*, const QString& t, const QString& x) override {
    boxes.push_back({"critical", t, x});
  }
  QString open_file(QWidget*, const QString& t, const QString& filter, const FileStart&) override {
    boxes.push_back({"open_file", t, filter});
    if (open_paths.empty()) return {};
    QString p = open_paths.front();
    open_paths.pop_front();
    return p;
  }
  // Returns an empty Box when nothing was shown, so a comparison with an expected title fails
  // normally instead of reading past an empty vector.
  Box last() const { return boxes.empty() ? Box{} : boxes.back(); }
};

// The window that takes spectra back.
class SinkWindow : public QWidget, public AnalysisSpectrumSink {
 public:
  // Copies in order of arrival. The window is shared by the tests, so one that counts entries has
  // to leave this empty behind it.
  std::vector<SpectrumData> received;
  void append_spectrum_from_analysis(const SpectrumData& s) override { received.push_back(s); }
};

// Makes a spectrum of n evenly spaced points with both ends included: 400 to 700 with n = 61 gives
// a 5 nm step. The shape is a flat level, a peak 500 high centred at 520 nm and a ripple of 5 % of
// the level, so spectra differ in form when their level or range differs.
SpectrumData spectrum(const std::string& label, double lo, double hi, int n, double level,
                      double integration = 0) {
  SpectrumData s;
  for (int i = 0; i < n; ++i) {
    // Divides by n - 1 so that the last point lands on hi; n must therefore be at least 2, as a
    // single point would give 0 / 0.
    const double w = lo + (hi - lo) * i / (n - 1);
    s.wavelengths.push_back(w);
    s.intensities.push_back(level + 500 * std::exp(-0.5 * std::pow((w - 520) / 30, 2)) +
                            std::sin(w / 7.0) * level * 0.05);
  }
  s.label = label;
  // With the default of 0 device_info stays unset, which is how the tests get a spectrum without
  // an integration time.
  if (integration > 0) {
    // Dark-subtracted counts of a known exposure: what a calibration needs.
    FileDeviceInfo info;
    info.integration_time = integration;
    info.corrections = "dark";
    s.device_info = info;
  }
  s.source_file = label + ".csv";
  return s;
}

// Pixels of the drawn data: every point of every visible graph, and points
// along the lines between them.
std::vector<QPointF> drawn_pixels(QCustomPlot& p) {
  // Coordinates come from the current axis ranges and layout, so the plot must have been replotted
  // before this is called.
  std::vector<QPointF> out;
  for (int i = 0; i < p.graphCount(); ++i) {
    QCPGraph* g = p.graph(i);
    if (!g->visible()) continue;
    // Starts empty for each graph, so no line is imagined between the last point of one graph and
    // the first of the next.
    std::optional<QPointF> prev;
    for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it) {
      const QPointF px(g->keyAxis()->coordToPixel(it->key), g->valueAxis()->coordToPixel(it->value));
      out.push_back(px);
      // Adds 19 points between two neighbours, at 1/20 to 19/20 of the way. Without them a line
      // could cross a small box unnoticed when both its end points lie outside. Graphs drawn
      // without lines are left at their points.
      if (prev && g->lineStyle() != QCPGraph::lsNone)
        for (int k = 1; k < 20; ++k) out.push_back(*prev + (px - *prev) * (k / 20.0));
      prev = px;
    }
  }
  return out;
}

// Returns an empty string when the legend is hidden or covers no data, otherwise a message with
// the count and the legend's rectangle. Callers test for emptiness and print the same text on
// failure.
QString hidden_by_legend(QCustomPlot& p) {
  // The legend gets its place and size during the layout of a replot; before it, both the
  // rectangle and the pixel coordinates could be out of date.
  p.replot();
  if (!p.legend->visible()) return {};
  const QRectF box(p.legend->outerRect());
  int n = 0;
  for (const QPointF& px : drawn_pixels(p))
    if (box.contains(px)) ++n;
  return n ? QString("%1 data pixels under the legend at %2,%3 %4x%5")
                 .arg(n)
                 .arg(box.x())
                 .arg(box.y())
                 .arg(box.width())
                 .arg(box.height())
           : QString();
}

}  // namespace

// The members below live through the whole run and are shared by the test functions, so a test
// that starts acquisition or fills the sink has to undo that before it ends. The wizards
// themselves are made anew in each test.
class SpectrumAnalysisWizardTest : public QObject {
  Q_OBJECT

  QTemporaryDir tmp_;
  ScriptedPrompter prompter_;
  AppManager manager_;
  SinkWindow sink_;

  // Puts the bytes in the temporary directory and returns the full path. A file of the same name
  // is replaced, which lets a test correct a table under its old name. The local QFile closes on
  // return, so the content is on disk before the wizard opens it.
  QString write(const QString& name, const QByteArray& bytes) {
    QFile f(tmp_.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return tmp_.filePath(name);
  }
  // Four spectra with different roles: 甲 is the usual target, the second has no label and no
  // integration time, 丙 covers a narrower range, and 短 has just two points, too few to take part
  // in the PCA.
  std::vector<SpectrumData> list() {
    return {spectrum("甲", 400, 700, 61, 1000, 50), spectrum("", 380, 720, 69, 2000),
            spectrum("丙", 450, 650, 41, 900, 50), spectrum("短", 500, 501, 2, 10)};
  }
  // Builds and shows a wizard on the shared manager and prompter. The parent defaults to the
  // window that accepts spectra; pass another to test one that doesn't. The unique_ptr owns the
  // dialog, and deleting it also detaches it from the parent.
  std::unique_ptr<SpectrumAnalysisWizard> make(std::vector<SpectrumData> spectra, int row,
                                               QWidget* parent = nullptr) {
    // Drops the boxes of earlier wizards, so last() and searches through the boxes see what this
    // one caused. Queued file paths are not cleared.
    prompter_.boxes.clear();
    auto w = std::make_unique<SpectrumAnalysisWizard>(parent ? parent : &sink_, std::move(spectra), row,
                                                      &manager_, &prompter_);
    // Needed for the isVisible() checks: a child of a dialog that isn't shown reports false
    // whatever its own setting.
    w->show();
    return w;
  }
  // Through steps 1 and 2 with a good calibration table.
  void calibrate(SpectrumAnalysisWizard& w) {
    // Works from step index 0, 1 or 2 as long as nothing is calibrated yet: the wizard refuses to
    // leave index 2 without a calibration, so surplus clicks change nothing but add a warning box.
    // Called after a calibration, the clicks would run on past that page.
    WizardForm f(w);
    f->btn_next->click();
    f->btn_next->click();
    QCOMPARE(w.current_step(), 2);
    // The table spans 400 to 700 nm, the full range of the target 甲, so each of its 61 points gets
    // a factor.
    f->edit_cal_path->setText(write("cal.csv", "wavelength,factor\n400,0.5\n600,1.5\n700,2\n"));
    f->btn_apply_cal->click();
    QVERIFY(w.calibrated().has_value());
  }

 private slots:
  // Qt Test runs this before the other slots and skips them if it fails, so no test tries to write
  // files without a directory.
  void initTestCase() { QVERIFY(tmp_.isValid()); }

  void refusesWhileAcquiringAndWithAnEmptyList() {
    manager_.start_acquisition();
    auto w = make(list(), 0);
    WizardForm f(*w);
    QCOMPARE(f->lbl_status->text(), QString("● 当前正在采集 — 须先停止\n● 谱线列表共 4 条"));
    QCOMPARE(f->lbl_step_title->text(), QString("步骤 1 / 6：准备"));
    QVERIFY(!f->btn_back->isEnabled());
    QVERIFY(f->btn_next->isVisible());
    QVERIFY(!f->btn_finish->isVisible());
    // The Next button doesn't move the wizard while acquisition runs: the step stays at 0 and a
    // warning gives the reason.
    f->btn_next->click();
    QCOMPARE(w->current_step(), 0);
    QCOMPARE(prompter_.last().kind, QString("warning"));
    QCOMPARE(prompter_.last().title, QString("无法继续"));
    QCOMPARE(prompter_.last().text, QString("请先停止采集后再进行谱线分析。"));
    // Stops the shared manager before the second wizard, whose status must read as stopped, and
    // for the tests that follow.
    manager_.stop_acquisition();

    // With no spectra and row -1 the dialog still opens; the refusal comes on Next, this time
    // because of the empty list.
    auto empty = make({}, -1);
    QCOMPARE(WizardForm(*empty)->lbl_status->text(), QString("● 采集已停止\n● 谱线列表共 0 条"));
    QVERIFY(WizardForm(*empty)->lbl_spectrum_info->text().isEmpty());
    WizardForm(*empty)->btn_next->click();
    QCOMPARE(empty->current_step(), 0);
    QCOMPARE(prompter_.last().text, QString("谱线列表为空，请先采集或导入谱线。"));
  }

  void stepsTitlesAndSpectrumChoice() {
    auto w = make(list(), 2);
    WizardForm f(*w);
    QCOMPARE(f->cmb_spectrum->count(), 4);
    // The unlabelled second spectrum is named by its position counted from one, hence 谱线2 at index
    // 1.
    QCOMPARE(f->cmb_spectrum->itemText(1), QString("谱线2  [380.0–720.0 nm]"));
    QCOMPARE(f->cmb_spectrum->currentIndex(), 2);  // the preselected row
    QCOMPARE(
        f->lbl_spectrum_info->text(),
        QString(
            "数据类型：count，单位：Counts [a.u.]\n波长范围：450.00 – 650.00 nm，积分时间 50 ms，点数 41"));
    f->cmb_spectrum->setCurrentIndex(1);
    // Without an integration time the info line drops that part altogether instead of showing a
    // zero.
    QCOMPARE(f->lbl_spectrum_info->text(),
             QString("数据类型：count，单位：Counts [a.u.]\n波长范围：380.00 – 720.00 nm，点数 69"));
    QCOMPARE(WizardForm(*make(list(), 9))->cmb_spectrum->currentIndex(), 0);  // invalid row: the first

    w = make(list(), 0);
    // The assignment above destroyed the first wizard and its widgets, so the old form's pointers
    // are dead and must be looked up again.
    f = WizardForm(*w);
    const QStringList titles{"步骤 1 / 6：准备",         "步骤 2 / 6：选择谱线", "步骤 3 / 6：绝对辐照度校正",
                             "步骤 4 / 6：选择分析方法", "步骤 5 / 6：分析参数", "步骤 6 / 6：结果"};
    f->btn_next->click();
    QCOMPARE(f->lbl_step_title->text(), titles[1]);
    QVERIFY(f->btn_back->isEnabled());
    f->btn_next->click();
    // The third click is the one under test: it tries to leave the calibration page at index 2 and
    // is turned down.
    f->btn_next->click();  // no calibration yet
    QCOMPARE(w->current_step(), 2);
    QCOMPARE(prompter_.last().text, QString("请先导入校正数据并点击「应用校正并预览」。"));
    f->btn_back->click();
    QCOMPARE(f->lbl_step_title->text(), titles[1]);
    QCOMPARE(f->stacked->currentIndex(), 1);
  }

  void calibrationFailuresKeepThePreviousResult() {
    auto w = make(list(), 0);
    WizardForm f(*w);
    f->btn_next->click();
    f->btn_next->click();
    f->btn_apply_cal->click();
    QCOMPARE(prompter_.last().title, QString("提示"));
    QCOMPARE(prompter_.last().text, QString("请先选择校正文件。"));

    // One path for two clicks on Browse: the first takes it, the second finds the queue empty and
    // so counts as cancelled. The table also carries a header, a comment line and a surplus third
    // column, none of which may stop it from loading.
    prompter_.open_paths.push_back(
        write("cal.csv", "wavelength,factor\n# lamp 2024\n400,0.5,x\n600,1.5\n650,2\n"));
    f->btn_browse_cal->click();
    QCOMPARE(prompter_.boxes.back().title, QString("选择绝对辐照度校正文件"));
    QCOMPARE(prompter_.boxes.back().text, QString("校正文件 (*.csv *.txt *.json *.irr);;所有文件 (*.*)"));
    f->btn_browse_cal->click();  // cancelled: the field keeps its path
    QVERIFY(f->edit_cal_path->text().endsWith("cal.csv"));
    f->btn_apply_cal->click();
    QCOMPARE(prompter_.last().title, QString("校正完成"));
    // The spectrum has points at 400, 405 and so on to 700 nm. Those from 400 to 650 lie within
    // the table, 250 / 5 + 1 = 51 of 61; the ten from 655 on do not.
    QCOMPARE(prompter_.last().text, QString("工作波段内有效点数：51/61\n校正表范围：400.0–650.0 nm"));
    QVERIFY(w->calibrated().has_value());
    // Divided by the spectrum's 50 ms: at 400 nm, counts × 0.5 / 50.
    QCOMPARE(w->calibrated()->irradiance[0], list()[0].intensities[0] * 0.5 / 50);
    QCOMPARE(w->cal_plot()->graphCount(), 2);
    // A copy, not a reference, so the values can be compared after the failed attempts below.
    const auto before = w->calibrated()->irradiance;

    // Two tables that must be refused: one with negative factors and one with a single row. After
    // either, the irradiance must equal the copy taken before.
    for (const QByteArray& bad : {QByteArray("400,-1\n500,-2\n600,-3\n"), QByteArray("400,1\n")}) {
      f->edit_cal_path->setText(write("bad.csv", bad));
      f->btn_apply_cal->click();
      QCOMPARE(prompter_.last().title, QString("校正失败"));
      const auto& now = w->calibrated()->irradiance;
      // NaN is unequal to itself, so a plain comparison of the vectors would fail wherever both
      // hold NaN; here such a pair counts as equal.
      QVERIFY(std::equal(now.begin(), now.end(), before.begin(), before.end(),
                         [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }));
    }
    QCOMPARE(prompter_.last().text, QString("校正数据至少需要 2 个有效波长点"));
    // The loop ends on the single-row table, so its message was the last one. The negative table
    // is applied again to check its own wording.
    f->edit_cal_path->setText(write("neg.csv", "400,-1\n500,-2\n600,-3\n"));
    f->btn_apply_cal->click();
    QCOMPARE(prompter_.last().text, QString("校正系数须为正且有效"));
    // The length is given because the bytes contain a zero: without it QByteArray would stop after
    // the first two. Four escaped bytes and the seven letters make 11.
    f->edit_cal_path->setText(write("enc.csv", QByteArray("\xff\xfe\x00\x01garbage", 11)));
    f->btn_apply_cal->click();
    QCOMPARE(prompter_.last().title, QString("校正失败"));
    // The earlier good calibration still counts after the failed attempts, so the wizard lets the
    // user go on to index 3.
    f->btn_next->click();  // still usable
    QCOMPARE(w->current_step(), 3);
  }

  void pcaAloneFailsWithOthersSucceeds() {
    auto w = make(list(), 0);
    WizardForm f(*w);
    calibrate(*w);
    f->btn_next->click();
    QVERIFY(f->rb_pca->isChecked());
    f->btn_next->click();
    QCOMPARE(w->current_step(), 4);
    QCOMPARE(f->stacked_config->currentIndex(), 0);
    // Leaves the target as the sole sample. PCA needs two, so Next reports the failure and stays
    // on the parameter page.
    f->chk_use_other_spectra->setChecked(false);
    f->btn_next->click();
    QCOMPARE(w->current_step(), 4);
    QCOMPARE(prompter_.last().title, QString("分析失败"));
    QCOMPARE(prompter_.last().text, QString("PCA 至少需要 2 条谱线，请勾选其它谱线或导入参考谱"));

    // Now four samples take part: 甲 itself, 谱线2, 丙 and the reference column R1. The other spectra
    // need no calibration for this: 谱线2 has no integration time and still appears in the report.
    f->chk_use_other_spectra->setChecked(true);
    f->edit_ref_path->setText(write("ref.csv", "wl,R1\n380,5\n500,6\n720,7\n"));
    f->btn_next->click();
    QCOMPARE(w->current_step(), 5);
    QVERIFY(f->btn_finish->isVisible());
    QVERIFY(!f->btn_next->isVisible());
    const QString report = f->txt_result->toPlainText();
    QVERIFY2(report.startsWith("【主成分分析 PCA】\n\n  PC1 方差贡献率: "), qPrintable(report));
    QVERIFY2(report.contains("\n  甲: PC1="), qPrintable(report));
    // The mark for the current selection stands directly before the line of 谱线2, so this one check
    // covers both the mark on the target and the order of the samples.
    QVERIFY2(report.contains("  ← 当前选中\n  谱线2: PC1="), qPrintable(report));
    QVERIFY2(report.contains("\n  参考:R1: PC1="), qPrintable(report));
    QVERIFY(!report.contains("短"));  // two points: left out
    // The window's report takes the calibration and the analysis as they stand.
    const auto sections = wizard_result_sections(*w);
    QCOMPARE(sections.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(sections[0].heading), QString("分析向导 · 绝对辐照度校正"));
    QCOMPARE(QString::fromStdString(sections[0].fields[0].value), QString("甲"));
    QCOMPARE(QString::fromStdString(sections[1].text), report);
    // Four samples as points, plus the target ring.
    QCOMPARE(w->result_plot()->graphCount(), 5);
    // One name beside each of the four samples.
    QCOMPARE(w->result_plot()->itemCount(), 4);

    f->btn_back->click();
    // With one component there is no second axis for a scatter plot, so the result is drawn as
    // bars, and the graphs of the previous run must be gone.
    f->spin_pca_comp->setValue(1);
    f->btn_next->click();
    QCOMPARE(w->result_plot()->graphCount(), 0);
    QCOMPARE(w->result_plot()->plottableCount(), 1);  // the bars
    f->btn_finish->click();
    QCOMPARE(w->result(), int(QDialog::Accepted));
  }

  void clusteringUsesAtMostOneClusterPerSample() {
    auto w = make(list(), 0);
    WizardForm f(*w);
    calibrate(*w);
    f->btn_next->click();
    f->rb_cluster->click();
    f->btn_next->click();
    QCOMPARE(f->stacked_config->currentIndex(), 1);
    // Without the other spectra two samples remain, the target and R1. The five clusters asked for
    // below are cut down to two, as the report must say.
    f->chk_cluster_other->setChecked(false);
    f->edit_cluster_ref->setText(write("ref.csv", "wl,R1\n380,5\n500,6\n720,7\n"));
    f->spin_k->setValue(5);
    f->btn_next->click();
    QCOMPARE(w->current_step(), 5);
    const QString report = f->txt_result->toPlainText();
    QVERIFY2(report.startsWith("【聚类分析】\n\n聚类数: 2\n当前谱线所属簇: "), qPrintable(report));
    QCOMPARE(w->result_plot()->graphCount(), 3);  // two spectra and the target again
    QVERIFY(w->result_plot()->legend->visible());
  }

  void mlrCountsAndPrediction() {
    auto w = make(list(), 0);
    WizardForm f(*w);
    calibrate(*w);
    f->btn_next->click();
    f->rb_mlr->click();
    f->btn_next->click();
    QCOMPARE(f->stacked_config->currentIndex(), 2);
    // Both file fields are still empty, so this click must end in a message and not in an
    // analysis.
    f->btn_next->click();
    QCOMPARE(prompter_.last().text, QString("请指定训练谱 CSV 与性质数据 CSV"));
    // A training table of three spectra in columns a, b and c, at 31 wavelengths from 400 to 700
    // nm in steps of 10.
    QByteArray csv = "wl,a,b,c\n";
    for (int j = 0; j <= 30; ++j) {
      const double wl = 400 + 10 * j;
      csv += QByteArray::number(wl) + "," + QByteArray::number(1 + 0.01 * j) + "," +
             QByteArray::number(2 + 0.02 * j) + "," + QByteArray::number(3 + 0.05 * j) + "\n";
    }
    f->edit_mlr_train->setText(write("train.csv", csv));
    // Two values for three training spectra. The header row isn't counted, which is why the
    // message speaks of 2 against 3.
    f->edit_mlr_y->setText(write("y.csv", "name,value\na,1\nb,2\n"));
    f->btn_next->click();
    QCOMPARE(w->current_step(), 4);
    QCOMPARE(prompter_.last().text, QString("性质数据条数(2)与训练谱列数(3)不一致"));
    // The row "three" is no number and is passed over, leaving 1, 2 and 3 for columns a, b and c.
    // Bare values without a name column are accepted as well.
    f->edit_mlr_y->setText(write("y.csv", "1\n2\nthree\n3\n"));
    f->btn_next->click();
    QCOMPARE(w->current_step(), 5);
    const QString report = f->txt_result->toPlainText();
    QVERIFY2(report.startsWith("【多元线性回归 MLR】\n\n训练集 R²: 1.0000\n留一交叉验证 Q²: "),
             qPrintable(report));
    QVERIFY2(report.contains("\n留一交叉验证 RMSECV: "), qPrintable(report));
    QVERIFY2(report.contains("\n待分析谱线预测性质值: "), qPrintable(report));
    QVERIFY2(report.endsWith("训练集拟合：\n  a: 实测=1, 拟合=1\n  b: 实测=2, 拟合=2\n  c: 实测=3, 拟合=3"),
             qPrintable(report));
    QVERIFY(w->result_plot()->graphCount() == 3);  // training points, diagonal, prediction
  }

  void calibratedSpectrumGoesBackToTheList() {
    auto w = make(list(), 0);
    WizardForm f(*w);
    f->btn_next->click();
    f->btn_next->click();
    // On the calibration page but before any table was applied: there is nothing to hand over yet,
    // and a message says so.
    f->btn_apply_spectrum->click();
    QCOMPARE(prompter_.last().text, QString("尚无校正结果可添加。"));
    // The wizard already stands at index 2, so the two Next clicks in the helper are refused and
    // the table is applied on this page.
    calibrate(*w);
    // Two clicks on purpose: each hands over a spectrum of its own, and no duplicate is filtered
    // out.
    f->btn_apply_spectrum->click();
    f->btn_apply_spectrum->click();
    QCOMPARE(prompter_.last().title, QString("完成"));
    QCOMPARE(prompter_.last().text, QString("已添加校正谱线到主界面列表。"));
    QCOMPARE(sink_.received.size(), size_t(2));
    const SpectrumData& s = sink_.received.back();
    QCOMPARE(s.label, std::string("甲_绝对辐照度"));
    QCOMPARE(s.y_unit, std::string("Irradiance [μW/cm²/nm]"));
    QCOMPARE(s.data_type, std::string("irradiance"));
    QCOMPARE(s.source_file, std::string("甲.csv"));
    QVERIFY(s.device_info && s.device_info->integration_time == 50);
    QCOMPARE(s.wavelengths.size(), size_t(61));
    // No NaN may reach the list; the table used by calibrate() covers the whole range, so all 61
    // points are kept.
    for (double v : s.intensities) QVERIFY(std::isfinite(v));
    sink_.received.clear();

    // A plain QWidget doesn't implement AnalysisSpectrumSink, so the wizard has nowhere to send
    // the result and must say so.
    QWidget plain;
    auto orphan = make(list(), 0, &plain);
    calibrate(*orphan);
    WizardForm(*orphan)->btn_apply_spectrum->click();
    QCOMPARE(prompter_.last().title, QString("无法添加"));
    QCOMPARE(prompter_.last().text, QString("主窗口不支持回写谱线。"));
    // Destroyed while its parent still exists. A QWidget deletes its children, and were the parent
    // to go first, the unique_ptr would be left with a dead dialog.
    orphan.reset();
  }

  void mainWindowOpensOnlyWhileStoppedAndTakesSpectraBack() {
    MainWindow win;
    auto scripted = std::make_unique<ScriptedPrompter>();
    // Taken before the move: the window owns the prompter from then on, and this pointer is the
    // test's way to read the boxes. It holds as long as the window keeps that prompter.
    ScriptedPrompter* boxes = scripted.get();
    win.set_prompter(std::move(scripted));
    win.findChild<QAction*>("action_spectrum_analysis")->trigger();  // no manager yet: nothing
    QVERIFY(boxes->boxes.empty());
    AppManager manager;
    win.attach_manager(&manager);
    for (auto& s : list()) {
      ListEntry e;
      e.data = s;
      win.spectra().push_back(e);
    }
    // The entries were pushed straight into the vector, so the visible list has to be rebuilt
    // before a row can be selected in it.
    win._refresh_spectrum_list();

    manager.start_acquisition();
    win.findChild<QAction*>("action_spectrum_analysis")->trigger();
    QCOMPARE(boxes->last().kind, QString("warning"));
    QCOMPARE(boxes->last().title, QString("谱线分析"));
    QCOMPARE(boxes->last().text, QString("请先停止采集，再选择谱线进行绝对辐照度校正与高级分析。"));
    // The refusal must leave no dialog behind; a wizard opened despite the warning would show up
    // as the active modal widget.
    QVERIFY(!QApplication::activeModalWidget());
    manager.stop_acquisition();
    win.findChild<QListWidget*>("list_spectra")->setCurrentRow(2);

    // Stopped: the wizard opens modally on the list with its current row.
    bool seen = false;
    // The trigger() below blocks in the wizard's own event loop, so the check is queued first and
    // runs inside that loop. It looks at the dialog and rejects it, which lets trigger() return.
    QTimer::singleShot(0, [&] {
      auto* w = qobject_cast<SpectrumAnalysisWizard*>(QApplication::activeModalWidget());
      seen = w && WizardForm(*w)->cmb_spectrum->count() == 4 &&
             WizardForm(*w)->cmb_spectrum->currentIndex() == 2 &&
             WizardForm(*w)->lbl_status->text().startsWith("● 采集已停止");
      if (w) w->reject();
    });
    win.findChild<QAction*>("action_spectrum_analysis")->trigger();
    // Stays false if no wizard came up as the active modal widget or if its list, row or status
    // was wrong, so a failure inside the timer callback is noticed here.
    QVERIFY(seen);

    SpectrumData back = list()[0];
    back.label = "甲_绝对辐照度";
    back.y_unit = "Irradiance [μW/cm²/nm]";
    back.data_type = "irradiance";
    // Added twice with the same label: both are kept, 4 + 2 = 6 entries, and the newest becomes
    // the current row, index 5.
    win.append_spectrum_from_analysis(back);
    win.append_spectrum_from_analysis(back);
    QCOMPARE(win.spectra().size(), size_t(6));
    QCOMPARE(win.spectra().back().data.label, std::string("甲_绝对辐照度"));
    QCOMPARE(win.spectra().back().data.y_unit, std::string("Irradiance [μW/cm²/nm]"));
    QCOMPARE(win.findChild<QListWidget*>("list_spectra")->currentRow(), 5);
    QCOMPARE(win.findChild<QListWidget*>("list_spectra")->count(), 6);
  }

  // Legends and names never cover what they describe: the MLR prediction
  // far above the training points, the cluster curves, the calibration
  // preview, and PCA names of samples that score alike.
  void legendsAndNamesHideNoData() {
    auto w = make(list(), 0);
    // Whether texts and curves collide depends on the plot's size, so the dialog gets a fixed one
    // instead of whatever the layout suggests.
    w->resize(760, 640);
    WizardForm f(*w);
    calibrate(*w);
    QVERIFY2(hidden_by_legend(*w->cal_plot()).isEmpty(), qPrintable(hidden_by_legend(*w->cal_plot())));
    f->btn_next->click();
    f->btn_next->click();
    // Two references alike: their PCA names would stand on each other.
    f->edit_ref_path->setText(write("twins.csv", "wl,R1,R2\n380,5,5\n500,6,6\n720,7,7\n"));
    f->btn_next->click();
    QCOMPARE(w->current_step(), 5);
    QCustomPlot* p = w->result_plot();
    // Brings the pixel positions of the text items up to date before they are read below.
    p->replot();
    std::vector<QRectF> names;
    for (int i = 0; i < p->itemCount(); ++i)
      if (auto* t = qobject_cast<QCPItemText*>(p->item(i))) {
        // Rebuilds the rectangle of a name from its font, text and horizontal padding. The
        // position is an anchor whose meaning follows the alignment: with right alignment at x =
        // 100 and a width of 40 the text spans 60 to 100, otherwise 100 to 140. Bottom alignment
        // shifts y upwards in the same way.
        const QFontMetricsF fm(t->font());
        const QPointF at = t->position->pixelPosition();
        const QSizeF size = fm.size(0, t->text()) + QSizeF(t->padding().left() + t->padding().right(), 0);
        const Qt::Alignment a = t->positionAlignment();
        names.emplace_back(QPointF((a & Qt::AlignRight) ? at.x() - size.width() : at.x(),
                                   (a & Qt::AlignBottom) ? at.y() - size.height() : at.y()),
                           size);
      }
    // The target, 谱线2, 丙 and the two references R1 and R2; the two-point spectrum is left out.
    QCOMPARE(names.size(), size_t(5));
    for (size_t i = 0; i < names.size(); ++i)
      for (size_t j = i + 1; j < names.size(); ++j)
        QVERIFY2(!names[i].intersects(names[j]),
                 qPrintable(QString("names %1 and %2 overlap").arg(i).arg(j)));
    // Names pushed apart must still stay inside the plot area, or they would be cut off at its
    // edge.
    for (const QRectF& r : names) QVERIFY(QRectF(p->axisRect()->rect()).contains(r));

    // Two steps back, from the result at index 5 past the parameters to the choice of method at 3.
    // The calibration stays valid, so it needn't be repeated.
    f->btn_back->click();
    f->btn_back->click();
    f->rb_cluster->click();
    f->btn_next->click();
    f->btn_next->click();
    QCOMPARE(w->current_step(), 5);
    QVERIFY2(hidden_by_legend(*p).isEmpty(), qPrintable(hidden_by_legend(*p)));

    f->btn_back->click();
    f->btn_back->click();
    f->rb_mlr->click();
    f->btn_next->click();
    // Columns a and b rise in straight lines, while j * j % 7 makes c jump between 3.00 and 3.08,
    // so the three training spectra are not all of one shape.
    QByteArray csv = "wl,a,b,c\n";
    for (int j = 0; j <= 30; ++j)
      csv += QByteArray::number(400 + 10 * j) + "," + QByteArray::number(1 + 0.01 * j) + "," +
             QByteArray::number(2 + 0.03 * j) + "," + QByteArray::number(3 + 0.02 * (j * j % 7)) + "\n";
    f->edit_mlr_train->setText(write("train.csv", csv));
    f->edit_mlr_y->setText(write("y.csv", "a,1.5\nb,2.5\nc,3.1\n"));
    f->btn_next->click();
    QCOMPARE(w->current_step(), 5);
    QVERIFY2(hidden_by_legend(*p).isEmpty(), qPrintable(hidden_by_legend(*p)));
  }

  // Every page with content, PCA in both plot forms, clustering and MLR. With
  // BL_SCREENSHOT_DIR set (take_screenshots.sh) each is saved as a PNG.
  void pagesRender() {
    const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
    // Lets pending events run, redraws both plots and grabs the dialog as an image. The grab is
    // checked in any case; a file is written only if a directory was given, so the test is useful
    // in an ordinary run too.
    auto shot = [&](SpectrumAnalysisWizard& w, const QString& name) {
      QCoreApplication::processEvents();
      w.result_plot()->replot();
      w.cal_plot()->replot();
      const QPixmap pm = w.grab();
      QVERIFY(!pm.isNull());
      if (!dir.isEmpty()) QVERIFY(pm.save(QDir(dir).filePath("wizard_" + name + ".png")));
    };
    auto w = make(list(), 0);
    // At least 760 by 640, and larger where the form's own size hint asks for it, so that no page
    // is squeezed in the picture.
    w->resize(w->sizeHint().expandedTo(QSize(760, 640)));
    WizardForm f(*w);
    shot(*w, "1_intro");
    f->btn_next->click();
    shot(*w, "2_spectrum");
    // Called from index 1 here: the first click inside reaches the calibration page, the second is
    // refused for want of a calibration.
    calibrate(*w);
    shot(*w, "3_calibration");
    f->btn_next->click();
    shot(*w, "4_method");
    f->btn_next->click();
    f->edit_ref_path->setText(write("ref.csv", "wl,R1\n380,5\n500,6\n720,7\n"));
    shot(*w, "5_pca_parameters");
    f->btn_next->click();
    shot(*w, "6_pca_result");
    f->btn_back->click();
    f->spin_pca_comp->setValue(1);
    f->btn_next->click();
    shot(*w, "6_pca_one_component");
    // Back from the result to the choice of method, so that the next analysis starts from the same
    // calibrated spectrum.
    f->btn_back->click();
    f->btn_back->click();
    f->rb_cluster->click();
    f->btn_next->click();
    f->btn_next->click();
    shot(*w, "6_cluster_result");
    f->btn_back->click();
    f->btn_back->click();
    f->rb_mlr->click();
    f->btn_next->click();
    QByteArray csv = "wl,a,b,c\n";
    for (int j = 0; j <= 30; ++j)
      csv += QByteArray::number(400 + 10 * j) + "," + QByteArray::number(1 + 0.01 * j) + "," +
             QByteArray::number(2 + 0.03 * j) + "," + QByteArray::number(3 + 0.02 * (j * j % 7)) + "\n";
    f->edit_mlr_train->setText(write("train.csv", csv));
    f->edit_mlr_y->setText(write("y.csv", "a,1.5\nb,2.5\nc,3.1\n"));
    shot(*w, "5_mlr_parameters");
    f->btn_next->click();
    QCOMPARE(w->current_step(), 5);
    shot(*w, "6_mlr_result");
  }

  // Absolute calibration multiplies dark-subtracted counts per ms: a spectrum
  // that is no such thing is refused with the reason; a table of another
  // instrument is warned about; another spectrum chosen after calibrating
  // drops the result made of the first.
  void calibrationRefusesWhatItCannotKnow() {
    // Takes the spectrum by value and changes that copy, so each case differs from the good
    // spectrum in its own change alone.
    auto with = [](SpectrumData s, const std::function<void(SpectrumData&)>& change) {
      change(s);
      return s;
    };
    const SpectrumData good = spectrum("好", 400, 700, 61, 1000, 50);
    struct Case {
      const char* name;
      SpectrumData s;
      const char* title;     // of the last box
      const char* text_has;  // part of its text
    };
    const std::vector<Case> cases = {
        {"no integration time", spectrum("无时", 400, 700, 61, 1000), "无法校正", "没有积分时间"},
        {"raw counts with the dark offset",
         with(good, [](SpectrumData& s) { s.device_info->corrections = "average=10"; }), "无法校正",
         "没有扣除暗背景"},
        {"a file of the background tab",
         with(good,
              [](SpectrumData& s) {
                s.device_info->corrections.clear();
                s.device_info->measurement_type = "Background";
              }),
         "校正完成", "有效点数"},
        {"Raman shifts", with(good, [](SpectrumData& s) { s.data_type = "raman_shift"; }), "无法校正",
         "拉曼位移"},
        {"already irradiance",
         with(good,
              [](SpectrumData& s) {
                s.data_type = "irradiance";
                s.y_unit = "Irradiance [μW/cm²/nm]";
              }),
         "无法校正", "不是计数"},
        {"transmittance in %", with(good, [](SpectrumData& s) { s.data_type = "transmittance"; }), "无法校正",
         "不是计数"},
        {"another instrument's table",
         with(good, [](SpectrumData& s) { s.device_info->serial_number = "BLV24A0417"; }), "校正完成",
         "有效点数"},
    };
    // A JSON table for 400 to 700 nm that names its instrument. It fits the wavelengths of each
    // case, so a refusal must come from the spectrum itself.
    const QString table = write("nir.irr", R"({"Model": "BL-NIR512", "SerialNumber": "BLN24B0233",
                                               "Arguments": [400, 700], "Values": [1, 2]})");
    for (const Case& c : cases) {
      qInfo("case: %s", c.name);
      auto w = make({c.s}, 0);
      WizardForm f(*w);
      f->btn_next->click();
      f->btn_next->click();
      f->edit_cal_path->setText(table);
      f->btn_apply_cal->click();
      QCOMPARE(prompter_.last().title, QString(c.title));
      QVERIFY2(prompter_.last().text.contains(c.text_has), qPrintable(prompter_.last().text));
      // A result exists exactly when the last box reports success; a refused spectrum must leave
      // none.
      QCOMPARE(w->calibrated().has_value(), QString(c.title) == "校正完成");
      // Searches all the boxes, because the warning about the instrument is followed by the
      // success message and so isn't the last. Spectra without a serial number must not set it
      // off.
      const bool warned = std::any_of(prompter_.boxes.begin(), prompter_.boxes.end(),
                                      [](const auto& b) { return b.title == "校正表与谱线不符"; });
      QCOMPARE(warned, std::string(c.name) == "another instrument's table");
    }

    // Calibrated, then another spectrum chosen: nothing calibrated any more.
    auto w = make(list(), 0);
    WizardForm f(*w);
    calibrate(*w);
    // Back to the page where the spectrum is chosen. Picking another one must clear both the
    // result and the preview plot at once, before Next is clicked.
    f->btn_back->click();
    f->cmb_spectrum->setCurrentIndex(2);
    QVERIFY(!w->calibrated().has_value());
    QCOMPARE(w->cal_plot()->graphCount(), 0);
    f->btn_next->click();
    // The first click returned to the calibration page; this one must be refused again, as the new
    // spectrum has no calibration of its own.
    f->btn_next->click();
    QCOMPARE(w->current_step(), 2);
    QCOMPARE(prompter_.last().text, QString("请先导入校正数据并点击「应用校正并预览」。"));
  }
};

// Supplies main() with the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(SpectrumAnalysisWizardTest)
#include "spectrum_analysis_wizard_test.moc"
