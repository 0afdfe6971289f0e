/*
 * Converts spectra to JSON documents and back. Writing builds one object per spectrum, gathers
 * them under a header and replaces the target file in one step. Reading parses the text, finds the
 * list of spectra, checks each object field by field and finally turns descending axes round. The
 * field helpers share one convention: a missing or null optional field takes its fallback, while a
 * value of the wrong kind throws an error naming spectrum and key. Results are returned only once
 * the whole document has passed.
 */
#include "exchange/spectrum_json.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "exchange/exchange_text.h"

namespace bl {
namespace {

// JSON has no NaN or infinity, so both are written as null to keep the array as long as its
// partner. array_field turns null back into NaN, which means that an infinity does not survive a
// round trip.
Json numbers(const std::vector<double>& v) {
  Json a = Json::array();
  for (double d : v) a.push_back(std::isfinite(d) ? Json(d) : Json(nullptr));
  return a;
}

Json device_json(const FileDeviceInfo& d) {
  Json j = {{"name", d.name},
            {"serial_number", d.serial_number},
            {"type_name", d.type_name},
            {"pixel_number", d.pixel_number},
            {"integration_time_ms", d.integration_time},
            {"average", d.average},
            {"boxer", d.boxer},
            {"measurement_type", d.measurement_type},
            {"stamp_time", d.stamp_display()}};
  if (d.ccd_temp) j["ccd_temp"] = *d.ccd_temp;
  return j;
}

// Takes the zero-based index and reports it from 1. Being noreturn, it lets callers use the
// checked iterator right after the call without another branch.
[[noreturn]] void fail_at(std::size_t index, const std::string& key, const std::string& problem) {
  throw Error("JSON 文件第 " + std::to_string(index + 1) + " 条谱线的“" + key + "”：" + problem);
}

std::string text_field(const Json& o, const char* key, std::size_t index, const std::string& fallback) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  if (!it->is_string()) fail_at(index, key, "应为文本");
  return it->get<std::string>();
}

template <class T>
T number_field(const Json& o, const char* key, std::size_t index, T fallback) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  if (!it->is_number()) fail_at(index, key, "应为数值");
  const double v = it->get<double>();
  // Integers are read as double first, so 2048.0 is accepted for an int and 2048.5 is refused. The
  // limit of 1e9 keeps the cast below within the range of a 32-bit int.
  if constexpr (std::is_integral_v<T>) {
    if (v != std::floor(v) || std::abs(v) > 1e9) fail_at(index, key, "应为整数");
  }
  return static_cast<T>(v);
}

// Unlike the optional fields, an array has no fallback: absent, null or of another type, it is an
// error. Null elements are kept as NaN so that positions in axis and values still match.
std::vector<double> array_field(const Json& o, const char* key, std::size_t index) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_array()) fail_at(index, key, "缺少数值数组");
  std::vector<double> v;
  v.reserve(it->size());
  for (const Json& e : *it) {
    if (e.is_null())
      v.push_back(std::numeric_limits<double>::quiet_NaN());
    else if (e.is_number())
      v.push_back(e.get<double>());
    else
      fail_at(index, key, "第 " + std::to_string(v.size() + 1) + " 个元素不是数值");
  }
  return v;
}

SpectrumData spectrum_from(const Json& o, std::size_t index, const std::string& source) {
  if (!o.is_object()) throw Error("JSON 文件第 " + std::to_string(index + 1) + " 条谱线不是对象");
  SpectrumData s;
  s.wavelengths = array_field(o, "axis", index);
  s.intensities = array_field(o, "values", index);
  if (s.wavelengths.size() != s.intensities.size())
    fail_at(index, "values",
            "个数 " + std::to_string(s.intensities.size()) + " 与 axis 的 " +
                std::to_string(s.wavelengths.size()) + " 不同");
  if (s.wavelengths.empty()) fail_at(index, "axis", "没有数据点");
  s.data_type = text_field(o, "data_type", index, "count");
  // Needs data_type from the line above, as the default unit depends on it.
  s.y_unit = text_field(o, "unit", index, exchange::default_unit(s.data_type));
  s.label = text_field(o, "label", index, "谱线" + std::to_string(index + 1));
  s.source_file = source;
  const auto dev = o.find("device");
  if (dev != o.end() && !dev->is_null()) {
    if (!dev->is_object()) fail_at(index, "device", "应为对象");
    FileDeviceInfo d;
    d.name = text_field(*dev, "name", index, s.label);
    d.serial_number = text_field(*dev, "serial_number", index, "");
    d.type_name = text_field(*dev, "type_name", index, "");
    d.pixel_number = number_field<int>(*dev, "pixel_number", index, 0);
    d.integration_time = number_field<double>(*dev, "integration_time_ms", index, 0.0);
    d.average = number_field<int>(*dev, "average", index, 1);
    d.boxer = number_field<int>(*dev, "boxer", index, 0);
    // Three steps: the device's own entry, then the one on the spectrum object, then Origin. The
    // inner call runs in any case, so a spectrum entry that is not text fails even if the device
    // has its own.
    d.measurement_type =
        text_field(*dev, "measurement_type", index, text_field(o, "measurement_type", index, "Origin"));
    d.stamp_time = text_field(*dev, "stamp_time", index, "");
    // A missing or null temperature leaves the field unset, which keeps "not measured" apart from
    // 0 degrees.
    if (dev->contains("ccd_temp") && !(*dev)["ccd_temp"].is_null())
      d.ccd_temp = number_field<double>(*dev, "ccd_temp", index, 0.0);
    s.device_info = d;
  }
  return s;
}

}  // namespace

