// 工具 → 设置…: every field's refusal through the widgets, applying into the
// settings file and the running manager, restoring the defaults, and the
// main window opening the dialog in place of the old placeholder.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <deque>
#include <fstream>

#include "../scoped_tmpfs.h"
#include "manager/app_manager.h"
#include "prompter.h"
#include "settings_dialog.h"
#include "ui_settings_dialog.h"

using namespace bl;

namespace {

// Stands in for the message boxes and folder choosers and returns at once. Each call adds a record
// to boxes, so a test can look at the last one.
class Answers : public Prompter {
 public:
  struct Box {
    QString kind, title, text;
  };
  std::vector<Box> boxes;
  // Folders to hand out, first in first out. An empty queue answers with an empty string, which is
  // how a chooser reports that it was cancelled.
  std::deque<QString> folders;
  void information(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"info", t, x}); }
  void warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
  void critical(QWidget*, const QString& t, const QString& x) override {
    boxes.push_back({"critical", t, x});
  }
  QString existing_directory(QWidget*, const QString& t, const QString&) override {
    boxes.push_back({"folder", t, {}});
    if (folders.empty()) return {};
    QString f = folders.front();
    folders.pop_front();
    return f;
  }
};

// A file that cannot be opened, or text that does not parse, gives a discarded value and no
// exception.
Json read_json(const QString& path) {
  std::ifstream in(path.toStdString());
  return Json::parse(in, nullptr, false);
}

}  // namespace

