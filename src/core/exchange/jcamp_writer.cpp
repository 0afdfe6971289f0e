// Equally spaced spectra go into ##XYDATA=(X++(Y..Y)); the wavelength axis of
// a grating spectrometer is a polynomial of the pixel and is not equally
// spaced, so such spectra go into an (XY..XY) table, one pair a line. That
// table is written as ##PEAK TABLE= rather than ##XYPOINTS=: the common
// readers (jcampconverter among them) take only the former, and so do the
// writers of the same family; our reader takes both as the full spectrum.
// Device metadata that has no standard label is kept under ##$BRIGHTLANE …
// so our own files read back whole; other readers see the standard labels.
#include "exchange/jcamp_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "exchange/exchange_text.h"
#include "exchange/jcamp_asdf.h"

namespace bl {
namespace {

constexpr std::size_t kMaxLine = 80;

void label(std::string& out, const char* name, const std::string& value) {
  out += "##";
  out += name;
  out += '=';
  // A value never spans lines here: a line break would start a new record.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out += "\r\n";
}

bool equally_spaced(const std::vector<double>& x) {
  const std::size_t n = x.size();
  if (n < 2) return n == 1;
  const double dx = (x.back() - x.front()) / static_cast<double>(n - 1);
  if (!(dx != 0) || !std::isfinite(dx)) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::abs(x[i] - (x.front() + dx * static_cast<double>(i))) > 1e-7 * std::abs(dx)) return false;
  return true;
}

bool all_finite(const std::vector<double>& y) {
  return std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); });
}

void append_y(std::string& out, double v) {
  if (std::isfinite(v))
    exchange::append_number(out, v);
  else
    out += '?';
}

std::string data_type_label(const SpectrumData& s) {
  if (s.data_type == "raman_shift") return "RAMAN SPECTRUM";
  if (s.data_type == "irradiance") return "IRRADIANCE SPECTRUM";
  // Silicon detectors end near 1100 nm; an axis that starts beyond the
  // visible is an InGaAs (NIR) spectrum.
  if (!s.wavelengths.empty() && s.wavelengths.front() >= 780.0) return "NIR SPECTRUM";
  return "UV/VIS SPECTRUM";
}

std::string y_units_label(const SpectrumData& s) {
  if (s.data_type == "irradiance") return "MICROWATTS/(CM2 NM)";
  if (s.data_type == "reflectance") return "PERCENT REFLECTANCE";
  if (s.data_type == "transmittance") return "PERCENT TRANSMITTANCE";
  if (s.data_type == "absorbance") return "ABSORBANCE";
  return "COUNTS";
}

void device_labels(std::string& out, const FileDeviceInfo& d) {
  label(out, "SPECTROMETER/DATA SYSTEM", "Brightlane");
  if (const auto dt = d.stamp_datetime()) {
    label(out, "LONGDATE", dt->toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")).toStdString());
    label(out, "DATE", dt->toString(QStringLiteral("yy/MM/dd")).toStdString());
    label(out, "TIME", dt->toString(QStringLiteral("HH:mm:ss")).toStdString());
  }
  label(out, "$SERIAL NUMBER", d.serial_number);
  label(out, "$INTEGRATION TIME", exchange::number_text(d.integration_time));
  label(out, "$BRIGHTLANE TYPE NAME", d.type_name);
  label(out, "$BRIGHTLANE PIXEL NUMBER", std::to_string(d.pixel_number));
  label(out, "$BRIGHTLANE AVERAGE", std::to_string(d.average));
  label(out, "$BRIGHTLANE BOXER", std::to_string(d.boxer));
  label(out, "$BRIGHTLANE MEASUREMENT TYPE", d.measurement_type);
  label(out, "$BRIGHTLANE STAMP TIME", d.stamp_display());
  if (d.ccd_temp) label(out, "$BRIGHTLANE CCD TEMP", exchange::number_text(*d.ccd_temp));
}

void xydata_affn(std::string& out, const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = y.size();
  const double dx = n > 1 ? (x.back() - x.front()) / static_cast<double>(n - 1) : 0.0;
  std::string line;
  std::string cell;
  std::size_t i = 0;
  while (i < n) {
    line.clear();
    exchange::append_number(line, x.front() + dx * static_cast<double>(i));
    std::size_t on_line = 0;
    while (i < n) {
      cell.assign(1, ' ');
      append_y(cell, y[i]);
      if (on_line > 0 && line.size() + cell.size() > kMaxLine) break;
      line += cell;
      ++i;
      ++on_line;
    }
    out += line;
    out += "\r\n";
  }
}

// A power of ten that leaves nine significant digits in the largest value.
double difdup_factor(const std::vector<double>& y) {
  double m = 0.0;
  for (double v : y) m = std::max(m, std::abs(v));
  if (m == 0) return 1.0;
  return std::pow(10.0, std::floor(std::log10(m)) - 8.0);
}

void xydata_difdup(std::string& out, const std::vector<double>& x, const std::vector<double>& y,
                   double factor) {
  const std::size_t n = y.size();
  const double dx = n > 1 ? (x.back() - x.front()) / static_cast<double>(n - 1) : 0.0;
  std::vector<std::int64_t> k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = std::llround(y[i] / factor);
  jcamp::encode_difdup(
      k, [&](std::size_t i) { return exchange::number_text(x.front() + dx * static_cast<double>(i)); }, out);
}

// The abscissae of an (XY..XY) table as text. A list from one device holds
// the same axis in every spectrum: formatted once, the x half of the work
// is a copy for every further spectrum.
struct AxisText {
  std::vector<double> axis;
  std::string text;              // every x followed by ", "
  std::vector<std::size_t> end;  // end of each x cell in text
  void take(const std::vector<double>& x) {
    if (x == axis) return;
    axis = x;
    text.clear();
    end.clear();
    end.reserve(x.size());
    for (double v : x) {
      exchange::append_number(text, v);
      text += ", ";
      end.push_back(text.size());
    }
  }
};

void xypoints(std::string& out, const std::vector<double>& x, const std::vector<double>& y, AxisText& cache) {
  cache.take(x);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    out.append(cache.text, begin, cache.end[i] - begin);
    begin = cache.end[i];
    append_y(out, y[i]);
    out += "\r\n";
  }
}

