/*
 * Holds the helpers that turn numbers, data types and paths into the text the exchange formats
 * use. The functions are stateless; number formatting goes through std::to_chars and so ignores
 * the locale, and file reading throws bl::Error.
 */
#include "exchange/exchange_text.h"

#include <QFileInfo>
#include <charconv>
#include <cmath>

#include "common/atomic_file.h"
#include "common/errors.h"

namespace bl::exchange {

std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

void append_number(std::string& out, double v) {
  char buf[64];
  // Handled apart so that non-finite values have one fixed spelling.
  if (!std::isfinite(v)) {
    out += std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // 0.00001 stays in fixed form. 1e300 needs 301 digits, overflows the buffer and is rewritten in
  // the shortest form as "1e+300".
  if (r.ec != std::errc() || r.ptr - buf > 24) r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string default_unit(std::string_view data_type) {
  if (data_type == "irradiance") return "Irradiance [\xCE\xBCW/cm\xC2\xB2/nm]";
  if (data_type == "reflectance") return "Reflectance [%]";
  if (data_type == "transmittance") return "Transmittance [%]";
  if (data_type == "absorbance") return "Absorbance";
  return "Counts [a.u.]";
}

std::string measurement_type_of(std::string_view data_type) {
  if (data_type == "irradiance") return "Irradiance";
  if (data_type == "reflectance") return "Reflectance";
  if (data_type == "transmittance") return "Transmittance";
  if (data_type == "absorbance") return "Absorbance";
  if (data_type == "raman_shift") return "Raman";
  return "Origin";
}

std::string read_file(const std::string& path) {
  const QFileInfo info(QString::fromStdString(path));
  // Checked first so that a missing path or a directory gets this message instead of a read error.
  if (!info.isFile()) throw Error("文件不存在：" + path);
  return read_file_bytes(path);
}

std::string base_name(const std::string& path) {
  return QFileInfo(QString::fromStdString(path)).fileName().toStdString();
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

}  // namespace bl::exchange
