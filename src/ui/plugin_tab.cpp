/*
 * Fills a scrolling list with one row per plug-in and passes the user's ticks, run requests and
 * rescans on to the plug-in manager. A rescan asks the manager for manifests and enabled states,
 * then load_plugins() throws the old rows away, builds new ones and lets show_load_failures() mark
 * or add those that failed at start-up. Ticking a box goes to the manager first and may then load
 * the plug-in on the spot. The rows and the manifest list are filled together, because the
 * acquisition lock looks up by id whether a row's plug-in needs acquisition stopped.
 */
#include "plugin_tab.h"

#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QVBoxLayout>

#include "common/error_text.h"
#include "plugin_row_widget.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manager.h"
#include "prompter.h"
#include "ui_plugin_tab.h"

namespace bl {

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

PluginTabWidget::PluginTabWidget(QWidget* parent, std::shared_ptr<PluginManager> manager, Prompter* prompter)
    : QWidget(parent),
      ui_(std::make_unique<Ui::PluginTabWidget>()),
      manager_(std::move(manager)),
      prompter_(prompter),
      plugin_dir_(QDir(QCoreApplication::applicationDirPath()).filePath("plugins")),
      open_directory_(
          [](const QString& dir) { return QDesktopServices::openUrl(QUrl::fromLocalFile(dir)); }) {
  ui_->setupUi(this);
  connect(ui_->btn_rescan, &QPushButton::clicked, this, &PluginTabWidget::_rescan);
  connect(ui_->btn_open_dir, &QPushButton::clicked, this, &PluginTabWidget::_open_plugin_dir);
}

// Defined here, where ui_plugin_tab.h has made the form's type complete, as the smart pointer
// needs to delete it.
PluginTabWidget::~PluginTabWidget() = default;

void PluginTabWidget::warn(const QString& title, const QString& text) {
  if (prompter_) {
    prompter_->warning(this, title, text);
  } else {
    Prompter().warning(this, title, text);
  }
}

void PluginTabWidget::critical(const QString& title, const QString& text) {
  if (prompter_) {
    prompter_->critical(this, title, text);
  } else {
    Prompter().critical(this, title, text);
  }
}

// A linear search that gives the first row with this id, or null when there is none; callers must
// check.
PluginRowWidget* PluginTabWidget::row(const QString& plugin_id) const {
  for (const auto& [id, r] : rows_) {
    if (id == plugin_id) return r;
  }
  return nullptr;
}

std::vector<PluginRowWidget*> PluginTabWidget::rows() const {
  std::vector<PluginRowWidget*> out;
  for (const auto& entry : rows_) out.push_back(entry.second);
  return out;
}

void PluginTabWidget::load_plugins(const std::vector<PluginInfo>& plugin_infos,
                                   const std::map<std::string, bool>& plugin_states) {
  infos_ = plugin_infos;
  // Deleting a row also deletes the panel parented to it and takes the row out of the layout. Row
  // pointers handed out earlier die here, so this must not run from inside a signal of one of the
  // rows.
  for (auto& entry : rows_) delete entry.second;
  rows_.clear();

  std::vector<std::shared_ptr<PluginInterface>> loaded;
  if (manager_) loaded = manager_->get_loaded_plugins();
  auto* layout = static_cast<QVBoxLayout*>(ui_->scroll_contents->layout());
  for (const PluginInfo& info : plugin_infos) {
    // An id without a saved state counts as not enabled here, the reverse of the rule in
    // show_load_failures().
    const auto it = plugin_states.find(info.plugin_id);
    const bool enabled = it != plugin_states.end() && it->second;
    auto* r = new PluginRowWidget(qs(info.plugin_id), qs(info.name), qs(info.version), qs(info.description),
                                  enabled, enabled ? "ready" : "disabled", ui_->scroll_contents);
    connect(r, &PluginRowWidget::enabled_toggled, this, &PluginTabWidget::_on_enabled_toggled);
    connect(r, &PluginRowWidget::run_requested, this, &PluginTabWidget::plugin_run_requested);
    for (const auto& plugin : loaded) {
      try {
        // The continue skips the break at the end of the loop body, so the search ends at the
        // matching plug-in, whether or not it has a panel.
        if (plugin->get_info().plugin_id != info.plugin_id) continue;
        if (QWidget* panel = plugin->get_ui_widget()) r->set_param_widget(panel);
      } catch (const std::exception& e) {
        // The row is still useful without its panel; the cause goes to the log.
        spdlog::warn("插件 {} 的参数面板创建失败：{}", info.plugin_id, e.what());
      }
      break;
    }
    // Before the trailing spacer, so the rows stay at the top.
    layout->insertWidget(layout->count() - 1, r);
    rows_.emplace_back(qs(info.plugin_id), r);
    // A row built during an acquisition has missed set_acquiring(), so it gets the remembered
    // state here.
    r->set_acquiring(acquiring_, info.requires_stop);
  }
  // Must follow the loop above, since failures are matched to the rows it made. Only rows added
  // for plug-ins absent from the scan are returned: 5 scanned and 1 failed elsewhere show as 6.
  const size_t failed_only = show_load_failures(plugin_states);
  ui_->lbl_scan_info->setText(QString("上次扫描：%1   已发现 %2 个模块")
                                  .arg(QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm"))
                                  .arg(plugin_infos.size() + failed_only));
}

size_t PluginTabWidget::show_load_failures(const std::map<std::string, bool>& plugin_states) {
  if (!manager_) return 0;
  auto* layout = static_cast<QVBoxLayout*>(ui_->scroll_contents->layout());
  size_t added = 0;
  for (const PluginLoadFailure& f : manager_->load_failures()) {
    const QString id = qs(f.info.plugin_id);
    PluginRowWidget* r = row(id);
    if (!r) {
      // Start-up tried it, so it was enabled (or built in): the box says so.
      const auto it = plugin_states.find(f.info.plugin_id);
      const bool enabled = it == plugin_states.end() || it->second;
      r = new PluginRowWidget(id, qs(f.info.name), qs(f.info.version), qs(f.info.description), enabled,
                              "load_fail", ui_->scroll_contents);
      connect(r, &PluginRowWidget::enabled_toggled, this, &PluginTabWidget::_on_enabled_toggled);
      connect(r, &PluginRowWidget::run_requested, this, &PluginTabWidget::plugin_run_requested);
      layout->insertWidget(layout->count() - 1, r);
      rows_.emplace_back(id, r);
      // Keeps requires_stop() able to answer for a row that the scan did not supply.
      infos_.push_back(f.info);
      ++added;
    }
    const QString reason = qs(f.reason);
    r->set_status("load_fail", reason);
    // The folder's full path is in the tooltip; the line names the folder.
    QString shown = reason;
    // A reason naming "/app/plugins/demo" is shown with just "demo".
    shown.replace(qs(f.path), QFileInfo(qs(f.path)).fileName());
    r->set_failure_text("启动时加载失败：" + shown);
  }
  return added;
}

void PluginTabWidget::set_plugin_status(const QString& plugin_id, const QString& status,
                                        const QString& tooltip) {
  if (PluginRowWidget* r = row(plugin_id)) r->set_status(status, tooltip);
}

bool PluginTabWidget::requires_stop(const QString& plugin_id) const {
  for (const PluginInfo& info : infos_) {
    if (qs(info.plugin_id) == plugin_id) return info.requires_stop;
  }
  // An unknown id is treated as needing acquisition stopped, so its run button is blocked rather
  // than left open.
  return true;
}

void PluginTabWidget::set_acquiring(bool is_acquiring) {
  // Remembered for rows that a later load_plugins() builds.
  acquiring_ = is_acquiring;
  for (const auto& [id, r] : rows_) r->set_acquiring(is_acquiring, requires_stop(id));
}

void PluginTabWidget::_on_enabled_toggled(const QString& plugin_id, bool enabled) {
  PluginRowWidget* r = row(plugin_id);
  if (!manager_ || !r) return;
  const std::string id = plugin_id.toStdString();
  try {
    manager_->set_plugin_enabled(id, enabled);
  } catch (const std::exception& e) {
    // The manager refused, so the box goes back to its former state. Doing it silently keeps this
    // slot from being entered again for the reverse change.
    r->set_enabled_silently(!enabled);
    warn("插件错误", "更新插件状态失败：\n" + qs(error_text(e)));
    return;
  }
  // Disabling only changes the stored state and the lamp; nothing is unloaded here, so ticking
  // again can find the plug-in already loaded.
  if (!enabled) {
    r->set_status("disabled");
    return;
  }
  // A plug-in found by a rescan is only a manifest; ticking it is the
  // user's request to use it, so it is loaded now rather than at the next
  // start (else its run button would lead to "未加载").
  bool loaded = false;
  for (const auto& p : manager_->get_loaded_plugins()) loaded = loaded || p->get_info().plugin_id == id;
  if (!loaded) {
    try {
      const QDir dir(plugin_dir_);
      QString path;
      // The folder is found by the id inside its manifest, not by its name; folders are tried in
      // name order and the first match wins.
      for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!QFileInfo(QDir(dir.filePath(sub)).filePath(PLUGIN_MANIFEST_FILE)).isFile()) continue;
        // Caught per folder, so one unreadable manifest does not end the search for the wanted
        // plug-in.
        try {
          if (read_plugin_manifest(dir.filePath(sub)).info.plugin_id == id) {
            path = dir.filePath(sub);
            break;
          }
        } catch (const std::exception& e) {
          spdlog::warn("插件扫描跳过 {}：{}", sub.toStdString(), e.what());
        }
      }
      // Thrown to the catch just below, so a missing folder and a failed load both end in the
      // "load_fail" lamp with the cause as tooltip.
      if (path.isEmpty()) throw PluginLoadError("插件 '" + id + "' 未找到");
      const auto plugin = manager_->load_plugin(path.toStdString());
      if (QWidget* panel = plugin->get_ui_widget()) r->set_param_widget(panel);
    } catch (const std::exception& e) {
      r->set_status("load_fail", qs(error_text(e)));
      return;
    }
  }
  // Reached only with the plug-in loaded, so a failure line left from start-up no longer applies.
  r->set_failure_text({});
  r->set_status("ready");
}

void PluginTabWidget::_rescan() {
  try {
    // Thrown so that a missing manager ends in the same dialog as a failed scan.
    if (!manager_) throw PluginLoadError("插件管理器未注册");
    const std::vector<PluginInfo> infos = manager_->discover_plugins(plugin_dir_.toStdString());
    // The manager's own states: they are what start-up loaded by and what
    // the enable boxes write to.
    std::map<std::string, bool> states;
    for (const PluginInfo& info : infos) states[info.plugin_id] = manager_->is_plugin_enabled(info.plugin_id);
    load_plugins(infos, states);
  } catch (const std::exception& e) {
    critical("扫描失败", "重新扫描插件目录时出错：\n" + qs(error_text(e)));
  }
}

void PluginTabWidget::_open_plugin_dir() {
  // mkpath() also succeeds when the folder already exists, so only a real failure to create it
  // stops here.
  if (!QDir().mkpath(plugin_dir_)) {
    warn("插件目录", "无法创建插件目录：" + QDir::toNativeSeparators(plugin_dir_));
    return;
  }
  if (!open_directory_(plugin_dir_))
    warn("插件目录", "无法打开插件目录：" + QDir::toNativeSeparators(plugin_dir_));
}

}  // namespace bl