void block(std::string& out, const SpectrumData& s, const JcampWriteOptions& options, int block_id,
           AxisText& axis) {
  const std::size_t n = s.wavelengths.size();
  if (n == 0) throw Error("谱线“" + s.label + "”没有数据点，无法保存");
  if (s.intensities.size() != n) throw Error("谱线“" + s.label + "”的波长与数值个数不一致，无法保存");
  if (!all_finite(s.wavelengths)) throw Error("谱线“" + s.label + "”的波长含有无效值，无法保存为 JCAMP-DX");
  const bool even = equally_spaced(s.wavelengths);
  const bool difdup = options.compress && even && all_finite(s.intensities);
  const double yfactor = difdup ? difdup_factor(s.intensities) : 1.0;
  label(out, "TITLE", s.label);
  label(out, "JCAMP-DX", "5.01");
  label(out, "DATA TYPE", data_type_label(s));
  label(out, "DATA CLASS", even ? "XYDATA" : "PEAK TABLE");
  if (block_id > 0) label(out, "BLOCK_ID", std::to_string(block_id));
  label(out, "ORIGIN", "Brightlane");
  label(out, "OWNER", "-");
  if (s.device_info) device_labels(out, *s.device_info);
  label(out, "$BRIGHTLANE DATA TYPE", s.data_type);
  label(out, "$BRIGHTLANE Y UNIT", s.y_unit);
  label(out, "XUNITS", s.data_type == "raman_shift" ? "1/CM" : "NANOMETERS");
  label(out, "YUNITS", y_units_label(s));
  label(out, "XFACTOR", "1");
  label(out, "YFACTOR", exchange::number_text(yfactor));
  label(out, "FIRSTX", exchange::number_text(s.wavelengths.front()));
  label(out, "LASTX", exchange::number_text(s.wavelengths.back()));
  if (even && n > 1)
    label(out, "DELTAX",
          exchange::number_text((s.wavelengths.back() - s.wavelengths.front()) / static_cast<double>(n - 1)));
  std::string first_y;
  append_y(first_y, s.intensities.front());
  label(out, "FIRSTY", first_y);
  label(out, "NPOINTS", std::to_string(n));
  if (even) {
    out += "##XYDATA=(X++(Y..Y))\r\n";
    if (difdup)
      xydata_difdup(out, s.wavelengths, s.intensities, yfactor);
    else
      xydata_affn(out, s.wavelengths, s.intensities);
  } else {
    out += "##PEAK TABLE=(XY..XY)\r\n";
    xypoints(out, s.wavelengths, s.intensities, axis);
  }
  label(out, "END", "");
}

}  // namespace

std::string format_jcamp(const std::vector<SpectrumData>& spectra, const JcampWriteOptions& options) {
  if (spectra.empty()) throw Error("没有可保存的谱线数据");
  std::string out;
  std::size_t points = 0;
  for (const SpectrumData& s : spectra) points += s.wavelengths.size();
  out.reserve(4096 * spectra.size() + points * 24);
  AxisText axis;
  if (spectra.size() == 1) {
    block(out, spectra.front(), options, 0, axis);
    return out;
  }
  label(out, "TITLE", "Brightlane " + std::to_string(spectra.size()) + " 条谱线");
  label(out, "JCAMP-DX", "5.01");
  label(out, "DATA TYPE", "LINK");
  label(out, "BLOCKS", std::to_string(spectra.size()));
  label(out, "ORIGIN", "Brightlane");
  label(out, "OWNER", "-");
  for (std::size_t i = 0; i < spectra.size(); ++i)
    block(out, spectra[i], options, static_cast<int>(i + 1), axis);
  label(out, "END", "");
  return out;
}

void save_jcamp(const std::string& path, const std::vector<SpectrumData>& spectra,
                const JcampWriteOptions& options) {
  write_file_atomic(path, format_jcamp(spectra, options));
}

}  // namespace bl
