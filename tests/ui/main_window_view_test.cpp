// What the plot shows of each tab: its own locked view, only curves of its
// unit, a pan that holds like a zoom, and cursors and bands that stay drawn
// through the redraws of live acquisition.
#include <QMouseEvent>

#include "main_window_fixture.h"
#include "spectrum_tabs.h"

namespace {

ListEntry entry(const char* label, const char* type, double level, double lo = 400, double hi = 1000) {
  ListEntry e;
  e.data.label = label;
  e.data.data_type = type;
  e.data.wavelengths = axis(lo, hi, 101);
  e.data.intensities.assign(101, level);
  e.data.visible = true;
  return e;
}

void send_mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
  QMouseEvent e(type, at, w->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

}  // namespace

class MainWindowViewTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

  // Feeds one frame during continuous acquisition and waits until it is drawn.
  void frame(MainWindow& w, double tag) {
    const int before = w.redraw_count();
    manager_->on_frame_received({channel(0, 400, 1000, 256, tag)});
    QTRY_VERIFY(w.redraw_count() > before);
  }

 private slots:
  void initTestCase() { start_fixture(); }
  void cleanupTestCase() { finish_fixture(); }
  void cleanup() { close_window(); }

  // A zoom on the raw tab stays there: the background tab autoscales to its
  // own curves, and the raw tab gets its zoom back.
  void each_tab_keeps_its_own_locked_view() {
    MainWindow& w = make_window();
    manager_->set_dark(0, std::vector<double>(256, 900.0));
    w._update_view_buttons_state();
    w.add_spectrum_tab(SpectrumTab::Background);
    form(w).btn_continuous->click();
    frame(w, 0);
    const QPointF centre = w.plot()->axisRect()->rect().center();
    for (int i = 0; i < 3; ++i) w._on_scroll_zoom(centre, 1);
    frame(w, 1);
    const QCPRange zoomed = w.plot()->xlim();
    QVERIFY(w.state().locked_view().has_value());
    form(w).tab_spectrum_view->setCurrentIndex(1);
    frame(w, 2);
    QVERIFY(!w.state().locked_view().has_value());
    QVERIFY2(w.plot()->xlim().size() > 1.5 * zoomed.size(),
             qPrintable(QString("background tab shows %1 nm of the raw tab's %2 nm zoom")
                            .arg(w.plot()->xlim().size())
                            .arg(zoomed.size())));
    form(w).tab_spectrum_view->setCurrentIndex(0);
    frame(w, 3);
    QCOMPARE(w.plot()->xlim(), zoomed);
    form(w).btn_stop->click();
  }

  // Entries of another unit than the axis's are left out of the drawing and
  // of the scale, and their rows say so.
  void curves_of_another_unit_are_left_out() {
    struct Case {
      const char* name;
      std::vector<ListEntry> entries;  // the first sets the axes
      QString axis_unit;
    };
    std::vector<Case> cases;
    cases.push_back({"counts on a µW axis",
                     {entry("甲", "irradiance", 2.0), entry("乙", "count", 40000.0)},
                     "µW·cm⁻²·nm⁻¹"});
    cases.push_back({"nm spectrum on a Raman-shift axis",
                     {entry("甲", "raman_shift", 500.0, 100, 3000), entry("乙", "count", 500.0, 400, 1000)},
                     "Count"});
    for (const Case& c : cases) {
      MainWindow& w = make_window();
      for (const ListEntry& e : c.entries) w.spectra().push_back(e);
      w._refresh_spectrum_list();
      w._replot_all();
      QVERIFY2(graph_names(w) == QStringList{"甲"},
               qPrintable(QString(c.name) + ": " + graph_names(w).join(",")));
      QCOMPARE(w.plot()->yAxis->label(), c.axis_unit);
      QVERIFY2(w.plot()->ylim().upper < 10000 || c.axis_unit == "Count", c.name);
      QVERIFY2(w.plot()->xlim().lower < 400 || c.axis_unit != "Count", c.name);
      QVERIFY(!w.row_widget(0)->is_off_axis());
      QVERIFY2(w.row_widget(1)->is_off_axis(), c.name);
      QCOMPARE(w.row_widget(1)->note_text(), QString("未画出"));
    }
  }

