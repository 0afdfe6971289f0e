// The questions 导出报告… asks before it writes: title, operator, free text
// and whether the plot is also saved as an image.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class ReportDialog;
}

namespace bl {

class ReportDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ReportDialog(QWidget* parent = nullptr);
  ~ReportDialog() override;

  QString title() const;
  QString operator_name() const;
  QString notes() const;
  bool want_png() const;
  bool want_svg() const;

 private:
  std::unique_ptr<Ui::ReportDialog> ui_;
};

}  // namespace bl
