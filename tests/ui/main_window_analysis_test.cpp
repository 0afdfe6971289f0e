// Widget tests of the main window's analysis side: the analysis tool window,
// the spectrum it analyses, the overlays it draws on the plot (through live
// redraws and label drags), the stitcher opened from the menu and the About
// box.
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

#include "analysis_panel.h"
#include "main_window_fixture.h"
#include "qt_translation.h"
#include "spectrum_ops/spectrum_fitting_module.h"
#include "spectrum_stitcher.h"

namespace {

// Records the About box as an entry of kind "about" in the inherited list, so aboutBox() can read
// back title and text without a modal box stopping the test.
class AboutPrompter : public ScriptedPrompter {
 public:
  void about(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"about", t, x}); }
};

// Finds a menu action by its object name. qFatal ends the whole run on a miss, so callers may use
// the pointer unchecked.
QAction* action(MainWindow& w, const char* name) {
  auto* a = w.findChild<QAction*>(name);
  if (!a) qFatal("main window has no %s", name);
  return a;
}

// The object must match in both name and type T: a widget of the right name but another class also
// ends the run.
template <class T>
T* child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(name);
  if (!c) qFatal("no %s", name);
  return c;
}

// A bell curve on 301 samples, 400 to 700 nm in 1 nm steps, with a sigma of 10 nm. The widths and
// areas expected below follow from that sigma and the amplitude, so changing either breaks those
// texts.
SpectrumData gaussian_entry(const std::string& label, double centre, double amplitude) {
  SpectrumData s;
  for (double x = 400; x <= 700; x += 1.0) {
    s.wavelengths.push_back(x);
    s.intensities.push_back(amplitude * std::exp(-0.5 * std::pow((x - centre) / 10, 2)));
  }
  s.label = label;
  s.data_type = "irradiance";
  return s;
}

const QString kNoSource = "Brightlane-V1.95 — 光谱分析（无谱线，请先采集或在谱线管理中选一条）";

}  // namespace

class MainWindowAnalysisTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

  MainWindow& window(bool with_manager = true) {
    MainWindow& w = make_window(with_manager);
    auto p = std::make_unique<AboutPrompter>();
    // The raw pointer is taken before the move, since p is null afterwards. The window receives
    // the ownership; prompter_ only looks at what was recorded.
    prompter_ = p.get();
    w.set_prompter(std::move(p));
    return w;
  }
  void add_entries(MainWindow& w, std::vector<SpectrumData> entries) {
    // The entries go straight into the window's vector, past its own commands, so the list widget
    // and the plot have to be refreshed by hand afterwards. The parameter is a copy, which makes
    // moving out of it harmless to the caller.
    for (auto& s : entries) {
      ListEntry e;
      e.data = std::move(s);
      w.spectra().push_back(std::move(e));
    }
    w._refresh_spectrum_list();
    w._replot_all();
  }
  AnalysisPanelWidget* open_panel(MainWindow& w) {
    // Goes through the menu action as a user would. With the window already open this keeps the
    // same dialog; after a close it makes a new one and clears old overlays.
    action(w, "action_peak_find")->trigger();
    return w.analysis().panel();
  }
  static void click(AnalysisPanelWidget* p, const char* button) { child<QPushButton>(p, button)->click(); }
  // Peak with lines at 10 and 50 %, the 50 % band width, the integral.
  static void run_all_tools(AnalysisPanelWidget* p) {
    // The percentages are typed before the click because the peak search draws its lines from this
    // field.
    child<QLineEdit>(p, "edit_peak_percentages")->setText("10, 50");
    click(p, "btn_find_peak");
    click(p, "btn_calc_bw");
    click(p, "btn_integrate");
  }
  static QStringList all_overlay_texts(MainWindow& w) {
    AnalysisOverlays& o = w.analysis().overlays();
    using G = AnalysisOverlays::Group;
    return o.label_texts(G::PeakLines) + o.label_texts(G::BandWidth) + o.label_texts(G::Integration);
  }
  static bool overlays_on_plot(MainWindow& w) {
    const QStringList texts = all_overlay_texts(w);
    for (const QString& t : texts)
      if (!has_text_item(w, t)) return false;
    // The count matters as much as the search above: with no overlays at all the loop has nothing
    // to reject and would pass. The labels at the line intersections are not part of these texts.
    return texts.size() == 5;  // peak, two line labels, band width, integral
  }

 private slots:
  void initTestCase() { start_fixture(); }
  void cleanupTestCase() { finish_fixture(); }
  // Qt Test calls this after each test function, so each test starts with a window of its own.
  void cleanup() { close_window(); }

  void toolWindowOpensOnceAndNamesItsSource() {
    MainWindow& w = window(false);
    AnalysisPanelWidget* panel = open_panel(w);
    QVERIFY(panel);
    QDialog* dlg = w.analysis().dialog();
    QCOMPARE(dlg->windowTitle(), kNoSource);
    QVERIFY(dlg->minimumWidth() >= 420 && dlg->minimumHeight() >= 520);
    // Both menu entries lead to the one dialog: the pointer stays the same and the search by
    // object name finds no second copy.
    action(w, "action_band_integral")->trigger();
    action(w, "action_peak_find")->trigger();
    QCOMPARE(w.analysis().dialog(), dlg);
    QCOMPARE(w.findChildren<QDialog*>("analysis_dialog").size(), qsizetype(1));
    // Without a spectrum the tools ask for one.
    click(panel, "btn_find_peak");
    QCOMPARE(prompter_->boxes.back().text, QString("请先在主窗口选中一条谱线。"));

    dlg->close();  // destroyed when closed; the next opening makes a new one
    // The deletion happens later in the event loop, so the test waits for it. After that dialog()
    // must give null, not a dangling pointer.
    QTRY_VERIFY(w.findChildren<QDialog*>("analysis_dialog").isEmpty());
    QVERIFY(!w.analysis().dialog());
    add_entries(w, {gaussian_entry("甲", 550, 1000)});
    open_panel(w);
    QVERIFY(w.analysis().dialog());
    QCOMPARE(w.analysis().dialog()->windowTitle(), QString("Brightlane-V1.95 — 光谱分析（分析对象：甲）"));
  }

  void analysedSpectrumFollowsTheCurrentRow() {
    MainWindow& w = window(false);
    add_entries(w, {gaussian_entry("甲", 550, 1000), gaussian_entry("乙", 600, 3000)});
    form(w).list_spectra->setCurrentRow(0);
    AnalysisPanelWidget* p = open_panel(w);
    QCOMPARE(w.analysis().dialog()->windowTitle(), QString("Brightlane-V1.95 — 光谱分析（分析对象：甲）"));
    run_all_tools(p);
    QCOMPARE(w.analysis().overlays().label_texts(AnalysisOverlays::Group::PeakLines),
             QStringList({"峰 550.00 nm", "10% 线", "50% 线"}));
    // A Gaussian falls to half its height at 10 × √(2 ln 2) ≈ 11.77 nm from the centre, which
    // gives 550 ± 11.77, or 538.2 to 561.8 nm, and a width of 23.55 nm.
    QCOMPARE(w.analysis().overlays().label_texts(AnalysisOverlays::Group::BandWidth),
             QStringList({"50% 带宽 Δλ = 23.55 nm\n（538.2 ~ 561.8 nm）"}));
    // The area of the curve is 1000 × 10 × √(2π) ≈ 25066, shown with four significant digits. The
    // range ends lie 15 sigma from the centre, so nothing noticeable is cut off.
    QCOMPARE(w.analysis().overlays().label_texts(AnalysisOverlays::Group::Integration),
             QStringList({"∫ 400 ~ 700 nm\n= 2.507e+04 µW/cm²"}));
    QVERIFY(overlays_on_plot(w));

    form(w).list_spectra->setCurrentRow(1);
    QCOMPARE(w.analysis().dialog()->windowTitle(), QString("Brightlane-V1.95 — 光谱分析（分析对象：乙）"));
    // A change of row drops the overlays and the remembered peak together, so results of the first
    // spectrum are never shown against the second. The tools do not rerun by themselves; the
    // status bar asks the user to do it.
    QVERIFY(w.analysis().overlays().empty());
    QVERIFY(!has_text_item(w, "峰 550.00 nm"));
    QCOMPARE(status(w), QString("分析对象已切换，请在分析窗口重新点「静态寻峰 / 测带宽 / 计算积分」"));
    QVERIFY(!p->last_peak().has_value());
    click(p, "btn_find_peak");
    QCOMPARE(w.analysis().overlays().label_texts(AnalysisOverlays::Group::PeakLines).front(),
             QString("峰 600.00 nm"));

    // Closed, the window no longer follows the list; the overlays stay.
    w.analysis().dialog()->close();
    QTRY_VERIFY(!w.analysis().dialog());
    form(w).list_spectra->setCurrentRow(0);
    QVERIFY(has_text_item(w, "峰 600.00 nm"));
    // Opening again starts from a clean plot.
    open_panel(w);
    QVERIFY(w.analysis().overlays().empty());
    QVERIFY(!has_text_item(w, "峰 600.00 nm"));
  }

  void sourceOrderWithoutCurrentRow() {
    MainWindow& w = window();
    // One visible entry of two: that one.
    add_entries(w, {gaussian_entry("甲", 550, 1000), gaussian_entry("乙", 600, 3000)});
    // The flag is changed in the data alone, without a list refresh, so the choice of source has
    // to read the entry itself.
    w.spectra()[0].data.visible = false;
    // Row -1 means no current row; a selected row would otherwise decide the source.
    form(w).list_spectra->setCurrentRow(-1);
    QCOMPARE(w.analysis()._get_analysis_source()->name, QString("乙"));
    // Two visible entries, no current row, the live curve visible: the live curve.
    w.spectra()[0].data.visible = true;
    form(w).btn_continuous->click();
    // The frame is handed to the manager directly, so no device is needed. Acquisition is started
    // first, and the wait below covers the time until the window has taken the frame over.
    manager_->on_frame_received({channel(0, 400, 1000, 256)});
    QTRY_VERIFY(w.state().live().channels != nullptr);
    form(w).list_spectra->setCurrentRow(-1);
    open_panel(w);
    QCOMPARE(w.analysis().dialog()->windowTitle(),
             QString("Brightlane-V1.95 — 光谱分析（分析对象：实时谱线）"));
    // The end of the live channel's range, where both list entries stop at 700 nm. It shows that
    // the panel holds the live data and not just its name.
    QCOMPARE(child<QLineEdit>(w.analysis().panel(), "edit_wl_end")->placeholderText(), QString("1000.0"));
    form(w).btn_stop->click();
  }

  void peakLineRequestsAddUpUntilTheNextPeak() {
    MainWindow& w = window(false);
    add_entries(w, {gaussian_entry("甲", 550, 1000)});
    AnalysisPanelWidget* p = open_panel(w);
    child<QLineEdit>(p, "edit_peak_percentages")->setText("10, 50");
    click(p, "btn_find_peak");
    // Only the percentage lines count here; the peak marker does not.
    QCOMPARE(w.analysis().overlays().peak_line_count(), 2);
    // A second request without a new peak marker adds its lines.
    emit p->peak_lines_requested(calc_peak_lines(w.spectra()[0].data.wavelengths,
                                                 w.spectra()[0].data.intensities, *p->last_peak(),
                                                 std::vector<double>{30}));
    QCOMPARE(w.analysis().overlays().peak_line_count(), 3);
    QVERIFY(has_text_item(w, "30% 线"));
    QVERIFY(has_text_item(w, "10% 线"));
    QVERIFY(has_text_item(w, "538.2nm"));  // intersections are labelled
    // A new peak clears the group first.
    child<QLineEdit>(p, "edit_peak_percentages")->setText("");
    click(p, "btn_find_peak");
    QCOMPARE(w.analysis().overlays().peak_line_count(), 0);
    QVERIFY(!has_text_item(w, "30% 线"));
    QVERIFY(has_text_item(w, "峰 550.00 nm"));
  }

  void integrationWithoutPointsDrawsLinesAndLabelAtZero() {
    MainWindow& w = window(false);
    add_entries(w, {gaussian_entry("甲", 550, 1000)});
    open_panel(w);
    const int graphs = w.plot()->graphCount();
    BandIntegrationResult r;
    // Both limits lie between the samples at 450 and 451 nm, so no point falls inside the band and
    // there is nothing to fill. The label rounds them to whole nanometres, hence 450 ~ 451.
    r.wl_start = 450.2;
    r.wl_end = 450.8;
    r.integral = 1.0;
    r.unit = "µW/cm²";
    emit w.analysis().panel()->band_integrated(r);
    // The plot is drawn before pixel positions are read, so that they belong to the current axes.
    w.plot()->draw_now();
    QCOMPARE(w.plot()->graphCount(), graphs);  // no fill
    const auto labels = w.analysis().overlays().labels(AnalysisOverlays::Group::Integration);
    QCOMPARE(labels.size(), size_t(1));
    QCOMPARE(labels[0]->text(), QString("∫ 450 ~ 451 nm\n= 1 µW/cm²"));
    // With no curve points to take a height from, the label sits at intensity zero.
    QCOMPARE(labels[0]->position->pixelPosition().y(), w.plot()->yAxis->coordToPixel(0));
  }

  void draggedLabelKeepsItsTextAndPlaceThroughRedraws() {
    MainWindow& w = window(false);
    add_entries(w, {gaussian_entry("甲", 550, 1000)});
    AnalysisPanelWidget* p = open_panel(w);
    click(p, "btn_find_peak");
    w.plot()->draw_now();
    QCPItemText* label = w.analysis().overlays().labels(AnalysisOverlays::Group::PeakLines).front();
    // The press has to land inside the label's rectangle; elsewhere the same drag would be the
    // plot's.
    const QPointF from = w.plot()->label_rect(label).center();
    const QPointF before = label->position->pixelPosition();
    const QCPRange x0 = w.plot()->xlim();
    QTest::mousePress(w.plot(), Qt::LeftButton, Qt::NoModifier, from.toPoint());
    QTest::mouseMove(w.plot(), (from + QPointF(-60, 40)).toPoint());
    QTest::mouseRelease(w.plot(), Qt::LeftButton, Qt::NoModifier, (from + QPointF(-60, 40)).toPoint());
    QCOMPARE(w.plot()->xlim(), x0);  // the label moved, the plot did not pan
    const QPointF after = label->position->pixelPosition();
    // Pixel y grows downwards, so the drag goes 60 left and 40 down. The tolerance of 1.5 pixels
    // absorbs the rounding of the mouse positions to whole pixels.
    QVERIFY(std::abs(after.x() - before.x() + 60) < 1.5 && std::abs(after.y() - before.y() - 40) < 1.5);

    w._replot_all();  // a full redraw draws the overlays anew
    // The label is fetched again because the redraw makes new items; the earlier pointer must not
    // be used from here on.
    QCPItemText* again = w.analysis().overlays().labels(AnalysisOverlays::Group::PeakLines).front();
    QVERIFY(again);
    QCOMPARE(again->text(), QString("峰 550.00 nm"));
    QVERIFY((again->position->pixelPosition() - after).manhattanLength() < 1.5);
  }

  void overlaysStayThroughLiveRedraws() {
    MainWindow& w = window();
    form(w).btn_continuous->click();
    manager_->on_frame_received(two_channels());
    QTRY_VERIFY(w.state().live().channels != nullptr);
    AnalysisPanelWidget* p = open_panel(w);
    QCOMPARE(w.analysis().dialog()->windowTitle(),
             QString("Brightlane-V1.95 — 光谱分析（分析对象：实时谱线）"));
    run_all_tools(p);
    QVERIFY(overlays_on_plot(w));
    const int before = w.redraw_count();
    for (int i = 0; i < 100; ++i) {
      // The argument cycles through 0 to 6, so successive frames are not all made alike.
      w._replot_live_multi(two_channels(i % 7));
      if (i == 50) w._take_snapshot();  // a scene change: a full redraw
      if (!overlays_on_plot(w)) QFAIL(qPrintable(QString("overlays gone after live redraw %1").arg(i)));
    }
    // At least one redraw per frame; the snapshot may add more, so the test sets no upper limit.
    QVERIFY(w.redraw_count() - before >= 100);
    form(w).btn_stop->click();
    QVERIFY(overlays_on_plot(w));  // and through the redraw of the frozen entries
  }

  void aboutBox() {
    MainWindow& w = window(false);
    action(w, "action_about")->trigger();
    QCOMPARE(prompter_->boxes.back().kind, QString("about"));
    QCOMPARE(prompter_->boxes.back().title, QString("关于 Brightlane-V1.95"));
    QVERIFY(prompter_->boxes.back().text.startsWith("<b>Brightlane-V1.95</b><br><br>光谱仪分析软件<br><br>"));
  }

  void stitcherFromTheMenuOffersTheWindowsChannels() {
    MainWindow& w = window();
    {
      // The block ends this dialog's life before the menu opens its own.
      auto dlg = w.analysis().make_stitcher();  // nothing to stitch: a parameter preview
      QVERIFY(!child<QPushButton>(dlg.get(), "btn_run")->isEnabled());
      QVERIFY(child<QPlainTextEdit>(dlg.get(), "txt_log")
                  ->toPlainText()
                  .startsWith("提示：未传入双波段数据，拼谱按钮已禁用。\n"));
    }
    // The modal dialog of the menu: closed again by a timer.
    bool seen = false, run_enabled = true;
    // Queued before the trigger, because the trigger does not return until the modal dialog
    // closes. The timer fires inside the dialog's own event loop.
    QTimer::singleShot(0, [&] {
      auto* dlg = qobject_cast<SpectrumStitcherDialog*>(QApplication::activeModalWidget());
      if (!dlg) return;
      seen = true;
      run_enabled = child<QPushButton>(dlg, "btn_run")->isEnabled();
      dlg->reject();
    });
    action(w, "action_stitch")->trigger();
    // Guards against a timer that found no dialog. run_enabled starts as true for the same reason:
    // only a button really seen disabled passes.
    QVERIFY(seen);
    QVERIFY(!run_enabled);

    // Two live detectors: VIS 400–1000 nm and NIR 900–1700 nm are offered.
    form(w).btn_continuous->click();
    manager_->on_frame_received(two_channels());
    QTRY_VERIFY(w.state().live().channels != nullptr);
    auto dlg = w.analysis().make_stitcher();
    QVERIFY(dlg->vis_channel() && dlg->nir_channel());
    QCOMPARE(dlg->vis_channel()->wavelengths.front(), 400.0);
    QCOMPARE(dlg->nir_channel()->wavelengths.front(), 900.0);
    QVERIFY(child<QPushButton>(dlg.get(), "btn_run")->isEnabled());
    form(w).btn_stop->click();
    // The frozen entries in the list serve the same way.
    auto from_list = w.analysis().make_stitcher();
    QVERIFY(from_list->vis_channel() && from_list->nir_channel());
    QCOMPARE(from_list->nir_channel()->wavelengths.back(), 1700.0);
  }

  // The analysis side as the user sees it; with BL_SCREENSHOT_DIR set (see
  // take_screenshots.sh) the pictures are saved for a look.
  void rendersForALook() {
    QFile qss(QString(BL_BIN_DIR) + "/assets/style.qss");
    if (qss.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
    bl::install_qt_translation(*QCoreApplication::instance());
    const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
    // The short wait lets pending layout and painting finish before the grab. A failed check
    // inside the lambda is recorded but leaves only the lambda, so the remaining pictures are
    // still attempted.
    auto shot = [&dir](QWidget* w, const QString& name) {
      QTest::qWait(60);
      const QPixmap pm = w->grab();
      QVERIFY(!pm.isNull() && pm.width() > 150);
      if (!dir.isEmpty()) QVERIFY(pm.save(QDir(dir).filePath(name + ".png")));
    };
    MainWindow& w = window();
    w.move(0, 0);
    form(w).btn_continuous->click();
    manager_->on_frame_received(two_channels());
    QTRY_VERIFY(w.state().live().channels != nullptr);
    AnalysisPanelWidget* p = open_panel(w);
    w.analysis().dialog()->move(1000, 100);
    child<QLineEdit>(p, "edit_wl_start")->setText("550");
    child<QLineEdit>(p, "edit_wl_end")->setText("850");
    child<QLineEdit>(p, "edit_query_x")->setText("700");
    click(p, "btn_query_x");
    run_all_tools(p);
    QVERIFY(overlays_on_plot(w));
    w._replot_live_multi(two_channels(3));
    shot(&w, "analysis_main_window");
    shot(w.analysis().dialog(), "analysis_panel");
    form(w).btn_stop->click();

    // Set up before the About call, which blocks until its box is closed.
    QTimer::singleShot(100, [&] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        shot(box, "analysis_about");
        box->close();
      }
    });
    // A plain Prompter shows the real box; the window's own one would only record it.
    Prompter().about(&w, "关于 Brightlane-V1.95",
                     "<b>Brightlane-V1.95</b><br><br>光谱仪分析软件<br><br>"
                     "Tessmarin 光谱仪器<br>技术支持：support@tessmarin.example");

    auto lamp = [](double from, double to, int n, double gain) {
      StitchChannel ch;
      for (int i = 0; i < n; ++i) {
        // Dividing by n - 1 puts the last sample exactly on the upper end, so n must be at least
        // 2. The factor 1e-3 turns nanometres into micrometres for the model.
        const double x = from + (to - from) * i / (n - 1);
        ch.wavelengths.push_back(x);
        ch.intensities.push_back(planck_model(x * 1e-3, 380.0, 14388.0 / 3000.0) * gain);
      }
      return ch;
    };
    // Both channels sample the same curve and share 900 to 1100 nm. The second is scaled by 1 /
    // 1.1 ≈ 0.909, which gives the stitcher a step to level out in the overlap.
    SpectrumStitcherDialog st(lamp(200, 1100, 2048, 1.0), lamp(900, 1700, 512, 1 / 1.1), nullptr, prompter_);
    st.show();
    child<QPushButton>(&st, "btn_run")->click();
    QVERIFY(st.quality().has_value());
    shot(&st, "analysis_stitcher");
  }
};

QTEST_MAIN(MainWindowAnalysisTest)
#include "main_window_analysis_test.moc"
