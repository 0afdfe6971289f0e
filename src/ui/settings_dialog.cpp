/*
 * Moves the program's settings between a SettingsForm and the dialog's widgets. show_form fills
 * the widgets and shown_form reads them back, so the two must cover the same fields. _apply reads
 * the form, checks it, creates two of the folders, writes the manager's settings, saves them and
 * then takes the form over into stored_. That member serves both as the starting point of
 * shown_form and as the state that changes are compared with. Several widgets are looked up by
 * object names built from settings keys, so the keys and the names in the .ui form must change
 * together.
 */
#include "settings_dialog.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <cmath>

#include "common/errors.h"
#include "manager/app_manager.h"
#include "prompter.h"
#include "ui_settings_dialog.h"

namespace bl {

namespace {

// Each key is the tail of two object names: work_dir needs both btn_browse_work_dir and
// line_work_dir. The click handlers keep the bare pointer, which stays valid because string
// literals live as long as the program.
const char* const kFolderKeys[] = {"work_dir", "plugin_dir", "save_dir", "library_dir"};

// Used for the restart notice; a key that has no label here is shown as it is.
QString field_label(const std::string& key) {
  if (key == "pipe_name") return "驱动管道名";
  if (key == "redraw_ms") return "刷新间隔";
  if (key == "library_dir") return "谱线库文件夹";
  if (key == "work_dir") return "数据文件夹";
  return QString::fromStdString(key);
}

}  // namespace

SettingsDialog::SettingsDialog(AppManager* manager, Prompter* prompter, QString application_dir,
                               QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::SettingsDialog>()),
      manager_(manager),
      prompter_(prompter),
      application_dir_(std::move(application_dir)) {
  ui_->setupUi(this);
  // The visible text is the label, while the key travels as item data; findData and currentData
  // work on the key, so labels can be reworded freely.
  for (const auto& [key, label] : save_format_choices()) ui_->combo_save_format->addItem(label, key);
  ui_->combo_language->addItem("简体中文", "zh_CN");
  ui_->table_devices->horizontalHeader()->setStretchLastSection(true);
  ui_->table_devices->setColumnWidth(0, 200);
  ui_->table_devices->setColumnWidth(1, 140);

  // Without a manager the dialog still opens, on the defaults; _apply then refuses to store
  // anything.
  stored_ = manager_ ? settings_form_from(manager_->settings()) : default_settings_form();
  show_form(stored_);

  for (const char* key : kFolderKeys) {
    auto* btn = findChild<QPushButton*>(QString("btn_browse_") + key);
    connect(btn, &QPushButton::clicked, this, [this, key] { browse(key); });
  }
  connect(ui_->btn_add_device, &QPushButton::clicked, this, [this] {
    add_device_row(QString(), DeviceDefaults{});
    // add_device_row appends at the end, so rowCount() - 1 is the new row; its serial cell opens
    // for typing at once.
    ui_->table_devices->editItem(ui_->table_devices->item(ui_->table_devices->rowCount() - 1, 0));
  });
  connect(ui_->btn_remove_device, &QPushButton::clicked, this, [this] {
    const int row = ui_->table_devices->currentRow();
    // currentRow is -1 when no cell is current. The removal touches the table alone until the next
    // apply.
    if (row >= 0) ui_->table_devices->removeRow(row);
  });
  connect(ui_->btn_restore_defaults, &QPushButton::clicked, this, &SettingsDialog::_restore_defaults);
  connect(ui_->btn_apply, &QPushButton::clicked, this, [this] { _apply(); });
  connect(ui_->btn_ok, &QPushButton::clicked, this, [this] {
    // A refused apply keeps the dialog open with the entries still in place.
    if (_apply()) accept();
  });
  connect(ui_->btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::show_form(const SettingsForm& f) {
  ui_->line_work_dir->setText(f.work_dir);
  ui_->line_plugin_dir->setText(f.plugin_dir);
  ui_->line_save_dir->setText(f.save_dir);
  ui_->line_library_dir->setText(f.library_dir);
  ui_->line_pipe_name->setText(f.pipe_name);
  const int fmt = ui_->combo_save_format->findData(f.save_format);
  // findData returns -1 for a format that is not on offer; the first entry is then shown, and the
  // next apply stores that entry.
  ui_->combo_save_format->setCurrentIndex(fmt < 0 ? 0 : fmt);
  ui_->combo_language->setCurrentIndex(std::max(0, ui_->combo_language->findData(f.language)));
  ui_->spin_auto_interval->setValue(f.auto_interval_s);
  // The spin box holds whole counts, so 45000.6 is shown as 45001 and read back as 45001.
  ui_->spin_auto_target->setValue(static_cast<int>(std::lround(f.auto_target_counts)));
  ui_->spin_tec_target->setValue(f.tec_target_c);
  ui_->spin_redraw_ms->setValue(f.redraw_ms);
  // Emptying the table first lets this run again, as restoring the defaults does, without doubling
  // the rows.
  ui_->table_devices->setRowCount(0);
  for (const auto& [serial, d] : f.devices) add_device_row(QString::fromStdString(serial), d);
}

void SettingsDialog::add_device_row(const QString& serial, const DeviceDefaults& d) {
  QTableWidget* t = ui_->table_devices;
  const int row = t->rowCount();
  t->insertRow(row);
  t->setItem(row, 0, new QTableWidgetItem(serial));
  // A blank cell stands for "not set": an integration time of 0 or less, or a negative smoothing
  // level. Ten significant digits show 12.5 as 12.5, without trailing zeros.
  t->setItem(row, 1,
             new QTableWidgetItem(d.integration_ms > 0 ? QString::number(d.integration_ms, 'g', 10) : ""));
  t->setItem(row, 2, new QTableWidgetItem(d.smooth_level >= 0 ? QString::number(d.smooth_level) : ""));
}

SettingsForm SettingsDialog::shown_form() const {
  // Starting from stored_ carries over whatever part of the form has no widget here.
  SettingsForm f = stored_;
  f.work_dir = ui_->line_work_dir->text().trimmed();
  f.plugin_dir = ui_->line_plugin_dir->text().trimmed();
  f.save_dir = ui_->line_save_dir->text().trimmed();
  f.library_dir = ui_->line_library_dir->text().trimmed();
  f.pipe_name = ui_->line_pipe_name->text().trimmed();
  f.save_format = ui_->combo_save_format->currentData().toString();
  f.language = ui_->combo_language->currentData().toString();
  f.auto_interval_s = ui_->spin_auto_interval->value();
  f.auto_target_counts = ui_->spin_auto_target->value();
  f.tec_target_c = ui_->spin_tec_target->value();
  f.redraw_ms = ui_->spin_redraw_ms->value();
  f.devices.clear();
  const QTableWidget* t = ui_->table_devices;
  for (int row = 0; row < t->rowCount(); ++row) {
    // A cell without an item reads as blank, so the code below need not test for null.
    auto cell = [&](int col) { return t->item(row, col) ? t->item(row, col)->text().trimmed() : QString(); };
    DeviceDefaults d;
    // An entry that is not a number is kept as NaN so the check names it.
    if (!cell(1).isEmpty()) {
      bool ok = false;
      d.integration_ms = cell(1).toDouble(&ok);
      if (!ok) d.integration_ms = std::nan("");
    }
    if (!cell(2).isEmpty()) {
      bool ok = false;
      d.smooth_level = cell(2).toInt(&ok);
      // Text that is not a whole number, such as 1.5, turns into -2 instead of passing for a blank
      // cell.
      if (!ok) d.smooth_level = -2;
    }
    const QString serial = t->item(row, 0) ? t->item(row, 0)->text() : QString();
    if (serial.trimmed().isEmpty() && cell(1).isEmpty() && cell(2).isEmpty())
      continue;  // an untouched new row
    // A row with values but no serial is kept under its empty key, so it reaches the check. A
    // later row with the same serial replaces the earlier one.
    f.devices[serial.toStdString()] = d;
  }
  return f;
}

// Text fields are found through their line_ name, the others through the list below. An unknown
// key gives nullptr, and _apply then leaves the focus where it is.
QWidget* SettingsDialog::field_widget(const std::string& key) const {
  if (auto* line = findChild<QLineEdit*>(QString::fromStdString("line_" + key))) return line;
  if (key == "devices") return ui_->table_devices;
  if (key == "save_format") return ui_->combo_save_format;
  if (key == "language") return ui_->combo_language;
  if (key == "auto_interval_s") return ui_->spin_auto_interval;
  if (key == "auto_target_counts") return ui_->spin_auto_target;
  if (key == "tec_target_c") return ui_->spin_tec_target;
  if (key == "redraw_ms") return ui_->spin_redraw_ms;
  return nullptr;
}

bool SettingsDialog::_apply() {
  const SettingsForm f = shown_form();
  const auto problems = check_settings_form(f, application_dir_);
  if (!problems.empty()) {
    QStringList lines;
    for (const auto& p : problems) lines << p.message;
    // The focus and the status line follow the first problem, while the message box lists them
    // all.
    if (QWidget* w = field_widget(problems.front().field)) w->setFocus();
    ui_->lbl_settings_status->setText(problems.front().message);
    prompter_->warning(this, "设置未保存", lines.join("\n"));
    return false;
  }
  for (const QString& dir : {f.work_dir, f.library_dir}) {
    if (!dir.isEmpty()) QDir().mkpath(dir);
  }
  if (!manager_) {
    prompter_->warning(this, "设置未保存", "程序尚未初始化完成，请稍后再试。");
    return false;
  }
  // Has to be worked out before stored_ is overwritten, or the new form would be compared with
  // itself and no restart would be announced.
  const auto restart = fields_needing_restart(stored_, f);
  store_settings_form(f, manager_->settings());
  try {
    manager_->save_settings();
  } catch (const std::exception& e) {
    prompter_->critical(this, "设置未保存", QString("无法写入设置文件：") + e.what());
    return false;
  }
  manager_->set_auto_integration_interval(f.auto_interval_s);
  manager_->set_auto_integration_target(f.auto_target_counts);
  // Reached after a successful save; from here on, later edits are compared with these values.
  stored_ = f;
  emit settings_applied(f);
  if (restart.empty()) {
    ui_->lbl_settings_status->setText("设置已保存并生效。");
  } else {
    QStringList names;
    for (const auto& key : restart) names << field_label(key);
    const QString text = "设置已保存。以下设置需重启程序后生效：" + names.join("、");
    ui_->lbl_settings_status->setText(text);
    prompter_->information(this, "需要重启", text);
  }
  return true;
}

void SettingsDialog::_restore_defaults() {
  // Fills the widgets and nothing else: stored_ stays, so a following apply still sees which
  // settings differ from the saved ones.
  show_form(default_settings_form());
  ui_->lbl_settings_status->setText("已恢复默认值（尚未保存，点击“应用”或“确定”保存）。");
}

void SettingsDialog::browse(const char* key) {
  auto* line = findChild<QLineEdit*>(QString("line_") + key);
  QString start = line->text();
  // A relative plugin folder counts from the application folder: "plugins" opens the chooser at
  // <application folder>/plugins. filePath returns an absolute entry unchanged.
  if (std::string(key) == "plugin_dir") start = QDir(application_dir_).filePath(start);
  const QString dir = prompter_->existing_directory(this, "选择文件夹", start);
  if (!dir.isEmpty()) line->setText(QDir::toNativeSeparators(dir));
}

}  // namespace bl
