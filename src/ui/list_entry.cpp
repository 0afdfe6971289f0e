// Display texts of list entries and the naming rules of the list.
#include "list_entry.h"

#include <QRegularExpression>

namespace bl {

namespace display {

// Types not listed, "raman_shift" among them, get the counts label, whereas type_tag() answers "?"
// and type_name() returns the type itself.
QString ylabel_for_type(const std::string& t) {
  if (t == "count") return "强度 (Counts)";
  if (t == "irradiance") return "辐照度 (μW/cm²/nm)";
  if (t == "reflectance") return "反射率 (%)";
  if (t == "transmittance") return "透过率 (%)";
  if (t == "absorbance") return "吸收度";
  return "强度 (Counts)";
}

QString type_tag(const std::string& t) {
  if (t == "count") return "Raw";
  if (t == "irradiance") return "Irr";
  if (t == "reflectance") return "R%";
  if (t == "transmittance") return "T%";
  if (t == "absorbance") return "Abs";
  if (t == "raman_shift") return "Raman";
  return "?";
}

QString type_name(const std::string& t) {
  if (t == "count") return "计数";
  if (t == "irradiance") return "辐照度";
  if (t == "reflectance") return "反射率";
  if (t == "transmittance") return "透过率";
  if (t == "absorbance") return "吸收度";
  if (t == "raman_shift") return "拉曼位移";
  return QString::fromStdString(t);
}

}  // namespace display

bool is_valid_spectrum_name(const QString& name) {
  // Counts code points, not UTF-16 units, so the limit of 30 is in characters. "叶片01" passes;
  // "leaf 1" fails on its space, as would a hyphen or underscore.
  const auto ucs = name.toUcs4();
  if (ucs.isEmpty() || ucs.size() > 30) return false;
  for (char32_t c : ucs) {
    const bool ok = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                    (c >= 0x4E00 && c <= 0x9FFF);
    if (!ok) return false;
  }
  return true;
}

std::optional<int> channel_id_from_label(const QString& label) {
  // The pattern is not anchored and the first match counts: "dark ch2 CH3" gives 2.
  static const QRegularExpression re("CH(\\d+)", QRegularExpression::CaseInsensitiveOption);
  const auto m = re.match(label);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const int v = m.captured(1).toInt(&ok);
  // Reached when the digits do not fit an int, as in "CH99999999999".
  if (!ok) return std::nullopt;
  return v;
}

// The result belongs to entry.light, so the pointer must not be kept beyond the entry. A failed
// computation stores nothing, and the next call tries again.
const LightMetrics* light_metrics_of(const ListEntry& entry) {
  if (entry.data.data_type != "irradiance") return nullptr;
  if (!entry.light) {
    try {
      entry.light =
          std::make_shared<const LightMetrics>(light_metrics(entry.data.wavelengths, entry.data.intensities));
    } catch (const std::exception&) {
      return nullptr;  // no visible light in it
    }
  }
  return entry.light.get();
}

}  // namespace bl
