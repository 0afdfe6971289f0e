// The plug-in panel of the plug-in dialog: one row per plug-in, enabling,
// run requests, rescanning and opening the plug-in directory.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "plugins/base_plugin.h"

namespace Ui {
class PluginTabWidget;
}

namespace bl {

class PluginManager;
class PluginRowWidget;
class Prompter;

class PluginTabWidget : public QWidget {
  Q_OBJECT

 public:
  // The manager may be null (nothing to enable or rescan then). The
  // prompter shows the warning and error boxes; null uses message boxes.
  PluginTabWidget(QWidget* parent, std::shared_ptr<PluginManager> manager, Prompter* prompter = nullptr);
  ~PluginTabWidget() override;

  // Rows for the plug-ins in order; plugin_states maps id to enabled
  // (false when absent). A loaded plug-in's parameter panel is embedded.
  void load_plugins(const std::vector<PluginInfo>& plugin_infos,
                    const std::map<std::string, bool>& plugin_states);
  void set_plugin_status(const QString& plugin_id, const QString& status, const QString& tooltip = {});
  void set_acquiring(bool is_acquiring);

  // The directory rescanned and opened; the application's plug-in
  // directory unless set.
  void set_plugin_dir(const QString& dir) { plugin_dir_ = dir; }
  QString plugin_dir() const { return plugin_dir_; }
  // How a directory is shown to the user; the system's file browser unless
  // replaced (tests).
  void set_directory_opener(std::function<bool(const QString&)> opener) {
    open_directory_ = std::move(opener);
  }

  void _rescan();
  void _open_plugin_dir();

  PluginRowWidget* row(const QString& plugin_id) const;
  std::vector<PluginRowWidget*> rows() const;
  Ui::PluginTabWidget* form() const { return ui_.get(); }

 signals:
  void plugin_run_requested(const QString& plugin_id);

 private:
  void _on_enabled_toggled(const QString& plugin_id, bool enabled);
  bool requires_stop(const QString& plugin_id) const;
  // Marks the rows of plug-ins start-up could not load and adds those not
  // listed; returns how many it added.
  size_t show_load_failures(const std::map<std::string, bool>& plugin_states);
  void warn(const QString& title, const QString& text);
  void critical(const QString& title, const QString& text);

  std::unique_ptr<Ui::PluginTabWidget> ui_;
  std::shared_ptr<PluginManager> manager_;
  Prompter* prompter_;
  QString plugin_dir_;
  std::function<bool(const QString&)> open_directory_;
  std::vector<PluginInfo> infos_;
  std::vector<std::pair<QString, PluginRowWidget*>> rows_;  // insertion order
  bool acquiring_ = false;
};

}  // namespace bl
