// What the main window shows is what it has: a tab without its dark says so
// and labels the counts it draws as counts, a single acquisition in
// software-trigger mode brings its frame (or says why not and keeps the list),
// snapshot labels count on one by one, and a multi-acquire run is the
// window's acquisition while it lasts.
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "driver_session.h"
#include "main_window_fixture.h"
#include "manager/pipe_client.h"
#include "multi_acquire_dialog.h"
#include "tec_panel.h"

using namespace bl;

class MainWindowShownStateTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

  static QString y_axis_label(MainWindow& w) {
    w.plot()->replot();
    return w.plot()->yAxis->label();
  }

  static QStringList list_labels(MainWindow& w) {
    QStringList out;
    for (const ListEntry& e : w.state().spectra()) out << QString::fromStdString(e.data.label);
    return out;
  }

 private slots:
  void initTestCase() { start_fixture(); }
  void cleanupTestCase() { finish_fixture(); }
  void cleanup() { close_window(); }

  // Tabs opened without what their mode needs: the counts drawn are labelled
  // counts and the status bar names the missing piece.
  void a_tab_without_its_dark_says_so_and_labels_what_it_draws_data() {
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("label");
    QTest::newRow("吸收度谱 without dark")
        << int(SpectrumTab::Absorbance) << false << "吸收度谱需要暗背景：尚未采集暗背景，当前显示原始计数"
        << "Count";
    QTest::newRow("透过率谱 without dark")
        << int(SpectrumTab::Transmittance) << false << "透过率谱需要暗背景：尚未采集暗背景，当前显示原始计数"
        << "Count";
    QTest::newRow("吸收度谱 with dark, no reference")
        << int(SpectrumTab::Absorbance) << true << "吸收度谱需要参考光谱：尚未采集参考光谱，当前显示原始计数"
        << "Count";
    QTest::newRow("扣背景谱 without dark")
        << int(SpectrumTab::Background) << false << "扣背景谱需要暗背景：尚未采集暗背景，当前显示原始计数"
        << "Count";
  }
  void a_tab_without_its_dark_says_so_and_labels_what_it_draws() {
    QFETCH(int, role);
    QFETCH(bool, dark);
    QFETCH(QString, message);
    QFETCH(QString, label);
    MainWindow& w = make_window();
    if (dark) manager_->set_dark(0, std::vector<double>(256, 100.0));
    w.state().refresh_darks();
    w.add_spectrum_tab(SpectrumTab::Background);
    QTabBar* tabs = form(w).tab_spectrum_view;
    const int index = role == int(SpectrumTab::Background) ? 1 : w.add_spectrum_tab(SpectrumTab(role));
    form(w).btn_continuous->click();
    manager_->on_frame_received({channel(0, 400, 1000, 256)});
    tabs->setCurrentIndex(index);
    QCOMPARE(status(w), message);
    QTRY_COMPARE(y_axis_label(w), label);
    QCOMPARE(w.state().view_mode(), QString("raw"));
    // The curve drawn is the raw frame itself.
    manager_->on_frame_received({channel(0, 400, 1000, 256, 1)});
    QCPGraph* live = nullptr;
    QTRY_VERIFY([&] {
      for (int i = 0; i < w.plot()->graphCount(); ++i)
        if (w.plot()->graph(i)->name() == "通道0") live = w.plot()->graph(i);
      return live != nullptr;
    }());
    QCOMPARE(y_axis_label(w), label);
    QVERIFY(live->data()->size() > 0);
    const double peak =
        std::max_element(live->data()->begin(), live->data()->end(), [](const auto& a, const auto& b) {
          return a.value < b.value;
        })->value;
    QVERIFY2(peak > 20000.0, qPrintable(QString("peak %1").arg(peak)));
    // The plot says it too, for as long as it lasts (the status bar moves on).
    form(w).btn_snapshot->click();
    auto* note = w.plot()->findChild<QCPTextElement*>("view_note");
    QVERIFY(note);
    QCOMPARE(note->text(), message);
    form(w).btn_stop->click();
    tabs->setCurrentIndex(0);
    QVERIFY(!w.plot()->findChild<QCPTextElement*>("view_note"));
  }

  // The same tab with what it needs shows the mode and its label.
  void absorbance_with_dark_and_reference_is_labelled_absorbance() {
    MainWindow& w = make_window();
    manager_->set_dark(0, std::vector<double>(256, 100.0));
    w.state().set_references({{0, {axis(400, 1000, 256), std::vector<double>(256, 30000.0)}}});
    w.add_spectrum_tab(SpectrumTab::Background);
    const int index = w.add_spectrum_tab(SpectrumTab::Absorbance);
    form(w).tab_spectrum_view->setCurrentIndex(index);
    QCOMPARE(w.state().view_mode(), QString("A"));
    QCOMPARE(y_axis_label(w), QString("吸收度"));
    QVERIFY(!status(w).contains("需要"));
    QVERIFY(!w.plot()->findChild<QCPTextElement*>("view_note"));
  }

  // Software trigger: the driver exposes only when told; 单次采集 tells it.
  void single_acquisition_in_software_trigger_mode_brings_a_frame() {
    test::DriverSession session;
    MainWindow w;
    w.set_prompter(std::make_unique<ScriptedPrompter>());
    w.attach_manager(&session.manager());
    QTRY_VERIFY_WITH_TIMEOUT(w.channel_spin(0) && w.channel_spin(1), 15000);
    form(w).btn_single->click();
    QTRY_VERIFY_WITH_TIMEOUT(!w.state().is_acquiring(), 10000);
    const double first = w.state().live().channels->front().timestamp;
    QCOMPARE(list_labels(w), QStringList({"实时谱线-CH0", "实时谱线-CH1"}));

    w.findChild<QComboBox*>("combo_trigger")->setCurrentIndex(1);
    QCOMPARE(w.state().trigger_mode(), 1);
    form(w).btn_single->click();
    QCOMPARE(w.statusBar()->currentMessage(), QString("单次采集中..."));
    QTRY_VERIFY_WITH_TIMEOUT(!w.state().is_acquiring(), 10000);
    QVERIFY(w.state().live().channels->front().timestamp > first);
    QCOMPARE(list_labels(w), QStringList({"实时谱线-CH0", "实时谱线-CH1"}));
    QVERIFY(form(w).btn_single->isEnabled());
  }

  // No frame comes: the single acquisition ends, says why and keeps the
  // previous frozen copy of the list.
  void a_single_acquisition_without_a_frame_times_out_and_keeps_the_list() {
    MainWindow& w = make_window();
    acquire_and_stop(w, two_channels());
    QCOMPARE(list_labels(w), QStringList({"实时谱线-CH0", "实时谱线-CH1"}));
    const std::vector<double> before = w.state().spectra()[0].data.intensities;
    form(w).btn_single->click();
    QCOMPARE(list_labels(w), QStringList());  // the frozen copy waits for the new frame
    QTRY_VERIFY_WITH_TIMEOUT(!w.state().is_acquiring(), 8000);
    QVERIFY2(status(w) == "单次采集超时：3.0 秒内无光谱帧（自由运行），实时谱线已恢复",
             qPrintable(status(w)));
    QCOMPARE(list_labels(w), QStringList({"实时谱线-CH0", "实时谱线-CH1"}));
    QCOMPARE(w.state().spectra()[0].data.intensities, before);
    QVERIFY(form(w).btn_single->isEnabled());
    QVERIFY(!manager_->is_acquiring());
  }

  // Labels count on one by one: frozen entries take no numbers, deleted
  // ones give none back twice, opened files and undo are respected, and a
  // restart begins at 1 again.
  void snapshot_labels_are_unique_and_consecutive() {
    MainWindow& w = make_window();
    acquire_and_stop(w, two_channels());
    form(w).btn_snapshot->click();
    form(w).btn_snapshot->click();
    QCOMPARE(list_labels(w), QStringList({"实时谱线-CH0", "实时谱线-CH1", "快照-1-CH0", "快照-1-CH1",
                                          "快照-2-CH0", "快照-2-CH1"}));
    // Deleting the first set: the next one is still new.
    w.row_widget(2)->set_checked(true);
    w.row_widget(3)->set_checked(true);
    prompter_->answers = {"确认"};
    form(w).btn_delete_selected->click();
    form(w).btn_snapshot->click();
    QCOMPARE(list_labels(w).mid(2), QStringList({"快照-2-CH0", "快照-2-CH1", "快照-3-CH0", "快照-3-CH1"}));
    // Taken back with Ctrl+Z, the number is free again.
    QTest::keyClick(&w, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(list_labels(w).mid(2), QStringList({"快照-2-CH0", "快照-2-CH1"}));
    form(w).btn_snapshot->click();
    QCOMPARE(list_labels(w).mid(4), QStringList({"快照-3-CH0", "快照-3-CH1"}));
    // A file holding 快照-7: the next snapshot comes after it.
    const QString path = tmp_.filePath("seven.csv");
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("Wavelength [nm],快照-7\n500,1\n600,2\n700,3\n");
    }
    prompter_->open_lists = {{path}};
    prompter_->answers = {"叠加显示"};
    form(w).action_open_csv->trigger();
    QCOMPARE(list_labels(w).last(), QString("快照-7"));
    form(w).btn_snapshot->click();
    const QStringList all = list_labels(w);
    QCOMPARE(all.mid(all.size() - 2), QStringList({"快照-8-CH0", "快照-8-CH1"}));
    QCOMPARE(QSet<QString>(all.begin(), all.end()).size(), all.size());
    // A restart empties the list; numbering starts again.
    prompter_->answers = {"清空并重新开始"};
    w.findChild<QPushButton*>("btn_restart")->click();
    QVERIFY(w.state().spectra().empty());
    acquire_and_stop(w, {channel(0, 400, 1000, 50)});
    form(w).btn_snapshot->click();
    QCOMPARE(list_labels(w), QStringList({"实时谱线", "快照-1"}));
  }

  // The legend never lies over a curve: a transmittance at 100 % runs along
  // the top of the reset view, where the legend stood.
  void the_legend_hides_no_curve() {
    MainWindow& w = make_window();
    const Frame f = two_channels();
    ReferenceMap refs;
    for (const SpecChannel& ch : f) {
      manager_->set_dark(ch.channel_id, std::vector<double>(ch.wl.size(), 100.0));
      refs[ch.channel_id] = {ch.wl, ch.intensities};
    }
    w.state().set_references(refs);
    w.add_spectrum_tab(SpectrumTab::Background);
    form(w).tab_spectrum_view->setCurrentIndex(w.add_spectrum_tab(SpectrumTab::Transmittance));
    QCOMPARE(w.state().view_mode(), QString("T"));
    form(w).btn_continuous->click();
    for (int round = 0; round < 3; ++round) {
      const int before = w.redraw_count();
      manager_->on_frame_received(f);
      QTRY_VERIFY(w.redraw_count() > before);
      if (round == 0) w.findChild<QPushButton*>("btn_tool_reset")->click();
    }
    PlotWidget* p = w.plot();
    p->replot();
    QCOMPARE(p->ylim().upper, 105.0);
    QVERIFY(p->legend->visible());
    const QRectF box(p->legend->outerRect());
    int hidden = 0;
    for (int i = 0; i < p->graphCount(); ++i) {
      QCPGraph* g = p->graph(i);
      if (!g->name().startsWith("通道")) continue;
      for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it)
        if (box.contains(QPointF(p->xAxis->coordToPixel(it->key), p->yAxis->coordToPixel(it->value))))
          ++hidden;
    }
    QVERIFY2(hidden == 0, qPrintable(QString("%1 points of the live curves under the legend").arg(hidden)));
    form(w).btn_stop->click();
  }

  // A 1280×720 screen (a 40 px task bar): the window opens inside its free
  // area, and the side panel with a network channel's row scrolls instead of
  // cutting its widgets (the cooler's "-10.0 ℃" stays whole).
  void the_window_fits_a_small_screen_and_its_side_panel_scrolls() {
    // Sized under the program's own style sheet, as users see it.
    QFile qss(QString(BL_BIN_DIR) + "/assets/style.qss");
    QVERIFY(qss.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
    const auto plain = qScopeGuard([] { qApp->setStyleSheet(QString()); });
    MainWindow& w = make_window();
    w.hide();
    w.resize(1480, 920);  // the form's size
    w.tec()._on_tec_updated({{"event", "tec_info"}, {"ok", true}, {"supported", true}});
    w.tec()._on_tec_updated({{"event", "tec_current"}, {"ok", true}, {"celsius", -10.0}});
    w._on_devices_changed({{"SN-VIS", "BL-VIS2048", 0}, {"SN-NIR", "BL-NIR512", 1}});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect screen(0, 0, 1280, 680);
    const QSize need = w.minimumSizeHint();
    QVERIFY2(need.width() <= screen.width() && need.height() <= screen.height(),
             qPrintable(QString("the layout needs %1×%2").arg(need.width()).arg(need.height())));
    w.fit_into(screen);
    QTRY_VERIFY2(screen.contains(w.frameGeometry()), qPrintable(QString("window at %1,%2 %3×%4")
                                                                    .arg(w.frameGeometry().x())
                                                                    .arg(w.frameGeometry().y())
                                                                    .arg(w.frameGeometry().width())
                                                                    .arg(w.frameGeometry().height())));
    QCOMPARE(w.findChild<QLabel*>("lbl_tec_current")->text(), QString("-10.0 ℃"));
    // The network spectrometer joins with the window open.
    w._on_devices_changed(
        {{"SN-VIS", "BL-VIS2048", 0}, {"SN-NIR", "BL-NIR512", 1}, {"SN-NET-0001", "BL-NET2048-GigE", 100}});
    // Nothing in the side panel is cut: it is whole in the pane or the pane scrolls.
    auto* scroll = w.findChild<QScrollArea*>("control_scroll");
    QWidget* panel = scroll->widget();
    QTRY_VERIFY2(
        panel->width() >= panel->minimumSizeHint().width(),
        qPrintable(
            QString("panel %1 px, needs %2").arg(panel->width()).arg(panel->minimumSizeHint().width())));
    const bool whole = scroll->viewport()->width() >= panel->width();
    QVERIFY2(whole || scroll->horizontalScrollBar()->isVisible(),
             qPrintable(QString("viewport %1 px of a %2 px panel, no scroll bar")
                            .arg(scroll->viewport()->width())
                            .arg(panel->width())));
    QLabel* t = w.findChild<QLabel*>("lbl_tec_current");
    QVERIFY2(t->width() >= t->sizeHint().width(),
             qPrintable(QString("%1 of %2 px").arg(t->width()).arg(t->sizeHint().width())));
  }

  // A run of the multi-acquire dialog is the window's acquisition: the main
  // buttons follow it and its stop ends the run.
  void a_multi_acquire_run_is_the_windows_acquisition() {
    MainWindow& w = make_window();
    w._open_multi_acquire();
    MultiAcquireDialog* d = w.multi_acquire_dialog();
    QVERIFY(d);
    d->findChild<QLineEdit*>("edit_dir")->setText(tmp_.filePath("runs"));
    d->findChild<QPushButton*>("btn_start")->click();
    QVERIFY(d->is_running());
    QCOMPARE(w.state().acquisition(), Acquisition::MultiRun);
    QVERIFY(w.state().multi_run().has_value());
    QCOMPARE(w.state().multi_run()->folder, tmp_.filePath("runs"));
    QVERIFY(!form(w).btn_single->isEnabled());
    QVERIFY(!form(w).btn_continuous->isEnabled());
    QVERIFY(form(w).btn_stop->isEnabled());
    QVERIFY(status(w).startsWith("多功能采集进行中："));
    form(w).btn_stop->click();
    QVERIFY(!d->is_running());
    QVERIFY(!manager_->is_multi_acquire_active());
    QCOMPARE(w.state().acquisition(), Acquisition::Stopped);
    QVERIFY(!w.state().multi_run().has_value());
    QVERIFY(form(w).btn_single->isEnabled());
    QCOMPARE(prompter_->last("info")->title, QString("多功能采集完成"));
    d->close();
  }
};

QTEST_MAIN(MainWindowShownStateTest)
#include "main_window_shown_state_test.moc"
