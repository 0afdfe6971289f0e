// The Raman window against the substitute driver's Raman bench: laser off for
// the dark, the silicon wafer for the calibration, then the carbon samples,
// each graded through the window as a user would, for several noise seeds.
#include <QDir>
#include <QPixmap>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

#include "driver_session.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "raman/raman_ops.h"
#include "raman/raman_session.h"
#include "raman_window_fixture.h"

using namespace bl;
using namespace bl::test;

// Two tests drive a real RamanWindow by mouse clicks while a DriverSession feeds frames through
// its AppManager. One walks the wizard into library matching and a second window, the other checks
// numbers and grades for three seeds. Both follow the same order: save the dark before the laser
// goes on, apply silicon before measuring, and after each sample change wait for new frames before
// clicking. A lambda on frame_ready counts the usable frames, and the waits poll that count while
// the event loop runs.
class RamanWindowDriverTest : public QObject {
  Q_OBJECT

  // With BL_SCREENSHOT_DIR set (tests/ui/take_screenshots.sh) the window is
  // also saved as a PNG.
  static void shot(QWidget& w, const QString& name) {
    // Running the event loop for 80 ms lets pending layout and paint events finish, so the grab
    // shows the window's current state.
    QTest::qWait(80);
    const QPixmap pm = w.grab();
    QVERIFY(!pm.isNull());
    const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
    // Without the variable the grab is still made and checked; only the saving is left out.
    if (!dir.isEmpty()) QVERIFY(pm.save(QDir(dir).filePath(name + ".png")));
  }

 private slots:
  // Each step, then the measuring page with a live graphene spectrum, a
  // library overlay and the carbon peak marks.
  void steps_render() {
    // The laser starts off because the dark is taken first; later laser and sample changes go
    // through bench.bench().
    DriverSession bench({"--source", "raman", "--devices", "vis", "--laser", "off", "--bench-stdin", "--seed",
                         "5", "--max-rate", "25"});
    AppManager& m = bench.manager();
    QTemporaryDir lib;
    RamanWindow w(&m, nullptr, lib.path());
    RecordingPrompter prompter;
    w.set_prompter(&prompter);
    w.resize(1280, 760);
    w.show();
    // Frames are counted only when exposed after the last bench change the
    // driver acknowledged: frames still in flight show the sample before it.
    int frames = 0;
    // Zero until the first bench change, so the frames for the setup and dark steps count without
    // any command having been sent.
    qint64 changed_at_ms = 0;
    connect(&m, &AppManager::frame_ready, &w, [&](const FramePtr& f) {
      if (!f->empty() && f->front().timestamp * 1000.0 > double(changed_at_ms)) ++frames;
    });
    // Waits for k frames beyond those already counted: with 6 counted, wait_frames(4) waits for
    // 10. Frames that arrived before the call never satisfy it.
    auto wait_frames = [&frames](int k) {
      const int target = frames + k;
      QTRY_VERIFY_WITH_TIMEOUT(frames >= target, 10000);
    };
    // Moves the cut-off to the driver's acknowledgement time in milliseconds; frame timestamps are
    // in seconds, hence the factor 1000 in the counter. After two changes in a row, only frames
    // later than the second one count.
    auto change_bench = [&](const QString& command) {
      changed_at_ms = bench.bench(command);
      QVERIFY2(changed_at_ms > 0, qPrintable("no acknowledgement of " + command));
    };
    auto click = [&w](const char* name) { QTest::mouseClick(button(&w, name), Qt::LeftButton); };
    // The driver connects asynchronously, so acquisition starts only once the pipe client reports
    // a channel.
    QTRY_VERIFY_WITH_TIMEOUT(m.pipe_client() && !m.pipe_client()->connected_channels().empty(), 15000);
    m.start_acquisition();
    wait_frames(2);
    shot(w, "raman_1_laser");
    click("btn_setup_next");
    wait_frames(2);
    click("btn_save_dark");
    shot(w, "raman_2_dark");
    click("btn_dark_next");
    change_bench("laser on");
    change_bench("sample silicon");
    wait_frames(4);
    click("btn_si_apply");
    shot(w, "raman_3_silicon");
    click("btn_si_next");
    change_bench("sample graphite");
    wait_frames(4);
    // Queued before the click because the prompter answers at once from this queue; with the queue
    // empty it returns nullopt, as if the name box had been closed. The same name is expected as
    // the overlay's graph name below.
    prompter.texts = {QString("石墨 HOPG")};
    click("btn_add_to_lib");
    change_bench("sample graphene");
    wait_frames(4);
    click("btn_rematch");
    auto* list = child<QListWidget>(&w, "list_matches");
    // The library folder is a fresh temporary one, so the graphite just added is the only possible
    // match for graphene.
    QCOMPARE(list->count(), 1);
    list->setCurrentRow(0);
    w.chk_overlay()->setChecked(true);
    w.spin_y_offset()->setValue(0.2);
    wait_frames(1);
    QCOMPARE(graph_names(w.plot()), (QStringList{"当前谱", "石墨 HOPG"}));
    shot(w, "raman_4_measuring_overlay");
    m.stop_acquisition();
    // Lets events still queued after the stop be handled, so the analysis works on a spectrum that
    // no longer changes.
    QTest::qWait(100);
    child<QTabWidget>(&w, "tab_measure")->setCurrentWidget(child<QWidget>(&w, "tab_carbon"));
    click("btn_carbon_analyze");
    QVERIFY(dashed_line_count(w.plot()) >= 2);
    shot(w, "raman_5_carbon_marks");
    w.close();
    QVERIFY(!m.is_raman_active());

    // Opened again (F4 after closing): measuring goes on where it was.
    RamanWindow again(&m, nullptr, lib.path());
    again.set_prompter(&prompter);
    again.resize(1280, 760);
    again.show();
    // The second window shares the manager and library folder with the first, and no wizard button
    // was clicked in it, so landing here shows that the progress outlives a window.
    QCOMPARE(page(&again), QString("page_measure"));
    QCOMPARE(label_text(&again, "lbl_state"), QString("当前步骤：Step 4 / 4 — 拉曼测试"));
    QVERIFY(button(&again, "btn_recalibrate")->isEnabled());
    QVERIFY(m.is_raman_active());
    m.start_acquisition();
    // The counter is connected with the first window as context. That window is closed but not yet
    // destroyed, so frames are still counted.
    wait_frames(4);
    m.stop_acquisition();
    QTest::qWait(100);
    child<QTabWidget>(&again, "tab_measure")->setCurrentWidget(child<QWidget>(&again, "tab_carbon"));
    QTest::mouseClick(button(&again, "btn_carbon_analyze"), Qt::LeftButton);
    QVERIFY2(
        child<QPlainTextEdit>(&again, "text_carbon_result")->toPlainText().startsWith("物质类型：石墨烯"),
        qPrintable(child<QPlainTextEdit>(&again, "text_carbon_result")->toPlainText()));
    shot(again, "raman_6_reopened");
    again.close();
  }

