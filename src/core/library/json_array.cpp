#include "library/json_array.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace bl::library_detail {

std::string format_json_array(std::span<const double> values) {
  std::string out;
  out.reserve(values.size() * 20 + 2);
  out.push_back('[');
  char buf[64];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.append(", ");
    const double v = values[i];
    if (std::isnan(v)) {
      out.append("NaN");
    } else if (std::isinf(v)) {
      out.append(v > 0 ? "Infinity" : "-Infinity");
    } else {
      const auto res = std::to_chars(buf, buf + sizeof buf, v);
      const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
      out.append(s);
      if (s.find_first_of(".e") == std::string_view::npos) out.append(".0");
    }
  }
  out.push_back(']');
  return out;
}

namespace {
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
}  // namespace

bool parse_json_array(std::string_view text, std::vector<double>* out) {
  out->clear();
  const char* p = text.data();
  const char* const end = p + text.size();
  auto skip_ws = [&] {
    while (p < end && is_ws(*p)) ++p;
  };
  skip_ws();
  if (p == end || *p != '[') return false;
  ++p;
  skip_ws();
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      skip_ws();
      double v = 0.0;
      // from_chars also takes "NaN", "Infinity" and "-Infinity" (any case).
      const auto res = std::from_chars(p, end, v, std::chars_format::general);
      if (res.ec == std::errc::result_out_of_range) {
        // Still a number in JSON; strtod gives the infinity or zero it rounds to.
        v = std::strtod(std::string(p, res.ptr).c_str(), nullptr);
      } else if (res.ec != std::errc()) {
        return false;
      }
      p = res.ptr;
      out->push_back(v);
      skip_ws();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ']') {
        ++p;
        break;
      }
      return false;
    }
  }
  skip_ws();
  return p == end;
}

}  // namespace bl::library_detail
