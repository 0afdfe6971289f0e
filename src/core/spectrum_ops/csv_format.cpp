// CSV tokenizer, cell text and number reading, cell writing.
#include "spectrum_ops/csv_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace bl {

namespace csv {

namespace {

// Takes an unsigned char because bytes from 0x80 up would be negative in a signed char. The range
// 0x1C to 0x1F is included because Python's strip() removes those separators too.
bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// Length of a non-ASCII white-space character (UTF-8) starting at p, else 0.
// Covers what Python's str.strip() removes, so cells padded with NBSP or
// ideographic spaces still read as numbers and keys.
std::size_t unicode_space_len_at(const unsigned char* p, std::size_t avail) {
  if (avail >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (avail >= 3) {
    if (p[0] == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;
    if (p[0] == 0xE2 && p[1] == 0x80 &&
        ((p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF))
      return 3;
    if (p[0] == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;
    if (p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;
  }
  return 0;
}

// Length of a white-space character ending at p + avail (exclusive), else 0.
std::size_t unicode_space_len_before(const unsigned char* p, std::size_t avail) {
  // Looking backwards cannot cut into another character of valid UTF-8: the lead bytes tested for,
  // such as 0xC2 or 0xE3, never occur as continuation bytes.
  if (avail >= 2 && unicode_space_len_at(p + avail - 2, 2) == 2) return 2;
  if (avail >= 3 && unicode_space_len_at(p + avail - 3, 3) == 3) return 3;
  return 0;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_stop(char c) {
  return c == ',' || c == '\n' || c == '\r';
}

// Position of the leading significant digit of an unsigned decimal
// (1 for 1.5, 0 for 0.5, -2 for 0.005e0, 401 for 1e400), for telling
// overflow from underflow.
long long decimal_magnitude(const char* p, const char* e) {
  // Leading zeros do not count as significant. In 0.005 two zeros follow the point before the 5,
  // giving -2; in 123.4 the first digit gives 1 and two more before the point make 3.
  long long mag = 0;
  bool seen = false;
  long long zeros_after_point = 0;
  bool after_point = false;
  for (; p != e && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      after_point = true;
    } else if (!seen && *p == '0') {
      if (after_point) ++zeros_after_point;
    } else if (!seen) {
      seen = true;
      if (after_point)
        mag = -zeros_after_point;
      else
        mag = 1;
    } else if (!after_point) {
      ++mag;
    }
  }
  if (p != e) {
    ++p;
    bool neg = false;
    if (p != e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    long long x = 0;
    // Reading stops once the exponent reaches 10^12, so a very long run of exponent digits cannot
    // overflow x.
    for (; p != e && x < 1000000000000LL; ++p) x = x * 10 + (*p - '0');
    mag += neg ? -x : x;
  }
  return mag;
}

}  // namespace

// Moves both ends inwards over white space and returns a view into the same memory, so the result
// lives only as long as the caller's text. A non-ASCII byte that starts or ends no known space
// stops the scan.
std::string_view trim(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e) {
    if (is_ascii_space(p[b])) {
      ++b;
    } else if (p[b] >= 0x80) {
      const std::size_t n = unicode_space_len_at(p + b, e - b);
      if (n == 0) break;
      b += n;
    } else {
      break;
    }
  }
  while (e > b) {
    if (is_ascii_space(p[e - 1])) {
      --e;
    } else if (p[e - 1] >= 0x80) {
      const std::size_t n = unicode_space_len_before(p + b, e - b);
      if (n == 0) break;
      e -= n;
    } else {
      break;
    }
  }
  return s.substr(b, e - b);
}

// A text made only of apostrophes gives an empty view.
std::string_view strip_leading_apostrophes(std::string_view s) {
  const std::size_t b = s.find_first_not_of('\'');
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = ascii_lower(c);
  return r;
}

bool iequals(std::string_view s, std::string_view lower_lit) {
  if (s.size() != lower_lit.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (ascii_lower(s[i]) != lower_lit[i]) return false;
  return true;
}

// Only `s` is folded, so a literal with capitals would never match. An empty literal matches every
// text.
bool icontains(std::string_view s, std::string_view lower_lit) {
  if (lower_lit.size() > s.size()) return false;
  for (std::size_t i = 0; i + lower_lit.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_lit.size() && ascii_lower(s[i + k]) == lower_lit[k]) ++k;
    if (k == lower_lit.size()) return true;
  }
  return false;
}

bool parse_real(std::string_view cell, double& out) {
  const std::string_view s = trim(cell);
  if (s.empty()) return false;
  const char* p = s.data();
  const char* e = p + s.size();
  bool neg = false;
  // The sign is read by hand because from_chars does not accept a leading '+'.
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  if (p == e) return false;
  if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
    const std::string_view word(p, static_cast<std::size_t>(e - p));
    if (iequals(word, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
    } else if (iequals(word, "inf") || iequals(word, "infinity")) {
      out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else {
      return false;
    }
    return true;
  }
  // Without this test from_chars would accept a second minus sign, and "--5" would read as a
  // number.
  if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
  double v = 0.0;
  const auto res = std::from_chars(p, e, v, std::chars_format::general);
  // The whole cell must be consumed, so "1.5 nm" is rejected instead of reading as 1.5.
  if (res.ptr != e) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero. Decided from the
    // decimal exponent, since strtod on a megabyte of digits takes seconds.
    v = decimal_magnitude(p, e) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

bool parse_whole(std::string_view cell, int& out) {
  const std::string_view s = trim(cell);
  if (s.empty()) return false;
  const char* p = s.data();
  const char* e = p + s.size();
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  // Requires a digit after the sign, since from_chars itself would take another '-'.
  if (p == e || *p < '0' || *p > '9') return false;
  long long v = 0;
  const auto res = std::from_chars(p, e, v);
  if (res.ec != std::errc() || res.ptr != e) return false;
  if (neg) v = -v;
  // The range is checked in long long after negation, so -2147483648 is accepted while 2147483648
  // is refused.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

// Reads cells until a line end or the end of the text, recording each as an offset and length. The
// views are built only once the row is complete, because buf_ may reallocate while later cells are
// appended and would leave earlier views dangling.
bool CsvReader::next(std::vector<std::string_view>& cells) {
  cells.clear();
  if (pos_ >= s_.size()) return false;
  row_start_ = pos_;
  buf_.clear();
  spans_.clear();
  if (end_of_line()) return true;  // empty line: a row without cells
  for (;;) {
    read_cell();
    if (pos_ >= s_.size()) break;
    const char c = s_[pos_];
    if (c == ',') {
      ++pos_;
      // "a," at the very end of the text has two cells; without this step the empty last one would
      // be lost, since no further cell is read.
      if (pos_ >= s_.size()) {  // trailing comma at end of text
        spans_.push_back({false, 0, 0});
        break;
      }
      continue;
    }
    end_of_line();
    break;
  }
  cells.reserve(spans_.size());
  for (const Span& sp : spans_)
    cells.push_back(sp.in_buf ? std::string_view(buf_).substr(sp.off, sp.len) : s_.substr(sp.off, sp.len));
  return true;
}

// Consumes a line ending at pos_ if there is one.
bool CsvReader::end_of_line() {
  const char c = s_[pos_];
  if (c == '\n') {
    ++pos_;
    return true;
  }
  if (c == '\r') {
    ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
    return true;
  }
  return false;
}

std::size_t CsvReader::scan_unquoted(std::size_t from) const {
  std::size_t i = from;
  const std::size_t n = s_.size();
  const char* d = s_.data();
  while (i < n && !is_stop(d[i])) ++i;
  return i;
}

// Reads one cell at pos_ and leaves pos_ on the comma, line end or text end after it. A quote is
// special only as the cell's first character. Inside quotes only the next quote is searched for,
// so commas and line breaks belong to the cell.
void CsvReader::read_cell() {
  const std::size_t n = s_.size();
  if (pos_ < n && s_[pos_] == '"') {
    ++pos_;
    std::size_t start = pos_;
    bool buffered = false;
    std::size_t buf_off = buf_.size();
    for (;;) {
      const std::size_t q = s_.find('"', pos_);
      if (q == std::string_view::npos) {
        // Unterminated quote: the cell runs to the end of the text.
        if (buffered) buf_.append(s_.substr(start));
        finish_quoted(buffered, buf_off, start, n);
        pos_ = n;
        return;
      }
      if (q + 1 < n && s_[q + 1] == '"') {
        if (!buffered) {
          buffered = true;
          buf_off = buf_.size();
        }
        // Copies the text up to and including the first quote of the pair, then skips the second.
        // For "a""b" this appends a" and the closing step adds b, giving a"b. Cells without
        // doubled quotes stay plain views of the text.
        buf_.append(s_.substr(start, q + 1 - start));
        start = pos_ = q + 2;
        continue;
      }
      // Closing quote; text up to the next comma or line end is appended
      // as is (lenient, like common CSV readers).
      const std::size_t after = q + 1;
      const std::size_t tail_end = scan_unquoted(after);
      if (tail_end == after) {
        if (buffered) buf_.append(s_.substr(start, q - start));
        finish_quoted(buffered, buf_off, start, q);
      } else {
        // The quoted part and the tail are not adjacent in the source, so they must be joined in
        // buf_: "ab"c becomes abc.
        if (!buffered) {
          buffered = true;
          buf_off = buf_.size();
        }
        buf_.append(s_.substr(start, q - start));
        buf_.append(s_.substr(after, tail_end - after));
        finish_quoted(true, buf_off, 0, 0);
      }
      pos_ = tail_end;
      return;
    }
  }
  const std::size_t e = scan_unquoted(pos_);
  spans_.push_back({false, pos_, e - pos_});
  pos_ = e;
}

// The buffered length is whatever buf_ gained since buf_off, so this must run after the cell's
// last append and before the next cell starts.
void CsvReader::finish_quoted(bool buffered, std::size_t buf_off, std::size_t start, std::size_t end) {
  if (buffered)
    spans_.push_back({true, buf_off, buf_.size() - buf_off});
  else
    spans_.push_back({false, start, end - start});
}

}  // namespace csv

void csv_append_cell(std::string& out, std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(cell);
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void csv_append_fixed(std::string& out, double v, int decimals) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  const double a = std::fabs(v);
  // Below 1e9 the scaled value stays under 1e15, where a double still holds a fraction and the
  // integer fits easily in 64 bits.
  if (decimals == 6 && a < 1e9) {
    // Fast path: scale to an integer. The product carries a rounding error of
    // at most r·2^-53, so the result is exact unless r lies that close to a
    // half; those rare cases take the exact path below.
    const double r = a * 1e6;
    const double fl = std::floor(r);
    const double frac = r - fl;
    if (std::fabs(frac - 0.5) > r * 0x1p-51 + 1e-300) {
      // For 1.2345678, r is about 1234567.8, so the fraction rounds n up to 1234568, written as
      // 1.234568.
      std::uint64_t n = static_cast<std::uint64_t>(fl) + (frac > 0.5 ? 1 : 0);
      char buf[32];
      char* p = buf;
      // signbit also catches negative zero, which prints as "-0.000000" just as printf does.
      if (std::signbit(v)) *p++ = '-';
      p = std::to_chars(p, buf + sizeof buf, n / 1000000).ptr;
      *p++ = '.';
      std::uint32_t f = static_cast<std::uint32_t>(n % 1000000);
      // Fills six digits from the right so leading zeros survive: a fraction of 5 becomes
      // "000005".
      for (int k = 5; k >= 0; --k) {
        p[k] = static_cast<char>('0' + f % 10);
        f /= 10;
      }
      out.append(buf, static_cast<std::size_t>(p + 6 - buf));
      return;
    }
  }
  // The largest double has 309 integer digits; with sign and point, 400 bytes leave room for 89
  // decimals.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace bl
