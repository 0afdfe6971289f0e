// Drift reference reading and per-frame gain compensation.
#include "spectrum_ops/spectrum_drift_comp.h"

#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "numerics/interpolation.h"
#include "numerics/statistics.h"

namespace bl {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Locale-independent number parsing of a whole (trimmed) cell; NaN when the
// cell is not a number.
double parse_number(std::string_view cell) {
  std::string_view s = trim(cell);
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kNaN;
  double v = kNaN;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole cell must be consumed: "12.5ms" gives NaN, not 12.5, and so does an out-of-range
  // number. Texts like "inf" do parse, which is why callers still test for finite values.
  if (ec != std::errc() || end != s.data() + s.size()) return kNaN;
  return v;
}

// Rows of comma-separated cells; double-quoted cells may hold commas, quotes
// ("") and line breaks. Rows end at LF or CR LF.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  // Tells an empty last cell from a blank line: "a," yields two cells, while a blank line yields a
  // row with no cells at all. Callers must therefore check for empty rows before reading cell 0.
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      // A moved-from string has unspecified content, so it is cleared before the next cell is
      // collected.
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // CR LF is taken as one line break; a lone CR ends a row too.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !cell.empty()) row.push_back(std::move(cell));
      rows.push_back(std::move(row));
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  // Stores a last row that has no line break. Text that ends with a break adds no extra row.
  if (any || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string format_count_message(std::size_t n_wl, std::size_t ncol) {
  return "漂移参考数据不足（波长点 " + std::to_string(n_wl) + "，帧数 " + std::to_string(ncol) +
         "），至少需要 2 帧长时间记录。";
}

}  // namespace

// Works in stages: collect metadata rows up to the wavelength header, read the frame columns,
// settle the time axis, then turn frame means into gains. Column f belongs to frame f throughout,
// in the metadata cells as well as in the intensities.
DriftReference load_drift_reference(const std::string& path) {
  std::string bytes = read_file_bytes(path);
  std::string_view text(bytes);
  // Left in place, the byte order mark would become part of the first cell and its key would not
  // be found.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const auto rows = parse_csv(text);

  std::map<std::string, std::vector<std::string>, std::less<>> meta;
  // The row count serves as "not found", since no valid index reaches it.
  std::size_t header = rows.size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].empty()) continue;
    const std::string_view key = trim(rows[r][0]);
    if (key.empty()) continue;
    if (key == "Wavelength [nm]") {
      header = r;
      break;
    }
    // The key cell is dropped so that cell f lines up with frame f. When a key occurs twice, the
    // later row wins.
    meta[std::string(key)] = std::vector<std::string>(rows[r].begin() + 1, rows[r].end());
  }
  if (header == rows.size()) throw Error("漂移参考 CSV 缺少 'Wavelength [nm]' 数据起始行，格式不符。");

  // The header row alone sets the number of frames; extra cells in data rows are ignored and
  // missing ones become NaN.
  const std::size_t ncol = rows[header].size() - 1;
  std::vector<double> wl;
  std::vector<std::vector<double>> columns(ncol);  // one intensity column per frame
  for (std::size_t r = header + 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row.empty() || trim(row[0]).empty()) continue;
    const double w = parse_number(row[0]);
    // A NaN wavelength could not be placed on any axis, so the row is dropped
    // like any other non-numeric first cell.
    if (!std::isfinite(w)) continue;
    wl.push_back(w);
    for (std::size_t f = 0; f < ncol; ++f)
      columns[f].push_back(f + 1 < row.size() ? parse_number(row[f + 1]) : kNaN);
  }
  if (wl.size() < 2 || ncol < 2) throw Error(format_count_message(wl.size(), ncol));

  const std::size_t n = ncol;
  std::vector<double> times(n);
  bool use_index = true;
  // The Time row is used only if it covers every frame with finite, strictly increasing values
  // after the shift to zero; gain_at needs such an axis for its interpolation.
  if (auto it = meta.find("Time"); it != meta.end() && it->second.size() >= n) {
    for (std::size_t f = 0; f < n; ++f) times[f] = parse_number(it->second[f]);
    use_index = !std::all_of(times.begin(), times.end(), [](double t) { return std::isfinite(t); });
    if (!use_index) {
      // Copied first because the loop overwrites times[0] with zero.
      const double t0 = times[0];
      for (double& t : times) t -= t0;
      // Shifting extreme values can overflow; such a row is as unusable as a
      // non-increasing one.
      for (std::size_t f = 1; f < n && !use_index; ++f)
        use_index = !(times[f] > times[f - 1]) || !std::isfinite(times[f]);
    }
  }
  // Frame numbers replace whatever the Time row left behind. Five frames then get times 0 to 4,
  // and duration_s becomes 4.
  if (use_index)
    for (std::size_t f = 0; f < n; ++f) times[f] = static_cast<double>(f);

  std::vector<double> means(n);
  for (std::size_t f = 0; f < n; ++f) {
    double sum = 0.0;
    std::size_t cnt = 0;
    // NaN cells are left out of both sum and count, so a gap does not pull the mean down. A frame
    // without any number gets a NaN mean.
    for (double v : columns[f])
      if (!std::isnan(v)) {
        sum += v;
        ++cnt;
      }
    means[f] = cnt > 0 ? sum / static_cast<double>(cnt) : kNaN;
  }
  // This mean divides all the others, so without a usable value there is no gain curve.
  if (!std::isfinite(means[0]) || means[0] == 0.0)
    throw Error("漂移参考首帧均值无效（为 0 或 NaN），无法归一化 G(t)。");

  DriftReference ref;
  ref.gain_curve.resize(n);
  for (std::size_t f = 0; f < n; ++f) {
    const double g = means[f] / means[0];
    // Means of 1000, 1030 and 2600 give gains 1, 1.03 and 2, the last one clipped from 2.6.
    ref.gain_curve[f] = std::isnan(g) ? g : std::clamp(g, 0.5, 2.0);
  }
  ref.gain_curve[0] = 1.0;
  ref.times = std::move(times);

  if (auto it = meta.find("SerialNumber"); it != meta.end() && !it->second.empty())
    ref.serial = std::string(trim(it->second[0]));
  // A series is the frames of one device; spectra of several devices (an
  // ordinary spectrum file) differ in these cells.
  for (const char* key : {"SerialNumber", "TypeName", "PixelNumber"}) {
    const auto it = meta.find(key);
    if (it == meta.end()) continue;
    std::string_view first;
    for (std::size_t f = 0; f < n && f < it->second.size(); ++f) {
      const std::string_view v = trim(it->second[f]);
      // Blank cells do not count as a different device; only two differing non-blank values clear
      // the flag.
      if (v.empty()) continue;
      if (first.empty()) first = v;
      if (v != first) ref.one_device = false;
    }
  }
  if (auto it = meta.find("IntegrationTime"); it != meta.end() && !it->second.empty()) {
    const double v = parse_number(it->second[0]);
    // An unreadable integration time is stored as 0, the same as an absent one.
    ref.integration_ms = std::isnan(v) ? 0.0 : v;
  }
  ref.source_file = QFileInfo(QString::fromStdString(path)).fileName().toStdString();
  ref.n_frames = static_cast<int>(n);
  ref.duration_s = ref.times.back();
  // Taken from the clipped curve, so it stays within -50 to 100 percent: a last gain of 1.03 gives
  // 3. It is NaN when the last frame has no numbers.
  ref.total_drift_pct = (ref.gain_curve.back() - 1.0) * 100.0;
  // Searched rather than read from the ends, since the file's row order is not checked.
  const auto [lo, hi] = std::minmax_element(wl.begin(), wl.end());
  ref.wl_min = *lo;
  ref.wl_max = *hi;
  ref.wl = std::move(wl);
  return ref;
}

