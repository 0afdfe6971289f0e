// LibraryManagerDialog driven through its buttons; every message box and
// input dialog it opens is answered by a script and recorded.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <deque>
#include <functional>

#include "library/library_manager.h"
#include "library/library_services.h"
#include "library/water_content_estimator.h"
#include "library_manager.h"
#include "qt_translation.h"

namespace {

// Clicks the real buttons of a library dialog and lets a timer-driven script answer the modal
// windows each click opens. The click does not return while those windows are open, so the script
// has to exist first; it then polls from inside the nested event loops, records each window, takes
// the next answer from its queue and closes the window. Afterwards the test compares the recorded
// windows, the table, the status text and the stored records. Each test starts on its own
// temporary directory with a known password and a locked library, so seeding a record unlocks and
// locks again around the insert.
constexpr int kTestCost = 4;  // the program hashes with cost 12; tests stay fast
// Set by init() before each test, typed into the password prompts by the scripts and used by
// seed() to unlock the library.
const QString kPwd = "admin-pwd";

// What one window showed, copied while it was open, because the window may be gone when the test
// compares. password_echo is filled in for input dialogs and text_unbroken for message boxes; for
// the other kind the default stays and says nothing.
struct Seen {
  QString title;
  QString text;
  bool password_echo = false;
  bool text_unbroken = true;  // a message box's text fits its label on one line per line
};

// What to do with the next modal window.
struct Answer {
  // Text and Double fill an input dialog and then accept it, Button presses the message box button
  // with that label, and Cancel is the one kind that rejects.
  enum Kind { Ok, Cancel, Text, Double, Button } kind = Ok;
  QString text;
  double value = 0.0;
};
Answer ok() {
  return {Answer::Ok, {}, 0};
}
Answer cancel() {
  return {Answer::Cancel, {}, 0};
}
Answer text(const QString& t) {
  return {Answer::Text, t, 0};
}
Answer number(double v) {
  return {Answer::Double, {}, v};
}
Answer button(const QString& t) {
  return {Answer::Button, t, 0};
}

// Polls for the active modal window while a button's slot runs its nested
// event loops, records it and answers it. Unscripted windows are cancelled.
class ModalScript : public QObject {
 public:
  // The timer can fire only while an event loop runs, so a script built just before a click gets
  // its first poll inside the modal loop which that click opens.
  explicit ModalScript(std::deque<Answer> answers) : answers_(std::move(answers)) {
    active_ = this;  // an older script still alive must not answer this one's windows
    connect(&timer_, &QTimer::timeout, this, &ModalScript::poll);
    timer_.start(5);
  }
  // In `s = click(...)` the new script registers itself before the assignment destroys the old
  // one. Clearing the pointer without this test would switch off the new script.
  ~ModalScript() override {
    if (active_ == this) active_ = nullptr;
  }
  // One entry per window in order of appearance, unscripted ones included, so its size tells how
  // many windows a click opened.
  std::vector<Seen> seen;
  // Windows that appeared after the answers ran out. Answers left over are not counted here; a
  // check on the size of `seen` reveals those.
  int unscripted = 0;
  // File name without ".png". It is static so that a test can set it before click() builds the
  // script that reads it.
  static inline QString shot;
  bool saw_title(const QString& t) const {
    for (const auto& s : seen)
      if (s.title == t) return true;
    return false;
  }

