// Widget tests of the faults a lab user met in the first hour with the main
// window: each failed before its mend.
#include "main_window_fixture.h"

// Replays user actions on a real window and checks what the user would see: field values, pixels,
// label rectangles, status texts and message boxes. Synthetic frames enter through the manager and
// files through the scripted prompter. Each slot makes its own window and leaves its removal to
// cleanup().
class MainWindowFaultsTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

 private slots:
  void initTestCase() { start_fixture(); }
  void cleanupTestCase() { finish_fixture(); }
  // QTest calls this after every slot, also after a failed one, so no window or manager reaches
  // the next test.
  void cleanup() { close_window(); }

  void wheel_over_an_unfocused_field_leaves_its_value() {
    MainWindow& w = make_window();
    // The slot is called directly with one made-up device, so the channel box fetched below needs
    // no hardware.
    w._on_devices_changed({{"SN-VIS", "VIS-2048", 0}});
    auto* frames = w.findChild<QSpinBox*>("spin_noise_frames");
    QSpinBox* it = w.channel_spin(0);
    QComboBox* trigger = w.findChild<QComboBox*>("combo_trigger");
    // The starting values are read rather than written down, so the test does not depend on the
    // defaults.
    const int f0 = frames->value(), i0 = it->value(), t0 = trigger->currentIndex();
    // The element type is spelled out because the three pointers differ in type and a bare braced
    // list could not be deduced.
    for (QWidget* field : std::initializer_list<QWidget*>{frames, it, trigger}) {
      // StrongFocus takes focus by Tab and click but not by wheel. With WheelFocus the turn itself
      // would focus the field and then change it.
      QCOMPARE(field->focusPolicy(), Qt::StrongFocus);
      wheel(field, -1);
    }
    QCOMPARE(frames->value(), f0);
    QCOMPARE(it->value(), i0);
    QCOMPARE(trigger->currentIndex(), t0);
    // A focused field still takes the wheel.
    frames->setFocus();
    // Focus may arrive only after the event loop has run, so it is waited for before the wheel is
    // turned.
    QTRY_VERIFY(frames->hasFocus());
    wheel(frames, 1);
    // wheel() sends 120 units per step, one notch of a common mouse, which moves a spin box by
    // one.
    QCOMPARE(frames->value(), f0 + 1);
  }

  void max_marker_is_visible_and_its_label_inside_the_axes() {
    MainWindow& w = make_window();
    // 601 points over 400 to 1000 nm are 1 nm apart, so the peak falls exactly on the sample at
    // 700 nm with 1000 + 20000 = 21000 counts.
    acquire_and_stop(w, {channel(0, 400, 1000, 601)});
    form(w).list_spectra->setCurrentRow(0);
    form(w).btn_tool_max->click();
    PlotWidget* p = w.plot();
    QCPGraph* star = nullptr;
    // The marker is an ordinary graph among the spectra and is told apart by its star shape.
    for (int i = 0; i < p->graphCount(); ++i)
      if (p->graph(i)->scatterStyle().shape() == QCPScatterStyle::ssStar) star = p->graph(i);
    QVERIFY(star);
    // The star is drawn by its pen: it must not be the background colour.
    QVERIFY(star->scatterStyle().pen().color() != QColor(plot_style::BACKGROUND));
    QCOMPARE(star->scatterStyle().pen().color(), QColor("#FFD700"));
    // Label positions are turned into pixels during a replot, so the rectangle is measured only
    // after one.
    p->replot();
    QCPItemText* label = nullptr;
    // The marker's label is found by comparing its text with the one the window reports.
    for (int i = 0; i < p->itemCount(); ++i)
      if (auto* t = qobject_cast<QCPItemText*>(p->item(i)); t && t->text() == w.max_marker_text()) label = t;
    QVERIFY(label);
    // The maximum sits near the top of the autoscaled view; its three-line
    // label stays inside the axes.
    const QRectF area = p->axisRect()->rect();
    const QRectF r = p->label_rect(label);
    QVERIFY2(area.contains(r), qPrintable(QString("label %1,%2 %3x%4 outside axes %5,%6 %7x%8")
                                              .arg(r.x())
                                              .arg(r.y())
                                              .arg(r.width())
                                              .arg(r.height())
                                              .arg(area.x())
                                              .arg(area.y())
                                              .arg(area.width())
                                              .arg(area.height())));
  }

  void cursor_label_at_the_right_edge_stays_clear_of_axes_and_legend() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 601)});
    form(w).btn_snapshot->click();  // two entries: the legend is shown
    PlotWidget* p = w.plot();
    p->replot();
    // An empty rectangle intersects nothing, so without this check the last comparison would pass
    // with no legend shown.
    QVERIFY(!p->legend_rect().isEmpty());
    form(w).btn_tool_wavelength->click();
    // One nanometre inside the right end, where a label drawn to the right of the cursor would
    // leave the axes.
    w._on_cursor_click(p->xlim().upper - 1.0);
    p->replot();
    QCPItemText* label = nullptr;
    for (int i = 0; i < p->itemCount(); ++i)
      if (auto* t = qobject_cast<QCPItemText*>(p->item(i)); t && t->text() == w.cursor_label_text(0))
        label = t;
    QVERIFY(label);
    const QRectF r = p->label_rect(label);
    QVERIFY(QRectF(p->axisRect()->rect()).contains(r));
    QVERIFY(!r.intersects(p->legend_rect()));
  }

  void current_row_is_highlighted_and_eyes_fit_under_the_app_style() {
    QFile qss(QString(BL_BIN_DIR) + "/assets/style.qss");
    // Required here, since the row colour and the button's paddings under test come from the style
    // sheet.
    QVERIFY(qss.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
    MainWindow& w = make_window();
    acquire_and_stop(w, two_channels());
    form(w).list_spectra->setCurrentRow(1);
    SpectrumRowWidget* row = w.row_widget(1);
    QVERIFY(row->is_current());
    const QImage img = row->grab().toImage();
    // One pixel near the right edge at half height stands for the row's background; the same spot
    // in the other row must differ.
    QCOMPARE(img.pixelColor(img.width() - 3, img.height() / 2), QColor("#C0D8EE"));
    const QImage other = w.row_widget(0)->grab().toImage();
    QVERIFY(other.pixelColor(other.width() - 3, other.height() / 2) != QColor("#C0D8EE"));
    // The eye's glyph fits between the button's paddings.
    QPushButton* eye = row->eye_button();
    QStyleOptionButton opt;
    // initFrom copies the widget's general state, such as size, font and palette, but not the
    // text, which is set by hand.
    opt.initFrom(eye);
    opt.text = eye->text();
    // This is the area the style leaves for the text once border and padding are taken off.
    const QRect contents = eye->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, eye);
    QVERIFY2(contents.width() >= eye->fontMetrics().horizontalAdvance(eye->text()),
             qPrintable(QString("eye content %1 px").arg(contents.width())));
    // The style sheet belongs to the application, so it is removed again for the tests that
    // follow.
    qApp->setStyleSheet(QString());
  }

  void csv_with_text_for_numbers_is_refused() {
    MainWindow& w = make_window(false);
    const QString path = tmp_.filePath("words.csv");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The header is valid and the wavelength is a number; only the intensity "abc" is not.
    f.write("wl,A\n400,abc\n");
    f.close();
    // The outer list is the queue of dialogs, the inner one the files chosen in one dialog.
    prompter_->open_lists = {{path}};
    w._open_csv();
    const auto* warn = prompter_->last("warning");
    QVERIFY(warn);
    QCOMPARE(warn->title, QString("部分文件加载失败"));
    QVERIFY(warn->text.contains("words.csv: "));
    // The file is refused as a whole: no spectrum with a gap or a substitute value is added.
    QVERIFY(w.spectra().empty());
  }

  void irradiance_needs_a_dark_and_never_cuts_the_raw_tab() {
    MainWindow& w = make_window();
    QTabBar* tabs = form(w).tab_spectrum_view;
    // Without a dark: the tab opens, the boxes stay unticked and counts are
    // labelled as counts.
    prompter_->open_paths = {write_irr(tmp_.filePath("vis.irr"), 500, 900)};
    form(w).action_irr_calibrate->trigger();
    QCOMPARE(tabs->tabText(tabs->currentIndex()), QString("辐照谱"));
    QVERIFY(!form(w).chk_irr->isChecked());
    // The box and the manager's flag are checked separately, since either could change without the
    // other.
    QVERIFY(!manager_->algo_flags().irr.value());
    QCOMPARE(w.state().ylabel(), QString("Count"));
    QCOMPARE(status(w), QString("IRR 定标文件已加载：vis.irr（共 1 个）"));
    // Selecting the tab that is already current emits no signal, so the test goes to tab 0 first
    // and then back to the irradiance tab.
    tabs->setCurrentIndex(0);
    tabs->setCurrentIndex(2);
    QCOMPARE(status(w), QString("辐照谱需要暗背景：尚未采集暗背景，当前显示原始计数"));
    // click() acts like the user and emits clicked, which setChecked() would not do.
    form(w).chk_irr->click();  // ticking by hand is refused too
    QVERIFY(!form(w).chk_irr->isChecked());
    QCOMPARE(status(w), QString("尚未采集暗背景，无法显示辐照度"));

    // With a dark the irradiance tab calibrates; the raw tab keeps every point.
    manager_->set_dark(0, std::vector<double>(256, 100.0));
    // Entering the tab again repeats the step refused above, now with a dark of 256 values, one
    // for each point of the frame used below.
    tabs->setCurrentIndex(0);
    tabs->setCurrentIndex(2);
    QVERIFY(form(w).chk_irr->isChecked());
    QVERIFY(manager_->algo_flags().irr.value());
    QCOMPARE(w.state().ylabel(), QString("µW·cm⁻²·nm⁻¹"));
    tabs->setCurrentIndex(0);
    acquire_and_stop(w, {channel(0, 400, 1000, 256)});
    // The calibration covers 500 to 900 nm but the frame 400 to 1000 nm. A cut to the calibrated
    // range would leave fewer than 256 points.
    QCOMPARE(w.spectra().back().data.wavelengths.size(), size_t(256));
    QCOMPARE(w.spectra().back().data.data_type, std::string("count"));
    QCOMPARE(w.state().ylabel(), QString("Count"));

    // "清除定标" clears the calibration and keeps the tabs.
    auto* clear = w.findChild<QAction*>("action_clear_irr");
    QVERIFY(clear);
    QCOMPARE(clear->text(), QString("清除定标"));
    clear->trigger();
    // Clearing keeps all three tabs, whereas closing the irradiance tab further down leaves two.
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(form(w).lbl_irr_file->text(), QString("未加载"));
    QCOMPARE(w.state().irr_range(), std::make_pair(0.0, 0.0));
    QVERIFY(!manager_->algo_flags().irr.value());

    // Closing the irradiance tab clears a calibration too.
    prompter_->open_paths = {
        write_irr(tmp_.filePath("a_rather_long_calibration_file_name_of_the_vis_detector.irr"), 500, 900)};
    form(w).action_irr_calibrate->trigger();
    // With the dark now present, loading a file turns the calibration on at once, unlike the first
    // load.
    QVERIFY(manager_->algo_flags().irr.value());
    // A long name is shortened in the side panel and whole in its tool tip.
    QVERIFY(form(w).lbl_irr_file->text().contains("…"));
    QCOMPARE(form(w).lbl_irr_file->toolTip(),
             QString("a_rather_long_calibration_file_name_of_the_vis_detector.irr"));
    // The signal is emitted directly, which stands for a click on the close button of the third
    // tab.
    emit tabs->tabCloseRequested(2);
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(form(w).lbl_irr_file->text(), QString("未加载"));
    QVERIFY(!manager_->algo_flags().irr.value());
    QCOMPARE(w.state().irr_range(), std::make_pair(0.0, 0.0));
  }

  void drift_reference_must_be_a_series_of_one_channel() {
    MainWindow& w = make_window();
    // write_series makes one frame column per serial, so the length of this list is the number of
    // frames.
    QStringList five(5, "S1");
    prompter_->open_paths = {write_series(tmp_.filePath("five.csv"), five)};
    form(w).action_import_drift_ref->trigger();
    QCOMPARE(prompter_->last("critical")->title, QString("加载失败"));
    QVERIFY(prompter_->last("critical")->text.contains("只有 5 帧"));
    QVERIFY(!manager_->is_drift_comp_active());
    QStringList mixed(12, "S1");
    // One foreign serial in the eighth of twelve columns: looking at the first and last alone
    // would miss it. Twelve is also the length accepted below, so the count is not the reason for
    // refusal.
    mixed[7] = "S2";
    prompter_->open_paths = {write_series(tmp_.filePath("mixed.csv"), mixed)};
    form(w).action_import_drift_ref->trigger();
    QVERIFY(prompter_->last("critical")->text.contains("不是同一通道的帧"));
    QVERIFY(!manager_->is_drift_comp_active());
    // Twelve frames of one serial, 60 apart in time, rising by 5 counts each from 1000 to 1055.
    prompter_->open_paths = {write_series(tmp_.filePath("series.csv"), QStringList(12, "S1"))};
    form(w).action_import_drift_ref->trigger();
    QCOMPARE(prompter_->last("info")->title, QString("漂移补偿已启用"));
    QVERIFY(manager_->is_drift_comp_active());
  }

  void empty_and_all_hidden_plots_say_so_with_a_sensible_range() {
    MainWindow& w = make_window();
    QVERIFY(has_text_item(w, "采集后此处显示谱线图\n\n打开 CSV 文件或开始采集"));
    // With no spectrum to scale to, the plot shows a fixed default range.
    QCOMPARE(w.plot()->xlim().lower, 300.0);
    QCOMPARE(w.plot()->xlim().upper, 1100.0);
    QCOMPARE(w.plot()->ylim().upper, 65935.0);
    acquire_and_stop(w, {channel(0, 400, 1000, 100)});
    // The snapshot adds a second spectrum, so both rows have to be hidden before the plot is
    // empty.
    form(w).btn_snapshot->click();
    w.row_widget(0)->eye_button()->click();
    w.row_widget(1)->eye_button()->click();
    // A hidden spectrum has no graph at all, rather than an invisible one.
    QCOMPARE(w.plot()->graphCount(), 0);
    QVERIFY(has_text_item(w, "所有谱线已隐藏\n（点击眼睛图标显示）"));
    // The range still follows the hidden data: 400 to 1000 nm with 20 nm added at each end.
    QCOMPARE(w.plot()->xlim().lower, 380.0);
    QCOMPARE(w.plot()->xlim().upper, 1020.0);
  }

  void integration_box_fits_five_digits_and_its_unit() {
    MainWindow& w = make_window(false);
    w._on_devices_changed({{"SN-VIS", "VIS-2048", 0}});
    QSpinBox* s = w.channel_spin(0);
    // setValue clamps to the box's range, so the text compared below also proves that 51849 is
    // allowed.
    s->setValue(51849);
    QTRY_VERIFY(s->width() > 0);
    const QString shown = s->text();
    QCOMPARE(shown, QString("51849 ms"));
    // The size hint allows for the suffix as well as the digits, so a narrower box could cut off
    // "ms".
    QVERIFY(s->width() >= s->sizeHint().width());
  }
};

QTEST_MAIN(MainWindowFaultsTest)
#include "main_window_faults_test.moc"
