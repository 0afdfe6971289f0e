#include "library/json_array.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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

inline bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Exact powers of ten a double holds without rounding.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// 10^0 … 10^27 are exact in the x87 extended format (5^27 < 2^64).
constexpr long double kPow10Ext[] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
                                     1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
                                     1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
constexpr int kMaxExtPow = 27;

// The extended path needs a 64-bit significand. Checked at run time as well:
// emulators such as valgrind compute long doubles with 53 bits only.
bool extended_precision_works() {
  if constexpr (std::numeric_limits<long double>::digits != 64) {
    return false;
  } else {
    volatile std::uint64_t big = (std::uint64_t{1} << 63) | 1u;
    const long double x = static_cast<long double>(big);
    volatile long double three = 3.0L;
    // 2^63 + 1 is exact only with 64 bits; 1/3 must differ from its double.
    return x - 9223372036854775808.0L == 1.0L &&
           static_cast<long double>(static_cast<double>(1.0L / three)) != 1.0L / three;
  }
}
const bool kExtendedPrecision = extended_precision_works();

// Whether a 64-bit-significand value lies exactly half-way between two
// doubles: its 11 bits below double precision are 100 0000 0000.
bool is_double_midpoint(long double r) {
  std::uint64_t sig = 0;
  std::memcpy(&sig, &r, sizeof sig);  // x87 layout: the significand comes first
  return (sig & 0x7FFu) == 0x400u;
}

inline bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// Eight ASCII digits at once (little-endian loads): most stored numbers carry
// 16–17 significant digits, and a digit-by-digit loop is a long chain of
// dependent multiplications.
inline bool is_eight_digits(std::uint64_t v) {
  return ((v & 0xF0F0F0F0F0F0F0F0u) | (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) ==
         0x3333333333333333u;
}
inline std::uint64_t eight_digits_value(std::uint64_t v) {
  v -= 0x3030303030303030u;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
      32;
  return v & 0xFFFFFFFFu;
}

// Appends the digits at d to mant (which wraps beyond 19 digits; callers
// count digits and give up there). Returns the first non-digit.
inline const char* read_digits(const char* d, const char* end, std::uint64_t* mant) {
  std::uint64_t m = *mant;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - d >= 8) {
      std::uint64_t v;
      std::memcpy(&v, d, sizeof v);
      if (!is_eight_digits(v)) break;
      m = m * 100000000u + eight_digits_value(v);
      d += 8;
    }
  }
  while (d < end && is_digit(*d)) m = m * 10 + static_cast<unsigned>(*d++ - '0');
  *mant = m;
  return d;
}

// Decimal numbers as the arrays hold them ("1234.5678", "-0.25",
// "0.43212345678901234", "1.5e-05"), read in one pass:
// - up to 2^53 with a power of ten up to 22: one correctly rounded
//   multiplication or division gives the exact nearest double (Clinger);
// - up to 19 digits with a power of ten up to 27: the same operation in the
//   64-bit-significand format rounds once, and rounding that to double is
//   exact unless it landed precisely on a half-way point between two
//   doubles, which is left to the general parser.
// Returns the end of the number, or nullptr to leave the text to from_chars.
const char* parse_simple_number(const char* p, const char* end, double* out) {
  const char* s = p;
  const bool neg = s < end && *s == '-';
  if (neg) ++s;
  std::uint64_t mant = 0;
  const char* d = read_digits(s, end, &mant);
  if (d == s) return nullptr;
  int digits = static_cast<int>(d - s);
  int exp10 = 0;
  if (d < end && *d == '.') {
    const char* f = ++d;
    d = read_digits(d, end, &mant);
    if (d == f) return nullptr;
    digits += static_cast<int>(d - f);
    exp10 = -static_cast<int>(d - f);
  }
  if (d < end && (*d == 'e' || *d == 'E')) {
    const char* e = d + 1;
    const bool eneg = e < end && *e == '-';
    if (e < end && (*e == '-' || *e == '+')) ++e;
    const char* eb = e;
    int ev = 0;
    while (e < end && is_digit(*e) && ev < 10000) ev = ev * 10 + (*e++ - '0');
    if (e == eb || (e < end && is_digit(*e))) return nullptr;
    exp10 += eneg ? -ev : ev;
    d = e;
  }
  // More than 19 digits may have wrapped the 64-bit mantissa.
  if (digits > 19) return nullptr;
  if (mant == 0) {
    *out = neg ? -0.0 : 0.0;
    return d;
  }
  double v;
  if (mant <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
    v = static_cast<double>(mant);
    v = exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
  } else if (kExtendedPrecision && exp10 >= -kMaxExtPow && exp10 <= kMaxExtPow) {
    long double r = static_cast<long double>(mant);
    r = exp10 < 0 ? r / kPow10Ext[-exp10] : r * kPow10Ext[exp10];
    if (is_double_midpoint(r)) return nullptr;
    v = static_cast<double>(r);
  } else {
    return nullptr;
  }
  *out = neg ? -v : v;
  return d;
}

}  // namespace

