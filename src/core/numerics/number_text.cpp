// Locale-independent number texts for messages.
#include "numerics/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bl {

std::string format_fixed(double v, int decimals) {
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
  return {buf, r.ptr};
}

std::string format_exp(double v, int decimals) {
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, decimals);
  if (r.ec != std::errc()) return std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
  return {buf, r.ptr};
}

std::string format_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out as fixed for exponents -4 ... 15
  // and as d.ddde+XX otherwise.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const auto epos = s.find('e');
  const int exp = std::atoi(s.c_str() + epos + 1);
  std::string mant = s.substr(0, epos);
  std::string sign;
  if (mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (exp < -4 || exp >= 16) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    std::string e = std::to_string(std::abs(exp));
    if (e.size() < 2) e = "0" + e;
    return sign + m + (exp < 0 ? "e-" : "e+") + e;
  }
  std::string out;
  if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out = digits + std::string(static_cast<std::size_t>(exp + 1) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
          digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return sign + out;
}

namespace {

// Room for the longest text write_json_number makes: "-1.7976931348623157e+308"
// and "-0.00012345678901234567" both stay below it.
constexpr std::size_t kJsonNumberRoom = 32;

char* put(char* p, const char* text, std::size_t n) {
  std::memcpy(p, text, n);
  return p + n;
}

// Shortest round-trip digits from the standard library, then laid out as the
// JSON library lays out its own.
char* write_general(char* p, double v) {
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* q = sci;
  if (*q == '-') {
    *p++ = '-';
    ++q;
  }
  char digits[24];
  int k = 0;
  for (; q < r.ptr && *q != 'e'; ++q)
    if (*q != '.') digits[k++] = *q;
  int exp10 = 0;
  std::from_chars(q + 1 + (q[1] == '+'), r.ptr, exp10);
  const int n = exp10 + 1;  // position of the decimal point after the first digit
  constexpr int kMinExp = -4, kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    p = put(p, digits, static_cast<size_t>(k));
    p = std::fill_n(p, n - k, '0');
    return put(p, ".0", 2);
  }
  if (0 < n && n <= kMaxExp) {
    p = put(p, digits, static_cast<size_t>(n));
    *p++ = '.';
    return put(p, digits + n, static_cast<size_t>(k - n));
  }
  if (kMinExp < n && n <= 0) {
    p = put(p, "0.", 2);
    p = std::fill_n(p, -n, '0');
    return put(p, digits, static_cast<size_t>(k));
  }
  *p++ = digits[0];
  if (k > 1) {
    *p++ = '.';
    p = put(p, digits + 1, static_cast<size_t>(k - 1));
  }
  const int e = n - 1;
  p = put(p, e < 0 ? "e-" : "e+", 2);
  const int a = e < 0 ? -e : e;
  if (a < 10) *p++ = '0';
  return std::to_chars(p, p + 4, a).ptr;
}

}  // namespace

char* write_json_number(char* p, double v) {
  if (!std::isfinite(v)) return put(p, "null", 4);
  if (v == 0.0) return std::signbit(v) ? put(p, "-0.0", 4) : put(p, "0.0", 3);
  // Whole numbers below 1e15 (detector counts above all) are exact as
  // integers, and their shortest round-trip digits are the integer's own: the
  // integer conversion gives the same text several times faster.
  if (std::fabs(v) < 1e15) {
    const auto whole = static_cast<long long>(v);
    if (static_cast<double>(whole) == v) return put(std::to_chars(p, p + 24, whole).ptr, ".0", 2);
  }
  return write_general(p, v);
}

void append_json_number(std::string& out, double v) {
  char buf[kJsonNumberRoom];
  out.append(buf, write_json_number(buf, v));
}

void append_json_array(std::string& out, std::span<const double> values) {
  // Written in place into room made once: a whole spectrum costs one
  // resize instead of a capacity check per character.
  const std::size_t at = out.size();
  out.resize(at + 2 + values.size() * (kJsonNumberRoom + 1));
  char* const begin = out.data() + at;
  char* p = begin;
  *p++ = '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) *p++ = ',';
    p = write_json_number(p, values[i]);
  }
  *p++ = ']';
  out.resize(at + static_cast<std::size_t>(p - begin));
}

}  // namespace bl
