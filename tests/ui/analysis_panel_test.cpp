// Widget tests of the analysis panel under the offscreen platform: the real
// form, scripted message boxes, small spectra whose read-outs were computed
// independently (analysis_panel_fixtures/make_expectations.py).
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <cmath>
#include <map>

#include "analysis_panel.h"
#include "prompter.h"

using namespace bl;

namespace {

// Stands in for the message boxes: each call is recorded and returns at once, so a click that
// would open a modal box does not block the test.
class ScriptedPrompter : public Prompter {
 public:
  // One recorded call. kind is "info", "warning" or "critical", according to the method that was
  // called; a default Box has three empty strings.
  struct Box {
    QString kind, title, text;
  };
  // Calls in the order they came. The list grows until someone clears it, so a check on its size
  // counts from the last clear, which make() or the test itself does.
  std::vector<Box> boxes;
  void information(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"info", t, x}); }
  void warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
  void critical(QWidget*, const QString& t, const QString& x) override {
    boxes.push_back({"critical", t, x});
  }
  // Returns an empty Box when nothing was recorded. A missing box then shows up as a failed text
  // comparison, where back() on an empty vector would be undefined.
  Box last() const { return boxes.empty() ? Box{} : boxes.back(); }
};

// The panel's widgets, looked up by the object names of its form.
struct PanelForm {
  // The pointers are borrowed from the form and are valid only as long as the panel lives. A
  // PanelForm can therefore be built and dropped at will without touching the widgets.
  QLineEdit *edit_wl_start, *edit_wl_end, *edit_peak_percentages, *edit_query_x, *edit_query_y;
  QPushButton *btn_find_peak, *btn_calc_bw, *btn_query_x, *btn_query_y, *btn_integrate;
  QCheckBox* chk_realtime_peak;
  QDoubleSpinBox* spin_bw_percentage;
  QLabel *lbl_peak_result, *lbl_bw_result, *lbl_query_y_result, *lbl_query_x_result, *lbl_integrate_result;
  explicit PanelForm(QWidget* w) {
// Uses the member's own name as the object name and its declared type as the widget type, so
// edit_wl_start looks for a QLineEdit called "edit_wl_start". Renaming a member here without
// renaming the widget in the form breaks the lookup.
#define BL_FIND(name) name = find<std::remove_pointer_t<decltype(name)>>(w, #name)
    BL_FIND(edit_wl_start);
    BL_FIND(edit_wl_end);
    BL_FIND(edit_peak_percentages);
    BL_FIND(edit_query_x);
    BL_FIND(edit_query_y);
    BL_FIND(btn_find_peak);
    BL_FIND(btn_calc_bw);
    BL_FIND(btn_query_x);
    BL_FIND(btn_query_y);
    BL_FIND(btn_integrate);
    BL_FIND(chk_realtime_peak);
    BL_FIND(spin_bw_percentage);
    BL_FIND(lbl_peak_result);
    BL_FIND(lbl_bw_result);
    BL_FIND(lbl_query_y_result);
    BL_FIND(lbl_query_x_result);
    BL_FIND(lbl_integrate_result);
#undef BL_FIND
  }
  // Finds a descendant by both type and object name; a widget of the right name but another class
  // counts as not found.
  template <class T>
  static T* find(QWidget* w, const char* name) {
    T* p = w->findChild<T*>(name);
    // qFatal ends the whole test program with the name of the widget, instead of a null pointer
    // being dereferenced later in some unrelated test.
    if (!p) qFatal("analysis panel form has no %s", name);
    return p;
  }
};

// Two parallel arrays: y[i] is the value at wl[i]. make_fixture fills them to equal length with wl
// ascending.
struct Spectrum {
  std::vector<double> wl, y;
};