 private:
  // Handles at most one window per tick: record it, picture it if asked, then answer it. The
  // answer comes last because it leads to the window closing.
  void poll() {
    if (active_ != this) return;
    QWidget* w = QApplication::activeModalWidget();
    // Closing is only queued, so the same window can still be the active one at the next tick.
    // Without the comparison with last_ it would be recorded twice and use up an answer meant for
    // the next window.
    if (!w || !w->isVisible() || w == last_) return;
    // The dialog asks only through message boxes and input dialogs. While a
    // box closes, the dialog under test itself can briefly be reported as
    // the modal window on a loaded machine; answering it would reject it.
    if (!qobject_cast<QMessageBox*>(w) && !qobject_cast<QInputDialog*>(w)) return;
    last_ = w;
    Seen s{w->windowTitle(), {}, false};
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      // Qt names a message box's text label qt_msgbox_label. Each line of the text is measured in
      // that label's font, and one wider than the label counts as broken. "A\nB" is measured as
      // two separate lines. If no such label is found, the flag stays true.
      s.text = box->text();
      if (auto* label = box->findChild<QLabel*>("qt_msgbox_label"))
        for (const QString& line : s.text.split('\n'))
          if (label->fontMetrics().horizontalAdvance(line) > label->width()) s.text_unbroken = false;
    } else if (auto* in = qobject_cast<QInputDialog*>(w)) {
      s.text = in->labelText();
      s.password_echo = in->textEchoMode() == QLineEdit::Password;
    }
    seen.push_back(s);
    // With BL_SCREENSHOT_DIR set, the first box of a script that names a
    // picture is saved for a look.
    if (!shot.isEmpty() && !qEnvironmentVariable("BL_SCREENSHOT_DIR").isEmpty()) {
      w->grab().save(QDir(qEnvironmentVariable("BL_SCREENSHOT_DIR")).filePath(shot + ".png"));
      shot.clear();
    }
    // Rejecting the window lets the nested loop end, so a missing answer shows up as a failed
    // check on `unscripted` or `seen` and not as a test that hangs.
    if (answers_.empty()) {
      ++unscripted;
      close(w, false);
      return;
    }
    // One answer is used up per window, even if its kind does not fit: a Text answer meeting a
    // message box sets nothing and simply accepts it.
    const Answer a = answers_.front();
    answers_.pop_front();
    if (auto* in = qobject_cast<QInputDialog*>(w)) {
      if (a.kind == Answer::Text) in->setTextValue(a.text);
      if (a.kind == Answer::Double) in->setDoubleValue(a.value);
    }
    // Labels are compared exactly, in the language the button shows. A match ends the tick here;
    // without one the box is accepted below, as for Ok.
    if (auto* box = qobject_cast<QMessageBox*>(w); box && a.kind == Answer::Button) {
      for (auto* b : box->buttons())
        if (b->text() == a.text) {
          // Queued rather than called directly, so that poll() has returned before the box closes.
          // With the button as context object, the click is dropped if the button is destroyed
          // first.
          QTimer::singleShot(0, b, &QAbstractButton::click);
          return;
        }
    }
    close(w, a.kind != Answer::Cancel);
  }
  // A message box is accepted by pressing a button, since accept() alone would press none and the
  // caller may ask which one it was. OK is preferred, otherwise the first button in the list.
  // Input dialogs, and boxes being rejected, go through accept() or reject(). Each way is queued
  // for the event loop.
  static void close(QWidget* w, bool accept) {
    auto* d = qobject_cast<QDialog*>(w);
    if (auto* box = qobject_cast<QMessageBox*>(w); box && accept && !box->buttons().isEmpty()) {
      QAbstractButton* b = box->button(QMessageBox::Ok);
      QTimer::singleShot(0, b ? b : box->buttons().first(), &QAbstractButton::click);
      return;
    }
    if (d) QTimer::singleShot(0, d, accept ? &QDialog::accept : &QDialog::reject);
  }
  // The script built last, and the only one whose poll() does anything. Older scripts may still be
  // alive with running timers.
  static inline ModalScript* active_ = nullptr;
  std::deque<Answer> answers_;
  QTimer timer_;
  // A guarded pointer: the next dialog may be created at the address of the last one.
  QPointer<QWidget> last_;
};

// Evenly spaced points from first to last, both included; n must be at least 2 because n - 1 is
// the divisor. With 400, 500 and 11 the step is 10 nm and the intensities climb from 0.10 to 0.20.
bl::SpectrumData spectrum(const std::string& label, double first, double last, int n) {
  bl::SpectrumData s;
  for (int i = 0; i < n; ++i) {
    s.wavelengths.push_back(first + (last - first) * i / (n - 1));
    s.intensities.push_back(0.1 + 0.01 * i);
  }
  s.label = label;
  s.data_type = "reflectance";
  return s;
}

}  // namespace

// Qt Test runs the private slots as tests, with initTestCase() once at the start and init() before
// each test. Helpers belong in the plain private section, or they would be taken for tests.
class LibraryManagerTest : public QObject {
  Q_OBJECT

 private:
  // Declared before lib_, so on destruction the services go first and the directory they were
  // opened on is removed after them.
  std::unique_ptr<QTemporaryDir> dir_;
  bl::LibraryServices lib_;

