// The main window's plug-in dialog and the runs it requests on the live
// spectrum. Runs go through the manager's worker thread, so a plug-in that
// takes long never blocks the window; the row shows it running until the
// manager reports that the run has ended.
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "common/error_text.h"
#include "main_window.h"
#include "manager/app_manager.h"
#include "plugin_row_widget.h"
#include "plugin_tab.h"
#include "plugins/plugin_manager.h"

namespace bl {

QString MainWindow::plugin_directory() const {
  // The directory start-up loaded from: the plugin_dir setting taken
  // relative to the program's directory.
  std::string dir = "plugins/";
  if (const AppManager* m = ctx_->manager) {
    const Json& s = m->settings();
    if (s.is_object() && s.contains("plugin_dir") && s["plugin_dir"].is_string())
      dir = s["plugin_dir"].get<std::string>();
  }
  return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromStdString(dir)));
}

QString MainWindow::plugin_display_name(const QString& plugin_id) const {
  if (const AppManager* m = ctx_->manager) {
    if (const auto pm = m->module_as<PluginManager>("plugin_manager")) {
      for (const auto& plugin : pm->get_loaded_plugins()) {
        try {
          const PluginInfo info = plugin->get_info();
          if (info.plugin_id == plugin_id.toStdString() && !info.name.empty())
            return QString::fromStdString(info.name);
        } catch (const std::exception&) {
          // A plug-in whose information fails is named by its id.
        }
      }
    }
  }
  return plugin_id;
}

PluginTabWidget* MainWindow::plugin_tab() const {
  return plugin_tab_.data();
}

void MainWindow::_open_plugins() {
  try {
    AppManager* m = ctx_->manager;
    const std::shared_ptr<PluginManager> pm = m ? m->module_as<PluginManager>("plugin_manager") : nullptr;
    QDialog dialog(this);
    dialog.setWindowTitle("Brightlane-V1.95 — 插件管理");
    dialog.setMinimumSize(500, 400);
    auto* layout = new QVBoxLayout(&dialog);
    auto* tab = new PluginTabWidget(&dialog, pm, ctx_->prompter.get());
    tab->set_plugin_dir(plugin_directory());
    layout->addWidget(tab);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    buttons->button(QDialogButtonBox::Close)->setText("关闭");
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    if (pm) {
      std::vector<PluginInfo> infos;
      // The manager's enable states, so a plug-in enabled at start-up shows
      // ticked (an empty map would show every row off while they run).
      std::map<std::string, bool> states;
      for (const auto& plugin : pm->get_loaded_plugins()) {
        infos.push_back(plugin->get_info());
        states[infos.back().plugin_id] = pm->is_plugin_enabled(infos.back().plugin_id);
      }
      tab->load_plugins(infos, states);
      tab->set_acquiring(m->is_acquiring());
      for (const auto& [id, run] : plugin_runs_) tab->set_plugin_status(id, "running");
      connect(m, &AppManager::acquisition_stopped, tab, [tab] { tab->set_acquiring(false); });
    }
    connect(tab, &PluginTabWidget::plugin_run_requested, this, &MainWindow::_run_plugin_from_ui);
    plugin_tab_ = tab;
    dialog.exec();
  } catch (const std::exception& e) {
    ctx_->prompter->critical(this, "插件管理", "无法打开插件管理：" + QString::fromStdString(error_text(e)));
  }
}

void MainWindow::_run_plugin_from_ui(const QString& plugin_id) {
  AppManager* m = ctx_->manager;
  const LiveFrame& live = acquisition().live();
  if (!m || !live.wl || !live.intensities) {
    ctx_->set_status("无法运行插件：无实时帧数据");
    return;
  }
  if (plugin_runs_.count(plugin_id)) {
    // One instance serves every run; two runs at once could trample its state.
    ctx_->set_status(QString("插件「%1」仍在运行，请等待其完成").arg(plugin_display_name(plugin_id)));
    return;
  }
  try {
    PluginInput input;
    input.wl = *live.wl;
    input.intensities = *live.intensities;
    input.data_type = "count";
    // The manager refuses a run (not loaded, acquisition, input) with an
    // error it emits on this thread before returning; a worker's failure
    // comes later from its own thread and is not this refusal.
    QString refusal;
    const auto catcher = connect(
        m, &AppManager::error_occurred, this,
        [this, &refusal](const QString& msg) {
          if (QThread::currentThread() == thread()) refusal = msg;
        },
        Qt::DirectConnection);
    m->run_plugin(plugin_id.toStdString(), input);
    disconnect(catcher);
    if (!refusal.isEmpty()) {
      if (plugin_tab_) plugin_tab_->set_plugin_status(plugin_id, "error", refusal);
      return;
    }
    plugin_runs_[plugin_id] = {};
    if (plugin_tab_) plugin_tab_->set_plugin_status(plugin_id, "running");
    ctx_->set_status(QString("插件「%1」运行中…").arg(plugin_display_name(plugin_id)));
  } catch (const std::exception& e) {
    ctx_->set_status("插件运行错误：" + QString::fromStdString(error_text(e)));
  }
}

void MainWindow::_connect_plugin_runs() {
  AppManager* m = ctx_->manager;
  // A worker's failure names its plug-in; kept for the row's lamp tooltip.
  connect(m, &AppManager::error_occurred, this, [this](const QString& msg) {
    for (auto& [id, run] : plugin_runs_) {
      if (msg.startsWith(QString("插件 '%1' 运行失败").arg(id))) run.failure = msg;
    }
  });
  connect(m, &AppManager::plugin_finished, this, [this](const QString& id, const QVariantMap&) {
    if (auto it = plugin_runs_.find(id); it != plugin_runs_.end()) it->second.succeeded = true;
  });
  connect(m, &AppManager::plugin_run_ended, this, [this](const QString& id) {
    const auto it = plugin_runs_.find(id);
    if (it == plugin_runs_.end()) return;
    const PluginRun run = it->second;
    plugin_runs_.erase(it);
    if (!plugin_tab_) return;
    PluginRowWidget* row = plugin_tab_->row(id);
    if (!row) return;
    if (!run.succeeded) {
      // The failure text may have been held back as a repeat; the lamp
      // still says the run failed.
      row->set_status("error", run.failure);
    } else {
      row->set_status(row->check_box()->isChecked() ? "ready" : "disabled");
    }
  });
}

}  // namespace bl
