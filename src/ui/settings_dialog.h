// 工具 → 设置…: every setting a user would otherwise edit in settings.json,
// checked field by field before anything is stored. Applying writes the
// settings object, saves it, and hands the values the running program can
// take at once to the manager; the others are named as needing a restart.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "manager/settings_form.h"

namespace Ui {
class SettingsDialog;
}

namespace bl {

class AppManager;
class Prompter;

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // `prompter` (not owned) asks for folders and shows refusals.
  SettingsDialog(AppManager* manager, Prompter* prompter, QString application_dir, QWidget* parent = nullptr);
  ~SettingsDialog() override;

  Ui::SettingsDialog* form() const { return ui_.get(); }
  // The values as the widgets show them now.
  SettingsForm shown_form() const;
  // Checks and stores; false (with the refusal shown) when a field fails.
  bool _apply();
  void _restore_defaults();

 signals:
  // After a successful apply, with the values stored.
  void settings_applied(const bl::SettingsForm& form);

 private:
  void show_form(const SettingsForm& form);
  void browse(const char* key);
  void add_device_row(const QString& serial, const DeviceDefaults& d);
  QWidget* field_widget(const std::string& key) const;

  std::unique_ptr<Ui::SettingsDialog> ui_;
  AppManager* manager_;
  Prompter* prompter_;
  QString application_dir_;
  SettingsForm stored_;
};

}  // namespace bl