  // Builds the script, presses the named button and returns when the button's slot has finished,
  // its modal windows answered. The caller keeps the script to read `seen`. A wrong button name
  // aborts the whole run with a message instead of dereferencing null. The script stays active
  // after the return, until it is destroyed or another is built.
  std::unique_ptr<ModalScript> click(LibraryManagerDialog& d, const char* name, std::deque<Answer> answers) {
    auto script = std::make_unique<ModalScript>(std::move(answers));
    auto* b = d.findChild<QPushButton*>(name);
    if (!b) qFatal("no button %s", name);
    // click() rather than a synthesised mouse press: repeated presses on the
    // same spot would be merged into a double click.
    b->click();
    // Runs what the click left in the event queue, so that the test compares a settled dialog.
    QCoreApplication::processEvents();
    return script;
  }
  QTableWidget* table(LibraryManagerDialog& d) { return d.findChild<QTableWidget*>("table_library"); }
  QString status(LibraryManagerDialog& d) { return d.findChild<QLabel*>("lbl_lib_status")->text(); }
  // Locks again after the insert, so that the dialog meets a locked library and a test can tell
  // whether it asks for the password. A failing QVERIFY leaves only this helper, not the calling
  // test, though the test is still marked as failed.
  void seed(const bl::LibraryRecord& r) {
    QVERIFY(lib_.password->verify_password(kPwd.toStdString()));
    lib_.library->insert(r);
    lib_.password->lock();
  }
  // The values exercise the table's rounding: 400.4 and 699.6 must show as 400–700 nm, and 12.25,
  // which binary stores exactly, is a true tie at one decimal. Weight and notes keep their
  // defaults, and the table test expects that weight as 1.00.
  static bl::LibraryRecord record(const std::string& id, const std::string& name, bool builtin) {
    bl::LibraryRecord r;
    r.record_id = id;
    r.name = name;
    r.category = "谷物";
    r.crop_type = "谷物";
    r.measurement_type = "reflectance";
    r.wl = {400.4, 450.0, 699.6};
    r.reflectance = {0.1, 0.2, 0.3};
    r.water_pct = 12.25;
    r.is_builtin = builtin;
    return r;
  }

 private slots:
  // Qt's own buttons (OK, Cancel) in Chinese, as at start-up.
  void initTestCase() { bl::install_qt_translation(*QCoreApplication::instance()); }
  // Order matters: the variable is cleared before the services open, so a value in the tester's
  // environment cannot take part, and the final lock() makes each test start locked whatever state
  // init_password() leaves.
  void init() {
    qunsetenv(bl::LibraryPassword::kInitialPasswordEnv);
    dir_ = std::make_unique<QTemporaryDir>();
    lib_ = bl::LibraryServices::open(dir_->path().toStdString(), kTestCost);
    lib_.password->init_password(kPwd.toStdString());
    lib_.password->lock();
  }

  void emptyLibraryShowsZeroCounts() {
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    QCOMPARE(status(d), QString("共 0 条记录（0 条内置）"));
    QCOMPARE(table(d)->columnCount(), 8);
    QCOMPARE(table(d)->columnWidth(0), 140);
    QCOMPARE(table(d)->columnWidth(7), 35);
    // With stretching on, the header would widen the last column to fill the table and its 35
    // pixels would not hold.
    QVERIFY(!table(d)->horizontalHeader()->stretchLastSection());
  }

