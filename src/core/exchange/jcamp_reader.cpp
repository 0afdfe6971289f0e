// A JCAMP-DX text is a sequence of labelled data records "##LABEL=value";
// labels compare without case, blanks, '-', '/' and '_'. "$$" starts a
// comment. A block runs from ##TITLE= to ##END=; a compound file's outer
// block announces its inner blocks with ##BLOCKS=. A data table's lines follow
// its record (##XYDATA=, ##XYPOINTS=, ##PEAK TABLE=).
#include "exchange/jcamp_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>

#include "common/errors.h"
#include "common/text_decoding.h"
#include "exchange/exchange_text.h"
#include "exchange/jcamp_asdf.h"

namespace bl {
namespace {

// A view into the text being parsed, with its 1-based line number for messages. That text must
// outlive it.
struct Line {
  std::string_view text;
  int number;
};

struct Record {
  std::string value;
  int line;
};

struct Block {
  int first_line = 0;
  // Keyed by normalised label; the first record of a label is kept and later ones are ignored.
  std::map<std::string, Record> labels;
  std::string table_label;  // normalised label of the first data table
  std::string table_form;   // its variable list, "(X++(Y..Y))", …
  int table_line = 0;
  std::vector<Line> table;
  int nested = 0;  // inner blocks seen (compound files)
};

[[noreturn]] void fail(int line, const std::string& problem) {
  throw Error("JCAMP-DX 文件第 " + std::to_string(line) + " 行：" + problem);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Makes different spellings of a label comparable, so "Peak Table" becomes "PEAKTABLE". '$' is
// kept, so private labels stay distinct. It is also applied to a table's variable list, which
// makes "(xy..xy)" match "(XY..XY)".
std::string normalise_label(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == ' ' || c == '-' || c == '/' || c == '_' || c == '\t') continue;
    r.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return r;
}

// LF, CR and CR LF each end one line, and a "$$" comment is cut off before anything looks at the
// line. The loop runs one step past the end to close the last line, so even an empty text yields
// one empty line.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  int number = 1;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      std::string_view l = text.substr(start, i - start);
      if (const std::size_t c = l.find("$$"); c != std::string_view::npos) l = l.substr(0, c);
      lines.push_back({l, number++});
      if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  return lines;
}

const Record* find(const Block& b, const std::string& label) {
  const auto it = b.labels.find(label);
  return it == b.labels.end() ? nullptr : &it->second;
}

// An absent label and an empty value look the same here; use find() where the difference matters.
std::string text_of(const Block& b, const std::string& label) {
  const Record* r = find(b, label);
  return r ? r->value : std::string();
}

// Empty result when the label is absent, an error with its line when the value does not start with
// a finite number. Text after the number is tolerated: "12.5 ms" gives 12.5.
std::optional<double> number_of(const Block& b, const std::string& label) {
  const Record* r = find(b, label);
  if (!r) return std::nullopt;
  const std::string_view s = trim(r->value);
  double v = 0.0;
  const char* begin = s.data() + (!s.empty() && s.front() == '+' ? 1 : 0);
  const auto res = std::from_chars(begin, s.data() + s.size(), v);
  if (res.ec != std::errc() || !std::isfinite(v))
    fail(r->line, "##" + label + " 的值“" + std::string(s) + "”不是数值");
  return v;
}

// "1024.0" passes as 1024. The limit of 1e9 keeps the cast within the range of int.
std::optional<int> whole_of(const Block& b, const std::string& label) {
  const std::optional<double> v = number_of(b, label);
  if (!v) return std::nullopt;
  if (*v != std::floor(*v) || std::abs(*v) > 1e9) fail(find(b, label)->line, "##" + label + " 应为整数");
  return static_cast<int>(*v);
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Decodes an equally spaced (X++(Y..Y)) table: the ordinates, and the
// abscissa of every line with the index of its first ordinate.
struct XppTable {
  std::vector<double> y;
  // Needed when the header gives no usable spacing; fill_xpp then derives it from the first and
  // last entries.
  std::vector<std::pair<std::size_t, double>> line_x;
};

// No table holds more points than this (ten times a long spectrometer line
// scan); a repeat count beyond it is a damaged or hostile file.
constexpr std::size_t kMaxPoints = std::size_t{1} << 24;

// Decodes the lines in order, because a leading difference and the check value both depend on the
// line before. Check values are compared and dropped, so `y` holds each point once, still without
// YFACTOR.
XppTable decode_xpp(const Block& b) {
  XppTable t;
  bool prev_dif = false;
  // A line may repeat one check value beyond the declared count.
  const std::optional<int> declared = whole_of(b, "NPOINTS");
  const std::size_t limit = declared && *declared >= 0
                                ? std::min<std::size_t>(kMaxPoints, static_cast<std::size_t>(*declared) + 1)
                                : kMaxPoints;
  // The room left for a line is the limit less the points stored, plus one if a check value is
  // due. With NPOINTS=100 and 90 points stored, a line after a difference may hold 101 - 90 + 1 =
  // 12 ordinates.
  for (const Line& l : b.table) {
    if (trim(l.text).empty()) continue;
    std::optional<double> prev_y;
    if (!t.y.empty()) prev_y = t.y.back();
    jcamp::LineResult r =
        jcamp::decode_line(l.text, prev_y, limit - std::min(limit, t.y.size()) + (prev_dif ? 1 : 0));
    if (!r.line) fail(l.number, r.error);
    std::vector<double>& ys = r.line->y;
    std::size_t first = 0;
    if (prev_dif && !ys.empty()) {
      // The previous line ended in a difference: this one repeats its last
      // ordinate as a check value.
      const double want = t.y.back();
      // The tolerance is relative for large values and an absolute 1e-9 for magnitudes below 1,
      // which allows for rounding in summed decimal differences.
      if (std::abs(ys.front() - want) > 1e-9 * std::max(1.0, std::abs(want)))
        fail(l.number, "纵坐标检验值 " + exchange::number_text(ys.front()) + " 与上一行末值 " +
                           exchange::number_text(want) + " 不符");
      first = 1;
    }
    // After a check value the line's abscissa belongs to the point already stored: with 5 points
    // so far it is index 4, not 5. A closing line with only the check value therefore adds no
    // point but still records where the last one lies.
    t.line_x.emplace_back(t.y.size() - (first ? 1 : 0), r.line->x);
    t.y.insert(t.y.end(), ys.begin() + static_cast<std::ptrdiff_t>(first), ys.end());
    prev_dif = r.line->ends_in_dif;
  }
  return t;
}

// Builds evenly spaced abscissas from the best source available: FIRSTX with LASTX, then FIRSTX
// with DELTAX, then the lines' own abscissas. XFACTOR applies only to the last, as the header
// values are taken as real units. The ordinates leave here unscaled; spectrum_of applies YFACTOR.
void fill_xpp(const Block& b, double xfactor, std::vector<double>& x, std::vector<double>& y) {
  XppTable t = decode_xpp(b);
  y = std::move(t.y);
  const std::size_t n = y.size();
  if (n == 0) fail(b.table_line, "数据表中没有数据点");
  // Compared only now, once check values are gone. Since decoding allows one extra ordinate, a
  // table slightly too long can get this far and be reported with its actual count.
  if (const std::optional<int> np = whole_of(b, "NPOINTS"); np && static_cast<std::size_t>(*np) != n)
    fail(b.table_line,
         "##NPOINTS=" + std::to_string(*np) + "，但数据表有 " + std::to_string(n) + " 个数据点");
  const std::optional<double> firstx = number_of(b, "FIRSTX");
  const std::optional<double> lastx = number_of(b, "LASTX");
  double x0 = 0.0;
  double dx = 0.0;
  // FIRSTX=400, LASTX=410 and 11 points give a spacing of 1. A single point needs no LASTX, and
  // the test on n avoids both reading it and dividing by zero.
  if (firstx && (lastx || n == 1)) {
    x0 = *firstx;
    dx = n > 1 ? (*lastx - *firstx) / static_cast<double>(n - 1) : 0.0;
  } else if (const std::optional<double> deltax = number_of(b, "DELTAX"); firstx && deltax) {
    x0 = *firstx;
    dx = *deltax;
  } else {
    // Only the lines' own abscissas: the spacing from the first to the last line.
    x0 = t.line_x.front().second * xfactor;
    // Lines that start at 400 for index 0 and at 408 for index 8 give a spacing of 1. If only
    // index 0 is known, several points have no spacing and the table is refused.
    const auto& [i_last, x_last] = t.line_x.back();
    if (i_last > 0)
      dx = (x_last * xfactor - x0) / static_cast<double>(i_last);
    else if (n > 1)
      fail(b.table_line, "缺少 ##FIRSTX=/##LASTX=，无法确定横坐标间距");
  }
  x.resize(n);
  // Multiplying by the index instead of adding step by step keeps rounding errors from building
  // up.
  for (std::size_t i = 0; i < n; ++i) x[i] = x0 + dx * static_cast<double>(i);
  // Pins the end point to the declared LASTX, which the multiplication may miss by a rounding
  // error.
  if (n > 1) x.back() = lastx && firstx ? *lastx : x.back();
}

// Reads a table whose points each take `stride` values, the first two being x and y; a third is
// counted but dropped. Unlike fill_xpp it applies both factors itself.
void fill_pairs(const Block& b, std::size_t stride, double xfactor, double yfactor, std::vector<double>& x,
                std::vector<double>& y) {
  std::vector<double> values;
  // Values are pooled over all lines before being grouped, so a point may continue on the next
  // line.
  for (const Line& l : b.table) {
    const std::string err = jcamp::decode_affn_values(l.text, values);
    if (!err.empty()) fail(l.number, err);
  }
  if (values.size() % stride != 0)
    fail(b.table_line,
         "数据表的数值个数 " + std::to_string(values.size()) + " 不是 " + std::to_string(stride) + " 的倍数");
  const std::size_t n = values.size() / stride;
  if (n == 0) fail(b.table_line, "数据表中没有数据点");
  if (const std::optional<int> np = whole_of(b, "NPOINTS"); np && static_cast<std::size_t>(*np) != n)
    fail(b.table_line,
         "##NPOINTS=" + std::to_string(*np) + "，但数据表有 " + std::to_string(n) + " 个数据点");
  x.resize(n);
  y.resize(n);
  // With a stride of 3 the values 500, 1, 2, 510, 3, 4 give the points (500, 1) and (510, 3).
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = values[i * stride] * xfactor;
    y[i] = values[i * stride + 1] * yfactor;
    // "?" decodes to NaN, which is allowed for y but not for x, where it would break the ordering
    // that sorting relies on.
    if (!std::isfinite(x[i]))
      fail(b.table_line, "横坐标不能缺失（第 " + std::to_string(i + 1) + " 个数据点）");
  }
}

// Sorts the points by ascending x, keeping the order of equal x.
void sort_ascending(std::vector<double>& x, std::vector<double>& y) {
  if (std::is_sorted(x.begin(), x.end())) return;
  // Descending input is common, for instance after rising wavenumbers become wavelengths, and a
  // reversal handles it without a sort.
  if (std::is_sorted(x.rbegin(), x.rend())) {
    std::reverse(x.begin(), x.end());
    std::reverse(y.begin(), y.end());
    return;
  }
  // Sorting indices instead of values lets the same permutation be applied to x and y, which keeps
  // the pairs together.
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

// An explicit $BRIGHTLANEDATATYPE wins, then the Raman finding, then words in YUNITS. DATATYPE is
// consulted for irradiance alone, and whatever matches nothing is "count".
std::string kind_from_labels(const Block& b, bool raman) {
  const std::string own = text_of(b, "$BRIGHTLANEDATATYPE");
  if (!own.empty()) return own;
  if (raman) return "raman_shift";
  const std::string yu = exchange::upper(text_of(b, "YUNITS"));
  const std::string dt = exchange::upper(text_of(b, "DATATYPE"));
  if (contains(yu, "ABSORB")) return "absorbance";
  if (contains(yu, "TRANSMIT")) return "transmittance";
  if (contains(yu, "REFLECT")) return "reflectance";
  if (contains(yu, "WATT") || contains(yu, "IRRADIANCE") || contains(dt, "IRRADIANCE")) return "irradiance";
  return "count";
}

// An explicit unit label wins; otherwise the unit follows from the kind, so `kind` must be settled
// first.
std::string unit_from_labels(const Block& b, const std::string& kind) {
  const std::string own = text_of(b, "$BRIGHTLANEYUNIT");
  if (!own.empty()) return own;
  const std::string yu = exchange::upper(text_of(b, "YUNITS"));
  const bool percent = contains(yu, "%") || contains(yu, "PERCENT");
  // JCAMP's plain TRANSMITTANCE / REFLECTANCE are fractions, not percent.
  if (kind == "transmittance" && !percent) return "Transmittance";
  if (kind == "reflectance" && !percent) return "Reflectance";
  return exchange::default_unit(kind);
}

// "YYYY/MM/DD HH:MM:SS…" of ##LONGDATE as the device block's stamp text.
std::string stamp_from_longdate(std::string s) {
  std::replace(s.begin(), s.end(), '/', '-');
  const std::size_t t = s.find('T');
  // Only a 'T' right after a ten-character date is a separator; elsewhere it is left as part of
  // the text.
  if (t != std::string::npos && t == 10) s[t] = ' ';
  return s;
}

// Returns a device only if at least one of the listed labels is present; a title alone is not
// enough.
std::optional<FileDeviceInfo> device_from_labels(const Block& b, const std::string& title,
                                                 const std::string& kind) {
  static const char* const kKeys[] = {
      "SPECTROMETERDATASYSTEM", "$SERIALNUMBER",       "$INTEGRATIONTIME",           "LONGDATE",
      "$BRIGHTLANEPIXELNUMBER", "$BRIGHTLANETYPENAME", "$BRIGHTLANEMEASUREMENTTYPE", "$BRIGHTLANESTAMPTIME",
      "$BRIGHTLANEAVERAGE",     "$BRIGHTLANEBOXER"};
  if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return find(b, k) != nullptr; }))
    return std::nullopt;
  FileDeviceInfo d;
  d.name = title;
  d.serial_number = text_of(b, "$SERIALNUMBER");
  d.type_name = text_of(b, "$BRIGHTLANETYPENAME");
  // Absent labels leave the defaults of FileDeviceInfo in place, while a malformed number fails
  // the whole parse.
  if (auto v = whole_of(b, "$BRIGHTLANEPIXELNUMBER")) d.pixel_number = *v;
  if (auto v = number_of(b, "$INTEGRATIONTIME")) d.integration_time = *v;
  if (auto v = whole_of(b, "$BRIGHTLANEAVERAGE")) d.average = *v;
  if (auto v = whole_of(b, "$BRIGHTLANEBOXER")) d.boxer = *v;
  if (auto v = number_of(b, "$BRIGHTLANECCDTEMP")) d.ccd_temp = *v;
  const std::string mt = text_of(b, "$BRIGHTLANEMEASUREMENTTYPE");
  d.measurement_type = mt.empty() ? exchange::measurement_type_of(kind) : mt;
  d.stamp_time = text_of(b, "$BRIGHTLANESTAMPTIME");
  // LONGDATE is a fallback, used only when the file has no stamp of its own.
  if (d.stamp_time.empty()) d.stamp_time = stamp_from_longdate(text_of(b, "LONGDATE"));
  return d;
}

