/*
 * Moves settings between their JSON store and an editable form, and judges a form before it is
 * used. Reading starts from the form's defaults and replaces only what has the right type, so a
 * damaged entry costs one value and not the whole form. Storing writes the form as it stands,
 * without checks, so check_settings_form has to run first. That check collects problems in a list
 * keyed by field and does not throw. The remaining functions look up one device's smoothing level
 * and compare two forms for changes that need a restart.
 */
#include "manager/settings_form.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cmath>

#include "common/app_paths.h"

namespace bl {

namespace {

// A value of the wrong type counts as missing, but an empty string is a real value and is kept.
QString text_at(const Json& s, const char* key, const QString& fallback) {
  const auto it = s.find(key);
  return it != s.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

// A value outside lo to hi gives the fallback; it is not moved to the nearest bound.
double number_at(const Json& s, const char* key, double fallback, double lo, double hi) {
  const auto it = s.find(key);
  if (it == s.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  return std::isfinite(v) && v >= lo && v <= hi ? v : fallback;
}

const Json& object_at(const Json& s, const char* key) {
  // Static because a reference to it is returned; a local object would be gone before the caller
  // iterates over it.
  static const Json empty = Json::object();
  const auto it = s.find(key);
  return it != s.end() && it->is_object() ? *it : empty;
}

// Up to ten significant digits without trailing zeros, so 70000.5 is shown in full and 0.50 as
// 0.5.
QString number_text(double v) {
  return QString::number(v, 'g', 10);
}

// A folder the program writes into: it must take a new file. Folders the
// program makes itself when missing (the log folder's root, the library)
// may also be missing, as long as they can be made.
void check_writable(std::vector<SettingsProblem>& out, const char* key, const QString& label,
                    const QString& dir, bool may_be_made) {
  if (dir.trimmed().isEmpty()) {
    out.push_back({key, label + "不能为空"});
  } else if (!QFileInfo(dir).exists()) {
    // Existence is tested before isDir, which is also false for a missing path and would give the
    // wrong message.
    if (!may_be_made || !can_make_dir(dir)) out.push_back({key, label + "不存在：" + dir});
  } else if (!QFileInfo(dir).isDir()) {
    out.push_back({key, label + "不是文件夹：" + dir});
  } else if (!is_writable_dir(dir)) {
    out.push_back({key, label + "不可写入：" + dir});
  }
}

}  // namespace

SettingsForm default_settings_form() {
  return {};
}

// check_settings_form accepts exactly these keys, so a format added here also becomes valid there.
std::vector<std::pair<QString, QString>> save_format_choices() {
  // The keys name the file extension the save dialog starts with.
  return {{"csv", "CSV（Brightlane 谱线文件）"},
          {"jdx", "JCAMP-DX (*.jdx)"},
          {"spc", "Thermo Galactic SPC (*.spc)"},
          {"json", "JSON (*.json)"},
          {"xlsx", "Excel 工作簿 (*.xlsx)"}};
}

SettingsForm settings_form_from(const Json& s) {
  SettingsForm f;
  if (!s.is_object()) return f;
  f.work_dir = text_at(s, "work_dir", f.work_dir);
  f.plugin_dir = text_at(s, "plugin_dir", f.plugin_dir);
  f.save_dir = text_at(s, "save_dir", f.save_dir);
  f.save_format = text_at(s, "save_format", f.save_format);
  f.pipe_name = text_at(s, "pipe_name", f.pipe_name);
  f.library_dir = text_at(s, "library_dir", f.library_dir);
  f.language = text_at(s, "language", f.language);
  f.tec_target_c = number_at(s, "tec_default_target_c", f.tec_target_c, MIN_TEC_TARGET_C, MAX_TEC_TARGET_C);
  // The range is checked on the double before the cast, which then drops any fraction: 16.7
  // becomes 16.
  f.redraw_ms = static_cast<int>(number_at(s, "redraw_ms", f.redraw_ms, MIN_REDRAW_MS, MAX_REDRAW_MS));
  const Json& ai = object_at(s, "auto_integration");
  f.auto_interval_s =
      number_at(ai, "interval_s", f.auto_interval_s, MIN_AUTO_INTERVAL_S, MAX_AUTO_INTERVAL_S);
  f.auto_target_counts =
      number_at(ai, "target_counts", f.auto_target_counts, MIN_AUTO_TARGET, MAX_AUTO_TARGET);
  // Device values are taken without a range check, so that check_settings_form can name the serial
  // and the bad value instead of the entry silently vanishing.
  for (const auto& [serial, v] : object_at(s, "integration_memory").items()) {
    if (v.is_number()) f.devices[serial].integration_ms = v.get<double>();
  }
  // The index operator extends the entry made by the loop above or creates a new one, so a device
  // found in only one memory keeps the default for the other value.
  for (const auto& [serial, v] : object_at(s, "smooth_memory").items()) {
    if (v.is_number_integer()) f.devices[serial].smooth_level = v.get<int>();
  }
  return f;
}

void store_settings_form(const SettingsForm& f, Json& s) {
  // An existing object is updated in place, so top-level keys the form does not know survive.
  // Anything else is replaced, since assigning by key needs an object.
  if (!s.is_object()) s = Json::object();
  s["work_dir"] = f.work_dir.toStdString();
  s["plugin_dir"] = f.plugin_dir.toStdString();
  s["save_dir"] = f.save_dir.toStdString();
  s["save_format"] = f.save_format.toStdString();
  s["pipe_name"] = f.pipe_name.toStdString();
  s["library_dir"] = f.library_dir.toStdString();
  s["language"] = f.language.toStdString();
  s["tec_default_target_c"] = f.tec_target_c;
  s["redraw_ms"] = f.redraw_ms;
  s["auto_integration"] = Json{{"interval_s", f.auto_interval_s}, {"target_counts", f.auto_target_counts}};
  // Both maps are built from nothing and replace the stored ones, so a device removed from the
  // form also disappears from the settings.
  Json memory = Json::object(), smooth = Json::object();
  for (const auto& [serial, d] : f.devices) {
    // Zero milliseconds and a negative level mean nothing is remembered. A device with 0 ms and
    // level 2 is written to smooth_memory only; level 0 is a real choice and is stored.
    if (d.integration_ms > 0) memory[serial] = d.integration_ms;
    if (d.smooth_level >= 0) smooth[serial] = d.smooth_level;
  }
  s["integration_memory"] = std::move(memory);
  s["smooth_memory"] = std::move(smooth);
}

std::vector<SettingsProblem> check_settings_form(const SettingsForm& f, const QString& application_dir) {
  std::vector<SettingsProblem> out;
  check_writable(out, "work_dir", "数据文件夹", f.work_dir, true);
  // A relative plugin_dir is resolved against application_dir, "plugins" under "/opt/app" giving
  // "/opt/app/plugins"; an absolute one is used unchanged.
  const QString plugins = QDir(application_dir).filePath(f.plugin_dir);
  if (f.plugin_dir.trimmed().isEmpty())
    out.push_back({"plugin_dir", "插件文件夹不能为空"});
  else if (!QFileInfo(plugins).isDir())
    out.push_back({"plugin_dir", "插件文件夹不存在：" + QDir::cleanPath(plugins)});
  // Empty means no default folder is set and is accepted. One that is set must already exist,
  // hence the false.
  if (!f.save_dir.isEmpty()) check_writable(out, "save_dir", "默认保存文件夹", f.save_dir, false);
  bool known_format = false;
  for (const auto& [key, label] : save_format_choices()) known_format = known_format || key == f.save_format;
  if (!known_format) out.push_back({"save_format", "未知的保存格式：" + f.save_format});
  // A plain name, or a socket path for running several copies side by side.
  static const QRegularExpression plain("^[A-Za-z0-9_.-]{1,100}$");
  // Empty is allowed, and an absolute path skips the pattern. "lab-2.pipe" passes, while "lab 2"
  // is reported for its space.
  if (!f.pipe_name.isEmpty() && !QDir::isAbsolutePath(f.pipe_name) && !plain.match(f.pipe_name).hasMatch())
    out.push_back(
        {"pipe_name", "驱动管道名只能包含字母、数字、点、下划线和连字符（或是绝对路径）：" + f.pipe_name});
  for (const auto& [serial, d] : f.devices) {
    const QString sn = QString::fromStdString(serial);
    // An empty serial equals its trimmed form, so it needs its own test.
    if (serial.empty() || sn.trimmed() != sn)
      out.push_back({"devices", "设备序列号不能为空，也不能以空格开头或结尾"});
    // Zero is the unset value and passes. The range is written as a negated "inside" test so that
    // NaN, which fails every comparison, is reported too; the double fields below do the same.
    if (d.integration_ms != 0.0 && !(d.integration_ms >= MIN_DEVICE_MS && d.integration_ms <= MAX_DEVICE_MS))
      out.push_back({"devices", "设备 " + sn + " 的默认积分时间必须在 1 ~ 65535 ms 之间（当前 " +
                                    number_text(d.integration_ms) + "）"});
    // Here -1 is the unset value, so it is accepted although the message names only 0 to 3.
    if (d.smooth_level < -1 || d.smooth_level > 3)
      out.push_back({"devices", "设备 " + sn + " 的平滑等级必须是 0 ~ 3"});
  }
  if (!(f.auto_interval_s >= MIN_AUTO_INTERVAL_S && f.auto_interval_s <= MAX_AUTO_INTERVAL_S))
    out.push_back({"auto_interval_s", "自动积分间隔必须在 1 ~ 3600 s 之间"});
  if (!(f.auto_target_counts >= MIN_AUTO_TARGET && f.auto_target_counts <= MAX_AUTO_TARGET))
    out.push_back({"auto_target_counts", "自动积分目标必须在 40000 ~ 62000 counts 之间"});
  if (!(f.tec_target_c >= MIN_TEC_TARGET_C && f.tec_target_c <= MAX_TEC_TARGET_C))
    out.push_back({"tec_target_c", "TEC 默认目标温度必须在 -40 ~ 30 °C 之间"});
  if (!f.library_dir.isEmpty()) check_writable(out, "library_dir", "谱线库文件夹", f.library_dir, true);
  if (f.redraw_ms < MIN_REDRAW_MS || f.redraw_ms > MAX_REDRAW_MS)
    out.push_back({"redraw_ms", "刷新间隔必须在 10 ~ 1000 ms 之间"});
  if (f.language != "zh_CN") out.push_back({"language", "界面语言暂只提供简体中文"});
  return out;
}

// Reads the raw settings, where nothing has limited the level, so the range is tested here: a
// stored 5 gives nullopt, just like a device that was never remembered.
std::optional<int> remembered_smoothing(const Json& settings, const std::string& serial) {
  if (!settings.is_object() || serial.empty()) return std::nullopt;
  const Json& memory = object_at(settings, "smooth_memory");
  const auto it = memory.find(serial);
  if (it == memory.end() || !it->is_number_integer()) return std::nullopt;
  const int level = it->get<int>();
  return level >= 0 && level <= 3 ? std::optional<int>(level) : std::nullopt;
}

// Texts are compared exactly, so "/data" and "/data/" count as a change. A new setting that is
// read only at startup has to be added here by hand.
std::vector<std::string> fields_needing_restart(const SettingsForm& a, const SettingsForm& b) {
  std::vector<std::string> out;
  if (a.work_dir != b.work_dir) out.push_back("work_dir");
  if (a.pipe_name != b.pipe_name) out.push_back("pipe_name");
  if (a.library_dir != b.library_dir) out.push_back("library_dir");
  if (a.redraw_ms != b.redraw_ms) out.push_back("redraw_ms");
  return out;
}

}  // namespace bl
