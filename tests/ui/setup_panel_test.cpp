// The main window around the setup wizard: the raw state it works in, the
// results applied per mode, Cancel restoring everything, Raman activation,
// cancelling the background, the dark update and its overlay, closing each
// kind of spectrum tab, and a restart.
#include <QFrame>
#include <QProgressBar>
#include <QRadioButton>
#include <QtTest>

#include "dark_update_overlay.h"
#include "driver_session.h"
#include "main_window_fixture.h"
#include "manager/pipe_client.h"
#include "setup_panel.h"
#include "wizard_dialog.h"

using namespace bl;

namespace {

// Looks a child up by type and object name together, so a widget that exists under that name with
// another type also counts as missing. qFatal then aborts the whole test program, which lets
// callers dereference the result unchecked. The widget still belongs to its window, so look it up
// again after making a new window.
template <class T>
T* c(QObject& o, const char* name) {
  T* x = o.findChild<T*>(name);
  if (!x) qFatal("no widget %s", name);
  return x;
}

// Texts come back in tab order, so comparing the list also catches an extra or misplaced tab. The
// indices given to _on_spectrum_tab_close are positions in this list.
QStringList tab_texts(MainWindow& w) {
  QStringList out;
  auto* tabs = c<QTabBar>(w, "tab_spectrum_view");
  for (int i = 0; i < tabs->count(); ++i) out << tabs->tabText(i);
  return out;
}

// The last number is the channel: 0 for the VIS device, 1 for the NIR device.
const DeviceList TWO = {{"BLV24A0417", "BL-VIS2048", 0}, {"BLN24B0233", "BL-NIR512", 1}};

// Feeds `f` into the manager shortly after the wizard asks for a frame.
void feed_soon(AppManager& m, const Frame& f) {
  // The timer fires only while events are being processed, so call this just before the wizard
  // call that waits for the frame. The frame is captured by value because a temporary argument is
  // gone by then. Passing the manager as context drops the timer if the manager is destroyed
  // first.
  QTimer::singleShot(30, &m, [&m, f] { m.on_frame_received(f); });
}

}  // namespace