// The measurement type is written on the spectrum too, derived from the data type if there is no
// device block. The device key is always present, as null when there is nothing to store.
Json spectrum_to_json(const SpectrumData& s) {
  Json j = {{"label", s.label},
            {"data_type", s.data_type},
            {"measurement_type",
             s.device_info ? s.device_info->measurement_type : exchange::measurement_type_of(s.data_type)},
            {"axis_unit", s.data_type == "raman_shift" ? "cm-1" : "nm"},
            {"unit", s.y_unit},
            {"axis", numbers(s.wavelengths)},
            {"values", numbers(s.intensities)}};
  j["device"] = s.device_info ? device_json(*s.device_info) : Json(nullptr);
  return j;
}

std::string format_spectrum_json(const std::vector<SpectrumData>& spectra) {
  if (spectra.empty()) throw Error("没有可保存的谱线数据");
  Json doc = {{"format", "brightlane-spectra"}, {"version", 1}, {"spectra", Json::array()}};
  for (const SpectrumData& s : spectra) doc["spectra"].push_back(spectrum_to_json(s));
  // Indents by one space and keeps non-ASCII text as UTF-8. The replace handler swaps invalid
  // bytes in a label for the replacement character; the default handler would throw and lose the
  // save.
  return doc.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void save_spectrum_json(const std::string& path, const std::vector<SpectrumData>& spectra) {
  write_file_atomic(path, format_spectrum_json(spectra));
}

namespace {

std::vector<SpectrumData> parse_spectrum_json_document(std::string_view text, const std::string& source_name);

}  // namespace

std::vector<SpectrumData> parse_spectrum_json(std::string_view text, const std::string& source_name) {
  try {
    return parse_spectrum_json_document(text, source_name);
  } catch (const Error&) {
    throw;
  } catch (const Json::exception&) {
    // A number beyond double's range ("3E333") or a value of the wrong kind
    // deep inside: the file is damaged, not the program.
    throw Error("JSON 文件 " + source_name + " 的内容无效（数值超出范围或结构不符）");
  }
}

namespace {

std::vector<SpectrumData> parse_spectrum_json_document(std::string_view text,
                                                       const std::string& source_name) {
  Json doc;
  try {
    // Only syntax errors are handled here. A number too large for double raises a different
    // exception, which parse_spectrum_json translates.
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // byte is the 1-based offset of the fault; count the lines up to it.
    const std::size_t at = std::min<std::size_t>(e.byte, text.size());
    const auto line =
        1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at > 0 ? at - 1 : 0), '\n');
    throw Error("JSON 文件第 " + std::to_string(line) + " 行：不是有效的 JSON（字节 " +
                std::to_string(e.byte) + "）");
  }
  // Points at the spectra entry if there is one, else at the whole document, so a bare array and a
  // single spectrum object take the same path. The format and version entries are not consulted.
  const Json* list = &doc;
  if (doc.is_object() && doc.contains("spectra")) list = &doc["spectra"];
  std::vector<SpectrumData> out;
  if (list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) out.push_back(spectrum_from((*list)[i], i, source_name));
  } else if (list->is_object()) {
    out.push_back(spectrum_from(*list, 0, source_name));
  } else {
    throw Error("JSON 文件中没有谱线（应为对象或数组）");
  }
  if (out.empty()) throw Error("未能从文件中解析出任何谱线数据");
  for (SpectrumData& s : out) {
    // Scripts may write the axis high to low; the spectrum list keeps it ascending.
    if (s.wavelengths.size() > 1 && s.wavelengths.front() > s.wavelengths.back() &&
        std::is_sorted(s.wavelengths.rbegin(), s.wavelengths.rend())) {
      // Values turn together with the axis to keep the pairs: 700, 600, 500 with 1, 2, 3 becomes
      // 500, 600, 700 with 3, 2, 1. An axis in mixed order is left as it came.
      std::reverse(s.wavelengths.begin(), s.wavelengths.end());
      std::reverse(s.intensities.begin(), s.intensities.end());
    }
  }
  return out;
}

}  // namespace

std::vector<SpectrumData> load_spectrum_json(const std::string& path) {
  const std::string bytes = exchange::read_file(path);
  // The view borrows from bytes, which has to live until parsing is done. Offsets in error
  // messages count from after the byte order mark.
  std::string_view t(bytes);
  if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
  return parse_spectrum_json(t, exchange::base_name(path));
}

}  // namespace bl
