/*
 * Runs Qt's widget file dialog modally, with a proxy model in front of its file list that words
 * sizes, types, dates and column headings in Chinese. run_file_dialog() sets up the dialog for the
 * requested mode, shows it and returns the chosen paths. When saving, the default suffix follows
 * the selected filter by way of first_suffix().
 */
#include "file_dialog.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QTreeView>

namespace bl {

namespace {

// The columns of QFileSystemModel.
enum Column { NAME = 0, SIZE = 1, TYPE = 2, DATE = 3 };

// "jdx" for "JCAMP-DX (*.jdx *.dx)"; empty for "所有文件 (*)".
QString first_suffix(const QString& filter) {
  // Searching from the end skips brackets in the description: "Text (old) (*.csv *.txt)" still
  // yields "csv".
  const int open = filter.lastIndexOf('('), close = filter.lastIndexOf(')');
  if (open < 0 || close < open) return {};
  const QString first = filter.mid(open + 1, close - open - 1).simplified().section(' ', 0, 0);
  return first.startsWith("*.") && first.size() > 2 ? first.mid(2) : QString();
}

}  // namespace

ChineseFileModel::ChineseFileModel(QObject* parent) : QIdentityProxyModel(parent) {}

QLocale ChineseFileModel::locale() {
  return QLocale(QLocale::Chinese, QLocale::China);
}

QString ChineseFileModel::size_text(const QFileInfo& info) {
  if (info.isDir()) return {};
  // KB/MB as Windows' own file list counts them, in the locale's digits.
  return locale().formattedDataSize(info.size(), 1, QLocale::DataSizeTraditionalFormat);
}

QString ChineseFileModel::type_text(const QFileInfo& info) {
  // A drive's root is a directory too, so it has to be tested first.
  if (info.isRoot()) return "驱动器";
  if (info.isDir()) return "文件夹";
  const QString suffix = info.suffix();
  return suffix.isEmpty() ? QString("文件") : suffix.toUpper() + " 文件";
}

QString ChineseFileModel::date_text(const QFileInfo& info) {
  const QDateTime at = info.lastModified();
  return at.isValid() ? locale().toString(at, QLocale::ShortFormat) : QString();
}

QVariant ChineseFileModel::data(const QModelIndex& index, int role) const {
  const int column = index.column();
  // Names and the other roles, icons among them, pass through as the file system model gives them.
  if (role != Qt::DisplayRole || column == NAME) return QIdentityProxyModel::data(index, role);
  const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
  if (!files) return QIdentityProxyModel::data(index, role);
  // The view's index belongs to this proxy, while fileInfo() expects one of the source model's
  // own.
  const QFileInfo info = files->fileInfo(mapToSource(index));
  switch (column) {
    case SIZE:
      return size_text(info);
    case TYPE:
      return type_text(info);
    case DATE:
      return date_text(info);
    default:
      return QIdentityProxyModel::data(index, role);
  }
}

QVariant ChineseFileModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
    switch (section) {
      case NAME:
        return QString("名称");
      case SIZE:
        return QString("大小");
      case TYPE:
        return QString("类型");
      case DATE:
        return QString("修改日期");
      default:
        break;
    }
  }
  return QIdentityProxyModel::headerData(section, orientation, role);
}

QStringList run_file_dialog(QWidget* parent, FileDialogMode mode, const QString& title, const QString& filter,
                            const FileStart& start) {
  QFileDialog dialog(parent, title, start.dir, filter);
  // The proxy model and the tree view below exist in Qt's widget dialog alone, so this option has
  // to be set before them.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // The dialog owns the model, which is destroyed with it when the function returns.
  dialog.setProxyModel(new ChineseFileModel(&dialog));
  dialog.setViewMode(QFileDialog::Detail);
  // "treeView" is the object name inside Qt's dialog; if it is not found, the columns keep Qt's
  // widths.
  if (auto* list = dialog.findChild<QTreeView*>("treeView")) {
    // Qt's column widths are made for English dates; the Chinese ones are
    // cut ("2026/1..."). Sizes, types and dates get what they need, the
    // names the rest.
    QHeaderView* header = list->header();
    // Otherwise the last column would take spare width that is meant for the names.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(NAME, QHeaderView::Stretch);
    for (int c : {SIZE, TYPE, DATE}) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  }
  switch (mode) {
    case FileDialogMode::OpenOne:
      dialog.setFileMode(QFileDialog::ExistingFile);
      break;
    case FileDialogMode::OpenMany:
      dialog.setFileMode(QFileDialog::ExistingFiles);
      break;
    case FileDialogMode::Save:
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      // AnyFile accepts a name that does not exist yet.
      dialog.setFileMode(QFileDialog::AnyFile);
      break;
    case FileDialogMode::Directory:
      dialog.setFileMode(QFileDialog::Directory);
      dialog.setOption(QFileDialog::ShowDirsOnly);
      break;
  }
  if (!start.filter.isEmpty()) dialog.selectNameFilter(start.filter);
  if (mode == FileDialogMode::Save) {
    // A name typed without a suffix gets the chosen format's, so the file is
    // written in the format the user picked rather than the default one.
    auto follow = [&dialog](const QString& f) { dialog.setDefaultSuffix(first_suffix(f)); };
    // filterSelected reports later choices, so the filter shown at the start is applied by hand.
    // With "JCAMP-DX (*.jdx *.dx)", a typed "leaf" becomes "leaf.jdx"; a bare "*" filter adds no
    // suffix.
    follow(dialog.selectedNameFilter());
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, follow);
  }
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

}  // namespace bl