// Turns one finished block into a spectrum: decode the table by its form, convert x to nanometres
// unless it is a Raman shift, sort, then derive kind, unit, label and device. `index` is the
// number of spectra already produced and serves only to name an untitled one.
SpectrumData spectrum_of(const Block& b, const std::string& source, std::size_t index) {
  const double xfactor = number_of(b, "XFACTOR").value_or(1.0);
  const double yfactor = number_of(b, "YFACTOR").value_or(1.0);
  std::vector<double> x, y;
  // The form was normalised when the table label was read, so blanks and letter case in the file
  // do not matter here.
  if (b.table_form == "(X++(Y..Y))") {
    fill_xpp(b, xfactor, x, y);
    for (double& v : y) v *= yfactor;
  } else if (b.table_form == "(XY..XY)") {
    fill_pairs(b, 2, xfactor, yfactor, x, y);
  } else if (b.table_form == "(XYW..XYW)" || b.table_form == "(XYM..XYM)") {
    fill_pairs(b, 3, xfactor, yfactor, x, y);
  } else {
    fail(b.table_line, "不支持的数据表格式“" + b.table_form + "”");
  }
  const std::string xunits = exchange::upper(text_of(b, "XUNITS"));
  const std::string dtype = exchange::upper(text_of(b, "DATATYPE"));
  const bool wavenumbers =
      xunits == "1/CM" || xunits == "CM-1" || xunits == "CM^-1" || xunits == "WAVENUMBERS";
  // A Raman shift is a difference of wavenumbers and has no wavelength of its own, so its axis
  // stays in 1/cm.
  const bool raman =
      wavenumbers && (contains(dtype, "RAMAN") || text_of(b, "$BRIGHTLANEDATATYPE") == "raman_shift");
  // Points messages at the XUNITS record, or at the start of the block when there is none.
  const int units_line = find(b, "XUNITS") ? find(b, "XUNITS")->line : b.first_line;
  if (wavenumbers && !raman) {
    for (double& v : x) {
      // Zero and negative wavenumbers have no wavelength; the negated test would catch NaN as
      // well.
      if (!(v > 0)) fail(units_line, "波数 " + exchange::number_text(v) + " 无法换算为波长");
      // One centimetre is 1e7 nanometres, so 20000 1/cm becomes 500 nm.
      v = 1e7 / v;
    }
  } else if (xunits == "MICROMETERS" || xunits == "MICRONS" || xunits == "UM") {
    for (double& v : x) v *= 1000.0;
  } else if (!xunits.empty() && !wavenumbers && xunits != "NANOMETERS" && xunits != "NM") {
    // Reached only for a unit that is given but unknown; a missing XUNITS is taken as nanometres.
    fail(units_line,
         "不支持的横轴单位“" + text_of(b, "XUNITS") + "”（应为 NANOMETERS、MICROMETERS 或 1/CM）");
  }
  // Must follow the unit conversion, because taking the reciprocal reverses the order of the
  // points.
  sort_ascending(x, y);
  SpectrumData s;
  s.wavelengths = std::move(x);
  s.intensities = std::move(y);
  s.data_type = kind_from_labels(b, raman);
  s.y_unit = unit_from_labels(b, s.data_type);
  s.label = text_of(b, "TITLE");
  if (s.label.empty()) s.label = "谱线" + std::to_string(index + 1);
  // Passes the TITLE itself instead of `s.label`, so a generated label never becomes a device
  // name.
  s.device_info = device_from_labels(b, text_of(b, "TITLE"), s.data_type);
  s.source_file = source;
  return s;
}

