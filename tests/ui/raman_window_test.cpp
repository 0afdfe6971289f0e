// Raman window under the offscreen platform with a real manager, session,
// pipeline and library: frames are fed through the manager as the pipe
// thread would, boxes are answered by a script.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "main_window.h"
#include "manager/app_manager.h"
#include "raman/identification/raman_library.h"
#include "raman/raman_ops.h"
#include "raman/raman_session.h"
#include "raman_window_fixture.h"

using namespace bl;
using namespace bl::test;

namespace {

// A file that cannot be opened gives a null Json, and text that does not parse gives a discarded
// value instead of an exception, because the last argument turns exceptions off. Neither is an
// object, so a caller can use is_object() to tell that nothing usable was stored.
Json read_json(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return Json();
  return Json::parse(f.readAll().toStdString(), nullptr, false);
}

}  // namespace

// Qt Test runs init() and cleanup() around each test slot and each data row, so a row starts with
// its own folder. open() then builds the manager, the prompter and the window on top of it. Tests
// drive the window by object names through click(), hand it frames through feed(), and read back
// labels, plot curves, session state and the prompter's record. A slot ending in _data fills the
// table for the slot of the same name without that ending.
class RamanWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> tmp_;
  // The window is given this as a raw pointer, so the manager has to live longer than the window.
  // open() and cleanup() therefore both drop win_ first.
  std::unique_ptr<AppManager> manager_;
  std::unique_ptr<RamanWindow> win_;
  // Also passed to the window as a raw pointer. By member order it would be destroyed before win_,
  // so it matters that cleanup() has already reset the window by then.
  std::unique_ptr<RecordingPrompter> prompter_;

  // Lies inside the test's own folder, so a test starts with an empty library, while a second
  // window opened within the same test finds the entries of the first.
  QString lib_dir() const { return tmp_->filePath("raman_library"); }

  // Builds a fresh manager, prompter and window and returns the window, which stays valid until
  // the next open() or cleanup(). The null default leaves the settings as loaded; a given object
  // becomes the "raman" section. The session module is registered before the window is built, so
  // the window can find it from the start.
  RamanWindow& open(const Json& raman_settings = Json()) {
    // The old window goes first, because the manager and the prompter it was given are replaced
    // further down.
    win_.reset();
    manager_ = std::make_unique<AppManager>();
    manager_->register_module("raman_session", std::make_shared<RamanSession>());
    manager_->load_settings(tmp_->filePath("settings.json"));
    // Placed between loading the file and building the window: the test's value is then what the
    // window finds when it reads its remembered laser.
    if (!raman_settings.is_null()) manager_->settings()["raman"] = raman_settings;
    prompter_ = std::make_unique<RecordingPrompter>();
    win_ = std::make_unique<RamanWindow>(manager_.get(), nullptr, lib_dir());
    // Has to be in place before the first click, so that messages and questions go to the script
    // and no modal box waits for a user.
    win_->set_prompter(prompter_.get());
    win_->resize(1200, 720);
    win_->show();
    return *win_;
  }
  // A frame through the real pipeline, as the pipe thread delivers it.
  void feed(const FramePtr& f) { manager_->on_frame_received(*f); }
  // Sends a real mouse event, so a disabled button does not react. A test must first bring the
  // window to a state where the button is enabled, or the click passes without effect.
  void click(const char* name) { QTest::mouseClick(button(win_.get(), name), Qt::LeftButton); }
  QString state() const { return label_text(win_.get(), "lbl_state"); }

  // Laser 532 → dark → silicon read at 517 → measuring.
  void walk_to_measuring() {
    // The laser stays at what the spin box shows, 532 when open() got no settings. The order below
    // is fixed: the "next" buttons of the dark and silicon steps stay disabled until a frame was
    // fed and then saved or applied.
    click("btn_setup_next");
    feed(dark_frame());
    click("btn_save_dark");
    click("btn_dark_next");
    feed(silicon_frame());
    click("btn_si_apply");
    click("btn_si_next");
  }

 private slots:
  // Assigning the new folder deletes the one of the test before, with its settings file and
  // library.
  void init() { tmp_ = std::make_unique<QTemporaryDir>(); }
  void cleanup() {
    // Window before manager, since the window holds a pointer into it.
    win_.reset();
    manager_.reset();
  }

  void remembered_laser_data() {
    // The column holds JSON source text, not the value itself, so one string column can carry a
    // number, a string and a null.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<double>("shown");
    QTest::newRow("in range") << "785" << 785.0;
    QTest::newRow("too short") << "150" << 532.0;
    // Just half a nanometre above the upper limit of 2000, which tests the limit itself. Values
    // that are out of range or of the wrong type fall back to 532.
    QTest::newRow("too long") << "2000.5" << 532.0;
    QTest::newRow("not a number") << "\"abc\"" << 532.0;
    QTest::newRow("null") << "null" << 532.0;
  }
  void remembered_laser() {
    QFETCH(QString, stored);
    QFETCH(double, shown);
    // The inner braces make a key and value pair, so this is the object {"last_laser_nm": 785} for
    // the first row. The spin box is read right after opening, without any click.
    RamanWindow& w = open(Json{{"last_laser_nm", Json::parse(stored.toStdString())}});
    QCOMPARE(child<QDoubleSpinBox>(&w, "spin_laser_nm")->value(), shown);
  }

  void steps_show_their_texts_and_state() {
    RamanWindow& w = open();
    QCOMPARE(state(), QString("当前步骤：Step 1 / 4 — 选择激光波长"));
    // Differs from the default of 532, so the check on the settings file below can pass only if
    // the value came from the spin box.
    child<QDoubleSpinBox>(&w, "spin_laser_nm")->setValue(633.0);
    click("btn_setup_next");
    QCOMPARE(page(&w), QString("page_dark"));
    QCOMPARE(state(), QString("当前步骤：Step 2 / 4 — 采集暗背景"));
    // The laser is remembered in the settings file, as a number.
    QCOMPARE(read_json(tmp_->filePath("settings.json"))["raman"]["last_laser_nm"].get<double>(), 633.0);

    click("btn_save_dark");  // no frame yet
    QCOMPARE(prompter_->last(),
             QString("info|提示|尚未收到采集帧。请在主界面点击「单次采集」或「连续采集」。"));
    // A save refused for want of a frame must not unlock the next step; the same button is checked
    // again after a frame was saved.
    QVERIFY(!button(&w, "btn_dark_next")->isEnabled());
    feed(dark_frame());
    click("btn_save_dark");
    QCOMPARE(label_text(&w, "lbl_dark_status"), QString("状态：已保存背景（2048 点）"));
    QVERIFY(button(&w, "btn_dark_next")->isEnabled());
    click("btn_dark_next");
    QCOMPARE(page(&w), QString("page_silicon"));
    QCOMPARE(state(), QString("当前步骤：Step 3 / 4 — 硅片 520 cm⁻¹ 校正"));
  }

  // Tries the correction three times: without a frame, with a frame that has no line, and with a
  // line at 517. The first two leave the session uncorrected, and the last one unlocks the next
  // step. Raman mode starts on leaving the step, not on applying the offset.
  void silicon_step_reports_line_and_offset() {
    RamanWindow& w = open();
    // No frame at all yet (the session was moved on by another client).
    w.session()->set_laser(532.0, 100.0);
    // Called directly because the window still shows its first page, although the session is
    // already past it. The walk afterwards starts from that page as usual and sets the laser
    // again.
    w._on_si_apply();
    QCOMPARE(prompter_->last(), QString("info|提示|尚未收到采集帧。请先在主界面采集一帧硅片谱。"));
    click("btn_setup_next");
    feed(dark_frame());
    click("btn_save_dark");
    click("btn_dark_next");

    feed(dark_frame());  // no line in it
    click("btn_si_apply");
    QCOMPARE(label_text(&w, "lbl_si_result"), QString("未检测到 Si 峰；可选择「跳过(零偏移)」或重新采集。"));
    QVERIFY(!button(&w, "btn_si_next")->isEnabled());

    feed(silicon_frame(517.0));
    click("btn_si_apply");
    // The line sits 3 cm⁻¹ low on the uncorrected axis; the offset brings it to 520.
    const double offset = w.session()->get_config().calibration_offset;
    // The offset is 520 minus the detected position, so a line at 517 gives about +3. The
    // tolerance of 0.5 allows for the line being found on a sampled axis.
    QVERIFY2(std::abs(offset - 3.0) < 0.5, qPrintable(QString::number(offset)));
    const QString text = label_text(&w, "lbl_si_result");
    // Built from the session's offset rather than from 517 and 3, so the two numbers in the label
    // must agree with the session. An offset of 3.02 has to read as a line at 516.98 and an offset
    // of +3.02, the plus sign coming from %+.2f.
    QCOMPARE(text, QString::asprintf("检测到 Si 峰：%.2f cm⁻¹，偏移 = %+.2f cm⁻¹", 520.0 - offset, offset));
    QVERIFY(button(&w, "btn_si_next")->isEnabled());
    // Applying stores the offset but leaves the pipeline unconverted, so the silicon step can
    // still be repeated with raw frames.
    QVERIFY(!manager_->is_raman_active());
    click("btn_si_next");
    QCOMPARE(page(&w), QString("page_measure"));
    QCOMPARE(state(), QString("当前步骤：Step 4 / 4 — 拉曼测试"));
    QVERIFY(manager_->is_raman_active());
    QVERIFY(button(&w, "btn_recalibrate")->isEnabled());
  }

  void skip_keeps_zero_offset() {
    RamanWindow& w = open();
    click("btn_setup_next");
    feed(dark_frame());
    click("btn_save_dark");
    click("btn_dark_next");
    click("btn_si_skip");
    QCOMPARE(page(&w), QString("page_measure"));
    // QCOMPARE compares doubles by relative difference, so against 0.0 nothing but an exact zero
    // passes.
    QCOMPARE(w.session()->get_config().calibration_offset, 0.0);
    QVERIFY(manager_->is_raman_active());
  }

  void invalid_laser_stays_on_first_page() {
    RamanWindow& w = open();
    // The spin box has to accept 150 for this test to mean anything. If its own minimum were 200,
    // setValue() would raise the number to 200 and the step would go through without a warning.
    child<QDoubleSpinBox>(&w, "spin_laser_nm")->setValue(150.0);
    click("btn_setup_next");
    QCOMPARE(prompter_->last(), QString("warning|参数无效|激光波长须在 200–2000 nm 之间，收到 150 nm"));
    QCOMPARE(page(&w), QString("page_setup"));
    QCOMPARE(w.session()->get_state(), RamanWizardState::SETUP);
    // read_json() gives null when there is no file, so this holds if the refused step wrote
    // nothing at all.
    QVERIFY(!read_json(tmp_->filePath("settings.json")).is_object());  // nothing saved
  }

  // Before the measuring step a frame just replaces the stored raw counts; nothing is converted or
  // drawn. The second half sends frames that cannot be used and checks that the last good one, the
  // dark frame, survives them.
  void frames_before_measuring_only_replace_the_raw_frame() {
    RamanWindow& w = open();
    feed(silicon_frame());
    QVERIFY(w.has_raw_frame());
    QCOMPARE(w.raw_counts(), silicon_frame()->front().intensities);
    click("btn_setup_next");
    feed(dark_frame());
    QCOMPARE(w.raw_counts(), dark_frame()->front().intensities);
    QVERIFY(!w.has_measured());
    QCOMPARE(w.plot()->graphCount(), 0);

    // Frames the window cannot use leave the last raw frame as it was.
    SpecChannel bad = bench_channel({});
    // Takes away one intensity so that the wavelengths and intensities no longer have the same
    // length.
    bad.intensities.pop_back();
    feed(frame_of(bad));
    // Emitted straight from the manager, past its pipeline, so the window itself has to cope with
    // a frame that holds no channel at all.
    emit manager_->frame_ready(std::make_shared<const Frame>());
    // A different case from the frame above: here there is a channel to look at, but its arrays
    // are empty.
    SpecChannel empty;
    emit manager_->frame_ready(frame_of(empty));
    QCOMPARE(w.raw_counts(), dark_frame()->front().intensities);
  }

  void converted_and_window_converted_frames() {
    RamanWindow& w = open();
    walk_to_measuring();
    // Raman mode on: the pipeline converts, the window takes the channel as it is.
    feed(graphene_frame());
    // The expected curve comes from the same session and the same raw counts, so the results must
    // be equal to the last bit. The test checks which route a frame takes and that it is converted
    // once, not whether the formula is right.
    const RamanFrame expect = w.session()->process_frame(bench_axis(), graphene_frame()->front().intensities);
    QCOMPARE(w.measured_shift(), expect.raman_shift);
    QCOMPARE(w.measured_net(), expect.net_count);
    QCOMPARE(graph_names(w.plot()), QStringList{"当前谱"});
    // The converted frame is not a raw frame: the silicon frame stays the last one.
    QCOMPARE(w.raw_counts(), silicon_frame()->front().intensities);

    // Raman mode off while measuring: the window converts with the session.
    manager_->set_raman_active(false);
    feed(graphite_frame());
    const RamanFrame own = w.session()->process_frame(bench_axis(), graphite_frame()->front().intensities);
    QCOMPARE(w.measured_shift(), own.raman_shift);
    QCOMPARE(w.measured_net(), own.net_count);
    // With the mode off, the frame reached the window unconverted, so this time it does become the
    // raw frame.
    QCOMPARE(w.raw_counts(), graphite_frame()->front().intensities);

    // A frame converted before a mode switch but delivered after it is still
    // drawn as a converted one, never converted twice.
    manager_->set_raman_active(true);
    // Builds by hand what the pipeline delivers in Raman mode: the wavelengths move to wl_nm, wl
    // takes the Raman shift, and the intensities become the net counts.
    SpecChannel pre = graphene_frame()->front();
    pre.wl_nm = pre.wl;
    pre.wl = expect.raman_shift;
    pre.intensities = expect.net_count;
    // The mode is off again when this frame arrives. A window that went by the mode alone would
    // take the shifts for wavelengths and convert them a second time.
    manager_->set_raman_active(false);
    emit manager_->frame_ready(frame_of(pre));
    QCOMPARE(w.measured_shift(), expect.raman_shift);
  }

  void recalibration_keeps_laser_and_background() {
    RamanWindow& w = open();
    walk_to_measuring();
    // A copy taken before the click, to compare with the session's configuration afterwards.
    const RamanConfig before = w.session()->get_config();
    click("btn_recalibrate");
    QCOMPARE(page(&w), QString("page_silicon"));
    QCOMPARE(w.session()->get_state(), RamanWizardState::CALIBRATION);
    QCOMPARE(state(), QString("当前步骤：Step 3 / 4 — 硅片 520 cm⁻¹ 校正"));
    // With the mode left on, the next silicon frame would arrive converted and would not replace
    // the raw frame.
    QVERIFY(!manager_->is_raman_active());
    QVERIFY(!button(&w, "btn_si_next")->isEnabled());
    QVERIFY(!button(&w, "btn_recalibrate")->isEnabled());
    QCOMPARE(label_text(&w, "lbl_si_result"), QString("尚未校正"));
    const RamanConfig after = w.session()->get_config();
    QCOMPARE(after.laser_nm, before.laser_nm);
    // Both sides are dereferenced, so the stored background points themselves are compared.
    QCOMPARE(*after.background_int, *before.background_int);
    QCOMPARE(after.calibration_offset, 0.0);
  }

  void recalibration_without_background_changes_nothing() {
    RamanWindow& w = open();
    // The setup wizard's run without a background, then the window.
    w.session()->set_laser(532.0, 100.0);
    // The session is moved to measuring behind the window's back, so the window stays on its first
    // page and there is no background to go back to.
    w.session()->skip_background();
    w.session()->confirm_calibration(true);
    manager_->set_raman_active(true);
    // Enabled by hand: the window never walked to the measuring step, which is what enables this
    // button, and a disabled button would ignore the click.
    button(&w, "btn_recalibrate")->setEnabled(true);
    click("btn_recalibrate");
    QCOMPARE(prompter_->last(), QString("info|提示|请先完成向导（含背景采集）。"));
    // The refusal comes before anything is changed: the session is still measuring and the
    // pipeline still converts.
    QCOMPARE(w.session()->get_state(), RamanWizardState::MEASURING);
    QVERIFY(manager_->is_raman_active());
    // Frames of that session are drawn at once, though the first page shows.
    feed(graphene_frame());
    QVERIFY(w.has_measured());
    QCOMPARE(state(), QString("当前步骤：Step 4 / 4 — 拉曼测试"));
  }

  void buttons_without_a_spectrum_explain_why() {
    open();
    // Pairs a button with the box it must raise in a freshly opened window. The four texts differ,
    // so a box left over from the previous button cannot satisfy the check for the next one.
    const std::vector<std::pair<const char*, QString>> cases{
        {"btn_rematch", "info|提示|尚未进入测试模式，或未收到谱线。"},
        {"btn_add_to_lib", "info|提示|当前无可保存的谱线。"},
        {"btn_delete_lib", "info|提示|请先选中列表中的一项。"},
        {"btn_carbon_analyze", "info|提示|尚未收到测试谱线。"},
    };
    for (const auto& [name, box] : cases) {
      click(name);
      QVERIFY2(prompter_->last() == box, name);
    }
  }

  void added_spectrum_ranks_first_and_weight_refills_the_list() {
    RamanWindow& w = open();
    walk_to_measuring();
    feed(graphite_frame());
    // The blanks around the name test the trimming: the message below shows the name without them.
    // The id keeps the Latin part in lower case, so "石墨 HOPG" becomes hopg, and "Graphene 1L"
    // further down becomes graphene_1l.
    prompter_->texts = {QString("  石墨 HOPG  ")};
    click("btn_add_to_lib");
    // Adding raises two boxes, the question for the name and then the confirmation, so the
    // question is the last but one.
    QCOMPARE(prompter_->boxes[prompter_->boxes.size() - 2].text, QString("请输入物质名称："));
    QCOMPARE(prompter_->last(), QString("info|已添加|已加入库：石墨 HOPG（id=hopg）"));
    feed(graphene_frame());
    prompter_->texts = {QString("Graphene 1L")};
    click("btn_add_to_lib");
    QCOMPARE(w.library()->list_entries().back().category, std::string("用户添加"));
    QCOMPARE(w.library()->list_entries().back().tags, std::vector<std::string>{"用户"});
    QCOMPARE(w.library()->list_entries().back().laser_nm, 532.0);

    // A new, weaker graphene measurement: the stored graphene comes first.
    feed(graphene_frame(0.6));
    // The measurement is 0.6 times as strong as the stored one, yet the score must stay above
    // 0.99: the match goes by the shape of the spectrum, not by its height.
    click("btn_rematch");
    auto* list = child<QListWidget>(&w, "list_matches");
    QCOMPARE(list->count(), 2);
    const QString first = list->item(0)->text();
    QVERIFY2(first.startsWith("Graphene 1L  |  score="), qPrintable(first));
    // Takes the five characters after the first "score=", for example 0.998. The whole line is
    // then rebuilt from them; with a weight of 1.00 the product at its end must repeat the score.
    const QString score = first.section("score=", 1).left(5);
    QVERIFY2(score.toDouble() > 0.99, qPrintable(first));
    QCOMPARE(first, "Graphene 1L  |  score=" + score + " × w=1.00 = " + score);

    list->setCurrentRow(0);
    QVERIFY(w.detail_panel()->isEnabled());
    QCOMPARE(w.selected_id(), std::string("graphene_1l"));
    // Changing the weight refills the list at once. The new items carry no selection, so the
    // selected id is cleared and the detail panel is disabled until a row is picked again.
    w.spin_weight()->setValue(0.5);
    QCOMPARE(w.library()->get_entry("graphene_1l")->weight, 0.5);
    QCOMPARE(list->count(), 2);
    QVERIFY(list->currentItem() == nullptr);
    QVERIFY(w.selected_id().empty());
    QVERIFY(!w.detail_panel()->isEnabled());
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
    // Searches all rows instead of the first, because the halved weight may move the graphene
    // entry below the other one.
    QVERIFY2(texts.filter(QRegularExpression("^Graphene 1L  \\|.* × w=0\\.50 = ")).size() == 1,
             qPrintable(texts.join("; ")));
  }

  void overlay_follows_offset_and_goes_with_deletion() {
    RamanWindow& w = open();
    walk_to_measuring();
    feed(graphite_frame());
    prompter_->texts = {QString("HOPG")};
    click("btn_add_to_lib");
    feed(graphene_frame());
    click("btn_rematch");
    auto* list = child<QListWidget>(&w, "list_matches");
    list->setCurrentRow(0);
    w.chk_overlay()->setChecked(true);
    // Graph 0 is the current spectrum and graph 1 the overlay; the index used below relies on this
    // order.
    QCOMPARE(graph_names(w.plot()), (QStringList{"当前谱", "HOPG"}));
    QVERIFY(w.plot()->legend->visible());
    // Reads the first point of the overlay. The same point is read again after the offset was
    // changed, so a larger value means the curve moved up.
    const double top_before = w.plot()->graph(1)->data()->at(0)->value;
    w.spin_y_offset()->setValue(0.5);
    QCOMPARE(w.library()->get_entry("hopg")->y_offset, 0.5);
    const double top_after = w.plot()->graph(1)->data()->at(0)->value;
    QVERIFY(top_after > top_before);  // shown at once, without a new frame

    // Deleting asks first; "否" keeps the entry.
    prompter_->answers = {QString("否")};
    click("btn_delete_lib");
    QCOMPARE(prompter_->last(),
             QString("question|确认删除|确定从拉曼特征库中删除「HOPG」？此操作不可撤销。"));
    QVERIFY(prompter_->last_buttons.back().is_default);  // 否 is the default
    QVERIFY(w.library()->get_entry("hopg").has_value());
    // Selects the row again, so the second deletion has an entry to work on whether or not the
    // refused one kept the selection.
    list->setCurrentRow(0);
    prompter_->answers = {QString("是")};
    click("btn_delete_lib");
    QVERIFY(!w.library()->get_entry("hopg").has_value());
    // Deletion has to clear the entry from the set of overlays too, besides the library, the plot
    // and the list.
    QVERIFY(w.overlay_ids().empty());
    QCOMPARE(graph_names(w.plot()), QStringList{"当前谱"});
    QCOMPARE(list->count(), 0);
  }

  void bad_library_input() {
    RamanWindow& w = open();
    walk_to_measuring();
    // A constant spectrum cannot be normalised: the library's message shows.
    SpecChannel flat;
    // The flat channel is filled in as an already converted one and emitted straight to the
    // window. Through feed() it would be converted first and need not stay constant.
    flat.wl = bench_axis();
    flat.intensities.assign(flat.wl.size(), 5.0);
    flat.wl_nm = flat.wl;
    emit manager_->frame_ready(frame_of(flat));
    prompter_->texts = {QString("flat")};
    click("btn_add_to_lib");
    QCOMPARE(prompter_->last(), QString("warning|添加失败|谱线强度恒定（max==min），无法归一化入库"));
    QVERIFY(w.library()->list_entries().empty());
    // Cancelled or blank names add nothing.
    feed(graphene_frame());
    // The two answers are used up by the two clicks: nullopt stands for a cancelled question, and
    // the blanks for a name of which nothing is left after trimming.
    prompter_->texts = {std::nullopt, QString("   ")};
    click("btn_add_to_lib");
    click("btn_add_to_lib");
    QVERIFY(w.library()->list_entries().empty());

    // A damaged entry file is skipped; the others are still listed.
    prompter_->texts = {QString("good one"), QString("broken one")};
    click("btn_add_to_lib");
    click("btn_add_to_lib");
    QFile f(QString::fromStdString(w.library()->spectrum_path("broken_one")));
    // Truncate drops the valid entry, so the file holds nothing but the broken text. The close()
    // that follows writes it out before the library reads it.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{not json");
    f.close();
    click("btn_rematch");
    auto* list = child<QListWidget>(&w, "list_matches");
    // The library object is the one that wrote both entries, so this count shows that matching
    // reads the damaged file from disk and goes on without it.
    QCOMPARE(list->count(), 1);
    QVERIFY(list->item(0)->text().startsWith("good one  |"));
  }

  void carbon_analysis_prints_result_and_marks_peaks() {
    RamanWindow& w = open();
    walk_to_measuring();
    feed(graphite_frame());
    click("btn_carbon_analyze");
    QVERIFY(w.carbon_result().has_value());
    const QString text = child<QPlainTextEdit>(&w, "text_carbon_result")->toPlainText();
    QVERIFY2(text.startsWith("物质类型："), qPrintable(text));
    QVERIFY(text.contains("\n\n─── 特征峰 ───\n  ["));
    int found = 0;
    QStringList names;
    // The comma joins the count and the name into the single statement under the if, so peaks that
    // were not found add to neither.
    for (const CarbonPeak& p : w.carbon_result()->peaks)
      if (p.found) ++found, names << QString::fromStdString(p.name);
    QVERIFY(found >= 1);
    // One dashed line for a peak that was found; a peak listed as not found must leave no mark.
    QCOMPARE(dashed_line_count(w.plot()), found);
    for (const QString& n : names) QVERIFY(text_items(w.plot()).contains(n));
    // The marks go with the next frame.
    feed(graphite_frame());
    QCOMPARE(dashed_line_count(w.plot()), 0);
    // Without the overlay box the plot stays unmarked.
    child<QCheckBox>(&w, "chk_carbon_overlay")->setChecked(false);
    click("btn_carbon_analyze");
    QCOMPARE(dashed_line_count(w.plot()), 0);
  }

  // Live frames replace the curves' points: the plot shows the newest frame,
  // whatever its length, and the overlays follow its scale.
  void live_curves_follow_each_frame() {
    RamanWindow& w = open();
    walk_to_measuring();
    feed(graphite_frame());
    prompter_->texts = {QString("HOPG")};
    click("btn_add_to_lib");
    click("btn_rematch");
    child<QListWidget>(&w, "list_matches")->setCurrentRow(0);
    w.chk_overlay()->setChecked(true);
    // Copies the drawn y values of one graph, so they can be compared with the window's measured
    // data.
    auto curve = [&w](int g) {
      std::vector<double> y;
      for (const QCPGraphData& d : *w.plot()->graph(g)->data()) y.push_back(d.value);
      return y;
    };
    auto span = [](const std::vector<double>& v) {
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return *hi - *lo;
    };
    // The scale goes up and then down. A curve that kept old points, or an overlay that kept the
    // largest range seen, would fail at 0.5 even if it passed at 2.0.
    for (double scale : {1.0, 2.0, 0.5}) {
      feed(graphene_frame(scale));
      QCOMPARE(graph_names(w.plot()), (QStringList{"当前谱", "HOPG"}));
      QCOMPARE(curve(0), w.measured_net());
      // The overlay is drawn over the current spectrum's peak-to-peak range.
      QVERIFY2(std::abs(span(curve(1)) - span(w.measured_net())) < 1e-6 * span(w.measured_net()),
               qPrintable(QString::number(scale)));
    }
    // A shorter frame (another detector readout) is drawn whole, not merged
    // into the old points.
    manager_->set_raman_active(false);
    // Both arrays are cut from 2048 to 1024 points so they still match in length. With Raman mode
    // off the window does the conversion itself.
    SpecChannel half = graphene_frame()->front();
    half.wl.resize(1024);
    half.intensities.resize(1024);
    feed(frame_of(half));
    QCOMPARE(w.plot()->graph(0)->data()->size(), 1024);
    QCOMPARE(curve(0), w.measured_net());
    // Painting: what is pending is painted, and a burst of frames leaves at
    // most one paint pending.
    QTRY_VERIFY(!w.redraw_pending());
    for (int k = 0; k < 5; ++k) feed(frame_of(half));
    // Paints now what the five frames left pending. Had they queued a paint apiece, one would
    // still be pending after this single flush.
    w.flush_redraw();
    QVERIFY(!w.redraw_pending());
  }

  // Peak labels of bands close together on the plot (D and G on a narrow
  // window, 2D and D+G) never print over each other, and each stays centred
  // on its line.
  void carbon_peak_labels_never_overlap_data() {
    QTest::addColumn<int>("width");
    // A narrower window gives fewer pixels per cm⁻¹, so the same bands move closer together and
    // their labels start to collide.
    for (int width : {1200, 700, 420}) QTest::newRow(qPrintable(QString("%1 px").arg(width))) << width;
  }

  void carbon_peak_labels_never_overlap() {
    QFETCH(int, width);
    RamanWindow& w = open();
    w.resize(width, 600);
    // Lets the event loop deliver the resize before the plot is used.
    QTest::qWait(10);
    walk_to_measuring();
    // The bands come in close groups: 1580 and 1620 are 40 cm⁻¹ apart, 2690 and 2940 are 250
    // apart.
    feed(frame_of(bench_channel(
        {{1350, 40, 1400}, {1580, 30, 2000}, {1620, 20, 400}, {2690, 60, 500}, {2940, 60, 300}}, 80)));
    click("btn_carbon_analyze");
    QVERIFY(w.carbon_result().has_value());
    std::vector<QCPItemText*> labels;
    for (int i = 0; i < w.plot()->itemCount(); ++i)
      if (auto* t = qobject_cast<QCPItemText*>(w.plot()->item(i));
          t && t->objectName() == "carbon_peak_label")
        labels.push_back(t);
    // Makes sure there are enough labels for the pairwise checks below to prove something; with
    // none the loop would pass unseen.
    QVERIFY(labels.size() >= 4);
    w.flush_redraw();  // the layout of the painted plot
    const QRectF area = QRectF(w.plot()->axisRect()->rect());
    for (size_t i = 0; i < labels.size(); ++i) {
      const QRectF r = w.plot()->label_rect(labels[i]);
      QVERIFY2(area.contains(r), qPrintable(labels[i]->text()));
      // The label is matched to its peak by name, and its middle must lie within one pixel of the
      // peak's position. Labels may therefore give way upwards or downwards but not sideways.
      bool centred = false;
      for (const CarbonPeak& p : w.carbon_result()->peaks)
        if (p.found && QString::fromStdString(p.name) == labels[i]->text())
          centred = std::abs(r.center().x() - w.plot()->xAxis->coordToPixel(p.center_cm)) < 1.0;
      QVERIFY2(centred, qPrintable(labels[i]->text()));
      // Compares a label with those before it, so a pair is looked at once.
      for (size_t j = 0; j < i; ++j)
        QVERIFY2(!r.intersects(w.plot()->label_rect(labels[j])),
                 qPrintable(labels[i]->text() + " over " + labels[j]->text()));
    }
  }

  void stagger_rows_table_data() {
    QTest::addColumn<QList<QRectF>>("labels");
    QTest::addColumn<QList<int>>("rows");
    QTest::newRow("apart") << QList<QRectF>{{0, 0, 10, 12}, {20, 0, 10, 12}, {40, 0, 10, 12}}
                           << QList<int>{0, 0, 0};
    // The first label ends at x = 10 where the second begins. Edges that meet already count as a
    // collision, so the second goes to the next row.
    QTest::newRow("touching") << QList<QRectF>{{0, 0, 10, 12}, {10, 0, 10, 12}} << QList<int>{0, 1};
    QTest::newRow("three crowded") << QList<QRectF>{{0, 0, 20, 12}, {5, 0, 20, 12}, {10, 0, 20, 12}}
                                   << QList<int>{0, 1, 2};
    // The third meets the second only: back on the first row.
    QTest::newRow("chain") << QList<QRectF>{{0, 0, 20, 12}, {15, 0, 20, 12}, {30, 0, 20, 12}}
                           << QList<int>{0, 1, 0};
    // The first label is 30 high and the others 12. Two rows of 12 reach 24, which is still beside
    // it, while three reach 36, so the second label goes to row 3. The third collides with both
    // and takes row 4.
    QTest::newRow("taller label") << QList<QRectF>{{0, 0, 20, 30}, {5, 0, 20, 12}, {10, 0, 20, 12}}
                                  << QList<int>{0, 3, 4};
  }

  void stagger_rows_table() {
    QFETCH(QList<QRectF>, labels);
    QFETCH(QList<int>, rows);
    const std::vector<QRectF> in(labels.begin(), labels.end());
    const std::vector<int> got = stagger_rows(in, 2.0);
    QCOMPARE(QList<int>(got.begin(), got.end()), rows);
  }

  void carbon_text_format() {
    CarbonQuality q;
    q.material = "graphene";
    q.grade = "优";
    q.grade_reason = "I_D/I_G=0.05 < 0.1，几乎无缺陷";
    // The values carry more digits than are printed, so rounding shows: 0.0512 becomes 0.051,
    // 2.4567 becomes 2.457 and the width of 14.256 becomes 14.26.
    q.id_over_ig = 0.0512;
    q.i2d_over_ig = 2.4567;
    q.g_fwhm = 14.256;
    q.layers_estimate = "单层";
    // The last peak is not found, yet it keeps its line, marked × and with zeros for height and
    // width.
    q.peaks = {{"D", 1345.04, 12.345, 22.5, true},
               {"G", 1582.96, 1000.0, 14.256, true},
               {"D+G", 2940.0, 0.0, 0.0, false}};
    QCOMPARE(raman_window_text::format_carbon(q),
             QString("物质类型：石墨烯\n评级：优\n理由：I_D/I_G=0.05 < 0.1，几乎无缺陷\n"
                     "I_D/I_G  = 0.051\nI_2D/I_G = 2.457\nG 峰 FWHM = 14.26 cm⁻¹\n层数估计：单层\n\n"
                     "─── 特征峰 ───\n"
                     "  [✓] D     中心= 1345.0 cm⁻¹  强度=  12.35  FWHM= 22.50 cm⁻¹\n"
                     "  [✓] G     中心= 1583.0 cm⁻¹  强度=1000.00  FWHM= 14.26 cm⁻¹\n"
                     "  [×] D+G   中心= 2940.0 cm⁻¹  强度=   0.00  FWHM=  0.00 cm⁻¹"));
    CarbonQuality cnt;
    cnt.material = "cnt";
    // 248 / 186 is 1.3333, printed as 1.333. The grade is left unset here, and the text then shows
    // 差.
    cnt.cnt_diameter_nm = 248.0 / 186.0;
    cnt.grade_reason = "x";
    QVERIFY(
        raman_window_text::format_carbon(cnt).startsWith("物质类型：碳纳米管\n评级：差\n理由：x\n"
                                                         "CNT 直径估算：1.333 nm（d = 248/ω_RBM）\n"));
    cnt.cnt_diameter_nm = 0.0;  // a zero diameter is not printed
    QVERIFY(!raman_window_text::format_carbon(cnt).contains("CNT"));
    QCOMPARE(raman_window_text::material_display("unknown"), QString("未识别"));
    QCOMPARE(raman_window_text::material_display("graphite"), QString("石墨"));
    // A material without a display name is returned as its own key.
    QCOMPARE(raman_window_text::material_display("amorphous"), QString("amorphous"));
  }

  void closing_disconnects_and_ends_raman_mode() {
    RamanWindow& w = open();
    walk_to_measuring();
    feed(graphene_frame());
    // Set up before the click, since a spy records just the signals sent after it was made.
    QSignalSpy closed(&w, &RamanWindow::closed);
    click("btn_close");
    QCOMPARE(closed.count(), 1);
    QVERIFY(!manager_->is_raman_active());
    QVERIFY(!w.isVisible());
    // auto without a reference makes a copy, so the comparison below is with the data as it was at
    // closing, even if the window changes its own.
    const auto before = w.measured_net();
    feed(graphite_frame());
    QCOMPARE(w.measured_net(), before);
    // The session outlives the window.
    QCOMPARE(w.session()->get_state(), RamanWizardState::MEASURING);
  }

  // The session outlives the window: a window opened again goes on at the
  // session's step, with what that step needs, instead of at step 1.
  void reopened_window_continues_at_the_session_step_data() {
    // The steps add up: a row with 3 also performs what rows 1 and 2 do.
    QTest::addColumn<int>("steps");  // how far the first window went
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("dark_status");
    QTest::addColumn<bool>("dark_next");
    QTest::addColumn<bool>("recalibrate");
    QTest::newRow("laser set") << 1 << "page_dark"
                               << "当前步骤：Step 2 / 4 — 采集暗背景"
                               << "状态：尚未保存背景" << false << false;
    QTest::newRow("dark saved") << 2 << "page_dark"
                                << "当前步骤：Step 2 / 4 — 采集暗背景"
                                << "状态：已保存背景（2048 点）" << true << false;
    // An empty dark status tells the test to skip the checks on the dark page, so the dark_next
    // value of this row is not used.
    QTest::newRow("dark confirmed") << 3 << "page_silicon"
                                    << "当前步骤：Step 3 / 4 — 硅片 520 cm⁻¹ 校正"
                                    << "" << false << false;
    QTest::newRow("measuring") << 4 << "page_measure"
                               << "当前步骤：Step 4 / 4 — 拉曼测试"
                               << "" << false << true;
  }
  void reopened_window_continues_at_the_session_step() {
    QFETCH(int, steps);
    QFETCH(QString, page);
    QFETCH(QString, state);
    QFETCH(QString, dark_status);
    QFETCH(bool, dark_next);
    QFETCH(bool, recalibrate);
    open();
    click("btn_setup_next");
    if (steps >= 2) {
      feed(dark_frame());
      click("btn_save_dark");
    }
    if (steps >= 3) click("btn_dark_next");
    if (steps >= 4) {
      feed(silicon_frame());
      click("btn_si_apply");
      click("btn_si_next");
    }
    click("btn_close");
    QVERIFY(!manager_->is_raman_active());

    // Opened again on the same manager, as F4 does.
    auto again = std::make_unique<RamanWindow>(manager_.get(), nullptr, lib_dir());
    again->set_prompter(prompter_.get());
    again->resize(1200, 720);
    again->show();
    // The closed window is destroyed here, after the new one was built, so for a moment both exist
    // on the same manager.
    win_ = std::move(again);
    RamanWindow& w = *win_;
    // The fetched variables page and state hide the helpers of the same names, hence the namespace
    // and the this-> on the next line.
    QCOMPARE(bl::test::page(&w), page);
    QCOMPARE(this->state(), state);
    QCOMPARE(button(&w, "btn_recalibrate")->isEnabled(), recalibrate);
    if (!dark_status.isEmpty()) {
      QCOMPARE(label_text(&w, "lbl_dark_status"), dark_status);
      QCOMPARE(button(&w, "btn_dark_next")->isEnabled(), dark_next);
    }
    if (steps < 4) return;
    // Measuring goes on: the pipeline converts again, matching and carbon
    // analysis work on the next frame without laser, dark and silicon again.
    QVERIFY(manager_->is_raman_active());
    feed(graphene_frame());
    QVERIFY(w.has_measured());
    // Counted before the clicks: if matching or the analysis raised a "no spectrum yet" box, the
    // number would grow.
    const size_t boxes = prompter_->boxes.size();
    click("btn_rematch");
    click("btn_carbon_analyze");
    QCOMPARE(prompter_->boxes.size(), boxes);
    QVERIFY2(child<QPlainTextEdit>(&w, "text_carbon_result")->toPlainText().startsWith("物质类型：石墨烯"),
             qPrintable(child<QPlainTextEdit>(&w, "text_carbon_result")->toPlainText()));
  }

  void f4_opens_one_window_and_forgets_it_on_close() {
    // Set up without open(), because the main window has to create the Raman window itself.
    manager_ = std::make_unique<AppManager>();
    manager_->register_module("raman_session", std::make_shared<RamanSession>());
    manager_->load_settings(tmp_->filePath("settings.json"));
    // The window's library lives under the working directory.
    const QString old = QDir::currentPath();
    // The folder is changed so that the library, data/raman_library relative to it, is made in the
    // test's own folder.
    QDir::setCurrent(tmp_->path());
    {
      // The inner block destroys the main window while the working directory is still the
      // temporary one and the manager is still alive.
      MainWindow main;
      main.attach_manager(manager_.get());
      main.show();
      QApplication::setActiveWindow(&main);
      QVERIFY(QTest::qWaitForWindowActive(&main));
      QTest::keyClick(&main, Qt::Key_F4);
      // QPointer turns null when the window is deleted, so it can be tested after closing without
      // touching freed memory.
      QPointer<RamanWindow> first = main.raman_window();
      QVERIFY(first);
      // The Raman window may have become the active one on opening; the main window must be active
      // again for its F4 shortcut to react.
      QApplication::setActiveWindow(&main);
      QTest::keyClick(&main, Qt::Key_F4);
      QCOMPARE(main.raman_window(), first.data());
      QCOMPARE(main.findChildren<RamanWindow*>().size(), 1);
      QVERIFY(QDir(tmp_->filePath("data/raman_library/spectra")).exists());
      // The main window names the session's step in words, not by its key.
      manager_->set_raman_active(false);
      // No step was taken yet, so the session is still at choosing the laser.
      QCOMPARE(main.statusBar()->currentMessage(), QString("拉曼状态：选择激光波长"));

      first->close();
      QVERIFY(!main.raman_window());
      QTRY_VERIFY(!first);  // deleted once closed
      main.findChild<QAction*>("action_raman_window")->trigger();
      QVERIFY(main.raman_window());
      QVERIFY(main.raman_window() != nullptr && main.raman_window()->isVisible());
      main.close();
    }
    QDir::setCurrent(old);
  }
};

QTEST_MAIN(RamanWindowTest)
#include "raman_window_test.moc"
