// Every offset is checked against the file size before it is read: a file
// cut short or with a wild count fails with the offset where it went wrong,
// never reads past its end and never allocates for points it does not hold.
#include "exchange/spc_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <numeric>

#include "common/errors.h"
#include "exchange/exchange_text.h"
#include "exchange/spc_layout.h"

namespace bl {
namespace {

using namespace spc;

[[noreturn]] void fail(std::size_t offset, const std::string& problem) {
  throw Error("SPC 文件偏移 " + std::to_string(offset) + "：" + problem);
}

// Bounds-checked reads over a view it does not own, so the file bytes must outlive it. It keeps no
// position: callers pass their own offset, and the reading methods move it on.
class Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  void need(std::size_t at, std::size_t count, std::size_t size, const char* what) const {
    // Dividing the bytes left by the element size avoids a product that could overflow. An offset
    // beyond the end counts as zero bytes left instead of wrapping. With 1000 bytes, offset 544
    // and size 4, 456 / 4 = 114 elements fit, so a count of 200 fails.
    if (size != 0 && count > (b_.size() - std::min(at, b_.size())) / size)
      fail(at, std::string("文件在") + what + "处意外结束（需要 " + std::to_string(count) + " 个 × " +
                   std::to_string(size) + " 字节）");
  }
  std::vector<double> floats(std::size_t& at, std::size_t n, const char* what) const {
    // This check comes before the vector is sized, so a wild count throws instead of allocating.
    need(at, n, 4, what);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = get<float>(b_, at + 4 * i);
    at += 4 * n;
    return v;
  }
  std::string_view bytes() const { return b_; }

 private:
  std::string_view b_;
};

// Both ends are included: 400 to 700 with n = 4 gives 400, 500, 600, 700. A single point takes
// first, which avoids dividing by n - 1 = 0.
std::vector<double> even_axis(double first, double last, std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = n > 1 ? first + (last - first) * static_cast<double>(i) / static_cast<double>(n - 1) : first;
  return x;
}

// Ordinates are stored as fractions scaled by a power of two: integer × 2^(exp - 16) or 2^(exp -
// 32). With exp = 3, a 16-bit 16384 becomes 16384 × 2^-13 = 2. In the 32-bit branch an exponent of
// -128 marks the values as floats, taken unscaled. Advances at past the array.
std::vector<double> read_y(const Cursor& c, std::size_t& at, std::size_t n, int exp, bool y16) {
  std::vector<double> y(n);
  if (y16) {
    c.need(at, n, 2, "纵坐标");
    const double f = std::ldexp(1.0, exp - 16);
    for (std::size_t i = 0; i < n; ++i) y[i] = get<std::int16_t>(c.bytes(), at + 2 * i) * f;
    at += 2 * n;
  } else {
    c.need(at, n, 4, "纵坐标");
    const double f = std::ldexp(1.0, exp - 32);
    for (std::size_t i = 0; i < n; ++i)
      y[i] = exp == -128 ? static_cast<double>(get<float>(c.bytes(), at + 4 * i))
                         : get<std::int32_t>(c.bytes(), at + 4 * i) * f;
    at += 4 * n;
  }
  return y;
}

// "key=value" lines of the log block's text.
std::map<std::string, std::string> read_log(std::string_view b, std::uint32_t logoff) {
  std::map<std::string, std::string> out;
  if (logoff == 0) return out;
  // The whole log header must fit before the two fields below are read from it.
  if (logoff > b.size() || b.size() - logoff < LOG_HEADER_SIZE)
    fail(OFF_LOGOFF, "日志块偏移 " + std::to_string(logoff) + " 超出文件");
  const std::uint32_t size = get<std::uint32_t>(b, logoff);
  const std::uint32_t text_off = get<std::uint32_t>(b, logoff + 8);
  // text_off <= size keeps the subtraction in the next substr from wrapping, and size is held to
  // what remains of the file after logoff.
  if (text_off > size || size > b.size() - logoff) fail(logoff, "日志块大小或文本偏移超出文件");
  std::string_view text = b.substr(logoff + text_off, size - text_off);
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(0, end);
    // Splits at the first '=', so a value may itself contain one. Lines without '=' are skipped.
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      std::string key(line.substr(0, eq));
      std::string value(line.substr(eq + 1));
      while (!key.empty() && key.back() == ' ') key.pop_back();
      while (!value.empty() && (value.back() == '\0' || value.back() == ' ')) value.pop_back();
      // emplace keeps the first value when a key is repeated.
      out.emplace(std::move(key), std::move(value));
    }
    // Drops one terminator only. CR LF therefore leaves an empty line, which the next pass skips;
    // min covers a last line with no terminator.
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return out;
}

// Cuts a fixed-width field at its first NUL. Going through a std::string gives strlen a terminator
// even when the field is completely filled.
std::string fixed_text(std::string_view b, std::size_t at, std::size_t len) {
  std::string s(b.substr(at, len));
  s.resize(std::strlen(s.c_str()));
  return s;
}