  void tableShowsRecordsAsFormatted() {
    seed(record("b1", "内置小麦", true));
    bl::LibraryRecord single = record("s1", "单点", false);
    single.wl = {500.0};
    single.reflectance = {0.5};
    single.water_pct.reset();
    single.weight = 2.5;
    single.notes = "备注";
    seed(single);
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    QCOMPARE(status(d), QString("共 2 条记录（1 条内置）"));
    auto* t = table(d);
    // The order of rows is not part of what is tested, so the built-in record is looked up by name
    // and the other one has the remaining index.
    int builtin_row = t->item(0, 0)->text() == "内置小麦" ? 0 : 1;
    int other = 1 - builtin_row;
    QCOMPARE(t->item(builtin_row, 3)->text(), QString("400–700 nm"));
    QCOMPARE(t->item(builtin_row, 4)->text(), QString("1.00"));
    QCOMPARE(t->item(builtin_row, 5)->text(), QString("12.2%"));  // an exact tie rounds to even
    QCOMPARE(t->item(builtin_row, 7)->text(), QString("是"));
    QCOMPARE(t->item(builtin_row, 0)->foreground().color(), QColor(Qt::darkGray));
    // A single wavelength makes no range, so a dash is expected and not "500–500 nm". The water
    // content reset above must show a dash too.
    QCOMPARE(t->item(other, 3)->text(), QString("—"));
    QCOMPARE(t->item(other, 4)->text(), QString("2.50"));
    QCOMPARE(t->item(other, 5)->text(), QString("—"));
    QCOMPARE(t->item(other, 6)->text(), QString("备注"));
    QCOMPARE(t->item(other, 7)->text(), QString());
    QVERIFY(!(t->item(other, 1)->flags() & Qt::ItemIsEditable));

    // Filters: keyword and the two combo boxes.
    d.findChild<QLineEdit*>("edit_search")->setText("  单点 ");
    // The keyword was entered with blanks around it and must still find its record, so they may
    // not count in the search. Return submits it.
    QTest::keyClick(d.findChild<QLineEdit*>("edit_search"), Qt::Key_Return);
    QCOMPARE(t->rowCount(), 1);
    QCOMPARE(t->item(0, 0)->text(), QString("单点"));
    d.findChild<QLineEdit*>("edit_search")->clear();
    // Both records are in 谷物, so 矿物 must empty the table. The keyword is already cleared and the
    // category is put back next, which leaves the type filter alone to decide the row counts
    // further down.
    d.findChild<QComboBox*>("combo_category")->setCurrentText("矿物");
    QCOMPARE(t->rowCount(), 0);
    d.findChild<QComboBox*>("combo_category")->setCurrentText("谷物");
    // The type filter and the type column speak Chinese; the store keeps the keys.
    auto* types = d.findChild<QComboBox*>("combo_mtype");
    QStringList names;
    for (int i = 0; i < types->count(); ++i) names << types->itemText(i);
    QCOMPARE(names, (QStringList{"全部类型", "计数", "反射率", "透过率", "吸收度", "辐照度", "拉曼位移"}));
    types->setCurrentText("计数");
    QCOMPARE(t->rowCount(), 0);
    types->setCurrentText("反射率");
    QCOMPARE(t->rowCount(), 2);
    QCOMPARE(t->item(0, 2)->text(), QString("反射率"));
    QCOMPARE(status(d), QString("共 2 条记录（1 条内置）"));
  }

  void importWithoutSpectrumNeverAsksForPassword() {
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    auto s = click(d, "btn_add", {ok()});
    // A single window, the hint, shows that the missing spectrum is noticed before the password
    // prompt.
    QCOMPARE(s->seen.size(), size_t(1));
    QCOMPARE(s->seen[0].title, QString("提示"));
    QCOMPARE(s->seen[0].text, QString("请先在主窗口选中一条谱线，再执行\"导入\"操作。"));
    QCOMPARE(s->unscripted, 0);
  }

  void importStoresTheCurrentSpectrum() {
    LibraryManagerDialog d(nullptr, spectrum("样品A", 400, 500, 11), lib_.library);
    // Answers in the order of the prompts: password, category, notes, and OK for the closing
    // message.
    auto s = click(d, "btn_add", {text(kPwd), text("矿物"), text("第一批"), ok()});
    QCOMPARE(s->unscripted, 0);
    QCOMPARE(s->seen.size(), size_t(4));
    QCOMPARE(s->seen[0].title, QString("身份验证"));
    QCOMPARE(s->seen[0].text, QString("请输入管理密码："));
    QVERIFY(s->seen[0].password_echo);
    QCOMPARE(s->seen[1].title, QString("选择分类"));
    QCOMPARE(s->seen[2].title, QString("备注"));
    QCOMPARE(s->seen[3].title, QString("成功"));
    const auto recs = lib_.library->query();
    QCOMPARE(recs.size(), size_t(1));
    // The id is not known before the import, so the expected text is built from the stored record.
    QCOMPARE(s->seen[3].text,
             QString("已导入谱线\"样品A\"（ID=%1）。").arg(QString::fromStdString(recs[0].record_id)));
    QVERIFY(s->seen[3].text_unbroken);  // the id is not broken over two lines
    QCOMPARE(recs[0].name, std::string("样品A"));
    QCOMPARE(recs[0].category, std::string("矿物"));
    QCOMPARE(recs[0].measurement_type, std::string("reflectance"));
    QCOMPARE(recs[0].notes, std::string("第一批"));
    // No prompt asks for weight or water content, so the record must carry weight 1.0 and no water
    // value at all.
    QCOMPARE(recs[0].weight, 1.0);
    QCOMPARE(recs[0].wl.size(), size_t(11));
    QVERIFY(!recs[0].water_pct);
    QCOMPARE(table(d)->rowCount(), 1);
    QCOMPARE(table(d)->item(0, 3)->text(), QString("400–500 nm"));
    QVERIFY(lib_.password->is_authenticated());
  }

