// Spectrum files: encoding detection, a CSV tokenizer that hands out views
// into the decoded text (no allocation per cell), the three layout parsers and
// the writer. Files reach 50 MB, so numbers go through from_chars/to_chars.
#include "spectrum_ops/spectrum_io.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "numerics/number_text.h"

namespace bl {

namespace {

// ---------------------------------------------------------------- text helpers

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// Length of a non-ASCII white-space character (UTF-8) starting at p, else 0.
// Covers what Python's str.strip() removes, so cells padded with NBSP or
// ideographic spaces still read as numbers and keys.
size_t unicode_space_len_at(const unsigned char* p, size_t avail) {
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
size_t unicode_space_len_before(const unsigned char* p, size_t avail) {
  if (avail >= 2 && unicode_space_len_at(p + avail - 2, 2) == 2) return 2;
  if (avail >= 3 && unicode_space_len_at(p + avail - 3, 3) == 3) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t b = 0;
  size_t e = s.size();
  while (b < e) {
    if (is_ascii_space(p[b])) {
      ++b;
    } else if (p[b] >= 0x80) {
      const size_t n = unicode_space_len_at(p + b, e - b);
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
      const size_t n = unicode_space_len_before(p + b, e - b);
      if (n == 0) break;
      e -= n;
    } else {
      break;
    }
  }
  return s.substr(b, e - b);
}

std::string_view strip_leading_apostrophes(std::string_view s) {
  const size_t b = s.find_first_not_of('\'');
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = ascii_lower(c);
  return r;
}

// Case-insensitive (ASCII) equality with a lower-case literal.
bool iequals(std::string_view s, std::string_view lower_lit) {
  if (s.size() != lower_lit.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (ascii_lower(s[i]) != lower_lit[i]) return false;
  return true;
}

// Case-insensitive (ASCII) search for a lower-case literal.
bool icontains(std::string_view s, std::string_view lower_lit) {
  if (lower_lit.size() > s.size()) return false;
  for (size_t i = 0; i + lower_lit.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < lower_lit.size() && ascii_lower(s[i + k]) == lower_lit[k]) ++k;
    if (k == lower_lit.size()) return true;
  }
  return false;
}

// ---------------------------------------------------------------- numbers

// Position of the leading significant digit of an unsigned decimal
// (1 for 1.5, 0 for 0.5, -2 for 0.005e0, 401 for 1e400), for telling
// overflow from underflow.
long long decimal_magnitude(const char* p, const char* e) {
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
      if (after_point) mag = -zeros_after_point;
      else mag = 1;
    } else if (!after_point) {
      ++mag;
    }
  }
  if (p != e) {
    ++p;
    bool neg = false;
    if (p != e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    long long x = 0;
    for (; p != e && x < 1000000000000LL; ++p) x = x * 10 + (*p - '0');
    mag += neg ? -x : x;
  }
  return mag;
}

bool parse_real(std::string_view cell, double& out) {
  const std::string_view s = trim(cell);
  if (s.empty()) return false;
  const char* p = s.data();
  const char* e = p + s.size();
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  if (p == e) return false;
  if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
    const std::string_view word(p, static_cast<size_t>(e - p));
    if (iequals(word, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
    } else if (iequals(word, "inf") || iequals(word, "infinity")) {
      out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else {
      return false;
    }
    return true;
  }
  if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
  double v = 0.0;
  const auto res = std::from_chars(p, e, v, std::chars_format::general);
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
  if (p == e || *p < '0' || *p > '9') return false;
  long long v = 0;
  const auto res = std::from_chars(p, e, v);
  if (res.ec != std::errc() || res.ptr != e) return false;
  if (neg) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

// ---------------------------------------------------------------- decoding

bool valid_utf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

// glibc's GBK accepts 0x80 and 0xFF as single bytes (code page 936 style);
// strict GBK has no such characters, so such text must fall through.
bool plausible_gbk(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c == 0x80 || c == 0xFF) {
      return false;
    } else {
      i += 2;
    }
  }
  return true;
}

// Converts the whole input or reports failure; any invalid or incomplete
// sequence fails, so the caller can try the next encoding.
bool iconv_to_utf8(const char* from, std::string_view in, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.assign(in.size() + in.size() / 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t used = 0;
  bool ok = true;
  while (src_left > 0) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return false;
  out.resize(used);
  return true;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The file's bytes in one uninitialised buffer: large files are read at
// disk speed, without zero-filling or an intermediate copy. Big buffers are
// mapped directly and marked for huge pages, which saves thousands of page
// faults on a 50 MB file.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t cap) : cap_(cap) {
    if (cap >= kMapThreshold) {
      void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      ::madvise(p, cap, MADV_HUGEPAGE);
      data_ = static_cast<char*>(p);
      mapped_ = true;
    } else {
      data_ = new char[cap];
    }
  }
  ByteBuffer(ByteBuffer&& o) noexcept { swap(o); }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    ByteBuffer tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~ByteBuffer() {
    if (mapped_)
      ::munmap(data_, cap_);
    else
      delete[] data_;
  }
  char* data() { return data_; }
  size_t capacity() const { return cap_; }
  size_t size = 0;
  std::string_view view() const { return {data_, size}; }

 private:
  static constexpr size_t kMapThreshold = size_t{4} << 20;
  void swap(ByteBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(cap_, o.cap_);
    std::swap(mapped_, o.mapped_);
    std::swap(size, o.size);
  }
  char* data_ = nullptr;
  size_t cap_ = 0;
  bool mapped_ = false;
};
using FileBytes = ByteBuffer;

FileBytes read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("无法读取文件 " + path + "：" + std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    throw Error("无法读取文件 " + path + "：" + std::strerror(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  FileBytes fb(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536);
  for (;;) {
    if (fb.size == fb.capacity()) {  // the file grew while reading
      FileBytes bigger(fb.capacity() * 2);
      std::memcpy(bigger.data(), fb.data(), fb.size);
      bigger.size = fb.size;
      fb = std::move(bigger);
    }
    const ssize_t n = ::read(fd, fb.data() + fb.size, fb.capacity() - fb.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    fb.size += static_cast<size_t>(n);
  }
  ::close(fd);
  return fb;
}

// Decoded text; `text` points into `bytes` (UTF-8) or into `converted`.
struct Decoded {
  FileBytes bytes;
  std::string converted;
  std::string_view text;
};

void decode(Decoded& d) {
  std::string_view raw = d.bytes.view();
  if (valid_utf8(raw)) {
    if (raw.size() >= 3 && std::memcmp(raw.data(), "\xEF\xBB\xBF", 3) == 0) raw.remove_prefix(3);
    d.text = raw;
    return;
  }
  if ((plausible_gbk(raw) && iconv_to_utf8("GBK", raw, d.converted)) ||
      iconv_to_utf8("GB18030", raw, d.converted)) {
    d.text = d.converted;
    return;
  }
  d.converted = latin1_to_utf8(raw);
  d.text = d.converted;
}

// ---------------------------------------------------------------- CSV rows

// Splits text into rows of cells. Cells are views into the text, or into a
// per-row buffer for quoted cells that need unescaping; they stay valid until
// the next call to next().
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : s_(text) {}

  size_t remaining() const { return s_.size() - pos_; }
  size_t last_row_length() const { return pos_ - row_start_; }

  bool next(std::vector<std::string_view>& cells) {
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

 private:
  struct Span {
    bool in_buf;
    size_t off;
    size_t len;
  };

  // Consumes a line ending at pos_ if there is one.
  bool end_of_line() {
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

  static bool is_stop(char c) { return c == ',' || c == '\n' || c == '\r'; }

  size_t scan_unquoted(size_t from) const {
    size_t i = from;
    const size_t n = s_.size();
    const char* d = s_.data();
    while (i < n && !is_stop(d[i])) ++i;
    return i;
  }

  void read_cell() {
    const size_t n = s_.size();
    if (pos_ < n && s_[pos_] == '"') {
      ++pos_;
      size_t start = pos_;
      bool buffered = false;
      size_t buf_off = buf_.size();
      for (;;) {
        const size_t q = s_.find('"', pos_);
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
          buf_.append(s_.substr(start, q + 1 - start));
          start = pos_ = q + 2;
          continue;
        }
        // Closing quote; text up to the next comma or line end is appended
        // as is (lenient, like common CSV readers).
        const size_t after = q + 1;
        const size_t tail_end = scan_unquoted(after);
        if (tail_end == after) {
          if (buffered) buf_.append(s_.substr(start, q - start));
          finish_quoted(buffered, buf_off, start, q);
        } else {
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
    const size_t e = scan_unquoted(pos_);
    spans_.push_back({false, pos_, e - pos_});
    pos_ = e;
  }

  void finish_quoted(bool buffered, size_t buf_off, size_t start, size_t end) {
    if (buffered)
      spans_.push_back({true, buf_off, buf_.size() - buf_off});
    else
      spans_.push_back({false, start, end - start});
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t row_start_ = 0;
  std::string buf_;
  std::vector<Span> spans_;
};

bool all_blank(const std::vector<std::string_view>& cells) {
  for (std::string_view c : cells)
    if (!is_blank(c)) return false;
  return true;
}

bool has_wavelength_cell(const std::vector<std::string_view>& cells) {
  for (std::string_view c : cells)
    if (icontains(trim(c), "wavelength")) return true;
  return false;
}

using Row = std::vector<std::string>;

Row copy_row(const std::vector<std::string_view>& cells) { return Row(cells.begin(), cells.end()); }

// ---------------------------------------------------------------- parsing

FileDeviceInfo build_device_info(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  FileDeviceInfo di;
  for (const auto& [raw_key, raw_value] : pairs) {
    const std::string key = lower(trim(raw_key));
    const std::string_view value = strip_leading_apostrophes(trim(raw_value));
    if (key == "name") {
      di.name = value;
    } else if (key == "serialnumber") {
      di.serial_number = value;
    } else if (key == "typename") {
      di.type_name = value;
    } else if (key == "measurementtype") {
      di.measurement_type = value;
    } else if (key == "stamptime") {
      di.stamp_time = value;
    } else if (key == "pixelnumber") {
      parse_whole(value, di.pixel_number);
    } else if (key == "average") {
      parse_whole(value, di.average);
    } else if (key == "boxer") {
      parse_whole(value, di.boxer);
    } else if (key == "integrationtime") {
      parse_real(value, di.integration_time);
    } else if (key == "ccdtemp") {
      double t = 0.0;
      if (parse_real(value, t)) di.ccd_temp = t;
    }
  }
  return di;
}

std::string numbered_label(size_t one_based) { return "谱线" + std::to_string(one_based); }

void finish_spectrum(SpectrumData& s, FileDeviceInfo di, std::string_view unit_title, size_t index,
                     const std::string& base_name) {
  auto [type, unit] = measurement_type_kind(di.measurement_type);
  s.data_type = std::move(type);
  s.y_unit = unit_title.empty() ? std::move(unit) : std::string(unit_title);
  s.label = di.name.empty() ? numbered_label(index + 1) : di.name;
  s.source_file = base_name;
  s.device_info = std::move(di);
}

std::string_view cell_or_empty(const std::vector<std::string_view>& cells, size_t i) {
  return i < cells.size() ? cells[i] : std::string_view{};
}

std::vector<SpectrumData> parse_paired(CsvReader& rd, const std::vector<Row>& block,
                                       const std::vector<std::string_view>& header, const std::string& base) {
  size_t n = 0;
  for (std::string_view c : header)
    if (icontains(trim(c), "wavelength")) ++n;
  if (n == 0) return {};
  std::vector<std::string> units(n);
  for (size_t i = 0; i < n; ++i) units[i] = trim(cell_or_empty(header, 2 * i + 1));

  std::vector<SpectrumData> spectra(n);
  std::vector<std::string_view> cells;
  while (rd.next(cells)) {
    if (all_blank(cells)) continue;
    for (size_t i = 0; i < n; ++i) {
      if (2 * i + 1 >= cells.size()) break;
      double w = 0.0;
      double v = 0.0;
      if (parse_real(cells[2 * i], w) && parse_real(cells[2 * i + 1], v)) {
        spectra[i].wavelengths.push_back(w);
        spectra[i].intensities.push_back(v);
      }
    }
  }
  std::vector<SpectrumData> out;
  for (size_t i = 0; i < n; ++i) {
    if (spectra[i].wavelengths.empty()) continue;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const Row& r : block) {
      if (r.size() < 2 * i + 2 || is_blank(r[2 * i])) continue;
      pairs.emplace_back(r[2 * i], r[2 * i + 1]);
    }
    finish_spectrum(spectra[i], build_device_info(pairs), units[i], i, base);
    out.push_back(std::move(spectra[i]));
  }
  return out;
}

// Shared-axis data rows (single-device and simple layouts).
void read_shared_rows(CsvReader& rd, size_t n, std::vector<double>& wl, std::vector<std::vector<double>>& cols) {
  cols.assign(n, {});
  std::vector<std::string_view> cells;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool reserved = false;
  while (rd.next(cells)) {
    if (cells.empty()) continue;
    double w = 0.0;
    if (!parse_real(cells[0], w)) continue;  // also skips all-blank rows
    if (!reserved) {
      // Size the columns from the first data row's length; growing thousands
      // of columns step by step costs more than the parsing.
      reserved = true;
      const size_t row_len = std::max<size_t>(rd.last_row_length(), 1);
      // Every row of a real file spends at least one byte per column.
      const size_t guess = std::min(rd.remaining() / row_len, rd.remaining() / std::max<size_t>(n, 1)) + 2;
      wl.reserve(guess);
      for (auto& c : cols) c.reserve(guess);
    }
    wl.push_back(w);
    for (size_t i = 0; i < n; ++i) {
      double v = nan;
      if (i + 1 < cells.size() && !parse_real(cells[i + 1], v)) v = nan;
      cols[i].push_back(v);
    }
  }
}

std::vector<SpectrumData> parse_single(CsvReader& rd, const std::vector<Row>& block,
                                       const std::vector<std::string_view>& header, const std::string& base) {
  if (header.size() < 2) return {};
  const size_t n = header.size() - 1;
  std::vector<std::string> units(n);
  for (size_t i = 0; i < n; ++i) units[i] = trim(header[i + 1]);
  std::vector<double> wl;
  std::vector<std::vector<double>> cols;
  read_shared_rows(rd, n, wl, cols);
  if (wl.empty()) return {};

  std::vector<SpectrumData> out(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const Row& r : block) {
      if (r.empty() || is_blank(r[0])) continue;
      pairs.emplace_back(r[0], i + 1 < r.size() ? std::string_view(r[i + 1]) : std::string_view{});
    }
    out[i].wavelengths = wl;
    out[i].intensities = std::move(cols[i]);
    finish_spectrum(out[i], build_device_info(pairs), units[i], i, base);
  }
  return out;
}

std::vector<SpectrumData> parse_simple(std::string_view text, const std::string& base) {
  CsvReader rd(text);
  std::vector<std::string_view> cells;
  if (!rd.next(cells) || cells.size() < 2) return {};
  const size_t n = cells.size() - 1;
  std::vector<std::string> titles(n);
  for (size_t i = 0; i < n; ++i) titles[i] = trim(cells[i + 1]);
  const std::string first = lower(trim(cells[0]));
  std::string type = "count";
  std::string unit = "Counts [a.u.]";
  if (first.find("irradiance") != std::string::npos) {
    type = "irradiance";
    unit = "Irradiance [μW/cm²/nm]";
  } else if (first.find("reflectance") != std::string::npos) {
    type = "reflectance";
    unit = "Reflectance [%]";
  } else if (first.find("transmittance") != std::string::npos) {
    type = "transmittance";
    unit = "Transmittance [%]";
  } else if (first.find("absorbance") != std::string::npos) {
    type = "absorbance";
    unit = "Absorbance";
  }
  std::vector<double> wl;
  std::vector<std::vector<double>> cols;
  read_shared_rows(rd, n, wl, cols);
  if (wl.empty()) return {};
  std::vector<SpectrumData> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].wavelengths = wl;
    out[i].intensities = std::move(cols[i]);
    out[i].data_type = type;
    out[i].y_unit = unit;
    out[i].label = titles[i].empty() ? numbered_label(i + 1) : titles[i];
    out[i].source_file = base;
  }
  return out;
}

std::vector<SpectrumData> parse_text(std::string_view text, const std::string& base) {
  // Layout: the first row with any non-blank cell decides.
  CsvReader probe(text);
  std::vector<std::string_view> cells;
  int name_cells = -1;  // -1: simple layout
  while (probe.next(cells)) {
    if (all_blank(cells)) continue;
    if (iequals(trim(cells[0]), "name")) {
      name_cells = 0;
      for (std::string_view c : cells)
        if (iequals(trim(c), "name")) ++name_cells;
    }
    break;
  }
  if (name_cells < 0) return parse_simple(text, base);

  // Locate the column-header row without keeping the rows, so a file that
  // has none costs no memory.
  CsvReader scan(text);
  size_t header_index = 0;
  bool found = false;
  while (scan.next(cells)) {
    if (has_wavelength_cell(cells)) {
      found = true;
      break;
    }
    ++header_index;
  }
  if (!found) return {};

  CsvReader rd(text);
  std::vector<Row> block;
  for (size_t i = 0; i < header_index; ++i) {
    rd.next(cells);
    block.push_back(copy_row(cells));
  }
  rd.next(cells);
  const Row header_owned = copy_row(cells);
  const std::vector<std::string_view> header(header_owned.begin(), header_owned.end());
  return name_cells > 1 ? parse_paired(rd, block, header, base) : parse_single(rd, block, header, base);
}

// ---------------------------------------------------------------- writing

bool shares_grid(const std::vector<SpectrumData>& spectra) {
  if (spectra.size() <= 1) return true;
  const std::vector<double>& ref = spectra.front().wavelengths;
  for (size_t k = 1; k < spectra.size(); ++k) {
    const std::vector<double>& w = spectra[k].wavelengths;
    if (w.size() != ref.size()) return false;
    for (size_t j = 0; j < w.size(); ++j) {
      const double tol = 0.001 + 1e-5 * std::fabs(ref[j]);
      if (!(std::fabs(w[j] - ref[j]) <= tol)) return false;
    }
  }
  return true;
}

std::string capitalize(std::string_view s) {
  std::string r = lower(s);
  if (!r.empty() && r[0] >= 'a' && r[0] <= 'z') r[0] = static_cast<char>(r[0] - 'a' + 'A');
  return r;
}

std::string local_now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The nine device-block values of one spectrum, in row order.
std::vector<std::string> device_values(const SpectrumData& s, const std::string& type_name,
                                       const std::string& serial, const std::string& stamp_now) {
  const FileDeviceInfo* di = s.device_info ? &*s.device_info : nullptr;
  std::vector<std::string> v;
  v.reserve(9);
  v.push_back(s.label);
  v.push_back(di && !di->serial_number.empty() ? di->serial_number : serial);
  v.push_back(std::to_string(di ? di->pixel_number : 0));
  v.push_back(di && !di->type_name.empty() ? di->type_name : type_name);
  v.push_back(di && di->integration_time != 0.0 ? format_repr(di->integration_time) : "0");
  v.push_back(std::to_string(di && di->average != 0 ? di->average : 1));
  v.push_back(std::to_string(di ? di->boxer : 0));
  v.push_back(di && !di->measurement_type.empty() ? di->measurement_type : capitalize(s.data_type));
  const std::string_view stamp = di ? strip_leading_apostrophes(di->stamp_time) : std::string_view{};
  v.push_back("'" + (stamp.empty() ? stamp_now : std::string(stamp)));
  return v;
}

constexpr const char* kDeviceKeys[9] = {"Name",    "SerialNumber", "PixelNumber", "TypeName", "IntegrationTime",
                                        "Average", "Boxer",        "MeasurementType", "StampTime"};

}  // namespace

// ---------------------------------------------------------------- public API

std::optional<QDateTime> FileDeviceInfo::stamp_datetime() const {
  const std::string_view s = trim(strip_leading_apostrophes(stamp_time));
  if (s.size() < 19) return std::nullopt;
  static constexpr char kPattern[] = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < 19; ++i) {
    const char p = kPattern[i];
    if (p == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != p) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const QDate date(num(0, 4), num(5, 2), num(8, 2));
  const QTime time(num(11, 2), num(14, 2), num(17, 2));
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  return QDateTime(date, time);
}

std::string FileDeviceInfo::stamp_display() const {
  if (const auto dt = stamp_datetime()) return dt->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
  return std::string(strip_leading_apostrophes(stamp_time));
}

std::pair<double, double> SpectrumData::wl_range() const {
  if (wavelengths.empty()) return {0.0, 0.0};
  return {wavelengths.front(), wavelengths.back()};
}

std::pair<std::string, std::string> measurement_type_kind(std::string_view measurement_type) {
  const std::string mt = lower(measurement_type);
  if (mt == "irradiance") return {"irradiance", "Irradiance [μW/cm²/nm]"};
  if (mt == "reflectance") return {"reflectance", "Reflectance [%]"};
  if (mt == "transmittance") return {"transmittance", "Transmittance [%]"};
  if (mt == "absorbance") return {"absorbance", "Absorbance"};
  return {"count", "Counts [a.u.]"};
}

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
  if (decimals == 6 && a < 1e9) {
    // Fast path: scale to an integer. The product carries a rounding error of
    // at most r·2^-53, so the result is exact unless r lies that close to a
    // half; those rare cases take the exact path below.
    const double r = a * 1e6;
    const double fl = std::floor(r);
    const double frac = r - fl;
    if (std::fabs(frac - 0.5) > r * 0x1p-51 + 1e-300) {
      uint64_t n = static_cast<uint64_t>(fl) + (frac > 0.5 ? 1 : 0);
      char buf[32];
      char* p = buf;
      if (std::signbit(v)) *p++ = '-';
      p = std::to_chars(p, buf + sizeof buf, n / 1000000).ptr;
      *p++ = '.';
      uint32_t f = static_cast<uint32_t>(n % 1000000);
      for (int k = 5; k >= 0; --k) {
        p[k] = static_cast<char>('0' + f % 10);
        f /= 10;
      }
      out.append(buf, static_cast<size_t>(p + 6 - buf));
      return;
    }
  }
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

std::string format_csv(const std::vector<SpectrumData>& spectra, const std::string& device_type_name,
                       const std::string& device_serial, const std::string& stamp_now) {
  if (spectra.empty()) throw Error("没有可保存的谱线数据");
  const bool shared = shares_grid(spectra);
  std::vector<std::vector<std::string>> values;
  values.reserve(spectra.size());
  for (const SpectrumData& s : spectra) values.push_back(device_values(s, device_type_name, device_serial, stamp_now));

  size_t rows = 0;
  if (shared) {
    rows = spectra.front().wavelengths.size();
  } else {
    for (const SpectrumData& s : spectra) rows = std::max(rows, s.wavelengths.size());
  }
  std::string out;
  out.reserve(1024 + rows * (shared ? 1 + spectra.size() : 2 * spectra.size()) * 14);
  out += "\xEF\xBB\xBF";
  for (size_t k = 0; k < 9; ++k) {
    for (size_t i = 0; i < spectra.size(); ++i) {
      if (shared) {
        if (i == 0) out += kDeviceKeys[k];
      } else {
        if (i > 0) out += ',';
        out += kDeviceKeys[k];
      }
      out += ',';
      csv_append_cell(out, values[i][k]);
    }
    out += "\r\n";
  }
  out += "\r\n";

  if (shared) {
    out += "Wavelength [nm]";
    for (size_t i = 0; i < spectra.size(); ++i) {
      out += ',';
      csv_append_cell(out, spectra.front().y_unit);
    }
    out += "\r\n";
    const std::vector<double>& wl = spectra.front().wavelengths;
    for (size_t j = 0; j < rows; ++j) {
      csv_append_fixed(out, wl[j]);
      for (const SpectrumData& s : spectra) {
        out += ',';
        if (j < s.intensities.size()) csv_append_fixed(out, s.intensities[j]);
      }
      out += "\r\n";
    }
    return out;
  }

  for (size_t i = 0; i < spectra.size(); ++i) {
    if (i > 0) out += ',';
    out += "Wavelength [nm],";
    csv_append_cell(out, spectra[i].y_unit.empty() ? std::string_view("Counts [a.u.]") : spectra[i].y_unit);
  }
  out += "\r\n";
  for (size_t j = 0; j < rows; ++j) {
    for (size_t i = 0; i < spectra.size(); ++i) {
      const SpectrumData& s = spectra[i];
      if (i > 0) out += ',';
      if (j < s.wavelengths.size()) {
        csv_append_fixed(out, s.wavelengths[j]);
        out += ',';
        if (j < s.intensities.size()) csv_append_fixed(out, s.intensities[j]);
      } else {
        out += ',';
      }
    }
    out += "\r\n";
  }
  return out;
}

void save_csv(const std::string& filepath, const std::vector<SpectrumData>& spectra,
              const std::string& device_type_name, const std::string& device_serial) {
  const std::string bytes = format_csv(spectra, device_type_name, device_serial, local_now_text());
  write_file_atomic(filepath, bytes);
}

std::vector<SpectrumData> load_csv(const std::string& filepath) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(filepath), ec))
    throw Error("文件不存在：" + filepath);
  Decoded d;
  d.bytes = read_whole_file(filepath);
  decode(d);
  if (d.text.empty()) throw Error("文件为空或无法读取");
  const std::string base = std::filesystem::path(filepath).filename().string();
  std::vector<SpectrumData> spectra = parse_text(d.text, base);
  if (spectra.empty()) throw Error("未能从文件中解析出任何谱线数据");
  return spectra;
}

}  // namespace bl
