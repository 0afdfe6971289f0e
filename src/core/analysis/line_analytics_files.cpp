// Readers of the line-analytics input files.
#include "analysis/line_analytics_files.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "common/errors.h"
#include "common/json.h"
#include "common/text_decoding.h"

namespace bl {
namespace {

// Turns calibration tables, batch spectra and property lists into the vectors the analyses take.
// Text input passes through read_rows, which decodes the file and splits it into rows of cells;
// each reader then skips blank and "#" rows with is_comment_or_empty and gets its numbers from
// parse_number, directly or through leading_numbers. JSON calibration input is parsed on its own
// path and joins the text path in load_absolute_cal, which sorts and filters the pairs of both.
// Nothing is kept between calls.
std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes only the bytes A to Z, so the bytes of a UTF-8 word such as "波长" pass through intact and
// still match the header list.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A number as spreadsheets and scripts write it: surrounding white space, an
// optional sign, decimal or exponent notation, nan and inf(inity).
bool parse_number(std::string_view cell, double& out) {
  std::string_view s = trimmed(cell);
  if (s.empty()) return false;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts no leading plus. "-2.5" is
  // parsed as 2.5 and negated at the end; a second sign is refused, since from_chars would take
  // the minus of "+-5".
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  }
  double v = 0.0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinity or a denormal flushed to zero, as strtod.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    // Text left over after the number rejects the whole cell, so "12nm" is not read as 12.
    return false;
  }
  // Written only on success; after a false return the caller's variable still holds its old value.
  out = negative ? -v : v;
  return true;
}

bool is_comment_or_empty(const std::vector<std::string>& row) {
  if (row.empty()) return true;
  if (std::all_of(row.begin(), row.end(), [](const std::string& c) { return trimmed(c).empty(); }))
    return true;
  // Only the first cell decides whether a row is a comment. A false result also means the row has
  // at least one cell, which is why callers may use row.front() or row[0] unchecked.
  return trimmed(row.front()).starts_with("#");
}

std::vector<std::vector<std::string>> read_rows(const std::string& path) {
  return split_csv_rows(read_text_file_fallback(path));
}

// Reads a JSON array of numbers; anything that is not a number (null, text)
// becomes NaN and so drops its pair later.
std::vector<double> json_numbers(const Json& arr) {
  std::vector<double> out;
  out.reserve(arr.size());
  for (const auto& v : arr) {
    double d = std::nan("");
    if (v.is_number()) {
      d = v.get<double>();
    } else if (v.is_string()) {
      if (!parse_number(v.get<std::string>(), d)) d = std::nan("");
    }
    // Every element yields one entry, readable or not, so index i still means the same pair in the
    // wavelength and factor lists.
    out.push_back(d);
  }
  return out;
}

// The first of `keys` that holds a non-empty array.
std::vector<double> first_array(const Json& doc, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = doc.find(key);
    // An empty array counts as absent and the next key is tried. With no match the result is
    // empty, which load_absolute_cal turns into its "at least 2 points" error.
    if (it != doc.end() && it->is_array() && !it->empty()) return json_numbers(*it);
  }
  return {};
}

void read_json_cal(const std::string& path, std::vector<double>& wl, std::vector<double>& factors,
                   std::string& model, std::string& serial) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly))
    throw Error("无法读取文件 " + path + "：" + file.errorString().toStdString());
  QByteArray bytes = file.readAll();
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  Json doc;
  try {
    doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const Json::exception& e) {
    throw Error("校正文件不是有效的 JSON：" + std::string(e.what()));
  }
  if (!doc.is_object()) throw Error("校正文件内容不是 JSON 对象");
  // The two lists choose their keys independently, earlier keys first, so "Arguments" may be
  // paired with "factor".
  wl = first_array(doc, {"wavelength", "Arguments"});
  factors = first_array(doc, {"factor", "Values", "irr_val"});
  if (const auto it = doc.find("Model"); it != doc.end() && it->is_string()) model = it->get<std::string>();
  if (const auto it = doc.find("SerialNumber"); it != doc.end() && it->is_string())
    serial = it->get<std::string>();
}

void read_text_cal(const std::string& path, std::vector<double>& wl, std::vector<double>& factors) {
  static const char* const kHeaderWords[] = {"wavelength", "wl", "波长", "wavelength_nm"};
  for (const auto& row : read_rows(path)) {
    if (is_comment_or_empty(row)) continue;
    const std::string first = lower_ascii(trimmed(row.front()));
    // Matches the whole first cell, in any row. Other heading text is dropped further down,
    // because leading_numbers returns nothing for it.
    if (std::find(std::begin(kHeaderWords), std::end(kHeaderWords), first) != std::end(kHeaderWords))
      continue;
    const std::vector<double> nums = leading_numbers(row);
    if (nums.size() < 2) continue;
    wl.push_back(nums[0]);
    factors.push_back(nums[1]);
  }
}

}  // namespace