// Tests open the dialog on a real manager, change the widgets of its form directly, and then look
// at three places: the settings file, the running manager and the recorded boxes. The temporary
// folder is shared by all tests of the class, so folders made in one are still there in the next;
// init() resets the settings, the manager and the boxes.
class SettingsDialogTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  // app_dir_ is what a relative plug-in folder such as "plugins/" is resolved against, which is
  // why init() creates app/plugins.
  QString app_dir_, settings_path_;
  std::unique_ptr<AppManager> manager_;
  Answers answers_;

  // The widgets are filled from the manager's settings as they are now, so a test that wants other
  // start values has to change them before this call.
  std::unique_ptr<SettingsDialog> open() {
    auto d = std::make_unique<SettingsDialog>(manager_.get(), &answers_, app_dir_);
    d->show();
    return d;
  }
  // A form whose every field passes, so one change at a time can fail.
  void fill_valid(SettingsDialog& d) {
    // "work" and "lib" need not exist, since a folder that can be made is accepted. "save" must
    // exist and is made by init(). An empty pipe name and an empty device table pass as well.
    Ui::SettingsDialog* ui = d.form();
    ui->line_work_dir->setText(dir_.filePath("work"));
    ui->line_plugin_dir->setText("plugins/");
    ui->line_save_dir->setText(dir_.filePath("save"));
    ui->line_library_dir->setText(dir_.filePath("lib"));
    ui->line_pipe_name->setText("");
    ui->table_devices->setRowCount(0);
  }

 private slots:
  void init() {
    answers_.boxes.clear();
    app_dir_ = dir_.filePath("app");
    QDir().mkpath(app_dir_ + "/plugins");
    QDir().mkpath(dir_.filePath("save"));
    settings_path_ = dir_.filePath("settings.json");
    // With the old file gone, a test can take the mere existence of the file as proof that
    // something was stored.
    QFile::remove(settings_path_);
    manager_ = std::make_unique<AppManager>();
    manager_->load_settings(settings_path_);
  }

  void opens_with_the_stored_values() {
    manager_->settings()["work_dir"] = dir_.filePath("work").toStdString();
    // Times and smoothing levels are kept in two maps keyed by serial number. The dialog must join
    // them into one table row: serial in column 0, time in column 1, level in column 2.
    manager_->settings()["integration_memory"] = Json{{"VIS-0001", 20}};
    manager_->settings()["smooth_memory"] = Json{{"VIS-0001", 2}};
    manager_->settings()["auto_integration"] = Json{{"interval_s", 7.5}, {"target_counts", 50000}};
    auto d = open();
    QCOMPARE(d->form()->line_work_dir->text(), dir_.filePath("work"));
    QCOMPARE(d->form()->spin_auto_interval->value(), 7.5);
    QCOMPARE(d->form()->spin_auto_target->value(), 50000);
    QCOMPARE(d->form()->table_devices->rowCount(), 1);
    QCOMPARE(d->form()->table_devices->item(0, 0)->text(), QString("VIS-0001"));
    QCOMPARE(d->form()->table_devices->item(0, 1)->text(), QString("20"));
    QCOMPARE(d->form()->table_devices->item(0, 2)->text(), QString("2"));
  }

  void refuses_each_bad_field_and_stores_nothing() {
    QFile file(dir_.filePath("a_file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A read-only mount refuses writing even to root, which plain permission bits would not do.
    // Mounting may not be possible where the test runs, so the cases that need it are added
    // further down only if it worked.
    bl::test::ScopedTmpfs ro(1 << 16, /*read_only=*/true);
    struct Case {
      const char* name;
      std::function<void(Ui::SettingsDialog*)> change;
      QString message_part;
      // A plain function pointer is enough here because these lambdas capture nothing, while some
      // of the change lambdas capture and need std::function.
      QWidget* (*focus)(Ui::SettingsDialog*);
    };
    const std::vector<Case> cases = {
        {"empty data folder", [](auto* ui) { ui->line_work_dir->setText(""); }, "数据文件夹不能为空",
         [](Ui::SettingsDialog* ui) -> QWidget* { return ui->line_work_dir; }},
        {"data folder is a file", [&](auto* ui) { ui->line_work_dir->setText(dir_.filePath("a_file")); },
         "数据文件夹不是文件夹", [](Ui::SettingsDialog* ui) -> QWidget* { return ui->line_work_dir; }},
        {"missing plug-in folder", [](auto* ui) { ui->line_plugin_dir->setText("no_such_plugins/"); },
         "插件文件夹不存在", [](Ui::SettingsDialog* ui) -> QWidget* { return ui->line_plugin_dir; }},
        {"missing save folder", [&](auto* ui) { ui->line_save_dir->setText(dir_.filePath("nowhere")); },
         "默认保存文件夹不存在", [](Ui::SettingsDialog* ui) -> QWidget* { return ui->line_save_dir; }},
        {"bad pipe name", [](auto* ui) { ui->line_pipe_name->setText("my pipe;rm"); }, "驱动管道名只能包含",
         [](Ui::SettingsDialog* ui) -> QWidget* { return ui->line_pipe_name; }},
        {"device time not a number",
         [](auto* ui) {
           // setRowCount() creates a row without items, so the cells a case needs are set by hand.
           // The table takes ownership of the items.
           ui->table_devices->setRowCount(1);
           ui->table_devices->setItem(0, 0, new QTableWidgetItem("NIR-7"));
           ui->table_devices->setItem(0, 1, new QTableWidgetItem("abc"));
         },
         "设备 NIR-7 的默认积分时间必须在 1 ~ 65535 ms 之间",
         [](Ui::SettingsDialog* ui) -> QWidget* { return ui->table_devices; }},
        {"device time too long",
         [](auto* ui) {
           ui->table_devices->setRowCount(1);
           ui->table_devices->setItem(0, 0, new QTableWidgetItem("NIR-7"));
           ui->table_devices->setItem(0, 1, new QTableWidgetItem("70000"));
         },
         "设备 NIR-7 的默认积分时间必须在 1 ~ 65535 ms 之间",
         [](Ui::SettingsDialog* ui) -> QWidget* { return ui->table_devices; }},
        {"smoothing level out of range",
         [](auto* ui) {
           // The time cell is left without an item. The message must still be about the level, so
           // a device with no time of its own is not an error.
           ui->table_devices->setRowCount(1);
           ui->table_devices->setItem(0, 0, new QTableWidgetItem("VIS-1"));
           ui->table_devices->setItem(0, 2, new QTableWidgetItem("5"));
         },
         "设备 VIS-1 的平滑等级必须是 0 ~ 3",
         [](Ui::SettingsDialog* ui) -> QWidget* { return ui->table_devices; }},
        {"device without serial",
         [](auto* ui) {
           ui->table_devices->setRowCount(1);
           ui->table_devices->setItem(0, 0, new QTableWidgetItem(""));
           ui->table_devices->setItem(0, 1, new QTableWidgetItem("20"));
         },
         "设备序列号不能为空", [](Ui::SettingsDialog* ui) -> QWidget* { return ui->table_devices; }},
    };
    // A copy that can grow, since the list above is const.
    std::vector<Case> all = cases;
    if (ro.mounted()) {
      // Captured by value below, because the lambdas run after this block has ended.
      const QString ro_dir = QString::fromStdString(ro.path());
      all.push_back({"read-only library folder",
                     [ro_dir](auto* ui) { ui->line_library_dir->setText(ro_dir); }, "谱线库文件夹不可写入",
                     [](Ui::SettingsDialog* ui) -> QWidget* { return ui->line_library_dir; }});
      all.push_back({"library folder that cannot be made",
                     [ro_dir](auto* ui) { ui->line_library_dir->setText(ro_dir + "/lib"); },
                     "谱线库文件夹不存在",
                     [](Ui::SettingsDialog* ui) -> QWidget* { return ui->line_library_dir; }});
    }
    // Each case starts from a new dialog with a valid form and spoils one field. A refusal must
    // then do four things: return false, write no file, name the problem in both the box and the
    // status label, and put the focus on the field to correct.
    for (const Case& c : all) {
      auto d = open();
      fill_valid(*d);
      c.change(d->form());
      // Emptied just before applying, so the last box is certain to come from this case.
      answers_.boxes.clear();
      QVERIFY2(!d->_apply(), c.name);
      QVERIFY2(!QFile::exists(settings_path_), c.name);
      QVERIFY2(!answers_.boxes.empty() && answers_.boxes.back().kind == "warning", c.name);
      QVERIFY2(answers_.boxes.back().text.contains(c.message_part),
               qPrintable(QString(c.name) + ": " + answers_.boxes.back().text));
      QVERIFY2(d->form()->lbl_settings_status->text().contains(c.message_part), c.name);
      QVERIFY2(d->focusWidget() == c.focus(d->form()), c.name);
    }
  }

  void apply_stores_the_file_and_reaches_the_manager() {
    auto d = open();
    fill_valid(*d);
    Ui::SettingsDialog* ui = d->form();
    ui->spin_auto_target->setValue(50000);
    ui->spin_auto_interval->setValue(2.0);
    ui->spin_tec_target->setValue(-15.0);
    // Looks the format up by its stored key and not by its visible text or position.
    ui->combo_save_format->setCurrentIndex(ui->combo_save_format->findData("jdx"));
    // The button has to create the cell items along with the row, because the lines below change
    // their text directly.
    QTest::mouseClick(ui->btn_add_device, Qt::LeftButton);
    ui->table_devices->item(0, 0)->setText("NIR-7");
    ui->table_devices->item(0, 1)->setText("120");
    ui->table_devices->item(0, 2)->setText("1");
    // Changed after the dialog was opened, so applying must write its own keys into the manager's
    // present settings; storing a copy taken at opening would lose this one.
    manager_->settings()["plugin_states"] = Json{{"peak_fwhm", true}};  // not the dialog's: kept
    QVERIFY(d->_apply());
    const Json saved = read_json(settings_path_);
    QCOMPARE(QString::fromStdString(saved["work_dir"].get<std::string>()), dir_.filePath("work"));
    QVERIFY(QFileInfo(dir_.filePath("work")).isDir());  // made on apply
    QCOMPARE(saved["auto_integration"]["target_counts"].get<double>(), 50000.0);
    QCOMPARE(saved["save_format"].get<std::string>(), std::string("jdx"));
    QCOMPARE(saved["integration_memory"]["NIR-7"].get<double>(), 120.0);
    QCOMPARE(saved["smooth_memory"]["NIR-7"].get<int>(), 1);
    QCOMPARE(saved["tec_default_target_c"].get<double>(), -15.0);
    QVERIFY(saved["plugin_states"]["peak_fwhm"].get<bool>());
    QCOMPARE(manager_->auto_integration_target(), 50000.0);
    // The data folder changed: named as needing a restart.
    QVERIFY(ui->lbl_settings_status->text().contains("需重启程序后生效"));
    QVERIFY(ui->lbl_settings_status->text().contains("数据文件夹"));
    // Nothing changed: applying again needs no restart.
    QVERIFY(d->_apply());
    // The second call compares with the values stored by the first, finds the data folder
    // unchanged and drops the restart notice.
    QCOMPARE(ui->lbl_settings_status->text(), QString("设置已保存并生效。"));
  }

  void restore_defaults_fills_the_widgets_but_stores_only_on_apply() {
    // Both values differ from the defaults of 5.0 and 55000, so the checks show that the button
    // changed the widgets while the manager's settings kept 30.0.
    manager_->settings()["auto_integration"] = Json{{"interval_s", 30.0}, {"target_counts", 45000}};
    auto d = open();
    QTest::mouseClick(d->form()->btn_restore_defaults, Qt::LeftButton);
    QCOMPARE(d->form()->spin_auto_interval->value(), 5.0);
    QCOMPARE(d->form()->spin_auto_target->value(), 55000);
    QCOMPARE(d->form()->line_plugin_dir->text(), QString("plugins/"));
    QCOMPARE(d->form()->spin_redraw_ms->value(), 25);
    QVERIFY(!QFile::exists(settings_path_));
    QCOMPARE(manager_->settings()["auto_integration"]["interval_s"].get<double>(), 30.0);
  }

  void browse_puts_the_chosen_folder_in_its_field() {
    auto d = open();
    // One answer for two clicks: the first takes it, and the second finds the queue empty and
    // counts as cancelled.
    answers_.folders.push_back(dir_.filePath("save"));
    QTest::mouseClick(d->form()->btn_browse_save_dir, Qt::LeftButton);
    // The field may show the path with the platform's own separators, so it is brought back to
    // forward slashes before comparing.
    QCOMPARE(QDir::fromNativeSeparators(d->form()->line_save_dir->text()), dir_.filePath("save"));
    // Cancelling the chooser keeps the field.
    QTest::mouseClick(d->form()->btn_browse_save_dir, Qt::LeftButton);
    QCOMPARE(QDir::fromNativeSeparators(d->form()->line_save_dir->text()), dir_.filePath("save"));
  }

  void cancel_stores_nothing() {
    auto d = open();
    fill_valid(*d);
    // A valid value unlike the default: had cancelling applied the form, the manager's target
    // would now be 41000.
    d->form()->spin_auto_target->setValue(41000);
    QTest::mouseClick(d->form()->btn_cancel, Qt::LeftButton);
    QVERIFY(!d->isVisible());
    QVERIFY(!QFile::exists(settings_path_));
    QCOMPARE(manager_->auto_integration_target(), AppManager::AUTO_INT_TARGET);
  }

  void screenshot() {
    const QByteArray out = qgetenv("BL_SCREENSHOT_DIR");
    // Produces a picture and checks nothing, so it is skipped unless a target folder is given in
    // the environment.
    if (out.isEmpty()) QSKIP("BL_SCREENSHOT_DIR not set");
    manager_->settings()["integration_memory"] = Json{{"BL-VIS2048-0001", 10}, {"BL-NIR512-0002", 100}};
    auto d = open();
    d->resize(720, 700);
    // Gives the event loop time to lay out the resized dialog before it is captured.
    QTest::qWait(50);
    d->grab().save(QDir(QString::fromLocal8Bit(out)).filePath("settings_dialog.png"));
  }
};

QTEST_MAIN(SettingsDialogTest)
#include "settings_dialog_test.moc"
