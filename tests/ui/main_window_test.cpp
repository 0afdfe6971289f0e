// Widget tests of the main window under the offscreen platform: the real
// window, a real AppManager fed synthetic frames, scripted dialog answers.
#include <set>

#include "main_window_fixture.h"
#include "settings_dialog.h"

// Drives the window through its buttons, menu actions, shortcuts and slots, then compares the list
// labels, status text, plot contents and manager flags that result. A case gets its window from
// make_window, where false leaves the manager out, and frames go in through on_frame_received, so
// no driver has to run. Answers for a dialog are queued in prompter_ before the action that asks,
// and the boxes it recorded are read back afterwards. Tab and row indices depend on what the case
// added earlier, so the steps inside a case can't be reordered freely.
class MainWindowTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

 private slots:
  void initTestCase() { start_fixture(); }
  void cleanupTestCase() { finish_fixture(); }
  // Qt Test calls this after each test function and each data row, also when a failed check made
  // the function return early, so no case has to close its window itself.
  void cleanup() { close_window(); }
  void window_without_manager_reports_not_initialised() {
    MainWindow& w = make_window(false);
    QCOMPARE(status(w), QString("就绪 | 设备未连接"));
    QCOMPARE(form(w).tab_spectrum_view->count(), 1);
    QCOMPARE(form(w).tab_spectrum_view->tabText(0), QString("原始谱线"));
    // The raw tab carries no button on its right side, so it offers no close button there, and
    // index 0 can stand for the raw view in the other cases.
    QVERIFY(form(w).tab_spectrum_view->tabButton(0, QTabBar::RightSide) == nullptr);
    QVERIFY(form(w).btn_single->isEnabled());
    QVERIFY(!form(w).btn_stop->isEnabled());
    QVERIFY(form(w).btn_tool_pan->isChecked());
    QVERIFY(form(w).list_devices->isHidden());

    // The acquire button stays enabled without a manager, and the click is answered with a message
    // instead of being blocked.
    form(w).btn_single->click();
    QCOMPARE(status(w), QString("AppManager 未初始化"));
    // Without this the text left by the click would satisfy the next check, even if F6 did
    // nothing.
    w.statusBar()->clearMessage();
    QTest::keyClick(&w, Qt::Key_F6);
    QCOMPARE(status(w), QString("AppManager 未初始化"));
    // A marker text: if stop wrote any message of its own, the comparison below would no longer
    // find it.
    w.statusBar()->showMessage("x");
    form(w).action_stop->trigger();  // stop does nothing without a manager
    QCOMPARE(status(w), QString("x"));
    QVERIFY(w.is_device_polling());
  }

  void information_boxes_of_the_menu() {
    MainWindow& w = make_window(false);
    form(w).action_export_report->trigger();
    form(w).action_settings->trigger();
    form(w).action_docs->trigger();
    // The boxes are recorded in the order the actions were triggered, so the indices below stand
    // for report, settings and documentation. The count also shows that no action opened a second
    // box.
    QCOMPARE(prompter_->boxes.size(), size_t(3));
    QCOMPARE(prompter_->boxes[0].title, QString("导出报告"));
    // With nothing to show, no report is written and the window says why.
    QCOMPARE(prompter_->boxes[0].text, QString("当前没有可见的谱线，请先采集、快照或打开谱线文件。"));
    // Without the core the settings cannot be edited, and the window says so.
    QCOMPARE(prompter_->boxes[1].kind, QString("warning"));
    QCOMPARE(prompter_->boxes[1].text, QString("程序尚未初始化完成，请稍后再试。"));
    QCOMPARE(prompter_->boxes[2].title, QString("使用文档"));
    QVERIFY(prompter_->boxes[2].text.startsWith("Brightlane-V1.95 使用手册\n\n"));
  }

  // The window holds at most one settings dialog: a second trigger while it is open must give back
  // the same object, and closing it must reset the pointer so that a later trigger doesn't meet a
  // dead dialog.
  void settings_menu_opens_one_settings_dialog() {
    MainWindow& w = make_window();
    form(w).action_settings->trigger();
    QVERIFY(w.settings_dialog() != nullptr);
    QVERIFY(w.settings_dialog()->isVisible());
    QCOMPARE(w.settings_dialog()->windowTitle(), QString("设置"));
    SettingsDialog* first = w.settings_dialog();
    form(w).action_settings->trigger();
    QCOMPARE(w.settings_dialog(), first);
    first->close();
    // Polled with the event loop running, because the pointer may be cleared only after close()
    // has returned.
    QTRY_VERIFY(w.settings_dialog() == nullptr);
  }

  void single_acquisition_draws_one_frame_then_freezes() {
    MainWindow& w = make_window();
    form(w).btn_single->click();
    QVERIFY(manager_->is_acquiring());
    QCOMPARE(status(w), QString("单次采集中..."));
    QVERIFY(!form(w).btn_single->isEnabled());
    // Read after the click, so a redraw caused by starting is left out and the difference below
    // belongs to the frame and the stop alone.
    const int before = w.redraw_count();
    manager_->on_frame_received(two_channels());
    // The first frame ends a single acquisition inside this very call: the manager is already
    // stopped when on_frame_received returns, with no wait in between.
    QVERIFY(!manager_->is_acquiring());
    // The frame's peak has a field of its own; the message says the acquisition ended.
    QVERIFY(w.findChild<QLabel*>("lbl_live_peak")->text().startsWith("实时峰："));
    QCOMPARE(status(w), QString("采集已停止"));
    QVERIFY(form(w).btn_single->isEnabled());
    QCOMPARE(labels(w), QStringList({"实时谱线-CH0", "实时谱线-CH1"}));
    QVERIFY(w.spectra()[0].live_frozen);
    // One live redraw, then the redraw of the frozen entries: no live curves.
    QCOMPARE(w.redraw_count() - before, 2);
    QCOMPARE(graph_names(w), QStringList({"实时谱线-CH0", "实时谱线-CH1"}));
    QCOMPARE(w.spectra()[1].data.wavelengths.size(), size_t(64));
    QCOMPARE(w.spectra()[0].data.data_type, std::string("count"));
  }

  // Frames may arrive faster than the plot can be drawn. The window keeps the newest one and draws
  // on a timer, so intermediate frames may be dropped from the plot, but the last one has to be
  // shown.
  void frames_are_coalesced_to_the_newest_every_25ms() {
    MainWindow& w = make_window();
    form(w).btn_continuous->click();
    QVERIFY(manager_->is_acquiring());
    const int before = w.redraw_count();
    QElapsedTimer clock;
    clock.start();
    int frames = 0;
    // Sends a frame about every 5 ms for 300 ms. The argument makes each frame differ, and since
    // frames is counted up after each pass, the last one sent is two_channels(frames - 1): after
    // 50 passes that is number 49.
    for (; clock.elapsed() < 300; ++frames) {
      manager_->on_frame_received(two_channels(frames));
      QTest::qWait(5);
    }
    // Taken before the wait below, so the time spent waiting doesn't loosen the bound on the
    // redraws.
    const qint64 elapsed = clock.elapsed();
    // The last pending frame is drawn, then the timer stops itself.
    QTRY_COMPARE(w.plot()->graph(0)->data()->begin()->value, two_channels(frames - 1)[0].intensities[0]);
    const int redraws = w.redraw_count() - before;
    // One redraw per 25 ms plus three spare: for 300 ms that is 12 + 3 = 15. The spare ones leave
    // room for draws at the edges, such as the pending frame drawn after the clock was read.
    QVERIFY2(redraws <= elapsed / 25 + 3,
             qPrintable(QString("%1 redraws for %2 frames").arg(redraws).arg(frames)));
    QVERIFY(redraws >= 2);
    QVERIFY(frames > redraws);
    // The live curves show the newest frame, one curve per channel.
    QCOMPARE(graph_names(w).mid(0, 2), QStringList({"通道0", "通道1"}));
    const double first_y = w.plot()->graph(0)->data()->begin()->value;
    QCOMPARE(first_y, two_channels(frames - 1)[0].intensities[0]);
    const int settled = w.redraw_count();
    // Longer than three timer periods, so a timer still running with nothing to draw would show up
    // as a higher count.
    QTest::qWait(80);
    QCOMPARE(w.redraw_count(), settled);  // no frames, no redraws
    form(w).btn_stop->click();
    QCOMPARE(labels(w), QStringList({"实时谱线-CH0", "实时谱线-CH1"}));
    // The frozen copy is taken from the newest frame received, so stopping doesn't leave an older,
    // already drawn frame in the list.
    QCOMPARE(w.spectra()[0].data.intensities[0], two_channels(frames - 1)[0].intensities[0]);
  }

  void live_curves_follow_eye_and_peak_marker() {
    MainWindow& w = make_window();
    form(w).btn_continuous->click();
    manager_->on_frame_received(two_channels());
    QVERIFY(w.findChild<QLabel*>("lbl_live_peak")->text().startsWith("实时峰："));
    // The curve appears with the next timer tick, so it is awaited here. The eye button redraws
    // within the click, which is why the checks after it compare at once.
    QTRY_COMPARE(graph_names(w).count("通道0"), 1);
    form(w).btn_live_eye->click();
    QCOMPARE(form(w).btn_live_eye->text(), QString("○"));
    QCOMPARE(graph_names(w).count("通道0"), 0);
    form(w).btn_live_eye->click();
    QCOMPARE(graph_names(w).count("通道0"), 1);
    form(w).btn_stop->click();
  }

  // A snapshot takes one number for the whole frame, not one per entry: two channels give 快照-1-CH0
  // and 快照-1-CH1, and the next frame, with a single channel, gives 快照-2 without a suffix. Frozen
  // entries use up no number.
  void snapshot_labels_are_consecutive_whatever_else_the_list_holds() {
    MainWindow& w = make_window();
    form(w).btn_snapshot->click();
    QCOMPARE(status(w), QString("暂无实时帧，无法快照"));
    acquire_and_stop(w, two_channels());
    QCOMPARE(w.spectra().size(), size_t(2));
    QTest::keyClick(&w, Qt::Key_F2);
    QCOMPARE(labels(w).mid(2), QStringList({"快照-1-CH0", "快照-1-CH1"}));
    QCOMPARE(status(w), QString("快照已保存：快照-1-CH0, 快照-1-CH1"));
    QVERIFY(!w.spectra()[2].live_frozen);
    // The next start drops only the frozen entries.
    form(w).btn_continuous->click();
    QCOMPARE(labels(w), QStringList({"快照-1-CH0", "快照-1-CH1"}));
    manager_->on_frame_received({channel(0, 400, 1000, 100)});
    QTRY_COMPARE(graph_names(w).count("通道0"), 1);
    form(w).btn_stop->click();
    // The new frozen entry is appended behind the snapshots that survived the start. Rows
    // therefore shift between acquisitions: the first snapshot was at row 2 and is now at row 0.
    QCOMPARE(labels(w), QStringList({"快照-1-CH0", "快照-1-CH1", "实时谱线"}));
    form(w).action_snapshot->trigger();
    QCOMPARE(labels(w).last(), QString("快照-2"));
    // Row widgets show tag and colour by position.
    QCOMPARE(w.row_widget(3)->tag_text(), QString("Raw"));
    // Row 3 is 快照-2, the fourth entry of the list. The colour follows the position, not the
    // channel or the snapshot number.
    QCOMPARE(w.row_widget(3)->color(), QString(display::COLORS[3]));
  }

  void snapshot_warns_above_twenty_entries() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 50)});
    // The frozen entry and 20 snapshots make 21, the first count above the limit of 20. The last
    // warning recorded is thus the one for 21.
    for (int i = 0; i < 20; ++i) form(w).btn_snapshot->click();
    const auto* box = prompter_->last("warning");
    // last() gives null when no box of that kind was recorded, so this check has to come before
    // the pointer is used.
    QVERIFY(box);
    QCOMPARE(box->title, QString("谱线数量提示"));
    QCOMPARE(box->text, QString("当前共 21 条谱线，超过 20 条建议及时清理。"));
  }

  void delete_refuses_live_frozen_entries() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 50)});
    w.row_widget(0)->set_checked(true);
    form(w).btn_delete_selected->click();
    QCOMPARE(status(w), QString("“实时谱线”为系统保护项，不可删除"));
    QCOMPARE(w.spectra().size(), size_t(1));
    // With only a protected entry ticked there is nothing to delete, so the refusal comes through
    // the status bar and no confirmation is asked.
    QVERIFY(prompter_->boxes.empty());

    form(w).btn_snapshot->click();
    form(w).btn_snapshot->click();  // list: 实时谱线, 快照-1, 快照-2
    form(w).btn_select_all->click();
    prompter_->answers = {"取消"};
    form(w).btn_delete_selected->click();
    // Three rows are ticked, but the frozen one is left out before the question is put, so the
    // number asked about is the number that will really go.
    QCOMPARE(prompter_->last("question")->text, QString("确认删除 2 条谱线？"));
    QCOMPARE(w.spectra().size(), size_t(3));
    // Ticked again so that the second attempt doesn't depend on whether cancelling kept the ticks.
    form(w).btn_select_all->click();
    prompter_->answers = {"确认"};
    form(w).btn_delete_selected->click();
    QCOMPARE(labels(w), QStringList({"实时谱线"}));
    QCOMPARE(status(w), QString("已删除 2 条谱线，剩余 1 条"));
  }

  void tick_all_and_invert() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 50)});
    form(w).btn_snapshot->click();
    form(w).btn_snapshot->click();
    // From row 1 of three, inverting gives rows 0 and 2, selecting all gives 0 to 2, and inverting
    // that full set gives the empty one.
    w.row_widget(1)->set_checked(true);
    form(w).btn_invert->click();
    QVERIFY(w.state().checked_rows() == std::set<int>({0, 2}));
    form(w).btn_select_all->click();
    QVERIFY(w.state().checked_rows() == std::set<int>({0, 1, 2}));
    form(w).btn_invert->click();
    QVERIFY(w.state().checked_rows().empty());
  }

  // The rule allows 1 to 30 characters out of Latin letters, digits and common ideographs. The
  // rows sit on its edges: 30 against 31 characters, and characters that a general Unicode letter
  // or digit test would let through.
  void name_rule_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("latin") << "Sample1" << true;
    QTest::newRow("chinese and digits") << "光谱样品2024" << true;
    QTest::newRow("30 chars") << QString(30, 'a') << true;
    QTest::newRow("31 chars") << QString(31, 'a') << false;
    // Thirty ideographs take 90 bytes in UTF-8, so this row fails if the limit is ever applied to
    // bytes instead of characters.
    QTest::newRow("30 ideographs") << QString(30, QChar(0x4E2D)) << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("underscore") << "a_b" << false;
    QTest::newRow("hyphen") << "a-b" << false;
    QTest::newRow("space") << "a b" << false;
    // QChar::isDigit() is true for this character too, so the rule can't be built on it: only the
    // ASCII digits count.
    QTest::newRow("full-width digit") << "１" << false;
    QTest::newRow("emoji") << QString::fromUtf8("a\xF0\x9F\x98\x80") << false;
    QTest::newRow("accented") << "é" << false;
    // U+3400 is an ideograph as well, but it lies outside the basic block that starts at U+4E00,
    // and the rule stops at that block.
    QTest::newRow("CJK ext A") << QString(QChar(0x3400)) << false;
  }
  void name_rule() {
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(is_valid_spectrum_name(name), valid);
  }

  void rename_through_the_dialog() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 50)});
    form(w).btn_snapshot->click();
    // Row 0 is the frozen entry. No name is queued for it, because the window has to answer with
    // the refusal rather than accept a new name.
    form(w).list_spectra->setCurrentRow(0);
    w._rename_spectrum();
    QCOMPARE(prompter_->last("info")->text, QString("“实时谱线”为系统保护项，不可重命名。"));

    form(w).list_spectra->setCurrentRow(1);
    prompter_->texts = {QString("a_b")};
    w._rename_spectrum();
    QCOMPARE(prompter_->last("warning")->title, QString("名称无效"));
    QCOMPARE(labels(w)[1], QString("快照-1"));
    // Selected anew before each attempt, so that no attempt relies on the previous one having left
    // the row current.
    form(w).list_spectra->setCurrentRow(1);
    prompter_->texts = {std::nullopt};  // cancelled
    w._rename_spectrum();
    QCOMPARE(labels(w)[1], QString("快照-1"));
    form(w).list_spectra->setCurrentRow(1);
    prompter_->texts = {QString("样品1")};
    w._rename_spectrum();
    QCOMPARE(labels(w)[1], QString("样品1"));
    QCOMPARE(status(w), QString("谱线已重命名为：样品1"));
    // The label is kept in the entry and shown by the row widget. Both are checked, since a rename
    // that updated only one would leave the list and the data apart.
    QCOMPARE(w.row_widget(1)->label_text(), QString("样品1"));
  }

  void csv_save_and_open_round_trip() {
    MainWindow& w = make_window();
    acquire_and_stop(w, two_channels());
    form(w).btn_snapshot->click();  // 实时谱线-CH0/1, 快照-1-CH0/1
    const QString base = tmp_.filePath("round");
    // The path has no extension on purpose: the window has to append .csv, as the status text and
    // the file check below show.
    prompter_->save_paths = {base};
    form(w).action_save_csv->trigger();  // nothing ticked: every entry
    QCOMPARE(status(w), QString("已保存：round.csv"));
    QVERIFY(QFile::exists(base + ".csv"));
    QCOMPARE(w.spectra()[2].data.device_info->measurement_type, std::string("Origin"));
    QCOMPARE(w.spectra()[2].data.device_info->type_name, std::string("0"));

    // A bad file and a missing file are reported; the good one loads.
    const QString bad = tmp_.filePath("bad.csv");
    QFile f(bad);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("");
    // Closed before the window opens the same path. The file is left with zero bytes, which the
    // loader must report as an error and not as an empty spectrum.
    f.close();
    prompter_->open_lists = {{base + ".csv", bad, tmp_.filePath("missing.csv")}};
    // The question comes up because the list already holds four entries. Its answer must match the
    // button text exactly, as the choice is made by that text.
    prompter_->answers = {"替换（清空原有谱线）"};
    form(w).action_open_csv->trigger();
    const auto* warn = prompter_->last("warning");
    QVERIFY(warn);
    QCOMPARE(warn->title, QString("部分文件加载失败"));
    QVERIFY(warn->text.startsWith("以下文件无法加载：\n\n"));
    QVERIFY(warn->text.contains("bad.csv: "));
    QVERIFY(warn->text.contains("missing.csv: "));
    const auto* q = prompter_->last("question");
    QCOMPARE(q->title, QString("打开谱线文件"));
    // Three files were chosen, but the four new spectra all come from the good one. The two that
    // failed add nothing to the count and don't stop the rest from loading.
    QCOMPARE(q->text,
             QString("当前已有 <b>4</b> 条谱线。<br><br>即将加载 <b>4</b> 条新谱线，请选择打开方式："));
    QCOMPARE(labels(w), QStringList({"实时谱线-CH0", "实时谱线-CH1", "快照-1-CH0", "快照-1-CH1"}));
    QVERIFY(!w.spectra()[0].live_frozen);  // loaded entries are ordinary entries
    QVERIFY(status(w).startsWith("已加载 4 条谱线（替换模式），共 4 条 | "));
    const Frame src = two_channels();
    QCOMPARE(w.spectra()[3].data.wavelengths.size(), src[1].wl.size());
    // Entry 3 is 快照-1-CH1, so it is compared with the second channel of the source frame. The
    // values went through decimal text, hence a tolerance of 1e-3 instead of an exact match.
    for (size_t i = 0; i < src[1].wl.size(); ++i) {
      QVERIFY(std::abs(w.spectra()[3].data.intensities[i] - src[1].intensities[i]) < 1e-3);
      QVERIFY(std::abs(w.spectra()[3].data.wavelengths[i] - src[1].wl[i]) < 1e-3);
    }
    // Cancelling the question loads nothing; overlay appends.
    prompter_->open_lists = {{base + ".csv"}};
    prompter_->answers = {"取消"};
    form(w).action_open_csv->trigger();
    QCOMPARE(w.spectra().size(), size_t(4));
    prompter_->open_lists = {{base + ".csv"}};
    prompter_->answers = {"叠加显示"};
    form(w).action_open_csv->trigger();
    QCOMPARE(w.spectra().size(), size_t(8));
  }

  void open_into_empty_list_and_save_paths() {
    MainWindow& w = make_window(false);
    prompter_->save_paths = {tmp_.filePath("x")};
    w._save_csv();
    QCOMPARE(prompter_->last("info")->text, QString("当前没有可保存的谱线数据。"));
    form(w).btn_save_selected->click();
    QCOMPARE(prompter_->last("info")->text, QString("请先勾选要保存的谱线。"));

    const QString path = tmp_.filePath("simple.csv");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The first column holds the wavelengths and each further column becomes a spectrum, so this
    // file gives two entries, A and B, with three points each.
    f.write("wl,A,B\n500,1,2\n501,3,4\n502,5,6\n");
    f.close();
    prompter_->open_lists = {{path}};
    w._open_csv();
    // With an empty list there is nothing to replace, so the window doesn't ask and loads in
    // overlay mode.
    QVERIFY(!prompter_->last("question"));
    QCOMPARE(status(w), QString("已加载 2 条谱线（叠加模式），共 2 条 | 无设备信息"));
    // A path ending in .CSV is kept as it is.
    w.row_widget(1)->set_checked(true);
    prompter_->save_paths = {tmp_.filePath("UPPER.CSV")};
    form(w).btn_save_selected->click();
    QVERIFY(QFile::exists(tmp_.filePath("UPPER.CSV")));
    // The extension is recognised whatever its case. A check for lower-case .csv alone would have
    // produced this second name.
    QVERIFY(!QFile::exists(tmp_.filePath("UPPER.CSV.csv")));
    // Saving into a directory that does not exist reports the failure.
    prompter_->save_paths = {tmp_.filePath("no/such/dir/x.csv")};
    w._save_csv();
    QCOMPARE(prompter_->last("critical")->title, QString("保存失败"));
    QVERIFY(prompter_->last("critical")->text.startsWith("保存时出错：\n"));
  }

  void hidden_entries_show_the_hint() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 50)});
    // The protection of a frozen entry covers deleting and renaming, not visibility: its eye
    // button works like that of any other row.
    w.row_widget(0)->eye_button()->click();
    QVERIFY(!w.spectra()[0].data.visible);
    w._replot_all();
    bool found = false;
    for (int i = 0; i < w.plot()->itemCount(); ++i)
      if (auto* t = qobject_cast<QCPItemText*>(w.plot()->item(i)))
        found = found || t->text() == "所有谱线已隐藏\n（点击眼睛图标显示）";
    // The hint is a text item on the plot, so the loop has to look through all items and cast each
    // one, because lines and markers can be among them.
    QVERIFY(found);
  }

  void background_tab_without_dark_falls_back_to_raw() {
    MainWindow& w = make_window();
    QTabBar* tabs = form(w).tab_spectrum_view;
    w.add_spectrum_tab(SpectrumTab::Background);
    tabs->setCurrentIndex(1);
    QCOMPARE(w.state().view_mode(), QString("raw"));
    QVERIFY(form(w).btn_view_raw->isChecked());
    QVERIFY(!manager_->algo_flags().bg.value());
    manager_->set_dark(0, std::vector<double>(50, 100.0));
    // The dark is looked for when the tab changes, and QTabBar signals nothing if the current
    // index is set again. The case therefore leaves the tab and comes back, so that the new dark
    // is noticed.
    tabs->setCurrentIndex(0);
    tabs->setCurrentIndex(1);
    QCOMPARE(w.state().view_mode(), QString("smooth"));
    QVERIFY(manager_->algo_flags().bg.value());
    QVERIFY(form(w).btn_view_smooth->isChecked());
  }

  // The processing flags are chosen by the role stored with a tab, so its text can be changed or
  // translated without touching the pipeline. A dark is set first, as the background role would
  // otherwise fall back to raw and prove nothing.
  void pipeline_follows_the_tab_role_not_its_text() {
    MainWindow& w = make_window();
    manager_->set_dark(0, std::vector<double>(50, 100.0));
    QTabBar* tabs = form(w).tab_spectrum_view;
    // A tab whose text reads like the background tab but carries no role
    // switches nothing; a renamed background tab still subtracts.
    const int plain = tabs->addTab("扣背景谱");
    tabs->setCurrentIndex(plain);
    QVERIFY(!manager_->algo_flags().bg.value());
    QCOMPARE(w.state().view_mode(), QString("raw"));
    tabs->removeTab(plain);
    const int bg = w.add_spectrum_tab(SpectrumTab::Background);
    tabs->setTabText(bg, "Dark-subtracted");
    tabs->setCurrentIndex(bg);
    QVERIFY(manager_->algo_flags().bg.value());
    QCOMPARE(w.state().view_mode(), QString("smooth"));
    const int irr = w.add_spectrum_tab(SpectrumTab::Irradiance);
    tabs->setTabText(irr, "Irradiance");
    tabs->setCurrentIndex(irr);
    QVERIFY(manager_->algo_flags().irr.value());
    // The irradiance role switches on two flags, the calibration and the stitching of the
    // channels, where the background role needs only the subtraction.
    QVERIFY(manager_->algo_flags().stitch.value());
    QCOMPARE(w.state().ylabel(), QString("Count"));  // nothing calibrated: counts are drawn
  }

  void signal_mode_background_needs_dark() {
    MainWindow& w = make_window();
    // Enabled by hand, because QAbstractButton::click() does nothing on a disabled button and the
    // check inside the handler would not be reached.
    form(w).btn_view_smooth->setEnabled(true);
    form(w).btn_view_smooth->click();
    QCOMPARE(prompter_->last("warning")->title, QString("无法进入"));
    QCOMPARE(w.state().signal_mode(), QString("direct"));
    // A refused change must also put the buttons back, otherwise the click would leave the smooth
    // button checked while the signal mode is still direct.
    QVERIFY(form(w).btn_view_raw->isChecked());
  }

  void rta_transform_values() {
    MainWindow& w = make_window();
    const std::vector<double> x = axis(400, 800, 9);
    // Chosen for easy sums: with a dark of 100 and a reference of 200 the full scale is 100
    // counts, so each value minus 100 is its transmittance in percent. The last point equals the
    // dark and gives zero.
    const std::vector<double> y{110, 120, 130, 140, 150, 160, 170, 180, 100};
    manager_->set_dark(0, std::vector<double>(9, 100.0));
    // A reference with half as many points is interpolated onto the channel.
    w.set_reference_spectra({{0, {axis(400, 800, 5), std::vector<double>(5, 200.0)}}});
    QTabBar* tabs = form(w).tab_spectrum_view;
    w.add_spectrum_tab(SpectrumTab::Background);
    const int t = w.add_spectrum_tab(SpectrumTab::Transmittance);
    tabs->setCurrentIndex(t);
    QCOMPARE(w.state().view_mode(), QString("T"));
    auto out = w._transform_live_channel(0, x, y);
    // For the first point (110 - 100) / (200 - 100) is 10 %, which is y - 100. The same holds for
    // the points that lie between the five samples of the reference, as it is constant.
    for (size_t i = 0; i < x.size(); ++i) QVERIFY(std::abs(out[i] - (y[i] - 100.0)) < 1e-9);
    w._set_view_mode("A");
    out = w._transform_live_channel(0, x, y);
    // The first point transmits 0.1, so its absorbance is -log10(0.1) = 1. The logarithm works on
    // the fraction and not on the percentage.
    QVERIFY(std::abs(out[0] - (-std::log10(0.1))) < 1e-12);
    // The logarithm of zero would be infinite. The point becomes NaN instead, which leaves a gap
    // in the curve and doesn't stretch the axis.
    QVERIFY(std::isnan(out[8]));  // T = 0
    // With the pipeline subtracting, the dark is added back first.
    AlgoFlags f;
    f.bg = true;
    manager_->set_algo_flags(f);
    w._set_view_mode("R");
    out = w._transform_live_channel(0, x, std::vector<double>{10, 20, 30, 40, 50, 60, 70, 80, 0});
    // The input is already dark-subtracted here: 10 + 100 = 110, and (110 - 100) / 100 gives 10 %
    // again. Without adding the dark back it would be taken off twice and the result would be -90.
    QVERIFY(std::abs(out[0] - 10.0) < 1e-9);
    // A dark of another length is resampled over the channel's span.
    manager_->set_dark(0, {100.0, 100.0, 100.0});
    out = w._transform_live_channel(0, x, std::vector<double>(9, 50.0));
    // Three dark values serve nine points. Resampled they are still 100, so 50 + 100 = 150 counts
    // and the middle point comes out at 50 %.
    QVERIFY(std::abs(out[4] - 50.0) < 1e-9);
    // Missing reference: unchanged values and the one-time status.
    w.statusBar()->clearMessage();
    out = w._transform_live_channel(5, x, y);
    QCOMPARE(out, y);
    // Channel 5 has neither reference nor dark. The text names the channels that do have them,
    // here only 0, so a mismatch of channel numbers can be read from the status bar.
    QCOMPARE(status(w), QString("[R 数据缺失] CH5 ref通道=[0] dark通道=[0]"));
  }

  void rta_tab_without_reference_stays_raw() {
    MainWindow& w = make_window();
    manager_->set_dark(0, std::vector<double>(9, 100.0));
    QTabBar* tabs = form(w).tab_spectrum_view;
    w.add_spectrum_tab(SpectrumTab::Background);
    tabs->setCurrentIndex(w.add_spectrum_tab(SpectrumTab::Reflectance));
    QCOMPARE(w.state().view_mode(), QString("raw"));
    // Raw counts are drawn, and labelled as what they are.
    QCOMPARE(w.state().ylabel(), QString("Count"));
    QCOMPARE(status(w), QString("反射率谱需要参考光谱：尚未采集参考光谱，当前显示原始计数"));
  }

  void reset_view_limits() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 100)});
    form(w).btn_tool_reset->click();
    QVERIFY(w.state().locked_view().has_value());
    QCOMPARE(w.plot()->ylim().lower, 0.0);
    QCOMPARE(w.plot()->ylim().upper, 65935.0);
    // The reset leaves 20 nm free on both sides of the data: 400 - 20 and 1000 + 20.
    QCOMPARE(w.plot()->xlim().lower, 380.0);
    QCOMPARE(w.plot()->xlim().upper, 1020.0);
    QVERIFY(form(w).btn_tool_pan->isChecked());
    QTabBar* tabs = form(w).tab_spectrum_view;
    w.add_spectrum_tab(SpectrumTab::Background);
    tabs->setCurrentIndex(w.add_spectrum_tab(SpectrumTab::Transmittance));
    // Without dark and reference the tab shows counts: the counts' range.
    form(w).btn_tool_reset->click();
    QCOMPARE(w.plot()->ylim().upper, 65935.0);
    // With them it shows percentages: 0 to 105.
    manager_->set_dark(0, std::vector<double>(100, 100.0));
    w.set_reference_spectra({{0, {axis(400, 1000, 100), std::vector<double>(100, 20000.0)}}});
    // Dark and reference were set while the tab was open, so it is left and entered again to have
    // its mode worked out anew. Index 2 is the transmittance tab, behind raw and background.
    tabs->setCurrentIndex(0);
    tabs->setCurrentIndex(2);
    QCOMPARE(w.state().view_mode(), QString("T"));
    form(w).btn_tool_reset->click();
    QCOMPARE(w.plot()->ylim().upper, 105.0);
    // Y max unlocks and fits the data in view.
    tabs->setCurrentIndex(0);
    form(w).btn_tool_ymax->click();
    QVERIFY(!w.state().locked_view().has_value());
    // The peak of this channel is about 21000, so the upper limit has to lie a little above it,
    // far below the fixed range that the reset used.
    QVERIFY(w.plot()->ylim().upper < 25000 && w.plot()->ylim().upper > 21000);
  }

  void reset_ignores_short_axes() {
    MainWindow& w = make_window(false);
    QVERIFY(!w._compute_reset_xlim().has_value());
    ListEntry e;
    e.data.wavelengths = axis(100, 200, 10);  // a Raman-shift-like axis after Raman mode
    e.data.intensities = std::vector<double>(10, 1.0);
    // Put straight into the list, which needs neither a manager nor a frame. An axis from 100 to
    // 200 gives no reset range, just like the empty list before it.
    w.spectra().push_back(e);
    QVERIFY(!w._compute_reset_xlim().has_value());
  }

  void scroll_zoom_scales_about_the_pointer() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 100)});
    PlotWidget* p = w.plot();
    p->set_limits(QCPRange(400, 1000), QCPRange(0, 1000));
    // The conversion to pixels uses the laid-out axes, so the new limits have to be drawn before
    // the pointer position is computed.
    p->replot();
    const QPointF px(p->xAxis->coordToPixel(500), p->yAxis->coordToPixel(200));
    w._on_scroll_zoom(px, 1);
    QVERIFY(std::abs(p->xlim().size() - 480) < 1e-6);
    // One step in scales the range by 0.8 and keeps the pointer's value in place. The left part
    // shrinks from 100 to 80, so x runs from 420 to 900, a width of 480. The y range likewise goes
    // from 1000 to 800.
    QVERIFY(std::abs(p->xlim().lower - (500 - 100 * 0.8)) < 1e-6);
    QVERIFY(std::abs(p->ylim().size() - 800) < 1e-6);
    QVERIFY(w.state().locked_view().has_value());
    w._on_scroll_zoom(px, -1);
    // A step out divides by the same 0.8, so 480 / 0.8 = 600 restores the width and zooming in and
    // out leaves no drift.
    QVERIFY(std::abs(p->xlim().size() - 600) < 1e-6);
  }

  void band_tool_regions() {
    MainWindow& w = make_window(false);
    form(w).btn_tool_fwhm->click();
    QCOMPARE(w.state().active_tool(), QString("fwhm"));
    QVERIFY(w.plot()->span_selector_active());
    w._on_span_selected(500, 510);
    QCOMPARE(w.fwhm_label_text(0), QString("宽度 = 10.00 nm\n500.00 ~ 510.00 nm"));
    QCOMPARE(status(w), QString("FWHM #1：范围 500.00–510.00 nm  宽度 10.000 nm"));
    w._on_span_selected(520, 520);  // empty interval: nothing
    // With the first region these three make four, the most that can be shown. The empty interval
    // before them took no place.
    for (int i = 0; i < 3; ++i) w._on_span_selected(600 + i, 610 + i);
    QCOMPARE(w.fwhm_region_count(), 4);
    w._on_span_selected(700, 710);
    QCOMPARE(status(w), QString("最多同时显示 4 个 FWHM 区域"));
    QCOMPARE(w.fwhm_region_count(), 4);
    w._remove_fwhm_region(1);
    // Removing one region renumbers nothing in the message: it only tells how many are left, here
    // three of four.
    QCOMPARE(status(w), QString("已删除 FWHM 区域（剩余 3 个）"));
    // Pressing the tool again with regions clears them and returns to pan.
    form(w).btn_tool_fwhm->click();
    QCOMPARE(w.fwhm_region_count(), 0);
    QCOMPARE(w.state().active_tool(), QString("pan"));
    QVERIFY(form(w).btn_tool_pan->isChecked());
  }

  void wavelength_cursors() {
    MainWindow& w = make_window();
    // 601 points over 600 nm put a sample on every whole nanometre. A cursor at 500 nm thus meets
    // sample 100 exactly, which the comparison further down relies on.
    acquire_and_stop(w, {channel(0, 400, 1000, 601)});
    form(w).btn_tool_wavelength->click();
    w._on_cursor_click(500.0);  // live curve and frozen entry: one line each
    QVERIFY(w.cursor_label_text(0).startsWith("500.00nm\n实时="));
    QVERIFY(w.cursor_label_text(0).contains("\n实时谱线="));
    form(w).btn_tool_wavelength->click();  // clears them
    QCOMPARE(w.cursor_count(), 0);
    // With the live curve hidden only the frozen entry is left, and the label changes from one
    // named line per curve to a single Y= value.
    form(w).btn_live_eye->click();
    form(w).btn_tool_wavelength->click();
    QCOMPARE(w.state().active_tool(), QString("wavelength"));
    w._on_cursor_click(500.0);
    QCOMPARE(w.cursor_label_text(0),
             QString("500.00nm\nY=%1").arg(w.spectra()[0].data.intensities[100], 0, 'f', 4));
    w._on_cursor_click(1200.0);  // outside every curve
    // A curve that doesn't reach the cursor adds no line. The cursor itself is still placed and
    // shows its wavelength alone.
    QCOMPARE(w.cursor_label_text(1), QString("1200.00nm"));
    form(w).btn_tool_wavelength->click();
    QCOMPARE(w.cursor_count(), 0);
    QCOMPARE(w.state().active_tool(), QString("pan"));
  }

  void max_marker_source_rules() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 601)});
    form(w).btn_snapshot->click();
    // No row is current while two entries are visible, so the source of the maximum would be
    // ambiguous and the tool asks for a choice. Once one entry is hidden, the remaining one is
    // used without any selection.
    form(w).list_spectra->setCurrentRow(-1);
    form(w).btn_tool_max->click();
    QCOMPARE(status(w), QString("请先在谱线管理中选择一条谱线（或仅显示一条谱线）"));
    w.row_widget(0)->eye_button()->click();  // one visible entry left
    form(w).btn_tool_max->click();
    QCOMPARE(status(w), QString("快照-1 最大值：21000.0000  @ 700.00 nm"));
    QCOMPARE(w.max_marker_text(), QString("快照-1\n最大值=21000.0000\n@ 700.00 nm"));
  }

  void peak_line_prompt_and_context_menu() {
    MainWindow& w = make_window();
    acquire_and_stop(w, {channel(0, 400, 1000, 601)});
    QStringList entries = w.plot_context_menu_entries(QPoint(10, 10));
    // The entry for clearing appears only while a peak line exists. This is checked before it is
    // set, while it is on and after it is cleared.
    QVERIFY(!entries.contains("清除峰值线"));
    prompter_->ints = {std::optional<int>(37)};  // snaps to 35
    w._prompt_peak_line_pct();
    QCOMPARE(w.state().peak_line_pct(), 35.0);
    QCOMPARE(status(w), QString("已启用 35% 峰值线"));
    bool label = false;
    for (int i = 0; i < w.plot()->itemCount(); ++i)
      if (auto* t = qobject_cast<QCPItemText*>(w.plot()->item(i)))
        label = label || t->text().startsWith("35%线 (");
    QVERIFY(label);
    entries = w.plot_context_menu_entries(QPoint(10, 10));
    QVERIFY(entries.contains("清除峰值线"));
    w._clear_peak_line();
    QCOMPARE(status(w), QString("已清除峰值线"));
    QVERIFY(!w.plot_context_menu_entries(QPoint(10, 10)).contains("清除峰值线"));
  }

  void device_rows_from_device_list() {
    MainWindow& w = make_window();
    manager_->set_integration_memory("SN-VIS", 37.6);
    // The second device has no serial number and writes NIR in mixed case. It covers the row text
    // without a separator and the NIR detection that must not depend on case.
    w._on_devices_changed({{"SN-VIS", "VIS-2048", 0}, {"", "Tessmarin nIr-512", 100}});
    QCOMPARE(form(w).lbl_device_status->text(), QString("已连接 2 台设备"));
    QVERIFY(!form(w).list_devices->isHidden());
    QCOMPARE(form(w).list_devices->item(0)->text(), QString("● VIS-2048  /  SN-VIS"));
    QCOMPARE(form(w).list_devices->item(1)->text(), QString("● Tessmarin nIr-512"));
    // The remembered 37.6 ms is rounded for the whole-number spin box, since cutting it off would
    // give 37. It is found by serial number, so it follows the device and not the channel.
    QCOMPARE(w.channel_spin(0)->value(), 38);
    QCOMPARE(w.channel_spin(100)->value(), 100);
    QCOMPARE(w.channel_smooth_combo(0)->currentText(), QString("关闭"));
    QCOMPARE(w.channel_smooth_combo(100)->currentText(), QString("1档-轻微"));
    // The starting level of a NIR channel must reach the manager too. Otherwise the box would show
    // level 1 while the frames went through unsmoothed.
    QCOMPARE(manager_->channel_smooth_levels().at(100), 1);
    QCOMPARE(w.channel_spin(100)->toolTip(), QString("通道100 (Tessmarin nIr-512 ) 积分时间"));
    w.channel_spin(0)->setValue(250);
    QCOMPARE(manager_->get_integration_memory("SN-VIS").value(), 250.0);
    w.channel_smooth_combo(0)->setCurrentIndex(2);
    QCOMPARE(manager_->channel_smooth_levels().at(0), 2);
    // The smoothing preset of irradiance work follows the NIR flags.
    w.state().request_smoothing_preset(3, 0);
    // The first number of the preset goes to NIR channels and the second to the others, so channel
    // 100 gets 3 and channel 0 gets 0.
    QCOMPARE(w.channel_smooth_combo(100)->currentIndex(), 3);
    QCOMPARE(w.channel_smooth_combo(0)->currentIndex(), 0);
    // Every device gone: grey indicator, hidden list, no rows.
    w._on_devices_changed({});
    QCOMPARE(form(w).lbl_device_status->text(), QString("未检测到设备（每2秒自动扫描）"));
    QVERIFY(form(w).list_devices->isHidden());
    QVERIFY(w.channel_spin(0) == nullptr);
    // Gives the event loop a moment to finish removing the row widgets before the layout is
    // counted.
    QTest::qWait(10);
    QCOMPARE(form(w).integration_layout->count(), 0);
  }

  void device_poll_without_pipe_client_is_empty() {
    QVERIFY(DevicePollingThread::query(nullptr).empty());
    DevicePollingThread t(nullptr);
    QSignalSpy spy(&t, &DevicePollingThread::devices_changed);
    t.start();
    // Long enough for the first poll to end and the sleep to begin, so that stop() is measured
    // against a sleeping thread.
    QTest::qWait(150);
    QElapsedTimer clock;
    clock.start();
    t.stop();
    // Stop ends the 2 s sleep between polls instead of waiting it out; the
    // bound is the sleep itself, so a busy machine cannot make this fail.
    QVERIFY2(clock.elapsed() < 1900, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!t.isRunning());
    QCOMPARE(spy.count(), 0);  // an empty list never emits first
  }

  void irradiance_file_adds_tabs_and_range() {
    MainWindow& w = make_window();
    // Writes a calibration file with eleven evenly spaced wavelengths from lo to hi, each with the
    // value 0.5. For 300 to 1100 the step is 80. It returns the path, or an empty string if the
    // file can't be opened.
    auto write = [this](const QString& name, double lo, double hi) {
      QFile f(tmp_.filePath(name));
      if (!f.open(QIODevice::WriteOnly)) return QString();
      QString args, vals;
      for (int i = 0; i <= 10; ++i) {
        args += QString("%1%2").arg(i ? "," : "").arg(lo + (hi - lo) * i / 10);
        vals += QString("%1%2").arg(i ? "," : "").arg(0.5);
      }
      f.write(QString("{\"Arguments\":[%1],\"Values\":[%2]}").arg(args, vals).toUtf8());
      // The file object is destroyed on return, which flushes and closes it, so the window reads
      // the complete text.
      return f.fileName();
    };
    prompter_->open_paths = {write("a.irr", 300, 1100)};
    form(w).action_irr_calibrate->trigger();
    QTabBar* tabs = form(w).tab_spectrum_view;
    // Loading the first file adds two tabs behind the raw one, background and irradiance, and
    // selects the latter. The second file finds them there and adds none.
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->tabText(1), QString("扣背景谱"));
    QCOMPARE(tabs->tabText(2), QString("辐照谱"));
    QCOMPARE(tabs->currentIndex(), 2);
    QCOMPARE(status(w), QString("IRR 定标文件已加载：a.irr（共 1 个）"));
    prompter_->open_paths = {write("b.irr", 900, 1700)};
    form(w).action_irr_calibrate->trigger();
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(form(w).lbl_irr_file->text(), QString("a.irr\nb.irr"));
    // The range spans both files: the smaller start of 300 and 900, and the larger end of 1100 and
    // 1700.
    QCOMPARE(w.state().irr_range(), std::make_pair(300.0, 1700.0));
    // A broken file shows the failure box.
    QFile bad(tmp_.filePath("bad.irr"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("{not json");
    bad.close();
    prompter_->open_paths = {bad.fileName()};
    form(w).action_irr_calibrate->trigger();
    QCOMPARE(prompter_->last("critical")->title, QString("加载失败"));
    QVERIFY(prompter_->last("critical")->text.startsWith("无法加载 IRR 文件：\n"));
    w._clear_irr();
    QCOMPARE(w.state().irr_range(), std::make_pair(0.0, 0.0));
    QCOMPARE(form(w).lbl_irr_file->text(), QString("未加载"));
  }

  void drift_reference_clear_without_reference() {
    MainWindow& w = make_window();
    form(w).action_clear_drift_ref->trigger();
    QCOMPARE(status(w), QString("当前未启用漂移补偿"));
    prompter_->open_paths = {tmp_.filePath("none.csv")};
    form(w).action_import_drift_ref->trigger();
    QCOMPARE(prompter_->last("critical")->title, QString("加载失败"));
  }

  void noise_status_texts() {
    MainWindow& w = make_window();
    // The signal is emitted directly, so the status texts are tested without capturing any noise
    // frames.
    emit manager_->noise_status_changed(QVariantMap{{"phase", "capturing"}, {"captured", 3}, {"target", 20}});
    QCOMPARE(status(w), QString("降噪: 采集噪声参考中 (3/20 帧，请保持遮光)..."));
    emit manager_->noise_status_changed(
        QVariantMap{{"phase", "ready"}, {"stable", false}, {"pp_value", 12.34}, {"sigma_mean", 1.234}});
    // The peak-to-peak value is shown with one decimal and sigma with two: 12.34 becomes 12.3 and
    // 1.234 becomes 1.23.
    QCOMPARE(status(w), QString("降噪: ★参考就绪并扣除中  噪声⚠不够稳定(建议重采)  峰峰值=12.3  σ=1.23"));
    emit manager_->noise_status_changed(QVariantMap{{"phase", "idle"}});
    QCOMPARE(status(w), QString("降噪: 已启用，请点「采集噪声参考」建立基线"));
    emit manager_->noise_status_changed(QVariantMap{{"phase", "other"}});
    QCOMPARE(status(w), QString("降噪: 已启用，请点「采集噪声参考」建立基线"));
  }

  void library_dialog_gets_current_entry_and_preview_is_overlaid() {
    MainWindow& w = make_window();
    QTemporaryDir dir;
    auto lib = LibraryServices::open(dir.path().toStdString(), 4);
    lib.password->init_password("secret-1");
    LibraryRecord rec;
    rec.record_id = "r1";
    rec.name = "小麦参考";
    rec.crop_type = rec.category = "谷物";
    rec.measurement_type = "reflectance";
    rec.wl = {400.0, 500.0, 600.0, 700.0};
    rec.reflectance = {0.1, 0.4, 0.3, 0.2};
    lib.library->insert(rec);
    // The record is inserted while the library is unlocked. Locking it afterwards means the dialog
    // opens on a locked library, and the row must be listed all the same.
    lib.password->lock();
    manager_->register_module("spectral_library", lib.library);

    acquire_and_stop(w, two_channels());
    form(w).list_spectra->setCurrentRow(1);
    int rows = -1;
    QString current;
    // The dialog is modal, so the trigger below doesn't return until it closes. The zero timer
    // fires inside the dialog's own event loop, reads what is needed and rejects it. The captured
    // locals stay alive, as this function is still waiting in the trigger.
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<LibraryManagerDialog*>(QApplication::activeModalWidget());
      // If some other widget is modal, rows keeps its -1 and the comparison below fails.
      if (!d) return;
      rows = d->findChild<QTableWidget*>("table_library")->rowCount();
      if (d->current_spectrum()) current = QString::fromStdString(d->current_spectrum()->label);
      d->reject();
    });
    form(w).action_library->trigger();
    QCOMPARE(rows, 1);
    QCOMPARE(current, QString::fromStdString(w.spectra()[1].data.label));
    QVERIFY(!w.state().library_preview());

    // The record chosen with Preview stays on the plot through redraws, also
    // with every list entry hidden, until the dialog closes without one.
    w._show_library_preview(rec);
    // This changes the entries without telling the window, so the redraw has to be asked for
    // explicitly.
    for (auto& e : w.spectra()) e.data.visible = false;
    w._replot_all();
    QVERIFY(graph_names(w).contains("谱库：小麦参考"));
    QCPGraph* g = nullptr;
    for (int i = 0; i < w.plot()->graphCount(); ++i)
      if (w.plot()->graph(i)->name() == "谱库：小麦参考") g = w.plot()->graph(i);
    QCOMPARE(g->data()->size(), 4);
    QCOMPARE(g->data()->at(1)->key, 500.0);
    QCOMPARE(g->data()->at(1)->value, 0.4);
    // An empty record takes the preview away, which is how the window is told that the dialog
    // closed without a choice.
    w._show_library_preview(std::nullopt);
    QVERIFY(!graph_names(w).contains("谱库：小麦参考"));
  }

  void closing_while_acquiring_stops_then_saves() {
    MainWindow& w = make_window();
    // The path is relative to the working directory. An older file is removed first, so finding it
    // afterwards proves that this close wrote it.
    QFile::remove("settings.json");
    form(w).btn_continuous->click();
    QVERIFY(manager_->is_acquiring());
    QSignalSpy stopped(manager_.get(), &AppManager::acquisition_stopped);
    w.close();
    // Closing has to stop the run exactly once. The spy was set up after the start, so it sees
    // only what close() causes.
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!manager_->is_acquiring());
    QVERIFY(QFile::exists("settings.json"));
    QVERIFY(!w.is_device_polling());
  }
};

// Creates the QApplication and runs the slots in the order of their declaration. The .moc include
// below is needed because a class with Q_OBJECT is declared in a source file instead of a header.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