  void wrongPasswordOrCancelInsertsNothing() {
    LibraryManagerDialog d(nullptr, spectrum("S", 400, 500, 11), lib_.library);
    // Two windows are expected, the prompt and the error box; the category is not asked for after
    // a wrong password.
    auto s = click(d, "btn_add", {text("wrong"), ok()});
    QCOMPARE(s->seen.size(), size_t(2));
    QCOMPARE(s->seen[1].title, QString("密码错误"));
    QCOMPARE(s->seen[1].text, QString("密码不正确，操作已取消。"));
    QVERIFY(!lib_.password->is_authenticated());

    s = click(d, "btn_add", {cancel()});
    // Cancelling the prompt ends quietly: no error box follows, unlike a wrong password.
    QCOMPARE(s->seen.size(), size_t(1));

    // Cancelling the category or the notes after a right password stores nothing; the library stays unlocked.
    s = click(d, "btn_add", {text(kPwd), cancel()});
    QCOMPARE(s->seen.size(), size_t(2));
    // The password is typed again although the click before left the library unlocked: the dialog
    // asks at each import.
    s = click(d, "btn_add", {text(kPwd), text("谷物"), cancel()});
    QCOMPARE(s->seen.size(), size_t(3));
    QCOMPARE(s->unscripted, 0);
    QVERIFY(lib_.library->query().empty());
    QVERIFY(lib_.password->is_authenticated());
  }

  void firstUseAsksForTheInitialPassword() {
    // Without the stored password file the library is back in the state of first use, which undoes
    // the init_password() call in init().
    QFile::remove(QString::fromStdString(lib_.password->auth_path()));
    LibraryManagerDialog d(nullptr, spectrum("S", 400, 500, 11), lib_.library);
    // Five characters, one short of the minimum of six. Three windows show that both entries are
    // taken before the length is refused.
    auto s = click(d, "btn_add", {text("12345"), text("12345"), ok()});
    QCOMPARE(s->seen.size(), size_t(3));
    QCOMPARE(s->seen[0].title, QString("设置管理密码"));
    QVERIFY(s->seen[0].password_echo);
    QVERIFY(s->seen[2].text.contains("新密码长度不能少于6位"));
    s = click(d, "btn_add", {text("first-one"), text("first-two"), ok()});
    QVERIFY(!s->seen.empty());
    QCOMPARE(s->seen.back().title, QString("密码不一致"));
    QVERIFY(lib_.password->needs_initial_password());

    // Choosing the password leads straight on to the import, with category and notes next and no
    // second login. Empty notes are a valid answer and do not cancel.
    s = click(d, "btn_add", {text("chosen-pwd"), text("chosen-pwd"), text("其他"), text(""), ok()});
    QCOMPARE(s->unscripted, 0);
    QVERIFY(!s->seen.empty());
    QCOMPARE(s->seen.back().title, QString("成功"));
    QCOMPARE(lib_.library->query().size(), size_t(1));
    // Locking first makes the check below depend on the stored password and not on the session the
    // import left open.
    lib_.password->lock();
    QVERIFY(lib_.password->verify_password("chosen-pwd"));
  }

  void deletingBuiltInIsRefusedWithoutPassword() {
    seed(record("b1", "内置", true));
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    // Nothing is selected yet, so the hint comes up alone.
    auto s = click(d, "btn_delete", {ok()});
    QCOMPARE(s->seen.size(), size_t(1));
    QCOMPARE(s->seen[0].text, QString("请先选择要删除的谱线记录。"));

    table(d)->setCurrentCell(0, 0);
    s = click(d, "btn_delete", {ok()});
    // Again one window: a built-in record is refused before any password is asked for.
    QCOMPARE(s->seen.size(), size_t(1));
    QCOMPARE(s->seen[0].title, QString("不可删除"));
    QCOMPARE(s->seen[0].text, QString("内置谱线记录不允许删除。"));
    QVERIFY(!s->saw_title("身份验证"));
    QCOMPARE(lib_.library->query().size(), size_t(1));
  }

