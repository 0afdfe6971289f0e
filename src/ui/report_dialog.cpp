/*
 * Builds the report's question form and hands its answers back as trimmed text and flags. The
 * getters read the widgets directly, so they reflect the current form, including after the dialog
 * closes.
 */
#include "report_dialog.h"

#include <QPushButton>

#include "ui_report_dialog.h"

namespace bl {

ReportDialog::ReportDialog(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::ReportDialog>()) {
  ui_->setupUi(this);
  ui_->buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("导出…"));
  ui_->buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
}

ReportDialog::~ReportDialog() = default;

QString ReportDialog::title() const {
  // A title of only spaces counts as empty and gets the default.
  const QString t = ui_->edit_title->text().trimmed();
  return t.isEmpty() ? QStringLiteral("光谱测量报告") : t;
}
QString ReportDialog::operator_name() const {
  return ui_->edit_operator->text().trimmed();
}
QString ReportDialog::notes() const {
  return ui_->text_notes->toPlainText().trimmed();
}
bool ReportDialog::want_png() const {
  return ui_->chk_png->isChecked();
}
bool ReportDialog::want_svg() const {
  return ui_->chk_svg->isChecked();
}

}  // namespace bl