// Reorders x and y through one index permutation so that the pairs stay together; points with
// equal x keep their file order. Needs equal lengths and no NaN in x, which would break the
// comparison.
void sort_ascending(std::vector<double>& x, std::vector<double>& y) {
  if (std::is_sorted(x.begin(), x.end())) return;
  std::vector<std::size_t> order(x.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) { return x[a] < x[c]; });
  std::vector<double> xs(x.size()), ys(y.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    xs[i] = x[order[i]];
    ys[i] = y[order[i]];
  }
  x = std::move(xs);
  y = std::move(ys);
}

// Keys are numbered from zero, such as BL0.Label for the first subfile. A missing key and an empty
// value look the same to callers.
std::string log_value(const std::map<std::string, std::string>& log, std::size_t i, const char* key) {
  const auto it = log.find("BL" + std::to_string(i) + "." + key);
  return it == log.end() ? std::string() : it->second;
}

// Overrides what the header gave, but only where the log has a non-empty value. Device fields are
// read only if the log marks this spectrum with Device=1.
void apply_log(SpectrumData& s, const std::map<std::string, std::string>& log, std::size_t i) {
  if (const std::string v = log_value(log, i, "Label"); !v.empty()) s.label = v;
  if (const std::string v = log_value(log, i, "DataType"); !v.empty()) s.data_type = v;
  if (const std::string v = log_value(log, i, "YUnit"); !v.empty()) s.y_unit = v;
  if (log_value(log, i, "Device") != "1") return;
  FileDeviceInfo d;
  // Relies on the label having been taken from the log above.
  d.name = s.label;
  d.serial_number = log_value(log, i, "SerialNumber");
  d.type_name = log_value(log, i, "TypeName");
  d.measurement_type = log_value(log, i, "MeasurementType");
  d.stamp_time = log_value(log, i, "StampTime");
  auto num = [&](const char* key, auto& field) {
    const std::string v = log_value(log, i, key);
    if (v.empty()) return;
    double d2 = 0.0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), d2);
    // The whole text must be a number, so "12abc" leaves the field as it was. The 1e9 bound keeps
    // the cast within a 32-bit integer; an integer field loses the fraction.
    if (r.ec == std::errc() && r.ptr == v.data() + v.size() && std::isfinite(d2) && std::abs(d2) < 1e9)
      field = static_cast<std::remove_reference_t<decltype(field)>>(d2);
  };
  num("PixelNumber", d.pixel_number);
  num("IntegrationTime", d.integration_time);
  num("Average", d.average);
  num("Boxer", d.boxer);
  if (const std::string v = log_value(log, i, "CCDTemp"); !v.empty()) {
    double t = 0;
    num("CCDTemp", t);
    d.ccd_temp = t;
  }
  s.device_info = d;
}

// The Raman axis wins over the ordinate code; codes without a case here become counts.
std::string kind_of(std::uint8_t ytype, bool raman) {
  if (raman) return "raman_shift";
  if (ytype == Y_ABSORBANCE) return "absorbance";
  if (ytype == Y_TRANSMISSION) return "transmittance";
  if (ytype == Y_REFLECTANCE) return "reflectance";
  return "count";
}

}  // namespace