namespace {

// A number the fast reader left alone: NaN, Infinity, more than 19 digits,
// far exponents or a rare half-way case. from_chars also takes "NaN",
// "Infinity" and "-Infinity" (any case).
const char* parse_general_number(const char* p, const char* end, double* v) {
  const auto res = std::from_chars(p, end, *v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Still a number in JSON; strtod gives the infinity or zero it rounds to.
    *v = std::strtod(std::string(p, res.ptr).c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return nullptr;
  }
  return res.ptr;
}

// Reads the numbers of the array into buf, which has room for the most a text
// of this length can hold (every number and separator at least one
// character). Returns how many, or -1 when the text is not such an array.
std::ptrdiff_t parse_numbers(std::string_view text, double* buf) {
  const char* p = text.data();
  const char* const end = p + text.size();
  double* o = buf;
  auto skip_ws = [&] {
    while (p < end && is_ws(*p)) ++p;
  };
  skip_ws();
  if (p == end || *p != '[') return -1;
  ++p;
  skip_ws();
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      skip_ws();
      const char* q = parse_simple_number(p, end, o);
      if (!q && !(q = parse_general_number(p, end, o))) return -1;
      ++o;
      p = q;
      // The arrays are written with ", " between numbers.
      if (end - p >= 2 && p[0] == ',' && p[1] == ' ') {
        p += 2;
        continue;
      }
      skip_ws();
      if (p == end) return -1;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != ']') return -1;
      ++p;
      break;
    }
  }
  skip_ws();
  return p == end ? o - buf : -1;
}

}  // namespace

bool parse_json_array(std::string_view text, std::vector<double>* out) {
  // The numbers land in a per-thread buffer first, so the result is
  // allocated once at its final size instead of growing by doubling.
  thread_local std::unique_ptr<double[]> buf;
  thread_local std::size_t buf_size = 0;
  const std::size_t room = text.size() / 2 + 1;
  if (room > buf_size) {
    buf.reset(new double[room]);
    buf_size = room;
  }
  const std::ptrdiff_t n = parse_numbers(text, buf.get());
  if (n < 0) {
    out->clear();
    return false;
  }
  out->assign(buf.get(), buf.get() + n);
  // An unusually long array should not pin its buffer for the thread's life.
  if (buf_size > (std::size_t{1} << 20)) {
    buf.reset();
    buf_size = 0;
  }
  return true;
}

bool RepeatedArrayReader::parse(std::string_view text, std::vector<double>* out) {
  for (const Entry& e : entries_) {
    if (e.text.size() == text.size() && !e.text.empty() &&
        std::memcmp(e.text.data(), text.data(), text.size()) == 0) {
      out->assign(e.values.begin(), e.values.end());
      return true;
    }
  }
  if (!parse_json_array(text, out)) return false;
  Entry& slot = entries_[next_];
  next_ = (next_ + 1) % entries_.size();
  slot.text.assign(text);
  slot.values.assign(out->begin(), out->end());
  return true;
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
