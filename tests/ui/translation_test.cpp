// Qt's own texts in Chinese: the standard buttons of message boxes and the
// labels of file dialogs come from Qt's translation, loaded at start-up.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "qt_translation.h"

class TranslationTest : public QObject {
  Q_OBJECT

 private slots:
  void standard_texts_are_chinese() {
    QVERIFY(bl::install_qt_translation(*QCoreApplication::instance()));
    QMessageBox box(QMessageBox::Question, "确认", "继续？", QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Save);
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
};

QTEST_MAIN(TranslationTest)
#include "translation_test.moc"
