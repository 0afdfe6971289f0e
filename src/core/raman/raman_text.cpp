/*
 * Renders doubles, quoted texts and percent templates as strings. Callers render each argument
 * first, and the template filler only pastes the results in order.
 */
#include "raman/raman_text.h"

#include <charconv>
#include <cmath>

namespace bl::raman_detail {

std::string num_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating NUL, so the end comes from res.ptr.
  return std::string(buf, res.ptr);
}

std::string repr_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string printf_text(std::string_view tmpl, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      const char k = tmpl[i + 1];
      if (k == 's' || k == 'd' || k == 'r') {
        // A placeholder without an argument left vanishes from the output; surplus arguments are
        // ignored.
        if (next < args.size()) out += args[next++];
        ++i;
        continue;
      }
      if (k == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

}  // namespace bl::raman_detail
