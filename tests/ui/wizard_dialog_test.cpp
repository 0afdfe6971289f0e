// The setup wizard: navigation and results without devices, then every mode
// against the substitute driver, fresh frames at long exposures, the
// silicon line of a Raman bench, calibration files and a dying driver.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QtTest>

#include "driver_session.h"
#include "main_window_fixture.h"
#include "manager/pipe_client.h"
#include "wizard_dialog.h"

using namespace bl;

namespace {

using W = WizardDialog;

// Presses the wizard's named buttons and checks what its accessors report: mode, page, spectra,
// integration times and calibration files. Some tests use a wizard without a manager; the others
// start a driver session, wait in connected() for its channels and then give the wizard the
// manager before the device list. Where boxes matter, a scripted prompter records them and
// supplies the paths of files to open. The session is declared before the wizard, so the wizard is
// destroyed first, while its manager still exists.
const DeviceList TWO = {{"BLV24A0417", "BL-VIS2048", 0}, {"BLN24B0233", "BL-NIR512", 1}};

template <class T>
T* c(QObject& o, const char* name) {
  T* x = o.findChild<T*>(name);
  if (!x) qFatal("no widget %s", name);
  return x;
}

// Picks a mode by the end of its button's name: "raman" checks radio_raman. The key must belong to
// an existing button, since the result of the lookup is used directly.
void choose(W& w, const char* key) {
  w.findChild<QRadioButton*>(QString("radio_") + key)->setChecked(true);
}

// Waits until the pipe client knows `n` channels.
bool connected(test::DriverSession& s, size_t n) {
  const auto pc = s.manager().pipe_client();
  QElapsedTimer t;
  t.start();
  // Polls for up to 15 s. qWait keeps the event loop running so that news from the driver can
  // arrive, which a plain sleep would block. The count must match exactly, and a session without a
  // pipe client waits out the time and gives false.
  while (t.elapsed() < 15000) {
    if (pc && pc->connected_channels().size() == n) return true;
    QTest::qWait(50);
  }
  return false;
}

}  // namespace

class WizardDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void navigation_follows_the_mode_table() {
    W w;
    w.set_devices(TWO, {{0, 25}});
    QCOMPARE(w.selected_mode(), QString("未知"));
    QVERIFY(!c<QPushButton>(w, "btn_next")->isEnabled());
    QVERIFY(!c<QPushButton>(w, "btn_prev")->isEnabled());
    QVERIFY(!c<QPushButton>(w, "btn_finish")->isEnabled());
    // isHidden() and not isVisible(): the dialog is not shown here, so isVisible() would be false
    // for all its children.
    QVERIFY(c<QWidget>(w, "irr_import_widget")->isHidden());
    QCOMPARE(c<QLabel>(w, "lbl_bg_status")->text(), QString("（尚未采集背景）"));

