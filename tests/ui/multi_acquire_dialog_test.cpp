// Widget tests of the multi-acquire dialog under the offscreen platform: the
// refusals, runs against the substitute driver that end by themselves or by
// closing the window, time series with their trend, a driver that dies in a
// run, and how the main window opens the dialog. With BL_SCREENSHOT_DIR set
// (and -platform xcb) the running dialog is saved as PNGs for a look.
#include <qcustomplot.h>
#include <QAction>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cmath>

#include "common/durable_file.h"
#include "driver_session.h"
#include "main_window.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "multi_acquire_dialog.h"
#include "prompter.h"
#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_ops/spectrum_io.h"

using namespace bl;

namespace {

// Stands in for the real message boxes and folder chooser, which would wait for a user. Each box
// is stored in order in boxes, so a test can check how many came up and what they said, and also
// that none did.
class ScriptedPrompter : public Prompter {
 public:
  struct Box {
    QString kind, title, text;
  };
  std::vector<Box> boxes;
  // Returned as it stands by existing_directory; an empty string plays the user cancelling the
  // chooser.
  QString directory_answer;
  // One entry per question, title and start folder joined by a bar, so a single comparison covers
  // both.
  QStringList directory_asks;
  void information(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"info", t, x}); }
  void warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
  void critical(QWidget*, const QString& t, const QString& x) override {
    boxes.push_back({"critical", t, x});
  }
  QString existing_directory(QWidget*, const QString& title, const QString& start) override {
    directory_asks << title + "|" + start;
    return directory_answer;
  }
};

// Searches the whole tree below w, by type as well as by name. A missing or retyped widget ends
// the test program at once with its name, so callers can use the result without a null check.
template <class T>
T* child(QObject* w, const char* name) {
  T* c = w->findChild<T*>(name);
  if (!c) qFatal("the form has no %s", name);
  return c;
}

// The dialog's widgets, by object name.
struct DialogForm {
  // Looks up all the widgets on construction, so building a form also checks that each exists with
  // the expected type. The pointers are borrowed from the dialog and must not be used after it is
  // gone; the form itself is cheap enough to build as a temporary for one access.
  explicit DialogForm(MultiAcquireDialog& d)
      : combo_mode(child<QComboBox>(&d, "combo_mode")),
        stack_params(child<QStackedWidget>(&d, "stack_params")),
        edit_dir(child<QLineEdit>(&d, "edit_dir")),
        btn_browse(child<QPushButton>(&d, "btn_browse")),
        btn_start(child<QPushButton>(&d, "btn_start")),
        btn_stop(child<QPushButton>(&d, "btn_stop")),
        spin_count(child<QSpinBox>(&d, "spin_count")),
        spin_interval_count(child<QSpinBox>(&d, "spin_interval_count")),
        dt_start(child<QDateTimeEdit>(&d, "dt_start")),
        dt_end(child<QDateTimeEdit>(&d, "dt_end")),
        spin_interval_time(child<QSpinBox>(&d, "spin_interval_time")),
        lbl_progress(child<QLabel>(&d, "lbl_progress")),
        spin_ts_interval(child<QDoubleSpinBox>(&d, "spin_ts_interval")),
        combo_ts_limit(child<QComboBox>(&d, "combo_ts_limit")),
        spin_ts_duration(child<QDoubleSpinBox>(&d, "spin_ts_duration")),
        spin_ts_points(child<QSpinBox>(&d, "spin_ts_points")),
        spin_ts_wavelength(child<QDoubleSpinBox>(&d, "spin_ts_wavelength")),
        combo_ts_trend(child<QComboBox>(&d, "combo_ts_trend")),
        trend_holder(child<QWidget>(&d, "trend_holder")) {}
  QComboBox* combo_mode;
  QStackedWidget* stack_params;
  QLineEdit* edit_dir;
  QPushButton *btn_browse, *btn_start, *btn_stop;
  QSpinBox *spin_count, *spin_interval_count;
  QDateTimeEdit *dt_start, *dt_end;
  QSpinBox* spin_interval_time;
  QLabel* lbl_progress;
  QDoubleSpinBox* spin_ts_interval;
  QComboBox* combo_ts_limit;
  QDoubleSpinBox* spin_ts_duration;
  QSpinBox* spin_ts_points;
  QDoubleSpinBox* spin_ts_wavelength;
  QComboBox* combo_ts_trend;
  QWidget* trend_holder;
};

