// Reading the three spectrum file layouts. A: a device block over paired
// wavelength / value columns, one pair per spectrum. B: a device block over one
// shared wavelength column. C: a simple table under a single title row.
#include "spectrum_ops/spectrum_csv_reader.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "spectrum_ops/csv_format.h"

namespace bl {

namespace {

using csv::CsvReader;
using csv::icontains;
using csv::iequals;
using csv::is_blank;
using csv::lower;
using csv::parse_real;
using csv::parse_whole;
using csv::strip_leading_apostrophes;
using csv::trim;

bool all_blank(const std::vector<std::string_view>& cells) {
  for (std::string_view c : cells)
    if (!is_blank(c)) return false;
  return true;
}

// An x-axis title: nanometres, or the Raman shift of a Raman spectrum.
bool is_axis_title(std::string_view cell) {
  const std::string_view c = trim(cell);
  return icontains(c, "wavelength") || icontains(c, "raman shift");
}

bool is_raman_title(std::string_view cell) {
  return icontains(trim(cell), "raman shift");
}

bool has_wavelength_cell(const std::vector<std::string_view>& cells) {
  for (std::string_view c : cells)
    if (is_axis_title(c)) return true;
  return false;
}

using Row = std::vector<std::string>;

Row copy_row(const std::vector<std::string_view>& cells) {
  return Row(cells.begin(), cells.end());
}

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
    } else if (key == "corrections") {
      di.corrections = value;
    } else if (key == "darkconditions") {
      di.dark_conditions = value;
    } else if (key == "referenceconditions") {
      di.reference_conditions = value;
    } else if (key == "calibrationfiles") {
      di.calibration_files = value;
    }
  }
  return di;
}

std::string numbered_label(std::size_t one_based) {
  return "谱线" + std::to_string(one_based);
}

void finish_spectrum(SpectrumData& s, FileDeviceInfo di, std::string_view unit_title, std::size_t index,
                     const std::string& base_name, bool raman_axis = false) {
  auto [type, unit] = measurement_type_kind(di.measurement_type);
  // A Raman-shift axis makes a Raman spectrum whatever the block says.
  s.data_type = raman_axis ? std::string("raman_shift") : std::move(type);
  s.y_unit = unit_title.empty() ? std::move(unit) : std::string(unit_title);
  s.label = di.name.empty() ? numbered_label(index + 1) : di.name;
  s.source_file = base_name;
  s.device_info = std::move(di);
}

std::string_view cell_or_empty(const std::vector<std::string_view>& cells, std::size_t i) {
  return i < cells.size() ? cells[i] : std::string_view{};
}