  // Qt Test pairs this slot with the test by its _data suffix and runs the test once per row, each
  // time with a new driver and window.
  void bench_run_grades_every_sample_data() {
    QTest::addColumn<int>("seed");
    for (int seed : {11, 23, 37}) QTest::newRow(qPrintable(QString("seed %1").arg(seed))) << seed;
  }

  void bench_run_grades_every_sample() {
    QFETCH(int, seed);
    DriverSession bench({"--source", "raman", "--devices", "vis", "--laser", "off", "--bench-stdin", "--seed",
                         QString::number(seed), "--max-rate", "25"});
    AppManager& m = bench.manager();
    QTemporaryDir lib;
    RamanWindow w(&m, nullptr, lib.path());
    RecordingPrompter prompter;
    w.set_prompter(&prompter);
    w.show();
    // Frames are counted only when exposed after the last bench change the
    // driver acknowledged: frames still in flight show the sample before it.
    int frames = 0;
    qint64 changed_at_ms = 0;
    connect(&m, &AppManager::frame_ready, &w, [&](const FramePtr& f) {
      if (!f->empty() && f->front().timestamp * 1000.0 > double(changed_at_ms)) ++frames;
    });
    auto wait_frames = [&frames](int k) {
      const int target = frames + k;
      QTRY_VERIFY_WITH_TIMEOUT(frames >= target, 10000);
    };
    auto change_bench = [&](const QString& command) {
      changed_at_ms = bench.bench(command);
      QVERIFY2(changed_at_ms > 0, qPrintable("no acknowledgement of " + command));
    };
    auto click = [&w](const char* name) { QTest::mouseClick(button(&w, name), Qt::LeftButton); };

    QTRY_VERIFY_WITH_TIMEOUT(m.pipe_client() && !m.pipe_client()->connected_channels().empty(), 15000);
    m.start_acquisition();
    wait_frames(2);
    QVERIFY(w.has_raw_frame());
    // The raw frame has arrived, yet the plot must stay empty until the measuring step.
    QCOMPARE(w.plot()->graphCount(), 0);  // nothing drawn before measuring

    click("btn_setup_next");
    QCOMPARE(label_text(&w, "lbl_state"), QString("当前步骤：Step 2 / 4 — 采集暗背景"));
    wait_frames(2);
    click("btn_save_dark");
    QCOMPARE(label_text(&w, "lbl_dark_status"), QString("状态：已保存背景（2048 点）"));
    click("btn_dark_next");

    change_bench("laser on");
    change_bench("sample silicon");
    wait_frames(4);
    click("btn_si_apply");
    QVERIFY2(label_text(&w, "lbl_si_result").startsWith("检测到 Si 峰："),
             qPrintable(label_text(&w, "lbl_si_result")));
    // With a 532 nm laser the 520 cm⁻¹ line lies near 547.1 nm, where 1 nm spans about 33.4 cm⁻¹.
    // An error of 0.09 nm is therefore about 3.0 cm⁻¹, the middle of the accepted range.
    const double offset = w.session()->get_config().calibration_offset;
    // The bench's axis reads 0.09 nm short: about 3 cm⁻¹ at the silicon line.
    QVERIFY2(offset > 2.0 && offset < 4.0, qPrintable(QString::number(offset)));
    click("btn_si_next");
    QVERIFY(m.is_raman_active());
    wait_frames(3);
    QVERIFY(w.has_measured());
    // Searches the window's converted spectrum, so the offset must have been applied and not just
    // stored; an uncorrected axis would put the peak near 517.
    const auto si = find_si_peak(w.measured_shift(), w.measured_net());
    QVERIFY(si.has_value());
    QVERIFY2(std::abs(*si - 520.0) <= 0.5, qPrintable(QString::number(*si)));
    // Raman mode switched off behind the window's back: it converts the
    // frames itself, with the same calibrated axis.
    m.set_raman_active(false);
    wait_frames(3);
    const RamanFrame own = w.session()->process_frame(w.raw_wavelengths(), w.raw_counts());
    QCOMPARE(w.measured_shift(), own.raman_shift);
    // Back on for the grading below, and so that the last check sees close() switch it off.
    m.set_raman_active(true);

    // One row per bench sample. An empty optional is an expectation too: the result must then
    // carry no layer estimate or diameter.
    struct Expect {
      const char* sample;
      std::string material;
      QStringList grades;  // any of these
      std::optional<std::string> layers;
      std::optional<double> diameter_nm;
    };
    // The nanotube diameter works out as 248 / 186 = 1.333 nm; with the 0.03 tolerance, results
    // between about 1.303 and 1.363 pass.
    const std::vector<Expect> table{
        {"graphite", "graphite", {"优", "良"}, std::nullopt, std::nullopt},
        {"defective", "graphite", {"中", "差"}, std::nullopt, std::nullopt},
        {"graphene", "graphene", {"优", "良"}, std::string("单层"), std::nullopt},
        {"nanotube", "cnt", {"优", "良", "中"}, std::nullopt, 248.0 / 186.0},
    };
    for (const Expect& e : table) {
      change_bench(QString("sample ") + e.sample);
      // Without this wait the click could grade the previous sample, as acquisition keeps running
      // through the whole loop.
      wait_frames(4);
      click("btn_carbon_analyze");
      QVERIFY(w.carbon_result().has_value());
      const CarbonQuality& q = *w.carbon_result();
      const QString text = child<QPlainTextEdit>(&w, "text_carbon_result")->toPlainText();
      const QString where = QString("%1: %2").arg(e.sample, text);
      QVERIFY2(q.material == e.material, qPrintable(where));
      QVERIFY2(e.grades.contains(QString::fromStdString(q.grade)), qPrintable(where));
      // Comparing optionals covers both cases: two empty ones are equal, an empty and a filled one
      // are not.
      QVERIFY2(q.layers_estimate == e.layers, qPrintable(where));
      // Presence is compared first, so the dereference on the next line only happens when both
      // values exist.
      QVERIFY2(q.cnt_diameter_nm.has_value() == e.diameter_nm.has_value(), qPrintable(where));
      if (e.diameter_nm) QVERIFY2(std::abs(*q.cnt_diameter_nm - *e.diameter_nm) < 0.03, qPrintable(where));
    }
    m.stop_acquisition();
    w.close();
    QVERIFY(!m.is_raman_active());
  }
};

QTEST_MAIN(RamanWindowDriverTest)
#include "raman_window_driver_test.moc"