// Stops at the first unusable cell instead of skipping it, so result[j] always comes from column
// j. The cells "400", "", "5" give only 400; skipping the gap would move 5 into column 1.
std::vector<double> leading_numbers(const std::vector<std::string>& cells) {
  std::vector<double> out;
  for (const std::string& cell : cells) {
    const std::string_view t = trimmed(cell);
    double v = 0.0;
    if (t.empty() || t.front() == '#' || !parse_number(t, v)) break;
    out.push_back(v);
  }
  return out;
}

AbsoluteCalData load_absolute_cal(const std::string& path) {
  std::vector<double> wl, factors;
  std::string model, serial;
  // Lower-cased so that "IRR" and "irr" pick the same reader; any other extension is read as text.
  const QString suffix = QFileInfo(QString::fromStdString(path)).suffix().toLower();
  if (suffix == QLatin1String("json") || suffix == QLatin1String("irr"))
    read_json_cal(path, wl, factors, model, serial);
  else
    read_text_cal(path, wl, factors);

  if (wl.size() < 2 || factors.size() < 2) throw InvalidArgument("校正数据至少需要 2 个有效波长点");
  // JSON lists may differ in length; the surplus of the longer one has no partner and is ignored.
  const size_t n = std::min(wl.size(), factors.size());
  // Indices are sorted instead of values so that each factor follows its wavelength: wavelengths
  // 500, 400 give the order 1, 0 for both lists.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return wl[a] < wl[b]; });

  AbsoluteCalData cal;
  cal.source_file = path;
  cal.model = std::move(model);
  cal.serial = std::move(serial);
  for (size_t i : order) {
    if (std::isfinite(wl[i]) && std::isfinite(factors[i]) && factors[i] > 0.0) {
      cal.wavelengths.push_back(wl[i]);
      cal.factors.push_back(factors[i]);
    }
  }
  // Counted again because the filter may have removed pairs that passed the first check.
  if (cal.wavelengths.size() < 2) throw InvalidArgument("校正系数须为正且有效");
  return cal;
}

std::vector<AnalysisSample> load_spectra_batch_csv(const std::string& path) {
  const auto rows = read_rows(path);
  // Leading empty and comment rows are not the header.
  auto it = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return !is_comment_or_empty(r); });
  if (it == rows.end()) throw InvalidArgument("文件为空");

  std::vector<std::string> names;
  double first = 0.0;
  // A first cell that is not a number marks the row as a header. Otherwise the iterator stays
  // where it is and the same row is read again as data.
  const bool has_header = !parse_number(it->front(), first);
  for (size_t j = 1; j < it->size(); ++j) {
    const std::string_view name = has_header ? trimmed((*it)[j]) : std::string_view{};
    // Fallback names carry the column number, so a blank heading in the second spectrum column
    // becomes "样本2".
    names.push_back(name.empty() ? "样本" + std::to_string(j) : std::string(name));
  }
  if (has_header) ++it;

  // The first kept row fixes the number of spectra; cells of later rows beyond that width are
  // ignored.
  std::vector<AnalysisSample> columns(names.size());
  for (size_t j = 0; j < names.size(); ++j) columns[j].name = names[j];
  size_t data_rows = 0;
  for (; it != rows.end(); ++it) {
    if (is_comment_or_empty(*it)) continue;
    const std::vector<double> nums = leading_numbers(*it);
    if (nums.size() < 2) continue;
    ++data_rows;
    // Each value stays with the wavelength of its own row, so a row that
    // stops early leaves a gap in the columns it does not reach rather than
    // shifting their later values onto earlier wavelengths.
    for (size_t j = 1; j < nums.size() && j - 1 < columns.size(); ++j) {
      columns[j - 1].wavelengths.push_back(nums[0]);
      columns[j - 1].intensities.push_back(nums[j]);
    }
  }
  if (data_rows == 0) throw InvalidArgument("未解析到有效光谱数据");
  std::vector<AnalysisSample> samples;
  for (auto& c : columns)
    if (!c.wavelengths.empty()) samples.push_back(std::move(c));
  // Reached when data rows exist but the first kept row had a single cell, so no spectrum column
  // was set up.
  if (samples.empty()) throw InvalidArgument("参考谱线列为空");
  return samples;
}

std::pair<std::vector<std::string>, std::vector<double>> load_mlr_property_csv(const std::string& path) {
  std::vector<std::string> names;
  std::vector<double> values;
  for (const auto& row : read_rows(path)) {
    if (is_comment_or_empty(row)) continue;
    double v = 0.0;
    // With two or more cells the second is the value; a lone cell is the value itself. A heading
    // such as "name,value" drops out because its second cell does not parse.
    const bool named = row.size() >= 2;
    // NaN and infinite values cannot be fitted; skipping them lets the count
    // check name the mismatch instead of the fit failing obscurely.
    if (!parse_number(named ? row[1] : row[0], v) || !std::isfinite(v)) continue;
    values.push_back(v);
    // The value is pushed first so that the count includes it: fallback names start at 1 and
    // number only accepted rows.
    names.push_back(named ? std::string(trimmed(row[0])) : "样本" + std::to_string(values.size()));
  }
  if (values.empty()) throw InvalidArgument("未读取到性质数据");
  return {std::move(names), std::move(values)};
}

}  // namespace bl
