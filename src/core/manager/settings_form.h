// What the settings dialog edits: the user-facing settings as one record,
// read from and written back into the settings object, with the checks each
// field must pass before anything is stored. Keys that already exist keep
// their names (`work_dir`, `plugin_dir`, `integration_memory`).
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace bl {

struct DeviceDefaults {
  double integration_ms = 0.0;  // 0: none remembered
  int smooth_level = -1;        // -1: none set

  bool operator==(const DeviceDefaults&) const = default;
};

struct SettingsForm {
  QString work_dir = "C:/data";
  QString plugin_dir = "plugins/";
  QString save_dir;                               // empty: the folder used last
  QString save_format = "csv";                    // one of save_format_choices()
  QString pipe_name;                              // empty: the built-in name
  std::map<std::string, DeviceDefaults> devices;  // by serial number
  double auto_interval_s = 5.0;
  double auto_target_counts = 55000.0;
  double tec_target_c = -20.0;
  QString library_dir;  // empty: beside the program
  int redraw_ms = 25;
  QString language = "zh_CN";

  bool operator==(const SettingsForm&) const = default;
};

struct SettingsProblem {
  std::string field;  // the key of the field, e.g. "work_dir"
  QString message;    // Chinese, names the field and the rule
};

/// The defaults a fresh installation has.
SettingsForm default_settings_form();
/// The form as the settings object holds it; missing or damaged keys give
/// the defaults.
SettingsForm settings_form_from(const Json& settings);
/// Writes the form into the settings object; other keys stay as they are.
void store_settings_form(const SettingsForm& form, Json& settings);
/// Every field that does not pass its check, in the order of the dialog.
/// `application_dir` resolves a relative plug-in folder.
std::vector<SettingsProblem> check_settings_form(const SettingsForm& form, const QString& application_dir);
/// The fields whose change takes effect only after a restart, by key.
std::vector<std::string> fields_needing_restart(const SettingsForm& before, const SettingsForm& after);

/// The smoothing level remembered for a device serial, if any (0–3).
std::optional<int> remembered_smoothing(const Json& settings, const std::string& serial);

/// Save formats offered, as (key, label).
std::vector<std::pair<QString, QString>> save_format_choices();

// Limits of the numeric fields.
inline constexpr double MIN_AUTO_INTERVAL_S = 1.0, MAX_AUTO_INTERVAL_S = 3600.0;
inline constexpr double MIN_AUTO_TARGET = 40000.0, MAX_AUTO_TARGET = 62000.0;
inline constexpr double MIN_TEC_TARGET_C = -40.0, MAX_TEC_TARGET_C = 30.0;
inline constexpr int MIN_REDRAW_MS = 10, MAX_REDRAW_MS = 1000;
inline constexpr double MIN_DEVICE_MS = 1.0, MAX_DEVICE_MS = 65535.0;

}  // namespace bl