// The fixtures of make_expectations.py.
Spectrum make_fixture(const QString& name) {
  // A name that matches none of the cases below gives a spectrum of zeros on the 400–700 axis, not
  // an error, so a misspelt fixture shows up only in the read-outs.
  Spectrum s;
  const bool edge = name == "edge";
  // Whole numbers are exact in a double, so repeated adding of 1.0 reaches the end value exactly
  // and <= includes it: 301 samples for 400–700, 101 for 400–500. The expected integral texts
  // quote these counts.
  for (double w = 400.0; w <= (edge ? 500.0 : 700.0); w += 1.0) s.wl.push_back(w);
  // Gaussian with centre c, height a and standard deviation sd. Its full width at half height is
  // about 2.355 · sd and its area a · sd · √(2π), which gives a quick check of the expected
  // read-outs.
  auto g = [](double w, double c, double a, double sd) {
    return a * std::exp(-0.5 * std::pow((w - c) / sd, 2));
  };
  for (double w : s.wl) {
    double v = 0;
    if (name == "gaussian") v = g(w, 550, 1000, 10);
    if (name == "two_peaks") v = g(w, 540, 1000, 8) + g(w, 565, 700, 8);
    if (name == "edge") v = w - 390.0;
    if (name == "flat") v = 100.0;
    // The ripple is a fixed function of the wavelength, not a random number, so the expected
    // digits hold on every run. It stays within ±3 around a base of 20, well below the 10 % level
    // of about 82.
    if (name == "noisy") v = g(w, 550.3, 800, 12) + 20.0 + 3.0 * std::sin(w * 12.9898) * std::cos(w * 4.1414);
    s.y.push_back(v);
  }
  return s;
}

// Collects what the panel hands to its host.
struct Received {
  std::vector<PeakResult> peaks;
  std::vector<std::vector<PeakLine>> line_requests;
  std::vector<BandWidthResult> widths;
  std::vector<BandIntegrationResult> integrals;
  // The lambdas capture this and stay connected until the panel is destroyed, so the object must
  // keep its address: do not copy or move it. It sees only signals emitted after its construction,
  // which is why tests build it before the first click they want to count.
  explicit Received(AnalysisPanelWidget& p) {
    QObject::connect(&p, &AnalysisPanelWidget::peak_found,
                     [this](const PeakResult& r) { peaks.push_back(r); });
    QObject::connect(&p, &AnalysisPanelWidget::peak_lines_requested,
                     [this](const std::vector<PeakLine>& l) { line_requests.push_back(l); });
    QObject::connect(&p, &AnalysisPanelWidget::bw_result_ready,
                     [this](const BandWidthResult& r) { widths.push_back(r); });
    QObject::connect(&p, &AnalysisPanelWidget::band_integrated,
                     [this](const BandIntegrationResult& r) { integrals.push_back(r); });
  }
};

}  // namespace

// Qt Test runs the private slots as tests; one whose name ends in _data supplies the rows for the
// slot of the same name without that ending. The prompter is a member shared by the tests, so it
// outlives each panel that holds a pointer to it.
class AnalysisPanelTest : public QObject {
  Q_OBJECT

  ScriptedPrompter prompter_;

  // Starts every test from an empty box list and a fresh panel. The panel has no parent, so the
  // unique_ptr is its only owner. Without a fixture name set_spectrum is not called at all, which
  // is the state before a curve was selected.
  std::unique_ptr<AnalysisPanelWidget> make(const QString& fixture = QString()) {
    prompter_.boxes.clear();
    auto p = std::make_unique<AnalysisPanelWidget>(nullptr, &prompter_);
    if (!fixture.isEmpty()) {
      const Spectrum s = make_fixture(fixture);
      p->set_spectrum(s.wl, s.y);
    }
    return p;
  }

