// Qt's own texts in Chinese: the standard buttons of message boxes and the
// labels of file dialogs come from Qt's translation, loaded at start-up; the
// file dialogs' lists name sizes, types and dates in Chinese.
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>

#include "prompter.h"
#include "qt_translation.h"

class TranslationTest : public QObject {
  Q_OBJECT

 private slots:
  void standard_texts_are_chinese() {
    QVERIFY(bl::install_qt_translation(*QCoreApplication::instance()));
    QMessageBox box(QMessageBox::Question, "确认", "继续？",
                    QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Save);
    QCOMPARE(box.button(QMessageBox::Ok)->text(), QString("确定"));
    QCOMPARE(box.button(QMessageBox::Cancel)->text(), QString("取消"));
    QCOMPARE(box.button(QMessageBox::Save)->text(), QString("保存"));
    // The widget-based file dialog (the one used without a native dialog).
    QFileDialog dialog(nullptr, "打开");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* look_in = dialog.findChild<QLabel*>("lookInLabel");
    QVERIFY(look_in);
    QVERIFY2(!look_in->text().contains("Look in"), qPrintable(look_in->text()));
  }

  // The program's file dialog as a user meets it: a folder with a 46-byte
  // CSV file and a subfolder, every text of the dialog and of its list.
  void file_dialog_contents_are_chinese() {
    QVERIFY(bl::install_qt_translation(*QCoreApplication::instance()));
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("子文件夹"));
    QFile csv(dir.filePath("a.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write(QByteArray(46, 'x'));
    csv.close();
    const QLocale zh(QLocale::Chinese, QLocale::China);

    struct Row {
      QString size, type, date;
    };
    std::map<QString, Row> rows;
    QStringList headers, english;
    QTimer::singleShot(0, this, [&] {
      auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // A failed check must still close the dialog, or its loop never ends.
      const auto close = qScopeGuard([dlg] {
        if (dlg) dlg->reject();
      });
      QVERIFY(dlg);
      auto* view = dlg->findChild<QTreeView*>("treeView");
      QVERIFY(view && view->isVisible());
      QAbstractItemModel* model = view->model();
      QTRY_COMPARE(model->rowCount(view->rootIndex()), 2);
      for (int r = 0; r < model->rowCount(view->rootIndex()); ++r) {
        auto text = [&](int c) { return model->index(r, c, view->rootIndex()).data().toString(); };
        rows[text(0)] = Row{text(1), text(2), text(3)};
      }
      for (int c = 0; c < 4; ++c) headers << model->headerData(c, Qt::Horizontal).toString();
      // Every label, button and tool tip the user reads.
      const QRegularExpression word("[A-Za-z]{2,}");
      for (QLabel* l : dlg->findChildren<QLabel*>())
        if (l->isVisible() && word.match(l->text()).hasMatch()) english << l->text();
      for (QAbstractButton* b : dlg->findChildren<QAbstractButton*>()) {
        if (!b->isVisible()) continue;
        if (word.match(QString(b->text()).remove('&')).hasMatch()) english << b->text();
        if (word.match(b->toolTip()).hasMatch()) english << b->toolTip();
      }
      const QString shots = qEnvironmentVariable("BL_SCREENSHOT_DIR");
      if (!shots.isEmpty()) {
        dlg->resize(900, 520);
        QTest::qWait(200);
        dlg->grab().save(QDir(shots).filePath("file_dialog_chinese.png"));
      }
    });
    const QString chosen =
        bl::Prompter().open_file(nullptr, "打开谱线文件", "谱线文件 (*.csv);;所有文件 (*)", {dir.path(), {}});
    QVERIFY(chosen.isEmpty());
    QCOMPARE(headers, (QStringList{"名称", "大小", "类型", "修改日期"}));
    QCOMPARE(rows.size(), size_t(2));
    const Row& file = rows["a.csv"];
    QCOMPARE(file.size, QString("46 字节"));
    QCOMPARE(file.type, QString("CSV 文件"));
    QCOMPARE(file.date, zh.toString(QFileInfo(dir.filePath("a.csv")).lastModified(), QLocale::ShortFormat));
    QVERIFY2(!file.date.contains(QRegularExpression("[A-Za-z]")), qPrintable(file.date));
    QCOMPARE(rows["子文件夹"].type, QString("文件夹"));
    QCOMPARE(rows["子文件夹"].size, QString());
    QVERIFY2(english.isEmpty(), qPrintable(english.join(" | ")));
  }
};

QTEST_MAIN(TranslationTest)
#include "translation_test.moc"
