// Writing spectrum files: layout B when all spectra share one wavelength
// grid, else layout A; UTF-8 with BOM and CR LF rows.
#include "spectrum_ops/spectrum_csv_writer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ctime>

#include "common/errors.h"
#include "common/platform_runtime.h"
#include "numerics/number_text.h"
#include "spectrum_ops/csv_format.h"

namespace bl {

namespace {

using csv::lower;
using csv::strip_leading_apostrophes;

// Every spectrum is compared with the first one, not with its neighbour, so small offsets cannot
// add up along the list. Only wavelengths count here; an empty or single-entry list passes as
// shared.
bool shares_grid(const std::vector<SpectrumData>& spectra) {
  if (spectra.size() <= 1) return true;
  const std::vector<double>& ref = spectra.front().wavelengths;
  for (std::size_t k = 1; k < spectra.size(); ++k) {
    const std::vector<double>& w = spectra[k].wavelengths;
    if (w.size() != ref.size()) return false;
    for (std::size_t j = 0; j < w.size(); ++j) {
      // The tolerance grows with the wavelength: at 500 nm it is 0.001 + 0.005 = 0.006 nm, so
      // 500.005 still matches and 500.007 does not.
      const double tol = 0.001 + 1e-5 * std::fabs(ref[j]);
      // Written as a negated <= so that a NaN on either side counts as a different grid; a plain >
      // would let it through.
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

// The nine device-block values of one spectrum, in row order.
std::vector<std::string> device_values(const SpectrumData& s, const std::string& type_name,
                                       const std::string& serial, const std::string& stamp_now) {
  // Null when the spectrum has no metadata. Each value below then falls back to an argument or a
  // fixed default, so the vector holds nine entries in either case.
  const FileDeviceInfo* di = s.device_info ? &*s.device_info : nullptr;
  std::vector<std::string> v;
  v.reserve(9);
  v.push_back(s.label);
  v.push_back(di && !di->serial_number.empty() ? di->serial_number : serial);
  v.push_back(std::to_string(di ? di->pixel_number : 0));
  v.push_back(di && !di->type_name.empty() ? di->type_name : type_name);
  v.push_back(di && di->integration_time != 0.0 ? format_repr(di->integration_time) : "0");
  // An average of 0 is written as 1, the same as for missing metadata.
  v.push_back(std::to_string(di && di->average != 0 ? di->average : 1));
  v.push_back(std::to_string(di ? di->boxer : 0));
  // The data type is used only without metadata or with an empty type, e.g. "count" gives "Count".
  // A default FileDeviceInfo already says "Origin", and that is what gets written.
  v.push_back(di && !di->measurement_type.empty() ? di->measurement_type : capitalize(s.data_type));
  const std::string_view stamp = di ? strip_leading_apostrophes(di->stamp_time) : std::string_view{};
  // Leading apostrophes were stripped above and exactly one is put back, so loading and saving
  // again does not pile them up.
  v.push_back("'" + (stamp.empty() ? stamp_now : std::string(stamp)));
  return v;
}

// Positions must match the push order in device_values: format_csv pairs key k with value k by
// index alone.
constexpr const char* kDeviceKeys[9] = {"Name",     "SerialNumber",    "PixelNumber",
                                        "TypeName", "IntegrationTime", "Average",
                                        "Boxer",    "MeasurementType", "StampTime"};

// Provenance rows after the nine classic ones; readers that do not know them
// ignore them, and a file without any provenance keeps the classic block.
constexpr const char* kProvenanceKeys[4] = {"Corrections", "DarkConditions", "ReferenceConditions",
                                            "CalibrationFiles"};

// Same order as kProvenanceKeys. Without metadata it returns four empty strings, so callers can
// index 0 to 3 either way.
std::vector<std::string> provenance_values(const SpectrumData& s) {
  if (!s.device_info) return std::vector<std::string>(4);
  const FileDeviceInfo& d = *s.device_info;
  return {d.corrections, d.dark_conditions, d.reference_conditions, d.calibration_files};
}

const char* axis_title(const SpectrumData& s) {
  return s.data_type == "raman_shift" ? RAMAN_AXIS_TITLE : NM_AXIS_TITLE;
}

// A Raman spectrum that knows its nm axis is followed by a pair mapping nm
// to its shifts, so the nm axis stays readable (and a reader without Raman
// support still finds the spectrum on nm there).
std::vector<SpectrumData> with_raman_axes(const std::vector<SpectrumData>& spectra) {
  std::vector<SpectrumData> out;
  for (const SpectrumData& s : spectra) {
    out.push_back(s);
    // The axis pair is added only when there is one nm value per point; otherwise the Raman
    // spectrum stands alone.
    if (s.data_type != "raman_shift" || s.wavelengths_nm.size() != s.wavelengths.size() ||
        s.wavelengths.empty())
      continue;
    SpectrumData axis;
    axis.wavelengths = s.wavelengths_nm;
    // The shifts become the y values over nm: a point at 800 nm with shift 500 is written as (500,
    // intensity) in the first pair and (800, 500) in this one. The data type stays "count", so
    // axis_title gives this pair the nm title.
    axis.intensities = s.wavelengths;
    axis.y_unit = RAMAN_AXIS_TITLE;
    axis.label = s.label;
    // Works on a copy, so the axis pair keeps serial number, stamp and provenance of its spectrum
    // while only the measurement type changes.
    FileDeviceInfo d = s.device_info.value_or(FileDeviceInfo{});
    d.measurement_type = "RamanAxis";
    axis.device_info = d;
    out.push_back(std::move(axis));
  }
  return out;
}

}  // namespace

std::string local_now_text() {
  const std::time_t t = std::time(nullptr);
  const std::tm tm = local_calendar_time(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string format_csv(const std::vector<SpectrumData>& given, const std::string& device_type_name,
                       const std::string& device_serial, const std::string& stamp_now) {
  // The front() calls below rely on at least one spectrum being present.
  if (given.empty()) throw Error("没有可保存的谱线数据");
  const std::vector<SpectrumData> spectra = with_raman_axes(given);
  // Decided after the Raman axes are added: shifts and nm values normally differ, so such a file
  // gets paired columns.
  const bool shared = shares_grid(spectra);
  std::vector<std::vector<std::string>> values;
  values.reserve(spectra.size());
  for (const SpectrumData& s : spectra)
    values.push_back(device_values(s, device_type_name, device_serial, stamp_now));
  // Indices into each spectrum's value list: 0 to 8 are the device rows, 9 to 12 the provenance
  // rows that at least one spectrum fills.
  std::vector<std::size_t> rows_written = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t k = 0; k < 4; ++k) {
    bool any = false;
    for (std::size_t i = 0; i < spectra.size(); ++i) {
      std::string v = provenance_values(spectra[i])[k];
      any = any || !v.empty();
      // Appended even when empty, so that index 9 + k means the same row for every spectrum.
      values[i].push_back(std::move(v));
    }
    if (any) rows_written.push_back(9 + k);
  }

  std::size_t rows = 0;
  if (shared) {
    rows = spectra.front().wavelengths.size();
  } else {
    for (const SpectrumData& s : spectra) rows = std::max(rows, s.wavelengths.size());
  }
  std::string out;
  // A size estimate of 14 bytes per cell, not a limit. Three spectra of 2048 points on a shared
  // grid reserve 1024 + 2048 * 4 * 14 = 115712 bytes.
  out.reserve(1024 + rows * (shared ? 1 + spectra.size() : 2 * spectra.size()) * 14);
  out += "\xEF\xBB\xBF";
  for (const std::size_t k : rows_written) {
    const char* key = k < 9 ? kDeviceKeys[k] : kProvenanceKeys[k - 9];
    for (std::size_t i = 0; i < spectra.size(); ++i) {
      // A shared grid gives "Name,a,b", separate grids "Name,a,Name,b". The repeated "Name" is
      // what tells a reader that the columns are paired.
      if (shared) {
        if (i == 0) out += key;
      } else {
        if (i > 0) out += ',';
        out += key;
      }
      out += ',';
      csv_append_cell(out, values[i][k]);
    }
    out += "\r\n";
  }
  out += "\r\n";

  if (shared) {
    out += axis_title(spectra.front());
    for (std::size_t i = 0; i < spectra.size(); ++i) {
      out += ',';
      csv_append_cell(out, spectra.front().y_unit);
    }
    out += "\r\n";
    const std::vector<double>& wl = spectra.front().wavelengths;
    for (std::size_t j = 0; j < rows; ++j) {
      // The first spectrum's wavelengths stand for all; deviations within the tolerance of
      // shares_grid are not kept.
      csv_append_fixed(out, wl[j]);
      for (const SpectrumData& s : spectra) {
        out += ',';
        // The comma is written even when the intensity is missing, which keeps later columns in
        // place.
        if (j < s.intensities.size()) csv_append_fixed(out, s.intensities[j]);
      }
      out += "\r\n";
    }
    return out;
  }

  for (std::size_t i = 0; i < spectra.size(); ++i) {
    if (i > 0) out += ',';
    out += axis_title(spectra[i]);
    out += ',';
    csv_append_cell(out, spectra[i].y_unit.empty() ? std::string_view("Counts [a.u.]") : spectra[i].y_unit);
  }
  out += "\r\n";
  for (std::size_t j = 0; j < rows; ++j) {
    for (std::size_t i = 0; i < spectra.size(); ++i) {
      const SpectrumData& s = spectra[i];
      if (i > 0) out += ',';
      if (j < s.wavelengths.size()) {
        csv_append_fixed(out, s.wavelengths[j]);
        out += ',';
        if (j < s.intensities.size()) csv_append_fixed(out, s.intensities[j]);
      } else {
        // A spectrum that has run out still takes two empty cells. With lengths 2 and 3, the third
        // row reads ",,x,y".
        out += ',';
      }
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace bl
