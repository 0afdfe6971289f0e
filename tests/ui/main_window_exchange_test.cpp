// The spectrum list with the exchange formats: the save dialog offers each
// format by filter and the chosen name decides the format; 打开 reads every
// readable format, and a malformed file is reported while the others of the
// selection load. With BL_SCREENSHOT_DIR set the real save dialog is saved as
// a PNG with its list of types open.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include "exchange/spectrum_files.h"
#include "main_window_fixture.h"
#include "qt_translation.h"
#include "report_dialog.h"
#include "report_results.h"

namespace {

// Records the filters the dialogs were given.
class FilterPrompter : public ScriptedPrompter {
 public:
  // Each call overwrites these, so after several dialogs they hold the filter of the latest one.
  QString last_save_filter, last_open_filter;
  QStringList open_files(QWidget* p, const QString& t, const QString& f, const FileStart& start) override {
    last_open_filter = f;
    // The base call still records the box and takes its answer from open_lists.
    return ScriptedPrompter::open_files(p, t, f, start);
  }
  QString save_file(QWidget* p, const QString& t, const QString& f, const FileStart& start) override {
    last_save_filter = f;
    return ScriptedPrompter::save_file(p, t, f, start);
  }
};

// The real file dialog, looked at and then cancelled.
class RealDialogPrompter : public ScriptedPrompter {
 public:
  // Stays empty unless a QFileDialog is the active modal window when the timer fires.
  QStringList filters;
  QString save_file(QWidget* p, const QString& t, const QString& f, const FileStart& start) override {
    // Armed before the dialog is opened, because a modal dialog holds the call below until it
    // closes; its own event loop delivers the timeout.
    QTimer::singleShot(300, [this] {
      auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dlg) return;
      filters = dlg->nameFilters();
      const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
      // This is the object name of the type list in Qt's own widget dialog. Where it is not found,
      // the dialog is rejected without a picture.
      auto* types = dlg->findChild<QComboBox*>("fileTypeCombo");
      if (!dir.isEmpty() && types) {
        types->showPopup();
        // The popup needs a turn of the event loop to be painted, so the grab waits another 300
        // ms. The rejection moves in here with it, hence the return below.
        QTimer::singleShot(300, [dlg, dir] {
          // The whole screen is grabbed because the open popup is a window of its own, which a
          // grab of the dialog would leave out.
          dlg->screen()->grabWindow(0).save(QDir(dir).filePath("20_save_dialog_formats.png"));
          dlg->reject();
        });
        return;
      }
      dlg->reject();
    });
    // Passes over the scripted override to the Prompter one, so save_paths is not used and no box
    // is recorded.
    return Prompter::save_file(p, t, f, start);
  }
};

}  // namespace

