#include "library/json_array.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdint>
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

// Exact powers of ten a double holds without rounding.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals such as "1234.5678" or "-0.25" whose digits fit in 53 bits:
// one correctly rounded multiplication or division gives the exact nearest
// double (Clinger's fast path), several times quicker than a general parser.
// Returns the end of the number, or nullptr to leave the text to from_chars.
const char* parse_simple_number(const char* p, const char* end, double* out) {
  const char* s = p;
  const bool neg = s < end && *s == '-';
  if (neg) ++s;
  std::uint64_t mant = 0;
  int digits = 0, frac = 0;
  const char* d = s;
  while (d < end && *d >= '0' && *d <= '9') {
    mant = mant * 10 + static_cast<unsigned>(*d - '0');
    ++d;
    ++digits;
  }
  if (d == s) return nullptr;
  if (d < end && *d == '.') {
    const char* f = ++d;
    while (d < end && *d >= '0' && *d <= '9') {
      mant = mant * 10 + static_cast<unsigned>(*d - '0');
      ++d;
      ++digits;
    }
    frac = static_cast<int>(d - f);
    if (frac == 0) return nullptr;
  }
  if (d < end && (*d == 'e' || *d == 'E')) return nullptr;
  if (digits > 19 || mant > (std::uint64_t{1} << 53) || frac > 22) return nullptr;
  double v = static_cast<double>(mant);
  if (frac) v /= kPow10[frac];
  *out = neg ? -v : v;
  return d;
}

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
      if (const char* q = parse_simple_number(p, end, &v)) {
        p = q;
        out->push_back(v);
        skip_ws();
        if (p < end && *p == ',') {
          ++p;
          continue;
        }
        if (p < end && *p == ']') {
          ++p;
          break;
        }
        return false;
      }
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

namespace bl::library_detail {

namespace {
// One number at p (after white space); end of it, or nullptr.
const char* number_at(const char* p, const char* end, double* v) {
  while (p < end && is_ws(*p)) ++p;
  if (const char* q = parse_simple_number(p, end, v)) return q;
  const auto res = std::from_chars(p, end, *v, std::chars_format::general);
  return (res.ec == std::errc() && res.ptr != p) ? res.ptr : nullptr;
}
}  // namespace

bool summarise_json_array(std::string_view text, std::size_t* count, double* first, double* last) {
  *count = 0;
  *first = *last = std::numeric_limits<double>::quiet_NaN();
  std::size_t b = 0, e = text.size();
  while (b < e && is_ws(text[b])) ++b;
  while (e > b && is_ws(text[e - 1])) --e;
  if (e - b < 2 || text[b] != '[' || text[e - 1] != ']') return false;
  const std::string_view inner = text.substr(b + 1, e - b - 2);
  if (inner.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;  // []
  const char* const ib = inner.data();
  const char* const ie = ib + inner.size();
  const std::size_t last_comma = inner.rfind(',');
  double f = 0.0, l = 0.0;
  if (!number_at(ib, ie, &f)) return false;
  if (!number_at(last_comma == std::string_view::npos ? ib : ib + last_comma + 1, ie, &l)) return false;
  *count = static_cast<std::size_t>(std::count(inner.begin(), inner.end(), ',')) + 1;
  *first = f;
  *last = l;
  return true;
}

}  // namespace bl::library_detail
