/*
 * Runs modal Qt dialogs and hands back the user's answer as a plain value. Message boxes and input
 * dialogs are run directly, while the four file choosers share run_file_dialog and differ in the
 * mode they pass. Each call blocks until its dialog closes, and nothing is kept between calls.
 */
#include "prompter.h"

#include <QApplication>
#include <QInputDialog>
#include <QPushButton>

namespace bl {

void Prompter::information(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

void Prompter::warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}

void Prompter::critical(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}

void Prompter::about(QWidget* parent, const QString& title, const QString& rich_text) {
  // Built here rather than with QMessageBox::about, whose button says "OK"
  // unless Qt's own translation happens to be installed.
  QMessageBox box(parent);
  box.setWindowTitle(title);
  box.setTextFormat(Qt::RichText);
  box.setText(rich_text);
  const QIcon icon = QApplication::windowIcon();
  // Without an application icon the box simply has none; pixmap() may return less than 64 × 64 but
  // never more.
  if (!icon.isNull()) box.setIconPixmap(icon.pixmap(64, 64));
  box.addButton("确定", QMessageBox::AcceptRole);
  box.exec();
}

QString Prompter::question(QWidget* parent, const QString& title, const QString& text,
                           const std::vector<Button>& buttons, bool rich_text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  // Set explicitly because Qt's default guesses the format: plain text shows a name containing
  // "<b>" literally.
  box.setTextFormat(rich_text ? Qt::RichText : Qt::PlainText);
  std::vector<std::pair<QAbstractButton*, QString>> made;
  for (const auto& b : buttons) {
    QPushButton* btn = box.addButton(b.text, b.role);
    if (b.is_default) box.setDefaultButton(btn);
    made.emplace_back(btn, b.text);
  }
  box.exec();
  // Matches by pointer and returns the caller's own text, so two buttons with equal texts cannot
  // be told apart. Closing a box with one YesRole and one NoRole button counts as clicking the
  // NoRole one, so its text comes back.
  for (const auto& [btn, txt] : made)
    if (box.clickedButton() == btn) return txt;
  return {};
}

std::optional<QString> Prompter::get_text(QWidget* parent, const QString& title, const QString& label,
                                          const QString& initial) {
  bool ok = false;
  const QString s = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
  // The flag separates cancelling from accepting an empty text, which is returned as an empty
  // string.
  if (!ok) return std::nullopt;
  return s;
}

std::optional<int> Prompter::get_int(QWidget* parent, const QString& title, const QString& label, int value,
                                     int min, int max, int step) {
  bool ok = false;
  const int v = QInputDialog::getInt(parent, title, label, value, min, max, step, &ok);
  if (!ok) return std::nullopt;
  return v;
}

QStringList Prompter::open_files(QWidget* parent, const QString& title, const QString& filter,
                                 const FileStart& start) {
  return run_file_dialog(parent, FileDialogMode::OpenMany, title, filter, start);
}

QString Prompter::open_file(QWidget* parent, const QString& title, const QString& filter,
                            const FileStart& start) {
  // value(0) turns an empty list into an empty string, where first() would need an element.
  return run_file_dialog(parent, FileDialogMode::OpenOne, title, filter, start).value(0);
}

QString Prompter::save_file(QWidget* parent, const QString& title, const QString& filter,
                            const FileStart& start) {
  return run_file_dialog(parent, FileDialogMode::Save, title, filter, start).value(0);
}

QString Prompter::existing_directory(QWidget* parent, const QString& title, const QString& start) {
  // Directories have no name filter, so both the filter list and the preselected filter stay
  // empty.
  return run_file_dialog(parent, FileDialogMode::Directory, title, QString(), FileStart{start, {}}).value(0);
}

}  // namespace bl
