// Qt's own (widget) file dialog, used instead of the platform's so the whole
// dialog speaks Chinese wherever the program runs: Qt's translation covers its
// labels and buttons, and a model in front of the file list names sizes,
// types and dates with the Chinese locale (a native dialog, or Qt's list on a
// system with another language, shows "46 bytes", "Folder" and "19 Dec").
#pragma once

#include <QIdentityProxyModel>
#include <QLocale>
#include <QString>
#include <QStringList>

class QFileInfo;
class QWidget;

namespace bl {

// Where a file dialog opens and which of its filters it shows first; empty
// fields leave Qt's choice (the working directory, the first filter).
struct FileStart {
  QString dir;
  QString filter;
};

// The file list's columns (name, size, type, date) as a Chinese user reads
// them. Sits in front of the dialog's QFileSystemModel.
class ChineseFileModel : public QIdentityProxyModel {
  Q_OBJECT

 public:
  explicit ChineseFileModel(QObject* parent = nullptr);

  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The texts of one file, for the list and for tests.
  static QString size_text(const QFileInfo& info);
  static QString type_text(const QFileInfo& info);
  static QString date_text(const QFileInfo& info);
  static QLocale locale();
};

enum class FileDialogMode { OpenOne, OpenMany, Save, Directory };

// Runs the dialog modally; the chosen paths, empty when cancelled.
QStringList run_file_dialog(QWidget* parent, FileDialogMode mode, const QString& title, const QString& filter,
                            const FileStart& start);

}  // namespace bl
