// Unsaved spectra are protected: restarting or quitting asks first when
// entries that were never saved would go, and Ctrl+Z takes back the newest
// list operations (delete, restart, rename, snapshot, open), at least 20.
#include <QCloseEvent>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include "main_window.h"
#include "main_window_fixture.h"
#include "setup_panel.h"
#include "window_state.h"

using namespace bl;

class MainWindowListUndoTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

  QStringList labels_of(const MainWindow& w) { return labels(w); }
  void undo(MainWindow& w) { QTest::keyClick(&w, Qt::Key_Z, Qt::ControlModifier); }

 private slots:
  void initTestCase() { start_fixture(); }
  void cleanupTestCase() { finish_fixture(); }
  void cleanup() { close_window(); }

  void restart_and_quit_ask_before_unsaved_entries_go() {
    struct Case {
      const char* name;
      bool saved_first;
      const char* answer;  // of the restart question; empty: none asked
      bool list_kept;
    };
    const Case cases[] = {
        {"unsaved, cancelled", false, "取消", true},
        {"unsaved, cleared", false, "清空并重新开始", false},
        {"saved: no question", true, "", false},
    };
    for (const Case& c : cases) {
      qInfo("case: %s", c.name);
      MainWindow& w = make_window();
      acquire_and_stop(w, two_channels());
      w._take_snapshot();
      QCOMPARE(w.spectra().size(), std::size_t{4});
      if (c.saved_first) {
        prompter_->save_paths.push_back(tmp_.filePath("all.csv"));
        w._save_csv();
      }
      if (*c.answer) prompter_->answers.push_back(c.answer);
      prompter_->boxes.clear();
      w.setup()._restart_session();
      const auto* q = prompter_->last("question");
      QCOMPARE(q != nullptr, *c.answer != '\0');
      if (q) {
        QCOMPARE(q->title, QString("重新开始"));
        QVERIFY2(q->text.startsWith("列表中有 2 条谱线尚未保存"), qPrintable(q->text));
      }
      QCOMPARE(w.spectra().size(), c.list_kept ? std::size_t{4} : std::size_t{0});
      if (!c.list_kept) {
        // The restart is one list operation: Ctrl+Z brings the entries back.
        undo(w);
        QCOMPARE(w.spectra().size(), std::size_t{4});
        QVERIFY2(status(w).startsWith("已撤销：重新开始"), qPrintable(status(w)));
      }
    }

    // Quitting with unsaved entries: cancelled keeps the window, confirmed closes it.
    MainWindow& w = make_window();
    acquire_and_stop(w, two_channels());
    w._take_snapshot();
    prompter_->answers.push_back("取消");
    QVERIFY(!w.close());
    QVERIFY(w.isVisible());
    QCOMPARE(prompter_->last("question")->title, QString("退出"));
    prompter_->answers.push_back("退出（不保存）");
    QVERIFY(w.close());
  }

  void ctrl_z_takes_back_list_operations() {
    MainWindow& w = make_window();
    acquire_and_stop(w, two_channels());
    // 24 snapshots, then a delete of all of them: each one operation.
    for (int i = 0; i < 24; ++i) w._take_snapshot();
    QCOMPARE(w.spectra().size(), std::size_t{2 + 48});
    const QStringList before_delete = labels_of(w);
    form(w).btn_select_all->click();
    prompter_->answers.push_back("确认");
    form(w).btn_delete_selected->click();
    QCOMPARE(w.spectra().size(), std::size_t{2});
    undo(w);
    QCOMPARE(labels_of(w), before_delete);
    // Renaming is taken back too.
    form(w).list_spectra->setCurrentRow(2);
    prompter_->texts.push_back(QString("样品甲"));
    w._rename_spectrum();
    QCOMPARE(QString::fromStdString(w.spectra()[2].data.label), QString("样品甲"));
    undo(w);
    QCOMPARE(QString::fromStdString(w.spectra()[2].data.label), QString("快照-1-CH0"));
    // Twenty snapshots more are taken back one by one.
    for (int i = 0; i < 20; ++i) undo(w);
    QCOMPARE(w.spectra().size(), std::size_t{2 + 8});
  }
};

QTEST_MAIN(MainWindowListUndoTest)
#include "main_window_list_undo_test.moc"