double gain_at(const DriftReference& reference, double elapsed_s) {
  const auto& t = reference.times;
  const auto& g = reference.gain_curve;
  // NaN must be caught here: it fails both comparisons below and would reach the interpolation.
  if (t.empty() || t.size() != g.size() || std::isnan(elapsed_s)) return kNaN;
  if (elapsed_s <= t.front()) return g.front();
  if (elapsed_s >= t.back()) return g.back();
  const double q[1] = {elapsed_s};
  // With times 0 and 10 and gains 1 and 1.2, an elapsed time of 5 gives 1.1.
  return interp_clamped(q, t, g)[0];
}

bool channel_matches(const DriftReference& reference, std::span<const double> wl) {
  if (wl.empty()) return false;
  // Judging by the median lets a channel match although its ends reach past the reference: an axis
  // of 300, 400 and 500 nm fits a reference covering 350 to 450.
  const double m = median(wl);
  return m >= reference.wl_min && m <= reference.wl_max;
}

std::vector<double> compensate_frame(std::span<const double> raw, std::span<const double> wl,
                                     const DriftReference& reference, double elapsed_s) {
  // The result has the length of raw; wl serves only to choose the channel.
  std::vector<double> out(raw.begin(), raw.end());
  if (!channel_matches(reference, wl)) return out;
  const double g = gain_at(reference, elapsed_s);
  // A NaN gain comes from a frame without numbers or an inconsistent reference. The frame is then
  // returned as recorded instead of being filled with NaN.
  if (!std::isfinite(g) || !(g > 0.0)) return out;
  // A raw value of 1100 at gain 1.1 becomes 1000, the level it would have had at the first
  // reference frame.
  for (double& v : out) v /= g;
  return out;
}

}  // namespace bl