 private slots:
  // line10 and line50 are the numbers of places where the curve crosses 10 % and 50 % of the peak.
  // The columns are fetched by name and type, so both must match the QFETCH lines of the test.
  void readOutsOnFixtures_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("peak");
    QTest::addColumn<QString>("bw50");  // empty: no band width at 50 %
    QTest::addColumn<int>("line10");
    QTest::addColumn<int>("line50");
    QTest::addColumn<QString>("integral");
    // Checks by hand: the area 1000 · 10 · √(2π) is 25066.2827, and the half-height width 2.3548 ·
    // 10 is 23.548, against 23.553 expected from the 1 nm samples.
    QTest::newRow("single gaussian") << "gaussian"
                                     << "峰位：λ = 550.000 nm  I = 1000.00"
                                     << "50% 带宽：Δλ = 23.553 nm  （538.22 ~ 561.78 nm）" << 2 << 2
                                     << "积分：25066.2827 µW/cm²  （400.0–700.0 nm，301 点，trapezoid）";
    // Half height is about 502.7 and the dip between the peaks goes down to about 488 near 554 nm,
    // so the 50 % line is crossed four times while the 10 % line is crossed twice. The expected
    // width runs between the outermost crossings, 530.61 to 571.51, across both peaks.
    QTest::newRow("two overlapping peaks")
        << "two_peaks"
        << "峰位：λ = 540.142 nm  I = 1005.30"
        << "50% 带宽：Δλ = 40.902 nm  （530.61 ~ 571.51 nm）" << 2 << 4
        << "积分：34090.1445 µW/cm²  （400.0–700.0 nm，301 点，trapezoid）";
    // The ramp climbs from 10 to 110 and never comes down again, so each level is crossed once: 50
    // % is 55, at 445 nm. One crossing gives no band width. The integral is (10 + 110) / 2 · 100 =
    // 6000.
    QTest::newRow("peak at the array edge")
        << "edge"
        << "峰位：λ = 500.000 nm  I = 110.00"
        << "" << 1 << 1 << "积分：6000.0000 µW/cm²  （400.0–500.0 nm，101 点，trapezoid）";
    // All samples are equal, so the first one, at 400 nm, is the expected peak, and neither level
    // is ever reached: no crossings and no band width. The integral is 100 · 300 = 30000.
    QTest::newRow("flat spectrum") << "flat"
                                   << "峰位：λ = 400.000 nm  I = 100.00"
                                   << "" << 0 << 0
                                   << "积分：30000.0000 µW/cm²  （400.0–700.0 nm，301 点，trapezoid）";
    // The ripple moves the found peak from 550.3 to 550.646 but adds no further crossings. The
    // integral is close to 800 · 12 · √(2π) + 20 · 300, about 30064.
    QTest::newRow("noisy peak") << "noisy"
                                << "峰位：λ = 550.646 nm  I = 819.62"
                                << "50% 带宽：Δλ = 28.750 nm  （535.92 ~ 564.67 nm）" << 2 << 2
                                << "积分：30063.4112 µW/cm²  （400.0–700.0 nm，301 点，trapezoid）";
  }
  // Runs the three tools in the order a user would: the peak search comes first because the band
  // width is measured on the peak it leaves behind, then the integration, which does not need one.
  void readOutsOnFixtures() {
    QFETCH(QString, fixture);
    QFETCH(QString, peak);
    QFETCH(QString, bw50);
    QFETCH(int, line10);
    QFETCH(int, line50);
    QFETCH(QString, integral);
    auto p = make(fixture);
    PanelForm form(p.get());
    auto* f = &form;
    Received got(*p);
    // Both range fields empty: the whole spectrum.
    f->edit_peak_percentages->setText(" 10, 50 ");
    f->btn_find_peak->click();
    QCOMPARE(f->lbl_peak_result->text(), peak);
    QCOMPARE(got.peaks.size(), size_t(1));
    // Tells a peak found by the button from one passed in through update_realtime_peak.
    QVERIFY(!got.peaks[0].is_realtime);
    // All percentages arrive in a single request, one PeakLine each, in the order they were typed.
    QCOMPARE(got.line_requests.size(), size_t(1));
    const auto& lines = got.line_requests[0];
    QCOMPARE(lines.size(), size_t(2));
    QCOMPARE(lines[0].percentage, 10.0);
    QCOMPARE(int(lines[0].wl_intersects.size()), line10);
    QCOMPARE(int(lines[1].wl_intersects.size()), line50);
    QVERIFY(std::is_sorted(lines[1].wl_intersects.begin(), lines[1].wl_intersects.end()));

    f->spin_bw_percentage->setValue(50);
    f->btn_calc_bw->click();
    // True for the edge and flat rows, with one and zero crossings; a band needs two.
    if (bw50.isEmpty()) {
      QCOMPARE(prompter_.last().kind, QString("warning"));
      QCOMPARE(prompter_.last().title, QString("带宽计算失败"));
      QCOMPARE(prompter_.last().text, QString("在50%处未找到有效波段边界（交叉点不足2个）"));
      // A failed measurement must not reach the host: the warning box is its only result.
      QVERIFY(got.widths.empty());
    } else {
      QCOMPARE(f->lbl_bw_result->text(), bw50);
      QCOMPARE(got.widths.size(), size_t(1));
      // Ties the band to the peak of the search above, so the two results handed to the host
      // belong together.
      QCOMPARE(got.widths[0].peak_center_wl, got.peaks[0].center_wl());
    }

    f->btn_integrate->click();
    QCOMPARE(f->lbl_integrate_result->text(), integral);
    QCOMPARE(got.integrals.size(), size_t(1));
    // Where the band width failed, its warning is the one box allowed; a second one would have
    // come from the peak search or the integration.
    if (bw50.isEmpty())
      QCOMPARE(prompter_.boxes.size(), size_t(1));
    else
      QVERIFY(prompter_.boxes.empty());
  }

  // Each row gives the two range texts and the box expected from each tool. An empty int_title
  // means that the integration is expected to succeed although the peak search refuses the same
  // range.
  void rangeInputsAreCheckedBeforeAnyKernelRuns_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("peak_title");  // box of the peak search
    QTest::addColumn<QString>("peak_text");
    QTest::addColumn<QString>("int_title");  // box of the integration
    QTest::addColumn<QString>("int_text");
    const QString nan_text = "波长范围必须为数字（单位：nm）。";
    const QString order = "起始波长必须小于结束波长。";
    QTest::newRow("not a number") << "abc"
                                  << ""
                                  << "输入错误" << nan_text << "输入错误" << nan_text;
    // Every ordered comparison with NaN is false, so a range check of the form "start >= end is an
    // error" would let it pass. It has to be refused as not being a number.
    QTest::newRow("nan is no number") << "nan"
                                      << "600"
                                      << "输入错误" << nan_text << "输入错误" << nan_text;
    // The whole text must be a number; reading just the leading 600 would accept the unit
    // silently.
    QTest::newRow("number with trailing text") << "500"
                                               << "600nm"
                                               << "输入错误" << nan_text << "输入错误" << nan_text;
    QTest::newRow("reversed") << "600"
                              << "500"
                              << "输入错误" << order << "输入错误" << order;
    // The start must be strictly smaller, so a range of zero width is an order error and not a
    // range without data.
    QTest::newRow("equal") << "500"
                           << "500"
                           << "输入错误" << order << "输入错误" << order;
    // An empty start stands for the beginning of the axis, 400, and 399 lies before it. The
    // defaults are therefore filled in before the order is checked.
    QTest::newRow("end only, before the start") << ""
                                                << "399"
                                                << "输入错误" << order << "输入错误" << order;
    QTest::newRow("starts before the axis") << "399.99"
                                            << ""
                                            << "寻峰失败"
                                            << "搜索范围超出波长范围（谱线范围 400.00–700.00nm）"
                                            << ""
                                            << "";  // integration clips to the samples inside
    // The samples sit on whole nanometres, so nothing lies between 400.2 and 400.8. The range is
    // inside the axis, hence a different text from the rows that leave it.
    QTest::newRow("narrower than one sample") << "400.2"
                                              << "400.8"
                                              << "寻峰失败"
                                              << "搜索范围无数据点"
                                              << "积分失败"
                                              << "波段范围内数据点不足（需 ≥ 2 点）";
    QTest::newRow("beyond the axis") << "800"
                                     << "900"
                                     << "寻峰失败"
                                     << "搜索范围超出波长范围（谱线范围 400.00–700.00nm）"
                                     << "积分失败"
                                     << "波段范围内数据点不足（需 ≥ 2 点）";
  }
  void rangeInputsAreCheckedBeforeAnyKernelRuns() {
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, peak_title);
    QFETCH(QString, peak_text);
    QFETCH(QString, int_title);
    QFETCH(QString, int_text);
    auto p = make("gaussian");
    Received got(*p);
    // Each PanelForm here is a temporary that lives until the end of the statement; the widget it
    // finds belongs to the panel, so the text stays set.
    PanelForm(p.get()).edit_wl_start->setText(start);
    PanelForm(p.get()).edit_wl_end->setText(end);
    // A usable percentage, so that the missing line request below can only be due to the range.
    PanelForm(p.get()).edit_peak_percentages->setText("50");
    PanelForm(p.get()).btn_find_peak->click();
    QCOMPARE(prompter_.boxes.size(), size_t(1));
    QCOMPARE(prompter_.last().kind, QString("warning"));
    QCOMPARE(prompter_.last().title, peak_title);
    QCOMPARE(prompter_.last().text, peak_text);
    QVERIFY(got.peaks.empty());
    QVERIFY(got.line_requests.empty());
    // The dash is the label's text before any result; a refused search leaves it alone.
    QCOMPARE(PanelForm(p.get()).lbl_peak_result->text(), QString("—"));

    // Drops the box of the peak search so that the next count belongs to the integration alone.
    prompter_.boxes.clear();
    PanelForm(p.get()).btn_integrate->click();
    if (int_title.isEmpty()) {
      QVERIFY(prompter_.boxes.empty());
      QCOMPARE(got.integrals.size(), size_t(1));
    } else {
      QCOMPARE(prompter_.boxes.size(), size_t(1));
      QCOMPARE(prompter_.last().title, int_title);
      QCOMPARE(prompter_.last().text, int_text);
      QVERIFY(got.integrals.empty());
    }
  }

  void toolsWithoutSpectrumAskForOne() {
    for (const QString& fixture : {QString(), QString("empty")}) {
      // make() gets no name in either round: passing "empty" to it would build a spectrum of zeros
      // with 301 samples, which is not the case meant here.
      auto p = make();
      if (fixture == "empty") p->set_spectrum({}, {});  // an empty spectrum is no spectrum
      Received got(*p);
      PanelForm form(p.get());
      auto* f = &form;
      // Both query fields need a valid text: an empty field makes its button do nothing, and no
      // box would appear to check.
      f->edit_query_x->setText("500");
      f->edit_query_y->setText("10");
      for (QPushButton* b : {f->btn_find_peak, f->btn_integrate, f->btn_query_x, f->btn_query_y}) {
        prompter_.boxes.clear();
        b->click();
        QCOMPARE(prompter_.boxes.size(), size_t(1));
        QCOMPARE(prompter_.last().kind, QString("info"));
        QCOMPARE(prompter_.last().title, QString("提示"));
        QCOMPARE(prompter_.last().text, QString("请先在主窗口选中一条谱线。"));
      }
      prompter_.boxes.clear();
      // The band width asks for a peak, not for a spectrum, so it is kept out of the loop above.
      f->btn_calc_bw->click();
      QCOMPARE(prompter_.last().text, QString("请先执行寻峰后再测量带宽。"));
      QVERIFY(got.peaks.empty() && got.integrals.empty());
    }
    // Arrays of unequal length are refused the same way.
    auto p = make();
    p->set_spectrum({400, 401, 402}, {1, 2});
    PanelForm(p.get()).btn_find_peak->click();
    QCOMPARE(prompter_.last().text, QString("请先在主窗口选中一条谱线。"));
  }

  // The peak found on the gaussian lies at 550 nm, outside the 400–500 axis of the edge fixture.
  // If it survived the change of spectrum, the band width would be measured at a place the new
  // curve does not have.
  void setSpectrumSetsPlaceholdersAndForgetsThePeak() {
    auto p = make("gaussian");
    PanelForm form(p.get());
    auto* f = &form;
    QCOMPARE(f->edit_wl_start->placeholderText(), QString("400.0"));
    QCOMPARE(f->edit_wl_end->placeholderText(), QString("700.0"));
    f->btn_find_peak->click();
    QVERIFY(p->last_peak().has_value());
    const Spectrum edge = make_fixture("edge");
    p->set_spectrum(edge.wl, edge.y);
    QCOMPARE(f->edit_wl_end->placeholderText(), QString("500.0"));
    QVERIFY(!p->last_peak().has_value());
    f->btn_calc_bw->click();
    QCOMPARE(prompter_.last().kind, QString("info"));
    QCOMPARE(prompter_.last().text, QString("请先执行寻峰后再测量带宽。"));
  }

  // A request is made only if every non-empty piece is a usable percentage; one bad piece cancels
  // the good ones as well.
  void peakLinesNeedEveryPercentageUsable_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");  // -1: no request
    QTest::newRow("two") << "10, 50" << 2;
    // The full-width comma separates like the plain one. The text splits into "10", "", "50" and
    // "", and the empty pieces are dropped, which leaves two lines.
    QTest::newRow("full-width comma and empty pieces") << "10，,50," << 2;
    QTest::newRow("one not a number") << "10, abc" << -1;
    QTest::newRow("only commas") << " , ," << -1;
    QTest::newRow("out of range") << "150" << -1;
    QTest::newRow("zero") << "0, 50" << -1;
    QTest::newRow("empty") << "" << -1;
  }
  void peakLinesNeedEveryPercentageUsable() {
    QFETCH(QString, text);
    QFETCH(int, lines);
    auto p = make("gaussian");
    Received got(*p);
    PanelForm(p.get()).edit_peak_percentages->setText(text);
    PanelForm(p.get()).btn_find_peak->click();
    // Unusable percentages are passed over silently: no box, and the search itself still succeeds.
    QVERIFY(prompter_.boxes.empty());
    QCOMPARE(got.peaks.size(), size_t(1));  // the peak is reported either way
    if (lines < 0) {
      QVERIFY(got.line_requests.empty());
    } else {
      QCOMPARE(got.line_requests.size(), size_t(1));
      QCOMPARE(int(got.line_requests[0].size()), lines);
    }
  }

  // The limits 10 % to 60 % are checked on the click, not by the spin box. The box must accept
  // values outside them and keep one decimal: clamped to 10, or rounded from 60.1 to 60, these
  // inputs would no longer reach the message.
  void bandWidthPercentageLimits() {
    auto p = make("gaussian");
    Received got(*p);
    PanelForm(p.get()).btn_find_peak->click();
    for (double pct : {9.9, 60.1, 1.0}) {
      prompter_.boxes.clear();
      PanelForm(p.get()).spin_bw_percentage->setValue(pct);
      PanelForm(p.get()).btn_calc_bw->click();
      QCOMPARE(prompter_.last().title, QString("带宽计算失败"));
      QCOMPARE(prompter_.last().text, QString("比例取值范围为10%~60%"));
    }
    // The lower limit itself is allowed. The single width counted below also shows that the three
    // refused values sent nothing to the host.
    PanelForm(p.get()).spin_bw_percentage->setValue(10);
    PanelForm(p.get()).btn_calc_bw->click();
    QCOMPARE(got.widths.size(), size_t(1));
    QVERIFY(PanelForm(p.get()).lbl_bw_result->text().startsWith("10% 带宽：Δλ = "));
  }

  void coordinateQueries() {
    auto p = make("gaussian");
    PanelForm form(p.get());
    auto* f = &form;
    // Enter in the field runs the query as the button does.
    f->edit_query_x->setText(" 523.5 ");
    QTest::keyClick(f->edit_query_x, Qt::Key_Return);
    // Linear interpolation between the samples: 26.1214 at 523 and 34.0475 at 524 give 30.0844
    // halfway. The Gaussian itself would be about 29.86 there. The spaces around the number are
    // ignored.
    QCOMPARE(f->lbl_query_y_result->text(), QString("I = 30.0844"));
    f->edit_query_x->setText("abc");
    f->btn_query_x->click();
    QCOMPARE(f->lbl_query_y_result->text(), QString("输入无效"));
    QVERIFY(prompter_.boxes.empty());
    f->edit_query_x->setText("");  // empty: nothing happens
    f->btn_query_x->click();
    // Still the text from "abc", which shows that the empty query did not touch the label.
    QCOMPARE(f->lbl_query_y_result->text(), QString("输入无效"));
    // A valid number outside the axis is reported twice, in the label and in a box, whereas
    // unreadable text only changes the label.
    f->edit_query_x->setText("750");
    f->btn_query_x->click();
    QCOMPARE(f->lbl_query_y_result->text(), QString("超出范围"));
    QCOMPARE(prompter_.last().title, QString("查询失败"));
    QCOMPARE(prompter_.last().text, QString("波长 750.00nm 超出谱线范围（400.00–700.00nm）"));

    prompter_.boxes.clear();
    f->edit_query_y->setText("500");
    QTest::keyClick(f->edit_query_y, Qt::Key_Enter);
    // 500 is half of the height 1000, so both flanks answer, at the same wavelengths as the 50 %
    // band of this fixture.
    QCOMPARE(f->lbl_query_x_result->text(), QString("538.22nm / 561.78nm"));
    // Above the highest sample there is simply no match; this counts as an answer, not as an
    // error, so no box appears.
    f->edit_query_y->setText("5000");
    f->btn_query_y->click();
    QCOMPARE(f->lbl_query_x_result->text(), QString("无对应波长"));
    QVERIFY(prompter_.boxes.empty());
    f->edit_query_y->setText("x1");
    f->btn_query_y->click();
    QCOMPARE(f->lbl_query_x_result->text(), QString("输入无效"));
    f->edit_query_y->setText("-1");
    f->btn_query_y->click();
    QCOMPARE(f->lbl_query_x_result->text(), QString("错误"));
    QCOMPARE(prompter_.last().title, QString("查询失败"));
    QCOMPARE(prompter_.last().text, QString("强度值不能为负"));
  }

  void realtimePeakOnlyWhileTicked() {
    auto p = make("gaussian");
    PanelForm form(p.get());
    auto* f = &form;
    Received got(*p);
    f->btn_find_peak->click();
    const QString shown = f->lbl_peak_result->text();
    PeakResult rt;
    rt.wl_nm = 551.234;
    rt.intensity = 123.45;
    // With the box unticked the live peak is dropped entirely: the label, the signals and
    // last_peak() all keep the result of the button.
    p->update_realtime_peak(rt);
    QCOMPARE(f->lbl_peak_result->text(), shown);
    QCOMPARE(got.peaks.size(), size_t(1));
    QCOMPARE(p->last_peak()->wl_nm, 550.0);

    f->chk_realtime_peak->setChecked(true);
    p->update_realtime_peak(rt);
    // Live peaks are shown with fewer digits than searched ones: two decimals for the wavelength
    // and one for the intensity.
    QCOMPARE(f->lbl_peak_result->text(), QString("实时峰：λ = 551.23 nm  I = 123.5"));
    QCOMPARE(got.peaks.size(), size_t(2));
    QCOMPARE(got.peaks[1].wl_nm, 551.234);
    QCOMPARE(p->last_peak()->wl_nm, 551.234);  // the band width now measures at its level
  }

  // The panel has no spectrum here, so the hints must be there from construction on.
  void usageHintsFollowTheirAnchors() {
    auto p = make();
    // Keys are the object names of the anchors; the hint's own name is "hint_" plus that key.
    const std::map<QString, QString> expected = {
        {"edit_wl_end", "← 分析的起止波长(nm)；留空=整条谱线"},
        {"btn_find_peak", "← 范围内找最高峰(亚像素)，谱图标★；勾「实时叠加」=采集逐帧标峰"},
        {"edit_peak_percentages", "← 逗号分隔的%；寻峰后在谱图画峰值线+交点波长"},
        {"btn_calc_bw", "← 先寻峰；量峰值该%处谱宽Δλ，并在谱图标注带宽区"},
        {"btn_query_x", "← 点此查该波长处的强度"},
        {"btn_query_y", "← 点此查该强度对应的所有波长"},
        {"btn_integrate", "← 范围内曲线梯形积分；谱图填充标注积分区域"},
    };
    for (const auto& [anchor, text] : expected) {
      auto* hint = p->findChild<QLabel*>("hint_" + anchor);
      QVERIFY2(hint, qPrintable(anchor));
      QCOMPARE(hint->text(), text);
      QVERIFY(hint->wordWrap());
      QCOMPARE(hint->styleSheet(), QString("color: #888888; font-size: 11px;"));
      // Directly after the anchor in the anchor's row.
      auto* w = p->findChild<QWidget*>(anchor);
      QCOMPARE(hint->parentWidget(), w->parentWidget());
    }
    // Catches a hint that is missing from the map above. Whoever adds a hint to the panel has to
    // extend the map and this number.
    QCOMPARE(p->findChildren<QLabel*>(QRegularExpression("^hint_")).size(), qsizetype(7));
  }
};

// Supplies main() with the application object that widgets need. The class with Q_OBJECT is
// declared in this .cpp, so its moc output has to be included after it.
QTEST_MAIN(AnalysisPanelTest)
#include "analysis_panel_test.moc"