  void deleteNeedsPasswordAndConfirmation() {
    seed(record("r1", "样品", false));
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    table(d)->setCurrentCell(0, 0);
    // The right password is not enough. Button answers are used because the outcome hangs on which
    // button of the confirmation is pressed; 取消 must leave the record in place.
    auto s = click(d, "btn_delete", {text(kPwd), button("取消")});
    QCOMPARE(s->seen.size(), size_t(2));
    QCOMPARE(s->seen[1].title, QString("确认删除"));
    QCOMPARE(s->seen[1].text, QString("确认删除谱线记录\"样品\"？\n此操作不可撤销。"));
    QCOMPARE(lib_.library->query().size(), size_t(1));

    s = click(d, "btn_delete", {text(kPwd), button("确认")});
    QCOMPARE(s->unscripted, 0);
    QVERIFY(lib_.library->query().empty());
    QCOMPARE(status(d), QString("共 0 条记录（0 条内置）"));
  }

  void weightIsSetAfterPassword() {
    seed(record("r1", "样品", false));
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    auto s = click(d, "btn_set_weight", {ok()});
    QCOMPARE(s->seen[0].text, QString("请先选择要修改的谱线记录。"));
    table(d)->setCurrentCell(0, 0);
    // 3.25 lies inside the 0.1–5.0 range named in the prompt and needs no rounding at two
    // decimals, so the store and the table can be held to the same value.
    s = click(d, "btn_set_weight", {text(kPwd), number(3.25)});
    QCOMPARE(s->unscripted, 0);
    QCOMPARE(s->seen[1].title, QString("设置加权分"));
    QCOMPARE(s->seen[1].text, QString("请输入\"样品\"的加权分（0.1–5.0）："));
    QCOMPARE(lib_.library->query().at(0).weight, 3.25);
    QCOMPARE(table(d)->item(0, 4)->text(), QString("3.25"));
  }

  void changePasswordReportsEveryOutcome() {
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    // Four windows: old password, new one, its repetition and the result. Five characters are one
    // too few, which is reported as an error after all three entries.
    auto s = click(d, "btn_change_pwd", {text(kPwd), text("12345"), text("12345"), ok()});
    QCOMPARE(s->seen.size(), size_t(4));
    QVERIFY(s->seen[0].password_echo && s->seen[1].password_echo && s->seen[2].password_echo);
    QCOMPARE(s->seen[3].title, QString("错误"));
    QCOMPARE(s->seen[3].text, QString("修改密码时出错：\n新密码长度不能少于6位"));

    s = click(d, "btn_change_pwd", {text("wrong"), text("new-secret"), text("new-secret"), ok()});
    // Index 3 again: a wrong old password is reported only once the new one has been entered
    // twice.
    QCOMPARE(s->seen[3].text, QString("修改密码时出错：\n旧密码错误，密码修改失败"));

    s = click(d, "btn_change_pwd", {text(kPwd), text("new-secret"), text("other"), ok()});
    QCOMPARE(s->seen[3].title, QString("密码不一致"));
    QCOMPARE(s->seen[3].text, QString("两次输入的新密码不一致，操作已取消。"));

    s = click(d, "btn_change_pwd", {text(kPwd), text("")});  // empty new password stops
    QCOMPARE(s->seen.size(), size_t(2));
    QCOMPARE(s->unscripted, 0);

    // The old password still has to work here, which also shows that none of the failed attempts
    // above changed it.
    s = click(d, "btn_change_pwd", {text(kPwd), text("new-secret"), text("new-secret"), ok()});
    QCOMPARE(s->seen[3].title, QString("成功"));
    QCOMPARE(s->seen[3].text, QString("密码已修改。"));
    QVERIFY(lib_.password->verify_password("new-secret"));
  }