// QObject has to be the first base for moc. QtTest runs the private slots in the order they are
// declared. Some tests use the fixture's window and manager with frames fed by hand; others start
// a DriverSession with a window of their own.
class SetupPanelTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

 private slots:
  // QtTest calls initTestCase once before the first test, cleanupTestCase once after the last, and
  // cleanup after each test, a failed one included.
  void initTestCase() { start_fixture(); }
  void cleanupTestCase() { finish_fixture(); }
  void cleanup() { close_window(); }

  // Finishing the wizard in each mode: tabs, view, switches and the locks.
  void finishing_each_mode() {
    // The first two fields steer the wizard run: the radio button to choose and whether a
    // reference is acquired. The others are what the window must show afterwards.
    struct Row {
      const char* key;
      bool reference;
      QStringList tabs;
      QString current;
      QString view;
      bool rta;
      bool info_box;
    };
    // Transmittance appears twice to separate the tab from the view. Without a reference the
    // transmittance tab still opens, but the view stays "raw", the R/T/A switch stays off and an
    // info box explains why.
    const Row rows[] = {
        {"background", false, {"原始谱线", "扣背景谱"}, "扣背景谱", "smooth", false, false},
        {"transmittance", true, {"原始谱线", "扣背景谱", "透过率谱"}, "透过率谱", "T", true, false},
        {"transmittance", false, {"原始谱线", "扣背景谱", "透过率谱"}, "透过率谱", "raw", false, true},
        {"reflectance", true, {"原始谱线", "扣背景谱", "反射率谱"}, "反射率谱", "R", true, false},
        {"absorbance", true, {"原始谱线", "扣背景谱", "吸收度谱"}, "吸收度谱", "A", true, false},
    };
    for (const Row& r : rows) {
      MainWindow& w = make_window();
      w._on_devices_changed(TWO);
      w.channel_spin(0)->setValue(30);
      // The runner stands in for the user at the dialog: _open_wizard calls it with the prepared
      // wizard and takes its return value as the dialog result. It captures locals by reference,
      // which holds because it runs inside the _open_wizard call of the same pass.
      w.setup().set_wizard_runner([&](WizardDialog& wiz) {
        wiz.findChild<QRadioButton*>(QString("radio_") + r.key)->setChecked(true);
        wiz._on_next();
        feed_soon(*manager_, two_channels(1));
        wiz._acquire_background();
        wiz._on_next();
        // The reference frame is built with 5000 where the background frame had 1, so the two
        // differ clearly.
        if (r.reference) {
          feed_soon(*manager_, two_channels(5000));
          wiz._acquire_reference();
        }
        return int(QDialog::Accepted);
      });
      w.setup()._open_wizard();
      QCOMPARE(tab_texts(w), r.tabs);
      QCOMPARE(current_tab(w), r.current);
      QCOMPARE(w.state().view_mode(), r.view);
      // The flags are dereferenced below, so the manager must report a value for them, not leave
      // them unset.
      const AlgoFlags f = manager_->algo_flags();
      QVERIFY2(*f.bg, r.key);
      QCOMPARE(*f.rta, r.rta);
      QCOMPARE(manager_->dark_spectra().size(), std::size_t{2});
      QVERIFY(c<QPushButton>(w, "btn_cancel_bg")->isEnabled());
      // Background subtraction needs a fixed integration time.
      QVERIFY(!c<QCheckBox>(w, "chk_auto_it")->isEnabled());
      // last() gives null when no box of that kind was shown, so this also fails on an unexpected
      // box in the other rows.
      QCOMPARE(prompter_->last("info") != nullptr, r.info_box);
      if (r.info_box)
        QCOMPARE(prompter_->last("info")->text,
                 QString("未采集参考光谱，无法进入\"透过率\"显示模式。\n\n请重新打开「操作向导」(F3)"
                         "，在\"采集参考\"页采集参考光谱后再完成向导。"));
      QVERIFY2(status(w).startsWith("操作向导完成，模式："), qPrintable(status(w)));
      // CH0 is the 30 ms set before the wizard ran and CH1 its untouched 100 ms. The text is
      // matched only up to the reference channels, which depend on the row.
      QVERIFY(status(w).contains("积分时间：CH0=30ms / CH1=100ms，dark通道=[0, 1]，ref通道="));
      QCOMPARE(w.channel_spin(0)->value(), 30);
    }
  }

  // Irradiance files from the wizard: calibration, stitching, averaging and
  // smoothing as irradiance measurements need them.
  void irradiance_files_from_the_wizard() {
    MainWindow& w = make_window();
    w._on_devices_changed(TWO);
    w.setup().set_wizard_runner([&](WizardDialog& wiz) {
      wiz.findChild<QRadioButton*>("radio_irradiance")->setChecked(true);
      wiz._on_next();
      feed_soon(*manager_, two_channels(1));
      wiz._acquire_background();
      wiz._on_next();
      for (const QString& f : test::DriverSession::shipped_irr_files()) {
        // Loading asks the prompter for a file, so one path is queued ahead of each call.
        prompter_->open_paths.push_back(f);
        wiz._load_irr();
      }
      return int(QDialog::Accepted);
    });
    w.setup()._open_wizard();
    QCOMPARE(c<QLabel>(w, "lbl_wizard_mode")->text(), QString("当前模式：辐照度"));
    QCOMPARE(tab_texts(w), QStringList({"原始谱线", "扣背景谱", "辐照谱"}));
    QCOMPARE(current_tab(w), QString("辐照谱"));
    QCOMPARE(manager_->irr_names().size(), std::size_t{2});
    QVERIFY(c<QCheckBox>(w, "chk_irr")->isChecked());
    QVERIFY(c<QCheckBox>(w, "chk_stitch")->isChecked());
    QCOMPARE(c<QSpinBox>(w, "spin_avg")->value(), 11);
    // The spin box and the manager are checked separately: the setting has to reach the
    // processing, not just the display.
    QCOMPARE(manager_->avg_count(), 11);
    QCOMPARE(w.channel_smooth_combo(1)->currentIndex(), 3);  // NIR
    QCOMPARE(w.channel_smooth_combo(0)->currentIndex(), 0);
    QVERIFY(!c<QCheckBox>(w, "chk_auto_it")->isEnabled());
    const AlgoFlags f = manager_->algo_flags();
    QVERIFY(*f.bg && *f.irr && *f.stitch);

    // Closing "扣背景谱" takes the irradiance tab and calibration with it.
    w.setup()._on_spectrum_tab_close(1);
    QCOMPARE(tab_texts(w), QStringList({"原始谱线"}));
    QCOMPARE(current_tab(w), QString("原始谱线"));
    // Closing must undo the wizard's work in the manager as well as in the tabs: names gone, both
    // switches off, and automatic integration time available again because no background is
    // subtracted.
    QVERIFY(manager_->irr_names().empty());
    QVERIFY(!*manager_->algo_flags().bg && !*manager_->algo_flags().irr);
    QVERIFY(!c<QPushButton>(w, "btn_cancel_bg")->isEnabled());
    QVERIFY(c<QCheckBox>(w, "chk_auto_it")->isEnabled());
    QCOMPARE(c<QLabel>(w, "lbl_wizard_mode")->text(), QString("当前模式：未设置"));
    QCOMPARE(status(w), QString("已关闭「扣背景谱」"));
  }

  // Closing each kind of tab switches off what the tab stood for.
  void closing_each_kind_of_tab() {
    MainWindow& w = make_window();
    w._on_devices_changed(TWO);
    // The darks go straight into the manager, without a wizard run. Their lengths differ because
    // the two channels have different pixel counts.
    manager_->set_dark(0, std::vector<double>(256, 1.0));
    manager_->set_dark(1, std::vector<double>(64, 1.0));

    // The irradiance tab: calibration off, the background tab stays.
    QTemporaryDir dir;
    prompter_->open_paths.push_back(write_irr(dir.filePath("cal.irr"), 400, 1000));
    w._load_irr_file();
    QCOMPARE(tab_texts(w), QStringList({"原始谱线", "扣背景谱", "辐照谱"}));
    QVERIFY(*manager_->algo_flags().irr);
    w.setup()._on_spectrum_tab_close(2);
    QCOMPARE(tab_texts(w), QStringList({"原始谱线", "扣背景谱"}));
    QCOMPARE(current_tab(w), QString("扣背景谱"));
    QVERIFY(!*manager_->algo_flags().irr);
    QVERIFY(manager_->irr_names().empty());
    QCOMPARE(w.calibration().irr_files().size(), std::size_t{0});

    // A transmittance tab: the R/T/A switch off.
    w.set_reference_spectra({{0, {axis(400, 1000, 256), std::vector<double>(256, 9.0)}}});
    // Only the R/T/A field is filled in. The tab is then opened directly, and it lands at index 2
    // again because the irradiance tab before it was closed.
    AlgoFlags on;
    on.rta = true;
    manager_->set_algo_flags(on);
    w.spectrum_view().show_mode_tab(SpectrumTab::Transmittance);
    w.setup()._on_spectrum_tab_close(2);
    QVERIFY(!*manager_->algo_flags().rta);
    QVERIFY(w.state().view_mode() != "T");

    // The Raman tab: Raman conversion off.
    manager_->set_raman_active(true);
    w.spectrum_view().show_mode_tab(SpectrumTab::Raman);
    w.setup()._on_spectrum_tab_close(2);
    QVERIFY(!manager_->is_raman_active());
    QCOMPARE(status(w), QString("已关闭「拉曼谱」"));
    // Tab 0 is never closed.
    w.setup()._on_spectrum_tab_close(0);
    QCOMPARE(tab_texts(w).first(), QString("原始谱线"));
  }

  // The wizard is accepted without a single frame. The Raman tab opens all the same, so a visible
  // tab does not mean that the manager has Raman active.
  void raman_activation_reports_its_stage() {
    MainWindow& w = make_window();  // a bare manager: no Raman session registered
    w._on_devices_changed(TWO);
    w.setup().set_wizard_runner([&](WizardDialog& wiz) {
      wiz.findChild<QRadioButton*>("radio_raman")->setChecked(true);
      wiz._on_next();
      wiz._on_next();
      return int(QDialog::Accepted);
    });
    w.setup()._open_wizard();
    QVERIFY(!manager_->is_raman_active());
    QCOMPARE(tab_texts(w), QStringList({"原始谱线", "扣背景谱", "拉曼谱"}));
    // The activation's failure is the last word in the status bar unless
    // the summary replaced it; the summary always says raman=False.
    QVERIFY2(status(w).contains("raman=False"), qPrintable(status(w)));
  }

  // Against the driver: a silicon bench under the Raman laser activates the
  // Raman session with the wizard's frames.
  void raman_activation_against_the_driver() {
    test::DriverSession session({"--source", "raman", "--raman-sample", "silicon", "--devices", "vis"});
    // Declared after the session, so the window is destroyed first, while the manager it is
    // attached to still exists.
    MainWindow w;
    w.set_prompter(std::make_unique<ScriptedPrompter>());
    w.attach_manager(&session.manager());
    // The channel rows appear only once the driver's devices are found, so the spin box is null
    // until then.
    QTRY_VERIFY_WITH_TIMEOUT(w.channel_spin(0), 15000);
    w.channel_spin(0)->setValue(200);
    w.setup().set_wizard_runner([&](WizardDialog& wiz) {
      wiz.findChild<QRadioButton*>("radio_raman")->setChecked(true);
      wiz._on_next();
      // No frame is fed here: the driver delivers it. The background comes first, then the silicon
      // frame, and only then is the silicon result applied.
      wiz._acquire_background();
      wiz._on_next();
      wiz._acquire_silicon();
      wiz._apply_silicon();
      return int(QDialog::Accepted);
    });
    w.setup()._open_wizard();
    QVERIFY2(session.manager().is_raman_active(), qPrintable(w.statusBar()->currentMessage()));
    QCOMPARE(current_tab(w), QString("拉曼谱"));
    QVERIFY(w.statusBar()->currentMessage().contains("raman=True"));
  }

  // Opening the wizard during acquisition at a long exposure and cancelling
  // it: the stream was quiet before the wizard ran, and afterwards darks,
  // switches and references are exactly what they were, acquisition runs.
  void cancel_restores_everything_and_waits_for_the_stop() {
    test::DriverSession session;
    AppManager& m = session.manager();
    MainWindow w;
    auto p = std::make_unique<ScriptedPrompter>();
    w.set_prompter(std::move(p));
    w.attach_manager(&m);
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(w.channel_spin(0) && w.channel_spin(1), 15000);
    // The longer exposure, 600 ms, is the bound for the silence checked after the wizard.
    w.channel_spin(0)->setValue(600);
    w.channel_spin(1)->setValue(500);
    // Constant values that a measured dark would not reproduce, so the exact comparison at the end
    // notices if the wizard's background stayed in place.
    const std::map<int, std::vector<double>> darks = {{0, std::vector<double>(2048, 7.0)},
                                                      {1, std::vector<double>(512, 3.0)}};
    m.set_dark_spectra(darks);
    AlgoFlags before;
    before.bg = true;
    before.smooth = true;
    before.smooth_level = 2;
    m.set_algo_flags(before);
    const std::map<int, std::pair<std::vector<double>, std::vector<double>>> refs = {
        {0, {{500.0, 600.0}, {1.0, 2.0}}}};
    w.set_reference_spectra(refs);

    w._continuous_acquire();
    // The stream has to be running before the wizard opens; otherwise the silence measured below
    // would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(m.get_latest_frame() && !m.get_latest_frame()->empty(), 10000);
    // Results are stored here and checked after the wizard closes, because QVERIFY and QCOMPARE
    // leave with a plain return, which a lambda returning int cannot do.
    double silent_at_open = 0.0;
    bool raw_inside = false;
    FramePtr wizard_frame;
    w.setup().set_wizard_runner([&](WizardDialog& wiz) {
      // An exposure under way when the stop is sent can still deliver a frame up to 600 ms later.
      // A silence of at least 600 ms on entry shows that the wizard was opened after that time had
      // passed.
      silent_at_open = m.pipe_client()->ms_since_last_spectrum();
      const AlgoFlags f = m.algo_flags();
      raw_inside =
          !*f.bg && !*f.smooth && m.dark_spectra().empty() && w.spectrum_view().reference_spectra().empty();
      wiz.findChild<QRadioButton*>("radio_background")->setChecked(true);
      wiz._on_next();
      // 300 ms differs from the stream's 600 and 500 ms, so the integration time in the frame
      // tells whose exposure it is.
      wiz.integration_spin("bg", 0)->setValue(300);
      wiz.integration_spin("bg", 1)->setValue(300);
      wiz._acquire_background();
      // Kept now, because acquisition resumes after Cancel and newer frames replace the latest
      // one.
      wizard_frame = m.get_latest_frame();
      return int(QDialog::Rejected);
    });
    w.setup()._open_wizard();
    QVERIFY2(silent_at_open >= 600.0, qPrintable(QString::number(silent_at_open)));
    QVERIFY(raw_inside);
    // The wizard's frame is its own exposure, not a leftover of the stream.
    QCOMPARE(wizard_frame->at(0).integration_ms, 300.0);
    QCOMPARE(m.dark_spectra(), darks);
    const AlgoFlags after = m.algo_flags();
    QVERIFY(*after.bg && *after.smooth);
    QCOMPARE(*after.smooth_level, 2);
    QCOMPARE(w.spectrum_view().reference_spectra(), refs);
    QVERIFY(m.is_acquiring());
    QVERIFY(c<QPushButton>(w, "btn_stop")->isEnabled());
    QVERIFY(!m.is_raman_active());
    w._stop_acquire();
  }

  void cancelling_the_background() {
    MainWindow& w = make_window();
    w._on_devices_changed(TWO);
    w.setup().set_wizard_runner([&](WizardDialog& wiz) {
      wiz.findChild<QRadioButton*>("radio_reflectance")->setChecked(true);
      wiz._on_next();
      feed_soon(*manager_, two_channels(1));
      wiz._acquire_background();
      wiz._on_next();
      return int(QDialog::Accepted);
    });
    w.setup()._open_wizard();
    // Cancelling by the button removes the background tab and the reflectance tab that builds on
    // it, but keeps the darks in the manager, unlike a restart, which empties them.
    c<QPushButton>(w, "btn_cancel_bg")->click();
    QCOMPARE(tab_texts(w), QStringList({"原始谱线"}));
    QVERIFY(!*manager_->algo_flags().bg);
    QCOMPARE(manager_->dark_spectra().size(), std::size_t{2});  // the darks stay
    QVERIFY(c<QPushButton>(w, "btn_view_smooth")->isEnabled());
    QVERIFY(c<QCheckBox>(w, "chk_auto_it")->isEnabled());
    QCOMPARE(c<QLabel>(w, "lbl_wizard_mode")->text(), QString("当前模式：未设置（已取消扣背景）"));
    QCOMPARE(status(w), QString("已取消扣背景，显示原始采集数据"));
  }

  // Puts the window into a used state first: spectra, a dark, an extra tab, a cursor and a running
  // acquisition. Restart has to clear all of these, while the integration time survives.
  void restart_returns_to_the_start() {
    MainWindow& w = make_window();
    w._on_devices_changed(TWO);
    w.channel_spin(0)->setValue(42);
    acquire_and_stop(w, two_channels());
    QVERIFY(!w.spectra().empty());
    manager_->set_dark(0, std::vector<double>(256, 1.0));
    w.spectrum_view().show_mode_tab(SpectrumTab::Background);
    w._on_cursor_click(600.0);
    // Restart is clicked while acquisition runs, so it has to stop it itself.
    c<QPushButton>(w, "btn_continuous")->click();
    c<QPushButton>(w, "btn_restart")->click();
    QVERIFY(!manager_->is_acquiring());
    QVERIFY(w.spectra().empty());
    QCOMPARE(w.cursor_count(), 0);
    QCOMPARE(tab_texts(w), QStringList({"原始谱线"}));
    QVERIFY(manager_->dark_spectra().empty());
    QCOMPARE(w.state().view_mode(), QString("raw"));
    QCOMPARE(w.state().signal_mode(), QString("direct"));
    QVERIFY(!w.state().live().channels);
    QCOMPARE(w.state().active_tool(), QString("pan"));
    QCOMPARE(w.channel_spin(0)->value(), 42);  // kept
    QCOMPARE(c<QLabel>(w, "lbl_wizard_mode")->text(), QString("当前模式：未设置"));
    QCOMPARE(status(w), QString("已重新开始：回到初始状态，可开始新的测试"));
  }

  // ---- the dark update ----

  void dark_update_needs_acquisition_and_times_out() {
    MainWindow& w = make_window();
    DarkUpdateOverlay& d = w.dark_update();
    c<QPushButton>(w, "btn_tool_update_dark")->click();
    QCOMPARE(status(w), QString("请先开始连续采集，并在遮光（不是关灯，仅遮光）状态下点击\"更新暗噪声\""));
    // There is no overlay object until an update has really started. Later in this test it exists
    // and is only hidden, which is why isVisible() is checked there.
    QVERIFY(!d.overlay());
    QCOMPARE(d.timeout_ms(), 8000);  // no channel rows

    w._on_devices_changed(TWO);
    struct Row {
      int a, b, timeout;
    };
    // The expected timeout is twice the longest integration time plus 3000 ms, but at least 8000.
    // So 5000 gives 13000, 2500 gives exactly 8000, and 2501 on both channels gives 8002, which
    // shows that the longest counts and not the sum.
    for (const Row& r : {Row{5000, 100, 13000}, Row{2500, 100, 8000}, Row{2501, 2501, 8002}}) {
      w.channel_spin(0)->setValue(r.a);
      w.channel_spin(1)->setValue(r.b);
      QCOMPARE(d.timeout_ms(), r.timeout);
    }

    // Acquiring, but no frame ever comes: the timeout cancels, the old darks stay.
    const std::map<int, std::vector<double>> darks = {{0, std::vector<double>(256, 4.0)}};
    manager_->set_dark_spectra(darks);
    // Started on the manager alone, with no driver behind it, so no frame arrives to advance the
    // count.
    manager_->start_acquisition();
    c<QPushButton>(w, "btn_tool_update_dark")->click();
    QVERIFY(d.is_active());
    QVERIFY(d.overlay()->isVisible());
    QCOMPARE(d.count_text(), QString("0 / 10 帧"));
    QCOMPARE(d.overlay()->objectName(), QString("darkUpdateOverlay"));
    // Called directly to spare the test the wait of about eight seconds.
    d._on_timeout();  // the single-shot timer fired
    QVERIFY(!d.overlay()->isVisible());
    QVERIFY(!manager_->is_dark_capture_pending());
    QCOMPARE(status(w),
             QString("更新暗背景已取消：长时间未收到采集帧，请确认光谱仪已连接且正处于连续采集状态"));
    QCOMPARE(manager_->dark_spectra(), darks);
    // A completion arriving after the cancel only says so.
    emit manager_->dark_updated(2);
    QVERIFY(!d.overlay()->isVisible());
    QCOMPARE(status(w), QString("暗噪声已更新（2 个通道，10 帧平均；积分时间不变）"));

    // Stopping acquisition while the overlay shows cancels the update.
    c<QPushButton>(w, "btn_tool_update_dark")->click();
    QVERIFY(d.is_active());
    // The stop goes to the manager, not through the window's button, and the state is checked
    // without waiting, so the overlay has to cancel within this call.
    manager_->stop_acquisition();
    QVERIFY(!d.is_active());
    QVERIFY(!manager_->is_dark_capture_pending());
    QCOMPARE(status(w), QString("采集已停止，更新暗背景已取消"));
  }

  void dark_update_completes_with_the_driver() {
    test::DriverSession session;
    AppManager& m = session.manager();
    MainWindow w;
    w.attach_manager(&m);
    w.resize(1400, 900);
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(w.channel_spin(0) && w.channel_spin(1), 15000);
    // Short exposures, so that the ten frames arrive well within the time allowed below.
    w.channel_spin(0)->setValue(10);
    w.channel_spin(1)->setValue(10);
    // All-zero darks, which real detector readings will not match, so a plain inequality proves
    // that both channels were replaced.
    const std::map<int, std::vector<double>> old = {{0, std::vector<double>(2048, 0.0)},
                                                    {1, std::vector<double>(512, 0.0)}};
    m.set_dark_spectra(old);
    w._continuous_acquire();
    c<QPushButton>(w, "btn_tool_update_dark")->click();
    DarkUpdateOverlay& d = w.dark_update();
    QVERIFY(d.is_active());
    QCOMPARE(w.statusBar()->currentMessage(), QString("正在更新暗噪声…请保持遮光（约需 10 帧）"));
    QTRY_COMPARE_WITH_TIMEOUT(d.count_text(), QString("10 / 10 帧 — 完成"), 10000);
    // The update is already over here although the overlay is still on screen with its final
    // count; it hides on its own a little later.
    QVERIFY(!d.is_active());
    const auto darks = m.dark_spectra();
    QCOMPARE(darks.size(), std::size_t{2});
    QVERIFY(darks.at(0) != old.at(0) && darks.at(1) != old.at(1));
    QCOMPARE(w.channel_spin(0)->value(), 10);
    // Centred in the plot, then hidden half a second after completion.
    QFrame* o = d.overlay();
    const QWidget* host = w.plot();
    // One pixel of tolerance covers the rounding when the spare width is odd.
    QVERIFY(std::abs(o->x() - (host->width() - o->width()) / 2) <= 1);
    QTRY_VERIFY_WITH_TIMEOUT(!o->isVisible(), 2000);
    w._stop_acquire();
  }
};

// Supplies main() with a QApplication. The class with Q_OBJECT is defined in this .cpp, so its moc
// output has to be included after it, or linking fails.
QTEST_MAIN(SetupPanelTest)
#include "setup_panel_test.moc"
