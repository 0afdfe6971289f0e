// One plug-in in the plug-in tab: enable box, status lamp, name and version,
// run button, description and the plug-in's own parameter panel.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bl {

class PluginRowWidget : public QFrame {
  Q_OBJECT

 public:
  // status: "ready", "running", "error", "disabled" or "load_fail".
  PluginRowWidget(const QString& plugin_id, const QString& name, const QString& version,
                  const QString& description, bool enabled = false, const QString& status = "disabled",
                  QWidget* parent = nullptr);

  QString plugin_id() const { return plugin_id_; }
  QString status() const { return status_; }
  // The lamp's tooltip is the given one, else the status's own.
  void set_status(const QString& status, const QString& tooltip = {});
  // Replaces the parameter panel (the old one is deleted); the row owns it.
  void set_param_widget(QWidget* widget);
  QWidget* param_widget() const { return param_widget_; }
  // While acquiring, a plug-in that needs acquisition stopped cannot run.
  void set_acquiring(bool is_acquiring, bool requires_stop);
  // A red line under the name saying why the plug-in is not loaded (empty:
  // no such line).
  void set_failure_text(const QString& text);
  QLabel* failure_label() const { return lbl_failure_; }
  // Ticks or unticks the box without announcing it (the owner restores a
  // refused change).
  void set_enabled_silently(bool enabled);

  QCheckBox* check_box() const { return chk_enable_; }
  QLabel* lamp() const { return lbl_lamp_; }
  QLabel* name_label() const { return lbl_name_; }
  QLabel* description_label() const { return lbl_desc_; }
  QPushButton* run_button() const { return btn_run_; }

 signals:
  void enabled_toggled(const QString& plugin_id, bool enabled);
  void run_requested(const QString& plugin_id);

 private:
  void apply_lamp(const QString& status, const QString& tooltip, bool unknown_text_is_question);
  void update_run_button();

  QString plugin_id_;
  QString status_;
  bool blocked_by_acquisition_ = false;
  QVBoxLayout* layout_ = nullptr;
  QCheckBox* chk_enable_ = nullptr;
  QLabel* lbl_lamp_ = nullptr;
  QLabel* lbl_name_ = nullptr;
  QLabel* lbl_desc_ = nullptr;
  QLabel* lbl_failure_ = nullptr;
  QPushButton* btn_run_ = nullptr;
  QPointer<QWidget> param_widget_;
};

}  // namespace bl
