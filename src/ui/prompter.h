// Every modal question the main window asks goes through a Prompter, so the
// same code paths run with real dialogs in the app and scripted answers in
// the widget tests.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "file_dialog.h"

class QWidget;

namespace bl {

class Prompter {
 public:
  struct Button {
    QString text;
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
    bool is_default = false;
  };

  virtual ~Prompter() = default;

  virtual void information(QWidget* parent, const QString& title, const QString& text);
  virtual void warning(QWidget* parent, const QString& title, const QString& text);
  virtual void critical(QWidget* parent, const QString& title, const QString& text);
  // An About box: rich text beside the application icon, one "确定" button.
  virtual void about(QWidget* parent, const QString& title, const QString& rich_text);
  // Returns the text of the clicked button, empty when the box was closed.
  virtual QString question(QWidget* parent, const QString& title, const QString& text,
                           const std::vector<Button>& buttons, bool rich_text = false);
  virtual std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                          const QString& initial);
  virtual std::optional<int> get_int(QWidget* parent, const QString& title, const QString& label, int value,
                                     int min, int max, int step);
  // File dialogs open in start.dir with start.filter shown (empty: Qt's
  // choice); the real ones are Qt's own dialog in Chinese (file_dialog.h).
  virtual QStringList open_files(QWidget* parent, const QString& title, const QString& filter,
                                 const FileStart& start = {});
  virtual QString open_file(QWidget* parent, const QString& title, const QString& filter,
                            const FileStart& start = {});
  virtual QString save_file(QWidget* parent, const QString& title, const QString& filter,
                            const FileStart& start = {});
  // An existing directory, starting at `start`; empty when cancelled.
  virtual QString existing_directory(QWidget* parent, const QString& title, const QString& start);
};

}  // namespace bl