// Drives the save, open and report actions of a real window and reads the written files back. Each
// slot builds its window with make_window(), which destroys the one before, while the temporary
// directory is shared by all slots. The first base must be QObject, as moc requires.
class MainWindowExchangeTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

  // Fills the report dialog once it is open and accepts it; with
  // BL_SCREENSHOT_DIR set it is saved as a PNG first.
  void answer_report_dialog(const QString& title, const QString& op, bool png, bool svg) {
    // The arguments are captured by value because this function has returned before the timeout.
    // Call it before the action that opens the dialog, whose modal loop then runs the lambda.
    QTimer::singleShot(200, [=] {
      auto* dlg = qobject_cast<bl::ReportDialog*>(QApplication::activeModalWidget());
      if (!dlg) return;
      dlg->findChild<QLineEdit*>("edit_title")->setText(title);
      dlg->findChild<QLineEdit*>("edit_operator")->setText(op);
      dlg->findChild<QPlainTextEdit*>("text_notes")->setPlainText("样品：汞灯，光纤 600 μm。");
      dlg->findChild<QCheckBox*>("chk_png")->setChecked(png);
      dlg->findChild<QCheckBox*>("chk_svg")->setChecked(svg);
      const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
      if (!dir.isEmpty()) dlg->grab().save(QDir(dir).filePath("21_report_dialog.png"));
      dlg->accept();
    });
  }

  // Call it after make_window(), which installs a prompter of its own. The window owns the new
  // prompter; prompter_ is pointed at it too, so that fixture code does not go on using the
  // replaced one.
  FilterPrompter* use_filter_prompter(MainWindow& w) {
    auto p = std::make_unique<FilterPrompter>();
    auto* raw = p.get();
    w.set_prompter(std::move(p));
    prompter_ = raw;
    return raw;
  }

 private slots:
  void initTestCase() { start_fixture(); }
  void cleanupTestCase() { finish_fixture(); }

  void saves_in_the_format_of_the_chosen_name() {
    MainWindow& w = make_window();
    FilterPrompter* p = use_filter_prompter(w);
    acquire_and_stop(w, two_channels());  // 实时谱线-CH0, 实时谱线-CH1 on different grids
    for (const char* name :
         {"list.jdx", "list.dx", "list.spc", "list.json", "list.xlsx", "list.csv", "plain"}) {
      const QString path = tmp_.filePath(name);
      p->save_paths = {path};
      form(w).action_save_csv->trigger();
      // A name without a suffix gets .csv: "plain" is expected on disk and in the status text as
      // "plain.csv".
      const QString saved = QString(name) == "plain" ? path + ".csv" : path;
      QCOMPARE(status(w), "已保存：" + QFileInfo(saved).fileName());
      QVERIFY2(QFile::exists(saved), name);
      const auto format = format_of_path(saved.toStdString());
      QVERIFY(format);
      // A format that can only be written is done once its file exists; the others are read back.
      if (!format_info(*format).readable) continue;
      const auto back = load_spectrum_file(saved.toStdString());
      QCOMPARE(back.size(), size_t(2));
      QCOMPARE(QString::fromStdString(back[1].label), QString("实时谱线-CH1"));
      // Channel 1 of two_channels() has 64 points and channel 0 has 256, so each spectrum must
      // come back on its own grid.
      QCOMPARE(back[1].wavelengths.size(), size_t(64));
      QCOMPARE(back[1].device_info->measurement_type, std::string("Origin"));
    }
    for (const char* f : {"谱线文件 (*.csv)", "JCAMP-DX (*.jdx *.dx)", "Thermo Galactic SPC (*.spc)",
                          "JSON (*.json)", "Excel 工作簿 (*.xlsx)", "所有文件 (*)"})
      QVERIFY2(p->last_save_filter.contains(QString::fromUtf8(f)), f);
    QVERIFY(p->last_save_filter.startsWith("谱线文件 (*.csv)"));  // CSV stays the default
  }

  void opens_every_format_and_reports_the_malformed_one() {
    MainWindow& w = make_window();
    FilterPrompter* p = use_filter_prompter(w);
    acquire_and_stop(w, two_channels());
    const std::vector<SpectrumData> two = {w.spectra()[0].data, w.spectra()[1].data};
    QStringList files;
    for (const char* name : {"a.jdx", "b.spc", "c.json"}) {
      files << tmp_.filePath(name);
      save_spectrum_file(files.back().toStdString(), two);
    }
    QFile bad(tmp_.filePath("bad.jdx"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("##TITLE=x\n##JCAMP-DX=5.01\n##XYPOINTS=(XY..XY)\n500 1\n501 ?x\n##END=\n");
    bad.close();
    // Placed second, so that the files after it show that loading goes on past a failure.
    files.insert(1, bad.fileName());
    p->open_lists = {files};
    // The list already holds two spectra. Replacing them leaves the 6 loaded ones; appending would
    // give 8.
    p->answers = {"替换（清空原有谱线）"};
    form(w).action_open_csv->trigger();
    const auto* warn = p->last("warning");
    QVERIFY(warn);
    QCOMPARE(warn->text, QString("以下文件无法加载：\n\nbad.jdx: JCAMP-DX 文件第 5 行：无法读取的数值“?x”"));
    QCOMPARE(w.spectra().size(), size_t(6));
    // a.jdx fills rows 0 and 1 and bad.jdx takes none, so b.spc starts at row 2 and row 5 is the
    // second spectrum of c.json.
    QCOMPARE(QString::fromStdString(w.spectra()[2].data.source_file), QString("b.spc"));
    QCOMPARE(QString::fromStdString(w.spectra()[5].data.label), QString("实时谱线-CH1"));
    QVERIFY(status(w).startsWith("已加载 6 条谱线（替换模式），共 6 条"));
    QVERIFY(p->last_open_filter.startsWith("谱线文件 (*.csv *.jdx *.dx *.jcamp *.spc *.json);;"));
  }

  void exports_the_report_with_the_plot_beside() {
    MainWindow& w = make_window();
    acquire_and_stop(w, two_channels());
    // The analysis tools' results go into the report: peak with lines at
    // 10 and 50 %, the band width, the integral.
    form(w).list_spectra->setCurrentRow(0);
    w.findChild<QAction*>("action_peak_find")->trigger();
    AnalysisPanelWidget* tools = w.analysis().panel();
    QVERIFY(tools);
    // Set before the buttons are clicked, so that the peak search finds both percentages.
    tools->findChild<QLineEdit*>("edit_peak_percentages")->setText("10, 50");
    for (const char* b : {"btn_find_peak", "btn_calc_bw", "btn_integrate"})
      tools->findChild<QPushButton*>(b)->click();
    QVERIFY(w.analysis().overlays().integration());
    const QString stem = tmp_.filePath("验收报告");
    // The path has no suffix: the PDF gets .pdf and the pictures share the same stem.
    prompter_->save_paths = {stem};
    answer_report_dialog("灯具验收 A3", "李工", true, true);
    form(w).action_export_report->trigger();
    QVERIFY(!prompter_->last("info"));  // no placeholder box
    QVERIFY2(status(w).startsWith("报告已导出：验收报告.pdf，验收报告.png，验收报告.svg（"),
             qPrintable(status(w)));
    for (const char* ext : {".pdf", ".png", ".svg"}) QVERIFY2(QFile::exists(stem + ext), ext);
    if (const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR"); !dir.isEmpty()) {
      // QFile::copy does not overwrite, so the copy of an earlier run has to go first.
      QFile::remove(QDir(dir).filePath("22_window_report.pdf"));
      QFile::copy(stem + ".pdf", QDir(dir).filePath("22_window_report.pdf"));
    }
    // QSKIP leaves the whole function, so everything below runs only where pdftotext is installed.
    if (QStandardPaths::findExecutable("pdftotext").isEmpty())
      QSKIP("pdftotext 不可用（poppler-utils），跳过文本检查");
    QProcess p;
    // The final "-" sends the text to standard output, where it is read after the process has
    // ended.
    p.start("pdftotext", {"-layout", stem + ".pdf", "-"});
    QVERIFY(p.waitForFinished(60000));
    const QString text = QString::fromUtf8(p.readAllStandardOutput());
    // channel() centres its line on the axis: (400 + 1000) / 2 = 700 and (900 + 1700) / 2 = 1300.
    // The samples nearest to 700 lie at 698.82 and 701.18, so the centre shown is not simply a
    // sample's wavelength.
    for (const char* want :
         {"灯具验收 A3", "李工",     "实时谱线-CH0", "实时谱线-CH1", "暗背景",   "辐照定标文件", "帧平均",
          "谱线列表",    "峰值中心", "700.00 nm",    "1300.00 nm",   "分析结果", "寻峰",         "峰位",
          "百分比峰线",  "10% 线",   "50% 线",       "带宽",         "谱带积分", "积分值",       "梯形法"})
      QVERIFY2(text.contains(QString::fromUtf8(want)), want);
    // The expected number comes from the overlay still held by the window, so no integral is
    // written into the test.
    const QString integral = QString::fromStdString(
        integration_section(*w.analysis().overlays().integration(), "nm").fields[1].value);
    // Only the part before the first space is searched for, which leaves the unit out of the
    // comparison.
    QVERIFY2(text.contains(integral.left(integral.indexOf(' '))), qPrintable(integral));

    // A folder that is not there: the failure is shown, nothing claims success.
    prompter_->save_paths = {tmp_.filePath("missing/dir/r.pdf")};
    answer_report_dialog("x", "", false, false);
    form(w).action_export_report->trigger();
    const auto* crit = prompter_->last("critical");
    QVERIFY(crit);
    QCOMPARE(crit->title, QString("导出失败"));
    QVERIFY(crit->text.startsWith("导出报告时出错：\n"));
  }

  void the_real_save_dialog_lists_the_formats() {
    // Drawn with the program's own style sheet and Qt's Chinese texts.
    QFile qss(QString(BL_BIN_DIR) + "/assets/style.qss");
    // A style sheet that cannot be opened is passed over, as the list of filters does not depend
    // on it.
    if (qss.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
    bl::install_qt_translation(*QCoreApplication::instance());
    MainWindow& w = make_window();
    auto p = std::make_unique<RealDialogPrompter>();
    auto* raw = p.get();
    w.set_prompter(std::move(p));
    acquire_and_stop(w, two_channels());
    form(w).action_save_csv->trigger();  // the dialog is cancelled: nothing saved
    // Five formats and the entry for all files make 6; CSV is entry 0, so JCAMP-DX is entry 1.
    QCOMPARE(raw->filters.size(), 6);
    QCOMPARE(raw->filters[1], QString("JCAMP-DX (*.jdx *.dx)"));
  }
};

// Widgets need the QApplication that this macro creates. The moc output is included below because
// the Q_OBJECT class is defined in a source file.
QTEST_MAIN(MainWindowExchangeTest)
#include "main_window_exchange_test.moc"