// DATATABLE is listed so that record() refuses it with a clear message instead of storing it as a
// text value.
bool is_table_label(const std::string& label) {
  return label == "XYDATA" || label == "XYPOINTS" || label == "PEAKTABLE" || label == "DATATABLE";
}

// Walks the lines once with a stack of open blocks: TITLE pushes one, END pops it and turns it
// into a spectrum if it had a table. run() handles blank and data lines and hands each "##" line
// to record(), which returns the index to go on from. The lines are views, so the text passed in
// must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, std::string source) : lines_(split_lines(text)), source_(std::move(source)) {}

  std::vector<SpectrumData> run() {
    std::size_t i = 0;
    while (i < lines_.size()) {
      const Line& l = lines_[i];
      const std::string_view t = trim(l.text);
      if (t.empty()) {
        ++i;
        continue;
      }
      if (t.substr(0, 2) != "##") {
        // A data line needs an open block and an open table; otherwise it is reported at its own
        // line.
        if (stack_.empty()) fail(l.number, "不是 JCAMP-DX 标签（应以 ## 开头）");
        if (!in_table_) fail(l.number, "数据行不属于任何数据表");
        stack_.back().table.push_back(l);
        ++i;
        continue;
      }
      i = record(i);
    }
    // Any block left on the stack was never closed, so a truncated file is refused instead of
    // returning partial data.
    if (!stack_.empty()) fail(lines_.empty() ? 1 : lines_.back().number, "文件意外结束，缺少 ##END=");
    if (out_.empty())
      fail(lines_.empty() ? 1 : lines_.back().number,
           seen_block_ ? "文件中没有谱线数据" : "不是 JCAMP-DX 文件（未找到 ##TITLE=）");
    // Moves the result out, so run() is meant to be called once per parser.
    return std::move(out_);
  }

 private:
  // One labelled record starting at line i, with its continuation lines.
  std::size_t record(std::size_t i) {
    const Line& l = lines_[i];
    const std::string_view t = trim(l.text);
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) fail(l.number, "标签缺少“=”");
    // The line starts with "##", so the first '=' is at index 2 or later and the length cannot
    // wrap around.
    const std::string label = normalise_label(t.substr(2, eq - 2));
    std::string value(trim(t.substr(eq + 1)));
    // Any label ends the table before it; only an accepted table label below turns collecting back
    // on.
    in_table_ = false;
    if (label == "TITLE") {
      // A new block may open inside another only if the outer one has already announced its inner
      // blocks with BLOCKS.
      if (!stack_.empty() && find(stack_.back(), "BLOCKS") == nullptr)
        fail(l.number, "上一块缺少 ##END= 就开始了新块");
      // Counted on the enclosing block, so it has to happen before the new one is pushed. Only
      // direct children count.
      if (!stack_.empty()) ++stack_.back().nested;
      stack_.push_back(Block{});
      stack_.back().first_line = l.number;
      seen_block_ = true;
    } else if (stack_.empty()) {
      fail(l.number, "文件应以 ##TITLE= 开头");
    }
    // Taken after the push, which may move the stack's elements and would invalidate an earlier
    // reference.
    Block& b = stack_.back();
    if (label == "END") {
      // finish() pops the block `b` refers to, so nothing may use `b` afterwards.
      finish(l.number);
      return i + 1;
    }
    if (is_table_label(label)) {
      if (label == "DATATABLE") fail(l.number, "不支持 NTUPLES 数据表");
      // A peak list beside the full data: the data wins.
      if (b.table_label.empty() || (b.table_label == "PEAKTABLE" && label != "PEAKTABLE")) {
        // Removes the lines of a peak list read earlier, which the full data now replaces.
        b.table.clear();
        b.table_label = label;
        b.table_form = normalise_label(value);
        b.table_line = l.number;
        in_table_ = true;
      } else {
        skipping_ = true;  // a second table of the same block (a peak list beside the data): ignored
      }
      ++i;
      if (skipping_) {
        while (i < lines_.size() && trim(lines_[i].text).substr(0, 2) != "##") ++i;
        skipping_ = false;
      }
      return i;
    }
    // Continuation lines of a text value.
    ++i;
    // Everything up to the next "##" line belongs to this value. Blank lines are dropped and the
    // rest are joined with line feeds.
    while (i < lines_.size() && trim(lines_[i].text).substr(0, 2) != "##") {
      const std::string_view c = trim(lines_[i].text);
      if (!c.empty()) {
        value += '\n';
        value += c;
      }
      ++i;
    }
    if (b.labels.find(label) == b.labels.end()) b.labels[label] = Record{value, l.number};
    return i;
  }

  // Closes the innermost block. Inner blocks end before the outer one, so spectra are output in
  // the order their blocks close.
  void finish(int end_line) {
    Block b = std::move(stack_.back());
    stack_.pop_back();
    // An announced count that differs from the blocks found points to a damaged or cut file.
    if (const std::optional<int> n = whole_of(b, "BLOCKS"); n && *n != b.nested)
      fail(end_line,
           "##BLOCKS=" + std::to_string(*n) + "，但复合文件中有 " + std::to_string(b.nested) + " 个块");
    // A block without a table, such as the outer one of a compound file, adds no spectrum.
    if (!b.table_label.empty()) out_.push_back(spectrum_of(b, source_, out_.size()));
  }

  std::vector<Line> lines_;
  std::string source_;
  std::vector<Block> stack_;
  std::vector<SpectrumData> out_;
  bool in_table_ = false;
  bool skipping_ = false;
  // Stays false only if the text holds nothing but blank lines and comments, as other content
  // before a TITLE fails earlier; it selects the final message.
  bool seen_block_ = false;
};

}  // namespace

std::vector<SpectrumData> parse_jcamp(std::string_view text, const std::string& source_name) {
  // Without this a byte-order mark would hide the "##" of the first line when a caller passes
  // undecoded text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return Parser(text, source_name).run();
}

std::vector<SpectrumData> load_jcamp(const std::string& path) {
  const std::string bytes = exchange::read_file(path);
  // A named local because the parser keeps views into it until parse_jcamp returns; the spectra
  // own their strings.
  const std::string text = decode_text_fallback(bytes);
  return parse_jcamp(text, exchange::base_name(path));
}

}  // namespace bl