    // last_page is where the second Next leads. irr_area says whether the calibration part is
    // shown and is compared just for modes that end on PAGE_DONE.
    struct Row {
      const char* key;
      const char* label;
      int last_page;
      bool irr_area;
    };
    const Row rows[] = {{"background", "扣背景", W::PAGE_DONE, false},
                        {"irradiance", "辐照度", W::PAGE_DONE, true},
                        {"raman", "拉曼", W::PAGE_RAMAN, false},
                        {"transmittance", "透过率", W::PAGE_REFERENCE, false},
                        {"reflectance", "反射率", W::PAGE_REFERENCE, false},
                        {"absorbance", "吸收度", W::PAGE_REFERENCE, false}};
    // One wizard serves all rows, so each row has to walk back to the mode page before the next
    // one chooses.
    for (const Row& r : rows) {
      choose(w, r.key);
      QCOMPARE(w.selected_mode(), QString(r.label));
      QVERIFY2(c<QPushButton>(w, "btn_next")->isEnabled(), r.key);
      c<QPushButton>(w, "btn_next")->click();
      QCOMPARE(w.current_page(), int(W::PAGE_BACKGROUND));
      QVERIFY(c<QPushButton>(w, "btn_next")->isEnabled());  // the background is optional
      QVERIFY(!c<QPushButton>(w, "btn_finish")->isEnabled());
      c<QPushButton>(w, "btn_next")->click();
      QCOMPARE(w.current_page(), r.last_page);
      QVERIFY(c<QPushButton>(w, "btn_next")->isHidden());
      QVERIFY(c<QPushButton>(w, "btn_finish")->isEnabled());
      if (r.last_page == W::PAGE_DONE) QCOMPARE(!c<QWidget>(w, "irr_import_widget")->isHidden(), r.irr_area);
      // All three kinds of last page count as step 3, which is highlighted while it is current;
      // step 1 turns green once it is passed.
      QCOMPARE(c<QLabel>(w, "lbl_step3_indicator")->styleSheet(),
               QString("color: #4A90D9; font-weight: bold;"));
      // Back from any last page returns to the background page, then to the modes.
      c<QPushButton>(w, "btn_prev")->click();
      QCOMPARE(w.current_page(), int(W::PAGE_BACKGROUND));
      QCOMPARE(c<QLabel>(w, "lbl_step1_indicator")->styleSheet(), QString("color: #3CB371;"));
      c<QPushButton>(w, "btn_prev")->click();
      QCOMPARE(w.current_page(), int(W::PAGE_MODE));
    }
  }

  void integration_rows_and_the_final_map() {
    W w;
    // Channel 3 follows channel 0, so a lookup by list position would miss it: rows are keyed by
    // channel number. The second device has no model name, which makes its tool tip fall back to
    // the channel's name.
    const DeviceList devices = {{"S1", "BL-VERYLONGMODELNAME", 0}, {"S2", "", 3}};
    w.set_devices(devices, {{0, 40}});
    QCOMPARE(w.integration_spin("bg", 0)->value(), 40);
    QCOMPARE(w.integration_spin("bg", 3)->value(), 10);  // no entry: 10 ms
    QCOMPARE(w.integration_spin("si", 3)->toolTip(), QString("通道3 (通道3) 积分时间"));
    QCOMPARE(w.integration_spin("ref", 0)->toolTip(), QString("通道0 (BL-VERYLONGMODELNAME) 积分时间"));
    // The row label cuts the model to 12 characters, BL-VERYLONGMODELNAME to BL-VERYLONGM, while
    // the tool tip above keeps it whole.
    QVERIFY(c<QWidget>(w, "integ_container_bg")->findChildren<QLabel*>().first()->text() ==
            "CH0(BL-VERYLONGM) 积分:");
    // Building the rows again replaces them.
    w.set_devices(devices, {{0, 40}});
    // Two devices give two spin boxes; 4 would mean that the old rows still hang in the container.
    // The count is taken with no event loop in between.
    QCOMPARE(c<QWidget>(w, "integ_container_bg")->findChildren<QSpinBox*>().size(), 2);

    w.integration_spin("bg", 0)->setValue(11);
    w.integration_spin("si", 0)->setValue(22);
    w.integration_spin("ref", 0)->setValue(33);
    struct Row {
      const char* mode;
      int expected;
    };
    // Raman takes the silicon row and transmittance the reference row. Background and irradiance
    // end on PAGE_DONE, and the background row counts for them.
    for (const Row& r :
         {Row{"raman", 22}, Row{"transmittance", 33}, Row{"background", 11}, Row{"irradiance", 11}}) {
      // From the second row on, the mode changes while the wizard still stands on the last page of
      // the row before; Prev then leads back to the mode page and two Nexts to the new last page.
      choose(w, r.mode);
      while (w.current_page() != W::PAGE_MODE) c<QPushButton>(w, "btn_prev")->click();
      c<QPushButton>(w, "btn_next")->click();
      c<QPushButton>(w, "btn_next")->click();
      QCOMPARE(w.final_integration_map().at(0), r.expected);
    }
  }

  void laser_text_and_silicon_without_a_frame() {
    ScriptedPrompter prompter;
    W w(nullptr, &prompter);
    struct Row {
      const char* text;
      double nm;
    };
    // Spaces around a number are ignored; text that is no positive number falls back to 532. "nan"
    // needs its own refusal, because Qt parses it as a valid double.
    for (const Row& r : {Row{"785.0", 785.0}, Row{" 633 ", 633.0}, Row{"abc", 532.0}, Row{"", 532.0},
                         Row{"-5", 532.0}, Row{"nan", 532.0}}) {
      c<QComboBox>(w, "combo_laser_nm")->setEditText(r.text);
      QCOMPARE(w.laser_nm(), r.nm);
    }
    c<QPushButton>(w, "btn_apply_si")->click();
    QCOMPARE(prompter.last("info")->text, QString("请先点击\"采集硅片\"检测硅峰。"));
    c<QPushButton>(w, "btn_skip_si")->click();
    QCOMPARE(w.si_offset_nm(), 0.0);
    QCOMPARE(c<QLabel>(w, "lbl_si_result")->text(), QString("（已跳过硅片校正，偏移量=0）"));
    // Without a manager there is no frame to take.
    c<QPushButton>(w, "btn_acquire_bg")->click();
    QCOMPARE(prompter.last("info")->text,
             QString("未检测到谱线帧。\n请先在主界面按 F6 开始连续采集，再点击此按钮。"));
    QVERIFY(!w.background_spectrum());
  }

  // Every mode from start to Finish against the driver, with what each run
  // reports; going back and changing the mode keeps what was acquired.
  void every_mode_against_the_driver() {
    test::DriverSession session;
    QVERIFY(connected(session, 2));
    AppManager& m = session.manager();
    ScriptedPrompter prompter;
    W w(nullptr, &prompter);
    w.set_manager(&m);
    w.set_devices(TWO, {{0, 20}, {1, 30}});

    choose(w, "transmittance");
    c<QPushButton>(w, "btn_next")->click();
    c<QPushButton>(w, "btn_acquire_bg")->click();
    // Checked straight after the click, so the button's handler must wait for the frame itself and
    // return only when the spectrum is stored.
    QVERIFY(w.background_spectrum());
    // background_spectrum() is one channel's wavelengths and intensities, here the 2048 points of
    // channel 0; the 512 values of channel 1 are reached through the manager's darks.
    QCOMPARE(w.background_spectrum()->first.size(), std::size_t{2048});
    QVERIFY(c<QLabel>(w, "lbl_bg_status")->text().startsWith("✓ 背景已采集  "));
    // The range and points of both channels, not of the first alone.
    QVERIFY2(c<QLabel>(w, "lbl_bg_status")->text().endsWith("nm  2048 + 512 点（共 2 个通道）"),
             qPrintable(c<QLabel>(w, "lbl_bg_status")->text()));
    QVERIFY2(c<QLabel>(w, "lbl_bg_status")->text().contains("–1700."),
             qPrintable(c<QLabel>(w, "lbl_bg_status")->text()));
    // The darks of every channel are in the manager at once.
    const auto darks = m.dark_spectra();
    QCOMPARE(darks.size(), std::size_t{2});
    QCOMPARE(darks.at(0), w.background_spectrum()->second);
    QCOMPARE(darks.at(1).size(), std::size_t{512});
    QCOMPARE(w.canvas("bg")->graphCount(), 2);

    c<QPushButton>(w, "btn_next")->click();
    QCOMPARE(w.current_page(), int(W::PAGE_REFERENCE));
    c<QPushButton>(w, "btn_acquire_ref")->click();
    QCOMPARE(w.reference_spectra().size(), std::size_t{2});
    // The single reference is the entry of channel 0 in the map of all channels.
    QCOMPARE(w.reference_spectrum()->second, w.reference_spectra().at(0).second);
    QVERIFY(c<QLabel>(w, "lbl_ref_status")->text().startsWith("✓ 参考光谱已采集"));

    // Change to irradiance: the background and the reference stay.
    c<QPushButton>(w, "btn_prev")->click();
    c<QPushButton>(w, "btn_prev")->click();
    choose(w, "irradiance");
    c<QPushButton>(w, "btn_next")->click();
    c<QPushButton>(w, "btn_next")->click();
    QVERIFY(!c<QWidget>(w, "irr_import_widget")->isHidden());
    for (const QString& f : test::DriverSession::shipped_irr_files()) {
      prompter.open_paths.push_back(f);
      c<QPushButton>(w, "btn_load_irr_wizard")->click();
    }
    QCOMPARE(w.irr_files().size(), std::size_t{2});
    QCOMPARE(c<QLabel>(w, "lbl_irr_files_wizard")->text(),
             QString("BL-NIR512_BLN24B0233.irr\nBL-VIS2048_BLV24A0417.irr"));
    QVERIFY(c<QPushButton>(w, "btn_clear_irr_wizard")->isEnabled());
    QVERIFY(w.background_spectrum());
    QCOMPARE(w.reference_spectra().size(), std::size_t{2});
    QCOMPARE(w.selected_mode(), QString("辐照度"));
    QCOMPARE(w.final_integration_map(), (std::map<int, int>{{0, 20}, {1, 30}}));
    QVERIFY(w.uv_fiber_correction());
    c<QPushButton>(w, "btn_clear_irr_wizard")->click();
    QVERIFY(w.irr_files().empty());
    QCOMPARE(c<QLabel>(w, "lbl_irr_files_wizard")->text(), QString("未加载定标文件"));

    // Acquiring the reference again replaces it.
    c<QPushButton>(w, "btn_prev")->click();
    c<QPushButton>(w, "btn_prev")->click();
    choose(w, "absorbance");
    c<QPushButton>(w, "btn_next")->click();
    c<QPushButton>(w, "btn_next")->click();
    const auto old_ref = w.reference_spectra().at(1).second;
    c<QPushButton>(w, "btn_acquire_ref")->click();
    QVERIFY(w.reference_spectra().at(1).second != old_ref);  // new noise, new frame

    c<QPushButton>(w, "btn_finish")->click();
    QCOMPARE(w.result(), int(QDialog::Accepted));
    // No hint was shown in the whole run; failed acquisitions report through an info box, as the
    // tests without frames show.
    QVERIFY(prompter.last("info") == nullptr);
  }

  // The frame shown before the request is never taken for the new one, even
  // when the exposure is longer than the usual wait.
  void a_fresh_frame_is_never_the_previous_one() {
    test::DriverSession session;
    QVERIFY(connected(session, 2));
    AppManager& m = session.manager();
    ScriptedPrompter prompter;
    W w(nullptr, &prompter);
    w.set_manager(&m);
    w.set_devices(TWO, {{0, 10}, {1, 10}});
    choose(w, "background");
    c<QPushButton>(w, "btn_next")->click();
    c<QPushButton>(w, "btn_acquire_bg")->click();
    // The frame to be told apart from the next one. Its 10 ms exposure is checked so that 1400 and
    // 1200 ms below can only come from a new frame.
    const FramePtr before = m.get_latest_frame();
    QVERIFY(before && before->size() == 2);
    QCOMPARE(before->front().integration_ms, 10.0);

    w.integration_spin("bg", 0)->setValue(1400);
    w.integration_spin("bg", 1)->setValue(1200);
    c<QPushButton>(w, "btn_acquire_bg")->click();
    const FramePtr after = m.get_latest_frame();
    QVERIFY(after != before);
    QCOMPARE(after->at(0).integration_ms, 1400.0);
    QCOMPARE(after->at(1).integration_ms, 1200.0);
    // Both the wizard's background and the manager's dark of channel 1 must hold this frame's
    // values, not those of the first acquisition.
    QCOMPARE(w.background_spectrum()->second, after->front().intensities);
    QCOMPARE(m.dark_spectra().at(1), after->at(1).intensities);
    QVERIFY(prompter.last("info") == nullptr);
  }

  // A Raman bench with a silicon wafer under a 532 nm laser: the line is
  // found near 547 nm and the offset is the bench's small axis error.
  void silicon_line_of_a_raman_bench() {
    test::DriverSession session({"--source", "raman", "--raman-sample", "silicon", "--devices", "vis"});
    QVERIFY(connected(session, 1));
    ScriptedPrompter prompter;
    W w(nullptr, &prompter);
    w.set_manager(&session.manager());
    w.set_devices({{"X", "BL-RAM2048", 0}}, {{0, 200}});
    choose(w, "raman");
    c<QPushButton>(w, "btn_next")->click();
    c<QPushButton>(w, "btn_next")->click();
    QCOMPARE(w.current_page(), int(W::PAGE_RAMAN));
    c<QPushButton>(w, "btn_acquire_si")->click();
    QVERIFY(w.silicon_spectrum());
    QVERIFY(w.suspected_si_peak());
    // The silicon line lies about 520 cm⁻¹ below the laser: 1e7 / 532 - 520 = 18276.99 cm⁻¹, which
    // is 547.14 nm. The 0.6 nm leave room for the bench's axis error.
    QVERIFY2(std::abs(*w.suspected_si_peak() - 547.14) < 0.6,
             qPrintable(QString::number(*w.suspected_si_peak())));
    c<QPushButton>(w, "btn_apply_si")->click();
    QVERIFY(std::abs(w.si_offset_nm()) < 0.6);
    QVERIFY(c<QLabel>(w, "lbl_si_result")->text().startsWith("✓ 硅片校正完成  找到峰："));
    QVERIFY(c<QLabel>(w, "lbl_si_result")->text().contains("理论：547.14 nm"));

    // A laser whose silicon line lies beyond the bench's range: warned, the
    // frame is still kept and the earlier peak remembered.
    c<QComboBox>(w, "combo_laser_nm")->setEditText("785");
    // With 785 nm the same sum gives 12218.85 cm⁻¹ or 818.4 nm, the middle of the 808 to 828 nm
    // window named in the warning.
    c<QPushButton>(w, "btn_acquire_si")->click();
    QCOMPARE(prompter.last("warning")->text, QString("当前谱线不包含 808–828 nm 范围，无法检测硅峰。"));
    QVERIFY(w.silicon_spectrum());
    QVERIFY(w.suspected_si_peak());
    QCOMPARE(w.final_integration_map().at(0), 200);
  }

  void bad_calibration_files_leave_the_list_alone() {
    QTemporaryDir dir;
    ScriptedPrompter prompter;
    W w(nullptr, &prompter);
    w.set_devices(TWO, {});
    const QStringList shipped = test::DriverSession::shipped_irr_files();
    prompter.open_paths.push_back(shipped.front());
    w._load_irr();
    QCOMPARE(w.irr_files().size(), std::size_t{1});

    QFile junk(dir.filePath("junk.irr"));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("{not json");
    junk.close();
    QFile other(dir.filePath("other.irr"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    // Valid JSON, but the model is neither of those in TWO, and the refusal has to name it.
    other.write(R"({"Model":"XR-9000","Arguments":[500,600,700],"Values":[1,1,1]})");
    other.close();
    struct Row {
      QString path;
      QString contains;
    };
    // Unreadable content, a model that is not connected and a missing file all end in the same
    // critical box; the list must still hold its one entry after each.
    for (const Row& r : {Row{junk.fileName(), "无法加载 IRR 文件：\n"}, Row{other.fileName(), "XR-9000"},
                         Row{dir.filePath("missing.irr"), "无法加载 IRR 文件："}}) {
      prompter.open_paths.push_back(r.path);
      w._load_irr();
      QCOMPARE(prompter.last("critical")->title, QString("加载失败"));
      QVERIFY2(prompter.last("critical")->text.contains(r.contains),
               qPrintable(prompter.last("critical")->text));
      QCOMPARE(w.irr_files().size(), std::size_t{1});
    }
    QCOMPARE(c<QLabel>(w, "lbl_irr_files_wizard")->text(), QFileInfo(shipped.front()).fileName());
  }

  // The driver dies while the wizard is open: the user is told, the dialog
  // still navigates and finishes.
  void a_driver_dying_during_the_wizard() {
    test::DriverSession session;
    QVERIFY(connected(session, 2));
    ScriptedPrompter prompter;
    W w(nullptr, &prompter);
    w.set_manager(&session.manager());
    w.set_devices(TWO, {});
    choose(w, "reflectance");
    c<QPushButton>(w, "btn_next")->click();
    session.stop_driver();
    // The loss of the link is noticed through the event loop, so the test waits for it; clicking
    // sooner could meet a client that still counts as connected.
    QTRY_VERIFY_WITH_TIMEOUT(!session.manager().pipe_client()->is_connected(), 10000);
    c<QPushButton>(w, "btn_acquire_bg")->click();
    QVERIFY(prompter.last("info")->text.contains("与驱动的连接已断开"));
    QVERIFY(!w.background_spectrum());
    // Next stays open because the background is optional, and a reference that fails leaves the
    // map empty without blocking Finish.
    c<QPushButton>(w, "btn_next")->click();
    c<QPushButton>(w, "btn_acquire_ref")->click();
    QVERIFY(w.reference_spectra().empty());
    c<QPushButton>(w, "btn_finish")->click();
    QCOMPARE(w.result(), int(QDialog::Accepted));
  }

  void preview_draws_on_the_page_shown() {
    test::DriverSession session;
    QVERIFY(connected(session, 2));
    W w;
    w.set_manager(&session.manager());
    w.set_devices(TWO, {{0, 10}, {1, 10}});
    choose(w, "transmittance");
    c<QPushButton>(w, "btn_next")->click();
    c<QPushButton>(w, "btn_preview_bg")->click();
    QVERIFY(w.is_previewing());
    QTRY_COMPARE_WITH_TIMEOUT(w.canvas("bg")->graphCount(), 2, 5000);
    c<QPushButton>(w, "btn_next")->click();  // Next stops the preview
    QVERIFY(!w.is_previewing());
    QVERIFY(!c<QPushButton>(w, "btn_preview_bg")->isChecked());
    // The preview ended with the page it drew on, so nothing was drawn on the reference canvas.
    QCOMPARE(w.canvas("ref")->graphCount(), 0);
  }
};

// Supplies main() with the application object the widgets need and runs the private slots. The
// .moc include must follow the class, as Q_OBJECT stands in a .cpp file.
QTEST_MAIN(WizardDialogTest)
#include "wizard_dialog_test.moc"