// Sorted by name, so the order is stable between runs; a folder without tables gives an empty
// list.
QStringList csv_files(const QString& dir) {
  return QDir(dir).entryList({"*.csv"}, QDir::Files, QDir::Name);
}

// Every spectrum in the folder's tables, read back as a user would.
int spectra_in(const QString& dir) {
  int n = 0;
  for (const QString& f : csv_files(dir))
    n += static_cast<int>(load_csv(QDir(dir).filePath(f).toStdString()).size());
  return n;
}

// Returns the cells after the key of the first row that begins with it, so "Time,0.0,0.2" with key
// "Time" gives "0.0" and "0.2". The result is empty when the file cannot be opened or has no such
// row, which a size check in the caller then catches.
QStringList row_of(const QString& path, const QString& key) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  for (const QByteArray& line : f.readAll().split('\n')) {
    QString s = QString::fromUtf8(line).trimmed();
    // A byte order mark would sit in front of the first row's key and keep it from matching.
    if (s.startsWith(QChar(0xFEFF))) s.remove(0, 1);
    // The comma is part of the match, so a key does not pick up a longer one that merely begins
    // with it.
    if (s.startsWith(key + ",")) return s.split(',').mid(1);
  }
  return {};
}

// Does nothing unless the variable is set, so normal runs write no pictures. A failed save is
// recorded as a test failure, but returns only from this helper and not from the calling test.
void shot(QWidget& w, const QString& name) {
  const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  QVERIFY(w.grab().save(QDir(dir).filePath(name + ".png")));
}

// The caller owns the session; the tests hold it in a unique_ptr declared before the dialog, so
// the dialog is destroyed first and never outlives the manager it points to. The fixed seed is
// passed for repeatable data.
test::DriverSession* fast_driver() {
  return new test::DriverSession({"--devices", "vis", "--max-rate", "50", "--seed", "3", "--quiet"});
}

// Waits up to 15 s for the manager to have a client with at least one connected channel, and
// returns false if that never happens. qWait keeps the event loop running meanwhile; a plain sleep
// would hold up queued signals and timers. The client is fetched anew each round because it may
// still be null.
bool wait_linked(AppManager& m) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 15000) {
    if (m.pipe_client() && !m.pipe_client()->connected_channels().empty()) return true;
    QTest::qWait(20);
  }
  return false;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. Dialogs, managers and folders are made inside each test, so these tests