  // Without any password yet, 修改密码 is where the first one is chosen: no
  // old password to ask for, no pointer to another program.
  void changePasswordSetsTheFirstPassword() {
    QFile::remove(QString::fromStdString(lib_.password->auth_path()));
    QVERIFY(lib_.password->needs_initial_password());
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    auto s = click(d, "btn_change_pwd", {text("first-pwd"), text("other-pwd"), ok()});
    QCOMPARE(s->seen.back().title, QString("密码不一致"));
    QVERIFY(lib_.password->needs_initial_password());

    d.show();
    // Set before the click because the script built there reads it. The first window of that
    // click, the prompt for a new password, is the one saved.
    ModalScript::shot = "library_first_password";
    s = click(d, "btn_change_pwd", {text("first-pwd"), text("first-pwd"), ok()});
    QCOMPARE(s->unscripted, 0);
    QCOMPARE(s->seen.size(), size_t(3));
    QCOMPARE(s->seen[0].title, QString("设置管理密码"));
    QVERIFY(s->seen[0].password_echo && s->seen[1].password_echo);
    QCOMPARE(s->seen[2].title, QString("成功"));
    QCOMPARE(s->seen[2].text, QString("管理密码已设置。"));
    for (const Seen& seen : s->seen) QVERIFY2(!seen.text.contains("cli"), qPrintable(seen.text));
    // Stored as a bcrypt hash only.
    QFile auth(QString::fromStdString(lib_.password->auth_path()));
    QVERIFY(auth.open(QIODevice::ReadOnly));
    const QByteArray stored = auth.readAll();
    QVERIFY(stored.contains("$2b$"));
    QVERIFY(!stored.contains("first-pwd"));
    lib_.password->lock();
    QVERIFY(lib_.password->verify_password("first-pwd"));

    // From then on it is the ordinary change, old password first.
    s = click(d, "btn_change_pwd", {text("first-pwd"), text("second-pwd"), text("second-pwd"), ok()});
    QCOMPARE(s->seen[0].text, QString("请输入旧密码："));
    QCOMPARE(s->seen[3].text, QString("密码已修改。"));
  }

  // Identification and water content of the main window's spectrum, in the
  // dialog; each refusal says why.
  void identifiesAndEstimatesWaterOfTheCurrentSpectrum() {
    // Reflectances over 1000–2400 nm with water bands of two depths.
    auto nir = [](double depth) {
      // A baseline of 0.6 with a slight upward slope and two bell-shaped dips at 1450 and 1940 nm,
      // sampled every 10 nm. At 1450 nm a depth of 0.25 gives 0.6 - 0.25 + 0.0225 = 0.3725, and a
      // depth of 0.05 gives 0.5725.
      std::vector<double> wl, r;
      for (int nm = 1000; nm <= 2400; nm += 10) {
        wl.push_back(nm);
        r.push_back(0.6 - depth * std::exp(-std::pow((nm - 1450) / 40.0, 2)) -
                    depth * std::exp(-std::pow((nm - 1940) / 50.0, 2)) + 0.00005 * (nm - 1000));
      }
      return std::make_pair(wl, r);
    };
    auto rec = [&](const char* id, const char* name, double depth) {
      bl::LibraryRecord r = record(id, name, false);
      std::tie(r.wl, r.reflectance) = nir(depth);
      return r;
    };
    seed(rec("dry", "干小麦", 0.05));
    seed(rec("wet", "湿小麦", 0.25));
    bl::SpectrumData sample;
    // Same depth as the record "wet", hence the same curve: that record must come first with
    // similarity 1.0000 and the dry one second.
    std::tie(sample.wavelengths, sample.intensities) = nir(0.25);
    sample.label = "样品1";
    sample.data_type = "reflectance";

    {
      LibraryManagerDialog none(nullptr, std::nullopt, lib_.library);
      auto s = click(none, "btn_identify", {ok()});
      QCOMPARE(s->seen[0].text, QString("请先在主窗口选中一条谱线，再执行\"识别\"操作。"));
      s = click(none, "btn_water", {ok()});
      QCOMPARE(s->seen[0].text, QString("请先在主窗口选中一条谱线，再执行\"估算含水量\"操作。"));
    }
    LibraryManagerDialog d(nullptr, sample, lib_.library);
    auto* out = d.findChild<QPlainTextEdit*>("text_analysis");
    auto s = click(d, "btn_identify", {});
    QVERIFY(s->seen.empty());  // no password, no box
    const QStringList lines = out->toPlainText().split('\n');
    // One heading and one line for each of the two records.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QString("识别「样品1」（全部分类），最相似的 2 条："));
    QVERIFY2(lines[1].startsWith("1. 湿小麦（谷物）  相似度 1.0000"), qPrintable(lines[1]));
    QVERIFY2(lines[2].startsWith("2. 干小麦（谷物）"), qPrintable(lines[2]));
    // Identification also moves the table's current row to the best match.
    QCOMPARE(table(d)->item(table(d)->currentRow(), 0)->text(), QString("湿小麦"));
    if (const QString shots = qEnvironmentVariable("BL_SCREENSHOT_DIR"); !shots.isEmpty()) {
      d.resize(900, 600);
      d.show();
      QVERIFY(QTest::qWaitForWindowExposed(&d));
      QVERIFY(d.grab().save(QDir(shots).filePath("library_identify.png")));
    }

    s = click(d, "btn_water", {});
    // The expected figure comes from the estimator itself, so this checks that the dialog passes
    // on the right spectrum and formats the result, not how accurate the estimate is.
    const double expect = bl::estimate_water_content(sample.wavelengths, sample.intensities).water_pct;
    QCOMPARE(out->toPlainText(),
             QString("「样品1」的含水量估算：%1 %（95% 置信区间 ±1.5 %）").arg(expect, 0, 'f', 1));

    // Not a reflectance, or not reaching the water bands: refused with the reason.
    bl::SpectrumData counts = sample;
    // The curve is unchanged and still covers the water bands, so the data type alone must cause
    // the refusal.
    counts.data_type = "count";
    d.set_current_spectrum(counts);
    s = click(d, "btn_water", {ok()});
    QCOMPARE(s->seen[0].title, QString("无法估算含水量"));
    QCOMPARE(s->seen[0].text,
             QString("含水量由反射率谱估算，「样品1」是计数谱线。请在主窗口选中一条反射率谱线。"));
    d.set_current_spectrum(spectrum("可见光", 400, 900, 51));
    s = click(d, "btn_water", {ok()});
    QCOMPARE(s->seen[0].text, QString("「可见光」：需要覆盖 1400–2000nm 波段，当前波长范围 400.0–900.0nm"));
    // This spectrum ends at 900 nm and the references begin at 1000 nm, so the overlap is nil and
    // below the 50 nm needed. The reason appears in the text field, without a box.
    s = click(d, "btn_identify", {});
    QCOMPARE(out->toPlainText(),
             QString("识别「可见光」：库中没有可比较的参考谱线（需与当前谱线重叠至少 50 nm）。"));
  }

