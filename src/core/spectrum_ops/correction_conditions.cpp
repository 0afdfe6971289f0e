// Correction conditions: text form and staleness.
#include "spectrum_ops/correction_conditions.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cmath>

#include "numerics/number_text.h"

namespace bl {

namespace {

std::string num(double v) {
  return format_repr(v);
}

// Integration times shown as the user typed them: 10 ms, 12.5 ms.
std::string ms_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The tolerance is relative to the first value but never below 1e-6, so values near zero compare
// sensibly. For 10 it is 1e-5: 10.000005 counts as equal, 10.1 as different.
bool differs(double a, double b) {
  return std::fabs(a - b) > 1e-6 * std::max(1.0, std::fabs(a));
}

}  // namespace

const char* correction_name(CorrectionKind kind) {
  switch (kind) {
    case CorrectionKind::dark:
      return "暗背景";
    case CorrectionKind::reference:
      return "参考光谱";
    case CorrectionKind::irradiance:
      return "辐照定标";
    case CorrectionKind::silicon:
      return "硅片校正";
  }
  return "";
}

std::string local_time_text() {
  return QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

// Starts with the channel and appends key=value parts in a fixed order. Conditions that are not
// known are left out rather than written as placeholders, so parse_conditions can tell them from
// real values. A new key needs a matching branch there.
std::string format_conditions(const CorrectionConditions& c) {
  std::string out = "CH" + std::to_string(c.channel_id);
  auto add = [&](const char* key, const std::string& value) {
    // The cell stays one bare CSV cell: separators inside values are dropped.
    std::string v;
    // Dropping ';' keeps a value from being split into extra parts on reading; dropping commas,
    // quotes and line ends keeps the cell free of CSV quoting. A serial "A;1" is therefore stored
    // as "A1".
    for (char ch : value)
      if (ch != ';' && ch != ',' && ch != '"' && ch != '\r' && ch != '\n') v += ch;
    out += ";" + std::string(key) + "=" + v;
  };
  if (!c.serial.empty()) add("serial", c.serial);
  if (c.integration_ms > 0.0) add("integration_ms", num(c.integration_ms));
  add("frames", std::to_string(c.frames));
  add("averaging", std::to_string(c.averaging));
  if (c.smooth_level >= 0) add("smooth", std::to_string(c.smooth_level));
  if (c.tec_target_c) add("tec_target", num(*c.tec_target_c));
  if (c.tec_temp_c) add("tec_temp", num(*c.tec_temp_c));
  if (!c.taken_at.empty()) add("time", c.taken_at);
  return out;
}

std::optional<CorrectionConditions> parse_conditions(std::string_view text) {
  const QStringList parts = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().split(';');
  // The channel part is mandatory and must come first; "CH2;frames=10" is accepted,
  // "frames=10;CH2" is not.
  if (parts.isEmpty() || !parts[0].startsWith("CH")) return std::nullopt;
  CorrectionConditions c;
  bool ok = false;
  c.channel_id = parts[0].mid(2).toInt(&ok);
  if (!ok) return std::nullopt;
  // The struct's default of 0 is a real smoothing level, so a text without the key would otherwise
  // seem to state one.
  c.smooth_level = -1;  // unless the text says
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const qsizetype eq = parts[i].indexOf('=');
    // Skips parts with no '=' or with an empty key. Only the first '=' splits, so a value may
    // contain more of them.
    if (eq <= 0) continue;
    const QString key = parts[i].left(eq);
    const QString value = parts[i].mid(eq + 1);
    if (key == "serial")
      c.serial = value.toStdString();
    else if (key == "integration_ms")
      c.integration_ms = value.toDouble();
    else if (key == "frames")
      c.frames = value.toInt();
    else if (key == "averaging")
      c.averaging = value.toInt();
    else if (key == "smooth")
      c.smooth_level = value.toInt();
    else if (key == "tec_target")
      c.tec_target_c = value.toDouble();
    else if (key == "tec_temp")
      c.tec_temp_c = value.toDouble();
    else if (key == "time")
      c.taken_at = value.toStdString();
  }
  return c;
}

// Numeric conditions that are unknown get no key at all, while serial and taken_at are always
// present and may be empty strings.
Json conditions_json(const CorrectionConditions& c) {
  Json j = Json::object();
  j["channel_id"] = c.channel_id;
  j["serial"] = c.serial;
  if (c.integration_ms > 0.0) j["integration_ms"] = c.integration_ms;
  if (c.frames > 0) j["frames"] = c.frames;
  if (c.averaging > 0) j["averaging"] = c.averaging;
  if (c.smooth_level >= 0) j["smooth_level"] = c.smooth_level;
  if (c.tec_target_c) j["tec_target_c"] = *c.tec_target_c;
  if (c.tec_temp_c) j["tec_temp_c"] = *c.tec_temp_c;
  j["taken_at"] = c.taken_at;
  return j;
}

CorrectionConditions irr_file_conditions(const Json& keys, int channel_id) {
  CorrectionConditions c;
  c.channel_id = channel_id;
  // Zero replaces the struct's default of 1, so conditions_json omits both counts instead of
  // claiming a single exposure.
  c.frames = 0;
  c.averaging = 0;
  c.smooth_level = -1;
  if (!keys.is_object()) return c;
  auto text = [&](std::initializer_list<const char*> names) -> std::string {
    // The first name that holds a string wins, even an empty one; a value of another type falls
    // through to the next name.
    for (const char* n : names)
      if (const auto it = keys.find(n); it != keys.end() && it->is_string()) return it->get<std::string>();
    return {};
  };
  // Accepts a JSON number or a string that reads completely as one, such as " 12.5 "; anything
  // else counts as absent.
  auto number = [&](const char* name) -> std::optional<double> {
    const auto it = keys.find(name);
    if (it == keys.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      bool ok = false;
      const double v = QString::fromStdString(it->get<std::string>()).trimmed().toDouble(&ok);
      if (ok) return v;
    }
    return std::nullopt;
  };
  c.serial = text({"SerialNumber", "Serial"});
  if (const auto ms = number("IntegrationTime"); ms && *ms > 0.0 && std::isfinite(*ms))
    c.integration_ms = *ms;
  // Only whole levels from 0 to 3 are taken. A value of 2.5 or NaN fails the tests and leaves the
  // level at -1, which stale_text does not compare.
  if (const auto level = number("Smoothing");
      level && *level >= 0.0 && *level <= 3.0 && *level == std::floor(*level))
    c.smooth_level = int(*level);
  c.taken_at = text({"Date"});
  return c;
}

// Collects one reason per mismatch and joins them behind the correction's name. A condition is
// compared only when the correction recorded it, so an unknown one never marks the correction
// stale.
std::string stale_text(CorrectionKind kind, const CorrectionConditions& then, const SettingsNow& now,
                       bool with_channel) {
  std::vector<std::string> why;
  if (!then.serial.empty() && !now.serial.empty() && then.serial != now.serial)
    why.push_back("光谱仪 " + then.serial + "，现为 " + now.serial);
  const bool exposure = kind == CorrectionKind::dark || kind == CorrectionKind::reference;
  if (exposure && then.integration_ms > 0.0 && now.integration_ms > 0.0 &&
      differs(then.integration_ms, now.integration_ms))
    why.push_back(ms_text(then.integration_ms) + " ms，已改为 " + ms_text(now.integration_ms) + " ms");
  // A changed target takes precedence over a switched-off cooler, so at most one cooling reason
  // appears. With equal targets, or none known now, the second branch can still report the cooler
  // as off.
  if (exposure && then.tec_target_c && now.tec_target_c && differs(*then.tec_target_c, *now.tec_target_c))
    why.push_back("制冷目标 " + ms_text(*then.tec_target_c) + " °C，已改为 " + ms_text(*now.tec_target_c) +
                  " °C");
  else if (exposure && then.tec_target_c && now.tec_off)
    why.push_back("制冷目标 " + ms_text(*then.tec_target_c) + " °C，制冷已关闭");
  if (kind == CorrectionKind::irradiance && then.smooth_level >= 0 && then.smooth_level != now.smooth_level)
    why.push_back("平滑 " + std::to_string(then.smooth_level) + " 级，已改为 " +
                  std::to_string(now.smooth_level) + " 级");
  if (why.empty()) return {};
  std::string out = correction_name(kind);
  if (with_channel) out += " CH" + std::to_string(then.channel_id);
  out += "：";
  for (size_t i = 0; i < why.size(); ++i) out += (i ? "；" : "") + why[i];
  return out;
}

}  // namespace bl