// do not rely on one another's order.
class MultiAcquireDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void opensWithTheModesAndAnHourAhead() {
    ScriptedPrompter p;
    MultiAcquireDialog d(nullptr, nullptr, &p);
    const DialogForm f(d);
    QCOMPARE(f.combo_mode->count(), 4);
    const QStringList names = {"边采边存", "定次数", "定时间", "时序采集"};
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(f.combo_mode->itemText(i), names[i]);
      f.combo_mode->setCurrentIndex(i);
      // The mode's index doubles as the page index, so modes and parameter pages must be kept in
      // the same order.
      QCOMPARE(f.stack_params->currentIndex(), i);
    }
    // 3600 s is the hour between the preset start and end.
    QCOMPARE(f.dt_start->dateTime().secsTo(f.dt_end->dateTime()), 3600);
    QVERIFY(!d.isModal());
    QVERIFY(!f.btn_stop->isEnabled());

    f.edit_dir->setText("/tmp/start-here");
    p.directory_answer = "/data/runs";
    d._choose_dir();
    // The chooser has to open at the folder already typed in the field, here /tmp/start-here.
    QCOMPARE(p.directory_asks, QStringList{"选择谱线保存目录|/tmp/start-here"});
    QCOMPARE(f.edit_dir->text(), QString("/data/runs"));
    p.directory_answer.clear();  // cancelled: the field keeps its text
    d._choose_dir();
    QCOMPARE(f.edit_dir->text(), QString("/data/runs"));
  }

  // Every refusal says why in a box and leaves the dialog idle.
  void refusals_data() {
    QTest::addColumn<bool>("with_manager");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("dir");  // "@" stands for a fresh temporary folder
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("end_after_s");
    QTest::addColumn<double>("interval_s");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("no manager") << false << 0 << "@" << 10 << 3600 << 1.0 << "warning"
                                << "AppManager 未初始化。";
    QTest::newRow("empty folder") << true << 0 << "   " << 10 << 3600 << 1.0 << "warning"
                                  << "请先选择保存位置。";
    // setValue clamps to the spin box's range, so this row reaches the dialog's own check only
    // while the box accepts 0.
    QTest::newRow("count 0") << true << 1 << "@" << 0 << 3600 << 1.0 << "warning"
                             << "采集次数须 ≥ 1。";
    QTest::newRow("end = start") << true << 2 << "@" << 10 << 0 << 1.0 << "warning"
                                 << "结束时间须晚于开始时间。";
    // A negative offset puts the end 60 s before the start, beside the row above where the two are
    // equal.
    QTest::newRow("end before start") << true << 2 << "@" << 10 << -60 << 1.0 << "warning"
                                      << "结束时间须晚于开始时间。";
    QTest::newRow("series interval 0") << true << 3 << "@" << 10 << 3600 << 0.0 << "warning"
                                       << "采样间隔须大于 0 秒（当前为 0 秒）。";
    // The test never sets the duration, so the 600 s in the message is the form's preset value;
    // changing that preset means changing this row.
    QTest::newRow("series interval above duration") << true << 3 << "@" << 10 << 3600 << 900.0 << "warning"
                                                    << "采样间隔（900 秒）不能长于采集时长（600 秒）。";
    // The expected text stops at the line break because refusals() compares only the beginning,
    // leaving the reason that follows free to differ between systems.
    QTest::newRow("folder under a file") << true << 0 << "@/plain-file/sub" << 10 << 3600 << 1.0 << "warning"
                                         << "保存目录不可用：\n";
  }
  void refusals() {
    QFETCH(bool, with_manager);
    QFETCH(int, mode);
    QFETCH(QString, dir);
    QFETCH(int, count);
    QFETCH(int, end_after_s);
    QFETCH(double, interval_s);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QTemporaryDir tmp;
    // An ordinary file where the last row needs a folder: no directory can be made beneath it, so
    // creating the path fails.
    QFile plain(tmp.filePath("plain-file"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    AppManager manager;
    ScriptedPrompter p;
    MultiAcquireDialog d(nullptr, with_manager ? &manager : nullptr, &p);
    const DialogForm f(d);
    f.combo_mode->setCurrentIndex(mode);
    // "@/plain-file/sub" becomes a path inside the temporary folder, while the row of blanks has
    // no "@" and stays blank.
    f.edit_dir->setText(dir.replace("@", tmp.path()));
    f.spin_count->setValue(count);
    // Set relative to the start, so an offset of 0 gives two equal times whatever the clock says.
    f.dt_end->setDateTime(f.dt_start->dateTime().addSecs(end_after_s));
    f.spin_ts_interval->setValue(interval_s);
    d._start();
    // Exactly one box: a refusal must end the start there, without a second message from a later
    // check.
    QCOMPARE(p.boxes.size(), size_t(1));
    QCOMPARE(p.boxes[0].kind, kind);
    QCOMPARE(p.boxes[0].title, QString("多功能采集"));
    QVERIFY2(p.boxes[0].text.startsWith(text), qPrintable(p.boxes[0].text));
    QVERIFY(!d.is_running());
    QVERIFY(f.btn_start->isEnabled());
    // The manager is asked as well, since an idle-looking dialog alone would not show that no run
    // was left behind in it.
    QVERIFY(!manager.is_multi_acquire_active());
  }

  // A folder that does not exist yet is made, with its parents.
  void startMakesTheFolderAndStopReports() {
    QTemporaryDir tmp;
    // No driver is attached here, so the run starts but receives no frames; that is why the result
    // below can name exactly 0 spectra and 0 files.
    AppManager manager;
    ScriptedPrompter p;
    MultiAcquireDialog d(nullptr, &manager, &p);
    const QString dir = tmp.filePath("a/b/c");
    // The blanks around the path must be trimmed, or the folder checked below would not be the one
    // that was made.
    DialogForm(d).edit_dir->setText("  " + dir + "  ");
    d._start();
    // The message may be evaluated even when the check passes, so it must not read boxes[0] while
    // the list is empty.
    QVERIFY2(p.boxes.empty(), p.boxes.empty() ? "" : qPrintable(p.boxes[0].text));
    QVERIFY(QDir(dir).exists());
    QVERIFY(d.is_running());
    QCOMPARE(DialogForm(d).lbl_progress->text(), QString("采集已开始，正在边采边存..."));
    QVERIFY(!DialogForm(d).btn_start->isEnabled() && !DialogForm(d).combo_mode->isEnabled() &&
            !DialogForm(d).btn_browse->isEnabled() && !DialogForm(d).stack_params->isEnabled());
    QVERIFY(DialogForm(d).btn_stop->isEnabled());
    // A second start while this one runs is refused by the manager.
    MultiAcquireDialog other(nullptr, &manager, &p);
    DialogForm(other).edit_dir->setText(dir);
    other._start();
    // Both dialogs share one prompter, so the last box is the refusal shown by the second.
    QCOMPARE(p.boxes.back().text, QString("启动失败：\n多功能采集已在运行"));
    // A real click, so the button's connection is tested along with the stop itself.
    QTest::mouseClick(DialogForm(d).btn_stop, Qt::LeftButton);
    QVERIFY(!d.is_running());
    QVERIFY(DialogForm(d).btn_start->isEnabled());
    // The text is compared only up to the elapsed time, which differs from run to run.
    QVERIFY2(
        DialogForm(d).lbl_progress->text().startsWith("已停止（用户停止）：共存 0 条谱线，0 个文件，用时 "),
        qPrintable(DialogForm(d).lbl_progress->text()));
    QCOMPARE(p.boxes.back().title, QString("多功能采集完成"));
    QVERIFY(p.boxes.back().text.startsWith("停止原因：用户停止\n已存谱线：0 条\n生成文件：0 个\n用时："));
  }

  void countRunEndsByItselfWithItsReason() {
    std::unique_ptr<test::DriverSession> s(fast_driver());
    AppManager& m = s->manager();
    QVERIFY(wait_linked(m));
    QTemporaryDir tmp;
    ScriptedPrompter p;
    MultiAcquireDialog d(nullptr, &m, &p);
    DialogForm(d).combo_mode->setCurrentIndex(MultiAcquireDialog::COUNT);
    DialogForm(d).spin_count->setValue(10);
    DialogForm(d).edit_dir->setText(tmp.path());
    d._start();
    QVERIFY(d.is_running());
    // The saver ends the run; the dialog's next poll (every 500 ms) says so.
    QTRY_VERIFY_WITH_TIMEOUT(!m.is_multi_acquire_active(), 15000);
    // Started once the manager has reported the end, so it measures only how long the dialog takes
    // to notice and not the run itself.
    QElapsedTimer since_end;
    since_end.start();
    QTRY_VERIFY_WITH_TIMEOUT(!d.is_running(), 3000);
    // One poll period, with room for a loaded machine's event loop.
    QVERIFY2(since_end.elapsed() <= 500 + 400, qPrintable(QString::number(since_end.elapsed())));
    QVERIFY2(
        DialogForm(d).lbl_progress->text().startsWith("已停止（次数达到）：共存 10 条谱线，1 个文件，用时 "),
        qPrintable(DialogForm(d).lbl_progress->text()));
    QCOMPARE(p.boxes.size(), size_t(1));
    QCOMPARE(p.boxes[0].title, QString("多功能采集完成"));
    QVERIFY(p.boxes[0].text.startsWith("停止原因：次数达到\n已存谱线：10 条\n生成文件：1 个\n用时："));
    // Reads the file back, so the count in the message is checked against what is really on disk.
    QCOMPARE(spectra_in(tmp.path()), 10);
    QVERIFY(!m.is_acquiring());
  }

  // A run whose frames stop coming says so while it is running: acquisition
  // stopped elsewhere (as the main window's 停止采集 does), or a device that
  // went quiet (the driver's frames cut off).
  void aRunWithoutFramesSaysSo_data() {
    QTest::addColumn<QString>("cut");
    QTest::addColumn<QString>("expected");
    QTest::newRow("acquisition stopped elsewhere") << "stop"
                                                   << "⚠ 采集已停止：本次运行不再记录任何光谱";
    // The expected text begins in mid-sentence because the number of seconds before it varies; the
    // test looks for it anywhere in the label.
    QTest::newRow("no frames from the driver") << "driver"
                                               << "秒没有收到新的光谱帧，本次运行没有在记录";
  }
  void aRunWithoutFramesSaysSo() {
    QFETCH(QString, cut);
    QFETCH(QString, expected);
    std::unique_ptr<test::DriverSession> s(fast_driver());
    AppManager& m = s->manager();
    QVERIFY(wait_linked(m));
    QTemporaryDir tmp;
    ScriptedPrompter p;
    MultiAcquireDialog d(nullptr, &m, &p);
    d.set_stall_limit(1500, 1000);  // the driver's 50 frames/s leave no such gap
    DialogForm(d).combo_mode->setCurrentIndex(MultiAcquireDialog::COUNT);
    // Far out of reach: at 50 frames/s, 100000 frames take 2000 s, so the count cannot end the run
    // before the warning is due.
    DialogForm(d).spin_count->setValue(100000);
    DialogForm(d).edit_dir->setText(tmp.path());
    d._start();
    QVERIFY(d.is_running());
    // Some frames must have arrived before the cut, so that the warning is about frames that
    // stopped and not about a run that never got going.
    QTRY_VERIFY_WITH_TIMEOUT(m.multi_acquire_progress().value("acquired", 0LL) >= 3, 10000);
    QVERIFY(!DialogForm(d).lbl_progress->text().contains("⚠"));
    if (cut == "stop") {
      m.stop_acquisition();
    } else {
      s->stop_driver();
    }
    QTRY_VERIFY_WITH_TIMEOUT(DialogForm(d).lbl_progress->text().contains(expected), 12000);
    // The warning alone does not end the run; it goes on until _stop() is called.
    QVERIFY(d.is_running());
    d._stop();
  }

  void closingMidRunWritesTheBufferedColumnsWithoutABox() {
    std::unique_ptr<test::DriverSession> s(fast_driver());
    AppManager& m = s->manager();
    QVERIFY(wait_linked(m));
    QTemporaryDir tmp;
    ScriptedPrompter p;
    auto* d = new MultiAcquireDialog(nullptr, &m, &p);
    // close() will delete the dialog, which is why it is created with new; an object on the stack
    // would be destroyed twice.
    d->setAttribute(Qt::WA_DeleteOnClose);
    DialogForm(*d).edit_dir->setText(tmp.path());
    d->show();
    int frames_seen = 0;
    // Connected before the start, so a frame passed to the display at the very beginning of the
    // run would be counted too.
    connect(&m, &AppManager::frame_ready, this, [&] { ++frames_seen; });
    d->_start();
    QVERIFY(d->is_running());
    QTRY_VERIFY_WITH_TIMEOUT(m.multi_acquire_progress().value("acquired", 0LL) >= 5, 10000);
    // Fewer frames than a file holds are still in memory, and the progress says so.
    QTRY_VERIFY_WITH_TIMEOUT(DialogForm(*d).lbl_progress->text().startsWith("已存 0 条 / 0 文件 ｜ 用时 ") &&
                                 DialogForm(*d).lbl_progress->text().contains("待写入"),
                             3000);
    shot(*d, "multi_acquire_running");
    QVERIFY2(csv_files(tmp.path()).isEmpty(), "still in memory: fewer frames than a file holds");
    QCOMPARE(frames_seen, 0);  // the live display is frozen while saving
    // Becomes null when the dialog is destroyed. Deletion on close is deferred to the event loop,
    // hence the waiting check after close().
    QPointer<MultiAcquireDialog> guard(d);
    d->close();
    QTRY_VERIFY(guard.isNull());
    // Stopping with the button reports the result in a box; closing the window must end the run
    // silently.
    QVERIFY(p.boxes.empty());
    QVERIFY(!m.is_multi_acquire_active());
    QVERIFY(!m.is_acquiring());
    // At least 5 and not exactly 5, since more frames can arrive between the progress check and
    // the close. As no file existed before, these come from the buffer written on closing.
    QVERIFY(spectra_in(tmp.path()) >= 5);
  }

  void timeSeriesRecordsStampedPointsAndTheTrend() {
    std::unique_ptr<test::DriverSession> s(fast_driver());
    AppManager& m = s->manager();
    QVERIFY(wait_linked(m));
    QTemporaryDir tmp;
    ScriptedPrompter p;
    MultiAcquireDialog d(nullptr, &m, &p);
    d.resize(620, 640);
    d.show();
    const DialogForm f(d);
    f.combo_mode->setCurrentIndex(MultiAcquireDialog::SEQUENCE);
    f.edit_dir->setText(tmp.path());
    f.spin_ts_interval->setValue(0.2);
    // Selects the limit by number of points, so the run ends at the 5 points set below and not by
    // duration.
    f.combo_ts_limit->setCurrentIndex(1);
    f.spin_ts_points->setValue(5);
    f.spin_ts_wavelength->setValue(600.0);
    d._start();
    QVERIFY2(p.boxes.empty(), p.boxes.empty() ? "" : qPrintable(p.boxes[0].text));
    QVERIFY(m.is_acquiring());
    QTRY_VERIFY_WITH_TIMEOUT(!d.is_running(), 15000);
    QCOMPARE(p.boxes.size(), size_t(1));
    QCOMPARE(p.boxes[0].title, QString("时序采集完成"));
    QVERIFY2(p.boxes[0].text.startsWith("停止原因：点数达到\n记录点数：5 点\n生成文件：1 个\n用时："),
             qPrintable(p.boxes[0].text));
    QVERIFY2(!m.is_acquiring(), "the series started acquisition, so it stops it");

    const QStringList files = csv_files(tmp.path());
    QCOMPARE(files.size(), 1);
    const QString path = tmp.filePath(files[0]);
    QCOMPARE(load_csv(path.toStdString()).size(), size_t(5));
    const QStringList times = row_of(path, "Time");
    QCOMPARE(times.size(), 5);
    // Each point in a slot of its own on the 0.2 s grid, none before its slot.
    for (int k = 0; k < 5; ++k) {
      // For k = 3 the point may not be earlier than 0.599 s: its slot starts at 0.6 s, and 1 ms is
      // allowed for rounding in the file.
      QVERIFY2(times[k].toDouble() >= 0.2 * k - 1e-3, qPrintable(times.join(' ')));
      // The slot number is the time divided by 0.2, rounded down: 0.43 s lies in slot 2 and 0.61 s
      // in slot 3. The small addition is needed because 0.6 / 0.2 comes out just below 3 in
      // floating point and would fall into slot 2. Strictly growing numbers mean no two points
      // share a slot, while a skipped slot is accepted.
      if (k > 0)
        QVERIFY2(
            std::floor(times[k].toDouble() / 0.2 + 1e-6) > std::floor(times[k - 1].toDouble() / 0.2 + 1e-6),
            qPrintable(times.join(' ')));
    }
    QCOMPARE(row_of(path, "StampTime").size(), 5);
    QCOMPARE(row_of(path, "SerialNumber").value(0), QString("BLV24A0417"));
    QCOMPARE(d.trend_plot()->graph(0)->dataCount(), 5);
    QVERIFY(!f.trend_holder->isHidden());
    shot(d, "time_series_trend");
  }

  // In irradiance mode every point carries its illuminance and CCT: the
  // trend can follow the CCT and a table of both lies beside the spectra.
  // Outside irradiance mode asking for them is refused before anything starts.
  void timeSeriesFollowsTheColourTemperatureOfIrradiance() {
    std::unique_ptr<test::DriverSession> s(fast_driver());
    AppManager& m = s->manager();
    QVERIFY(wait_linked(m));
    QTemporaryDir tmp;
    ScriptedPrompter p;
    MultiAcquireDialog d(nullptr, &m, &p);
    const DialogForm f(d);
    f.combo_mode->setCurrentIndex(MultiAcquireDialog::SEQUENCE);
    f.edit_dir->setText(tmp.path());
    f.spin_ts_interval->setValue(0.2);
    f.combo_ts_limit->setCurrentIndex(1);
    f.spin_ts_points->setValue(4);
    // Irradiance mode is still off at this point, so the first start has to be refused.
    f.combo_ts_trend->setCurrentIndex(MultiAcquireDialog::TREND_CCT);
    d._start();
    QCOMPARE(p.boxes.size(), size_t(1));
    QVERIFY(p.boxes[0].text.contains("辐照度模式"));
    QVERIFY(!d.is_running());
    // Cleared so that the check after the second start sees only new boxes. The same dialog is
    // used again, which also shows that a refusal leaves it able to start.
    p.boxes.clear();

    // The calibrations are loaded before the mode is switched on, each stored under its file name
    // without the folder.
    for (const QString& path : test::DriverSession::shipped_irr_files())
      m.set_irr_data(irr_to_json(load_irr(path.toStdString())), QFileInfo(path).fileName().toStdString());
    AlgoFlags flags;
    flags.irr = true;
    m.set_algo_flags(flags);
    d._start();
    QVERIFY2(p.boxes.empty(), p.boxes.empty() ? "" : qPrintable(p.boxes[0].text));
    QTRY_VERIFY_WITH_TIMEOUT(!d.is_running(), 15000);
    QCOMPARE(d.trend_plot()->graph(0)->dataCount(), 4);
    QCOMPARE(d.trend_plot()->yAxis->label(), QString("相关色温 CCT (K)"));
    const QStringList light = QDir(tmp.path()).entryList({"*-TS-light.csv"}, QDir::Files);
    QCOMPARE(light.size(), 1);
    QFile table(tmp.filePath(light[0]));
    QVERIFY(table.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(table.readAll()).split("\r\n", Qt::SkipEmptyParts);
    // One header and four points. Splitting at the line ends and dropping empty parts keeps a
    // final line end from counting as a sixth row.
    QCOMPARE(rows.size(), 5);
    QCOMPARE(rows[0], QString("Index,StampTime,Time_s,Illuminance_lx,CCT_K"));
  }

  void killingTheDriverEndsTheSeriesAndKeepsItsPoints() {
    std::unique_ptr<test::DriverSession> s(fast_driver());
    AppManager& m = s->manager();
    QVERIFY(wait_linked(m));
    QTemporaryDir tmp;
    ScriptedPrompter p;
    MultiAcquireDialog d(nullptr, &m, &p);
    const DialogForm f(d);
    f.combo_mode->setCurrentIndex(MultiAcquireDialog::SEQUENCE);
    f.edit_dir->setText(tmp.path());
    f.spin_ts_interval->setValue(0.2);
    // 60 s at one point every 0.2 s would be 300 points, well beyond the waits below, so only the
    // lost connection can end this series in time.
    f.spin_ts_duration->setValue(60.0);
    d._start();
    QVERIFY(d.is_running());
    QTRY_VERIFY_WITH_TIMEOUT(d.trend_plot()->graph(0)->dataCount() >= 3, 10000);
    s->stop_driver();
    QTRY_VERIFY_WITH_TIMEOUT(!d.is_running(), 10000);
    QCOMPARE(p.boxes.size(), size_t(1));
    QVERIFY2(p.boxes[0].text.startsWith("停止原因：与驱动的连接已断开\n"), qPrintable(p.boxes[0].text));
    // Takes the number out of the box's second line: from "记录点数：5 点" the part after the full-width
    // colon is "5 点", and the part before the blank is "5".
    const QString points = p.boxes[0].text.section('\n', 1, 1).section(QString("："), 1).section(' ', 0, 0);
    QVERIFY(points.toInt() >= 3);
    // The reported number must match the files exactly, so points still in memory when the driver
    // went away have to be written before the result is shown.
    QCOMPARE(spectra_in(tmp.path()), points.toInt());
  }

  // A file that cannot be written ends the run, and the result says why
  // rather than only counting what was saved.
  void aFailedWriteIsInTheResult() {
    std::unique_ptr<test::DriverSession> s(fast_driver());
    AppManager& m = s->manager();
    QVERIFY(wait_linked(m));
    QTemporaryDir tmp;
    // The hook returns an error number to inject, or 0 to let the step go on. Only the write stage
    // of the run's first table fails, as a full disk would make it; other files and stages are
    // untouched.
    set_write_fault_hook([](const std::string& path, WriteStage stage, std::int64_t, std::size_t) {
      return stage == WriteStage::Write && path.find("-0001.csv") != std::string::npos ? ENOSPC : 0;
    });
    ScriptedPrompter p;
    MultiAcquireDialog d(nullptr, &m, &p);
    DialogForm(d).combo_mode->setCurrentIndex(MultiAcquireDialog::COUNT);
    DialogForm(d).spin_count->setValue(5);
    DialogForm(d).edit_dir->setText(tmp.path());
    d._start();
    QTRY_VERIFY_WITH_TIMEOUT(!d.is_running(), 15000);
    // The hook is global, so it is removed before the checks below: a failing check returns from
    // the test at once and would leave the fault in place for later tests.
    set_write_fault_hook({});
    QCOMPARE(p.boxes.size(), size_t(1));
    QVERIFY2(p.boxes[0].text.startsWith("停止原因：写入失败\n已存谱线：0 条\n生成文件：0 个\n用时："),
             qPrintable(p.boxes[0].text));
    QVERIFY2(p.boxes[0].text.contains("\n错误：") && p.boxes[0].text.contains("磁盘空间不足"),
             qPrintable(p.boxes[0].text));
    QVERIFY(DialogForm(d).lbl_progress->text().startsWith("已停止（写入失败）：共存 0 条谱线"));
    // A failed write must not leave a partial table under a .csv name, where it could be taken for
    // a result.
    QVERIFY(csv_files(tmp.path()).isEmpty());
  }

  // Closing the main window ends a run of its dialog while the manager is
  // still there, so the buffered frames reach their file.
  void closingTheMainWindowEndsTheRun() {
    std::unique_ptr<test::DriverSession> s(fast_driver());
    AppManager& m = s->manager();
    QVERIFY(wait_linked(m));
    QTemporaryDir tmp;
    // Declared after the session, so the window is destroyed before the manager it is attached to.
    MainWindow w;
    auto prompter = std::make_unique<ScriptedPrompter>();
    // The window takes over the prompter in the next step; this plain pointer is kept only to read
    // the recorded boxes and is valid as long as the window holds it.
    ScriptedPrompter* p = prompter.get();
    w.set_prompter(std::move(prompter));
    w.attach_manager(&m);
    w._open_multi_acquire();
    MultiAcquireDialog* d = w.multi_acquire_dialog();
    QVERIFY(d);
    DialogForm(*d).edit_dir->setText(tmp.path());
    d->_start();
    QVERIFY(d->is_running());
    QTRY_VERIFY_WITH_TIMEOUT(m.multi_acquire_progress().value("acquired", 0LL) >= 3, 10000);
    w.close();
    // Checked right after close() without waiting, so the run has to be ended during the close
    // itself and not by a later poll.
    QVERIFY(!m.is_multi_acquire_active());
    QVERIFY(spectra_in(tmp.path()) >= 3);
    QVERIFY(p->boxes.empty());
  }

  void mainWindowKeepsOneInstance() {
    // No manager is attached, so opening the dialog must work without one.
    MainWindow w;
    QAction* action = child<QAction>(&w, "action_multi_acquire");
    action->trigger();
    MultiAcquireDialog* first = w.multi_acquire_dialog();
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QVERIFY(!first->isModal());
    // Hiding is not closing: the instance is kept, and the next trigger must bring back the same
    // dialog.
    first->hide();
    action->trigger();
    QCOMPARE(w.multi_acquire_dialog(), first);
    QVERIFY(first->isVisible());
    QPointer<MultiAcquireDialog> gone(first);
    first->close();
    // The window has to forget the dialog at once, while the object itself goes later in the event
    // loop; otherwise a trigger in between could reach a dialog about to be deleted.
    QVERIFY(!w.multi_acquire_dialog());
    QTRY_VERIFY(gone.isNull());
    // After a close the action creates a new dialog instead of reusing the old pointer.
    action->trigger();
    QVERIFY(w.multi_acquire_dialog());
    w.multi_acquire_dialog()->close();
  }
};

// Supplies main() with an application object and runs the class's slots. The .moc file is included
// because a Q_OBJECT class declared in a .cpp file needs its generated code in the same
// translation unit.
QTEST_MAIN(MultiAcquireDialogTest)
#include "multi_acquire_dialog_test.moc"