std::vector<SpectrumData> parse_paired(CsvReader& rd, const std::vector<Row>& block,
                                       const std::vector<std::string_view>& header, const std::string& base) {
  // Axis titles stand in the even columns; a value column titled with the
  // Raman shift (the nm axis of a Raman spectrum, below) is no new pair.
  std::size_t n = 0;
  for (std::size_t k = 0; k < header.size(); k += 2)
    if (is_axis_title(header[k])) ++n;
  if (n == 0) return {};
  std::vector<std::string> units(n);
  for (std::size_t i = 0; i < n; ++i) units[i] = trim(cell_or_empty(header, 2 * i + 1));

  std::vector<SpectrumData> spectra(n);
  std::vector<std::string_view> cells;
  while (rd.next(cells)) {
    if (all_blank(cells)) continue;
    for (std::size_t i = 0; i < n; ++i) {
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
  for (std::size_t i = 0; i < n; ++i) {
    if (spectra[i].wavelengths.empty()) continue;
    const bool raman = is_raman_title(cell_or_empty(header, 2 * i));
    // The pair after a Raman spectrum that maps nm to its shifts: that
    // spectrum's nm axis, not a spectrum of its own.
    if (!raman && is_raman_title(units[i]) && !out.empty() && out.back().data_type == "raman_shift" &&
        out.back().wavelengths_nm.empty() && spectra[i].wavelengths.size() == out.back().wavelengths.size()) {
      out.back().wavelengths_nm = std::move(spectra[i].wavelengths);
      continue;
    }
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const Row& r : block) {
      if (r.size() < 2 * i + 2 || is_blank(r[2 * i])) continue;
      pairs.emplace_back(r[2 * i], r[2 * i + 1]);
    }
    finish_spectrum(spectra[i], build_device_info(pairs), units[i], i, base, raman);
    out.push_back(std::move(spectra[i]));
  }
  return out;
}

// Shared-axis data rows (single-device and simple layouts).
void read_shared_rows(CsvReader& rd, std::size_t n, std::vector<double>& wl,
                      std::vector<std::vector<double>>& cols) {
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
      const std::size_t row_len = std::max<std::size_t>(rd.last_row_length(), 1);
      // Every row of a real file spends at least one byte per column.
      const std::size_t guess =
          std::min(rd.remaining() / row_len, rd.remaining() / std::max<std::size_t>(n, 1)) + 2;
      wl.reserve(guess);
      for (auto& c : cols) c.reserve(guess);
    }
    wl.push_back(w);
    for (std::size_t i = 0; i < n; ++i) {
      double v = nan;
      if (i + 1 < cells.size() && !parse_real(cells[i + 1], v)) v = nan;
      cols[i].push_back(v);
    }
  }
}

std::vector<SpectrumData> parse_single(CsvReader& rd, const std::vector<Row>& block,
                                       const std::vector<std::string_view>& header, const std::string& base) {
  if (header.size() < 2) return {};
  const std::size_t n = header.size() - 1;
  std::vector<std::string> units(n);
  for (std::size_t i = 0; i < n; ++i) units[i] = trim(header[i + 1]);
  std::vector<double> wl;
  std::vector<std::vector<double>> cols;
  read_shared_rows(rd, n, wl, cols);
  if (wl.empty()) return {};

  std::vector<SpectrumData> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const Row& r : block) {
      if (r.empty() || is_blank(r[0])) continue;
      pairs.emplace_back(r[0], i + 1 < r.size() ? std::string_view(r[i + 1]) : std::string_view{});
    }
    out[i].wavelengths = wl;
    out[i].intensities = std::move(cols[i]);
    finish_spectrum(out[i], build_device_info(pairs), units[i], i, base, is_raman_title(header[0]));
  }
  return out;
}

std::vector<SpectrumData> parse_simple(std::string_view text, const std::string& base) {
  CsvReader rd(text);
  std::vector<std::string_view> cells;
  if (!rd.next(cells) || cells.size() < 2) return {};
  const std::size_t n = cells.size() - 1;
  std::vector<std::string> titles(n);
  for (std::size_t i = 0; i < n; ++i) titles[i] = trim(cells[i + 1]);
  const auto [type, unit] = measurement_kind_in_title(trim(cells[0]));
  std::vector<double> wl;
  std::vector<std::vector<double>> cols;
  read_shared_rows(rd, n, wl, cols);
  if (wl.empty()) return {};
  std::vector<SpectrumData> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].wavelengths = wl;
    out[i].intensities = std::move(cols[i]);
    out[i].data_type = type;
    out[i].y_unit = unit;
    out[i].label = titles[i].empty() ? numbered_label(i + 1) : titles[i];
    out[i].source_file = base;
  }
  return out;
}

}  // namespace

std::vector<SpectrumData> parse_spectrum_csv(std::string_view text, const std::string& base) {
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
  std::size_t header_index = 0;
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
  for (std::size_t i = 0; i < header_index; ++i) {
    rd.next(cells);
    block.push_back(copy_row(cells));
  }
  rd.next(cells);
  const Row header_owned = copy_row(cells);
  const std::vector<std::string_view> header(header_owned.begin(), header_owned.end());
  return name_cells > 1 ? parse_paired(rd, block, header, base) : parse_single(rd, block, header, base);
}

}  // namespace bl