  // A pan during acquisition is kept by the next frames.
  void a_pan_holds_during_acquisition() {
    MainWindow& w = make_window();
    QCOMPARE(w.state().active_tool(), QString("pan"));
    form(w).btn_continuous->click();
    frame(w, 0);
    PlotWidget* p = w.plot();
    const QRect area = p->axisRect()->rect();
    const QPointF from = area.center(), to = from + QPointF(area.width() / 4.0, 0);
    send_mouse(p, QEvent::MouseButtonPress, from, Qt::LeftButton);
    send_mouse(p, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    send_mouse(p, QEvent::MouseMove, to, Qt::LeftButton);
    send_mouse(p, QEvent::MouseButtonRelease, to, Qt::NoButton);
    const QCPRange panned = p->xlim();
    for (int i = 1; i <= 3; ++i) frame(w, i * 50.0);
    QCOMPARE(p->xlim(), panned);
    form(w).btn_stop->click();
  }

  // The live peak has its own field: a timed message such as a saved
  // snapshot stays readable while frames arrive.
  void messages_stay_readable_while_acquiring() {
    MainWindow& w = make_window();
    form(w).btn_continuous->click();
    frame(w, 0);
    w._take_snapshot();
    const QString saved = status(w);
    QVERIFY(saved.startsWith("快照已保存"));
    for (int i = 1; i <= 3; ++i) frame(w, i);
    QCOMPARE(status(w), saved);
    const QString peak = w.findChild<QLabel*>("lbl_live_peak")->text();
    QVERIFY2(peak.startsWith("实时峰：") && peak.contains(" nm"), qPrintable(peak));
    form(w).btn_stop->click();
  }

  // The peak's field keeps its place and size while the figures change, so
  // nothing beside it in the status bar moves at every frame; a longer
  // read-out is shown whole.
  void the_peak_field_holds_still_and_shows_its_whole_text() {
    MainWindow& w = make_window();
    form(w).btn_continuous->click();
    auto* peak = w.findChild<QLabel*>("lbl_live_peak");
    auto shows_all = [peak] { return peak->width() >= peak->sizeHint().width(); };
    frame(w, 0);
    QTRY_VERIFY(shows_all());
    QCoreApplication::processEvents();
    const QRect at = peak->geometry();
    // Intensities of five, three and four digits.
    for (double tag : {-20500.0, 500.0, -19900.0, -20990.0}) {
      frame(w, tag);
      QCoreApplication::processEvents();
      QCOMPARE(peak->geometry(), at);
      QVERIFY2(shows_all(), qPrintable(peak->text()));
    }
    frame(w, 2e6);
    QVERIFY2(peak->text().contains("强度：202"), qPrintable(peak->text()));
    QTRY_VERIFY2(shows_all(), qPrintable(peak->text()));
    form(w).btn_stop->click();
  }

  // Cursors and bands are drawn anew into every full redraw; the limit of
  // four bands counts the bands the user sees.
  void cursors_and_bands_stay_drawn_while_acquiring() {
    MainWindow& w = make_window();
    form(w).btn_continuous->click();
    frame(w, 0);
    form(w).btn_tool_wavelength->click();
    w._on_cursor_click(700);
    frame(w, 10);
    frame(w, 20);
    QVERIFY(has_text_item(w, w.cursor_label_text(0)));
    form(w).btn_tool_fwhm->click();
    for (int i = 0; i < 4; ++i) {
      w._on_span_selected(450 + 100 * i, 500 + 100 * i);
      frame(w, 30 + i);
    }
    for (int i = 0; i < 4; ++i)
      QVERIFY2(has_text_item(w, w.fwhm_label_text(i)), qPrintable(QString::number(i)));
    w._on_span_selected(880, 900);
    QCOMPARE(w.fwhm_region_count(), 4);
    QCOMPARE(status(w), QString("最多同时显示 4 个 FWHM 区域"));
    form(w).btn_stop->click();
  }
};

QTEST_MAIN(MainWindowViewTest)
#include "main_window_view_test.moc"