std::vector<SpectrumData> parse_spc(std::string_view b, const std::string& source_name) {
  // Makes every fixed header offset used below valid to read.
  if (b.size() < HEADER_SIZE)
    fail(0, "文件只有 " + std::to_string(b.size()) + " 字节，不足 SPC 文件头的 512 字节");
  const auto version = static_cast<std::uint8_t>(b[OFF_VERSION]);
  if (version == 0x4D) fail(OFF_VERSION, "旧格式（0x4D）的 SPC 文件不受支持，请用新格式（0x4B）");
  if (version == 0x4C) fail(OFF_VERSION, "大端格式（0x4C）的 SPC 文件不受支持，请用新格式（0x4B）");
  if (version != NEW_FORMAT) fail(OFF_VERSION, "不是 SPC 文件（版本字节应为 0x4B）");
  const auto flags = static_cast<std::uint8_t>(b[OFF_FLAGS]);
  const int fexp = static_cast<std::int8_t>(b[OFF_EXP]);
  const std::uint32_t fnpts = get<std::uint32_t>(b, OFF_NPTS);
  const double first = get<double>(b, OFF_FIRST);
  const double last = get<double>(b, OFF_LAST);
  const bool multi = flags & TMULTI;
  // Without the multi flag the stored subfile count is ignored.
  const std::uint32_t nsub = multi ? get<std::uint32_t>(b, OFF_NSUB) : 1;
  const auto xtype = static_cast<std::uint8_t>(b[OFF_XTYPE]);
  const auto ytype = static_cast<std::uint8_t>(b[OFF_YTYPE]);
  const bool txvals = flags & TXVALS;
  const bool txyxys = flags & TXYXYS;
  const bool y16 = flags & TSPREC;
  if (nsub == 0) fail(OFF_NSUB, "子文件数为 0");
  if (xtype != X_NANOMETERS && xtype != X_WAVENUMBER && xtype != X_RAMAN_SHIFT && xtype != X_MICROMETERS &&
      xtype != X_ARBITRARY)
    fail(OFF_XTYPE, "不支持的横轴单位代码 " + std::to_string(xtype) + "（应为纳米、微米或波数）");
  // Raman is recognised either by its own axis code or by plain wavenumbers combined with the
  // Raman experiment code.
  const bool raman = xtype == X_RAMAN_SHIFT ||
                     (xtype == X_WAVENUMBER && static_cast<std::uint8_t>(b[OFF_EXPER]) == EXP_RAMAN);
  if (!txyxys && fnpts == 0) fail(OFF_NPTS, "数据点数为 0");
  if (!txyxys && (!std::isfinite(first) || !std::isfinite(last))) fail(OFF_FIRST, "首末横坐标无效");

  const Cursor c(b);
  // Runs through the file in storage order: the shared x array if present, then for each subfile
  // its header, its own x if flagged, and its y.
  std::size_t at = HEADER_SIZE;
  c.need(at, nsub, SUBHEADER_SIZE, "子文件头");
  std::vector<double> shared_x;
  if (!txyxys) {
    // Every subfile holds fnpts ordinates (and the x array comes first): a
    // count the file cannot hold is refused before anything is allocated.
    const std::uint64_t per_sub = SUBHEADER_SIZE + static_cast<std::uint64_t>(fnpts) * (y16 ? 2 : 4);
    // For example, 2 subfiles of 100 points with 32-bit y and stored x need 400 + 2 × (32 + 400) =
    // 1264 bytes.
    const std::uint64_t needed = (txvals ? 4ULL * fnpts : 0ULL) + per_sub * nsub;
    if (needed > b.size() - at)
      fail(at, "文件在数据块处意外结束（" + std::to_string(nsub) + " 个子文件 × " + std::to_string(fnpts) +
                   " 个数据点需要 " + std::to_string(needed) + " 字节，只有 " +
                   std::to_string(b.size() - at) + " 字节）");
    if (txvals)
      shared_x = c.floats(at, fnpts, "横坐标数组");
    else
      shared_x = even_axis(first, last, fnpts);
  }
  const auto log = read_log(b, get<std::uint32_t>(b, OFF_LOGOFF));
  const std::string memo = fixed_text(b, OFF_CMNT, 130);
  std::vector<SpectrumData> out;
  for (std::uint32_t i = 0; i < nsub; ++i) {
    c.need(at, 1, SUBHEADER_SIZE, "子文件头");
    const std::size_t sub = at;
    at += SUBHEADER_SIZE;
    const int subexp = static_cast<std::int8_t>(b[sub + SUB_EXP]);
    // A zero exponent in the subheader falls back to the one in the file header.
    const int exp = subexp != 0 ? subexp : fexp;
    std::vector<double> x;
    if (txyxys) {
      const std::uint32_t n = get<std::uint32_t>(b, sub + SUB_NPTS);
      if (n == 0) fail(sub + SUB_NPTS, "子文件 " + std::to_string(i + 1) + " 的数据点数为 0");
      x = c.floats(at, n, "横坐标数组");
    } else {
      // Copied, because unit conversion and sorting below change x in place for each subfile.
      x = shared_x;
    }
    std::vector<double> y = read_y(c, at, x.size(), exp, y16);
    if (xtype == X_MICROMETERS) {
      for (double& v : x) v *= 1000.0;
    } else if (xtype == X_WAVENUMBER && !raman) {
      for (double& v : x) {
        // Written as !(v > 0) so that NaN is refused along with zero and negatives.
        if (!(v > 0)) fail(sub, "波数 " + exchange::number_text(v) + " 无法换算为波长");
        // 20000 cm⁻¹ becomes 500 nm. The reciprocal reverses the order, so ascending wavenumbers
        // come out descending until the sort below.
        v = 1e7 / v;
      }
    }
    // Runs after conversion, to catch overflow there as well, and before sorting, which needs
    // comparable values.
    for (double v : x)
      if (!std::isfinite(v)) fail(sub, "子文件 " + std::to_string(i + 1) + " 的横坐标含有无效值");
    sort_ascending(x, y);
    SpectrumData s;
    s.wavelengths = std::move(x);
    s.intensities = std::move(y);
    s.data_type = kind_of(ytype, raman);
    s.y_unit = ytype == Y_TRANSMISSION  ? "Transmittance"
               : ytype == Y_REFLECTANCE ? "Reflectance"
                                        : exchange::default_unit(s.data_type);
    // The header memo names the spectrum only when it is the sole one; otherwise labels count from
    // 1.
    s.label = nsub == 1 && !memo.empty() ? memo : "谱线" + std::to_string(i + 1);
    // Must follow the header-based defaults, which the log values replace.
    apply_log(s, log, i);
    s.source_file = source_name;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SpectrumData> load_spc(const std::string& path) {
  const std::string bytes = exchange::read_file(path);
  return parse_spc(bytes, exchange::base_name(path));
}

}  // namespace bl