  void previewHandsTheRecordToTheCaller() {
    seed(record("r1", "样品", false));
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    d.show();
    auto s = click(d, "btn_preview", {ok()});
    QCOMPARE(s->seen[0].text, QString("请先选择要预览的谱线记录。"));
    QVERIFY(!d.selected_preview());
    // Any cell will do to choose a record; here it is the type column, not the name.
    table(d)->setCurrentCell(0, 2);
    s = click(d, "btn_preview", {ok()});
    QCOMPARE(s->seen[0].title, QString("预览"));
    QCOMPARE(s->seen[0].text,
             QString("谱线：样品\n分类：谷物 | 类型：反射率\n（关闭本对话框后，主窗口将叠加显示该谱线）"));
    QVERIFY(!s->saw_title("身份验证"));
    // Confirming the preview message also closes the library dialog as accepted.
    QCOMPARE(d.result(), int(QDialog::Accepted));
    // Read after the dialog has closed: the record must still be there, with its exact wavelengths
    // and not the rounded range shown in the table.
    const auto rec = d.selected_preview();
    QVERIFY(rec.has_value());
    QCOMPARE(rec->record_id, std::string("r1"));
    QCOMPARE(rec->wl, (std::vector<double>{400.4, 450.0, 699.6}));
    QCOMPARE(rec->reflectance, (std::vector<double>{0.1, 0.2, 0.3}));
  }

  // The dialog as a user sees it; with BL_SCREENSHOT_DIR set the picture is
  // saved there (tests/ui/take_screenshots.sh).
  void dialogRendersWithRecords() {
    seed(record("b1", "内置小麦", true));
    bl::LibraryRecord corn = record("c1", "玉米 2026-11", false);
    corn.crop_type = corn.category = "玉米";
    corn.water_pct = 13.4;
    corn.weight = 2.0;
    corn.notes = "近红外反射";
    seed(corn);
    LibraryManagerDialog d(nullptr, std::nullopt, lib_.library);
    d.resize(900, 560);
    d.show();
    // Waits until the window is really on screen, so that the grab shows a laid-out dialog.
    // Without a picture directory the test checks only that the grab is not empty.
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    const QPixmap pm = d.grab();
    QVERIFY(!pm.isNull());
    const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) QVERIFY(pm.save(QDir(dir).filePath("06_library_dialog.png")));
  }
};

// Supplies main() with a QApplication, which widgets need. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(LibraryManagerTest)
#include "library_manager_test.moc"
