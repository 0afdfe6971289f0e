// Ordinates are written as IEEE floats (exponent byte 0x80): every SPC
// reader takes them, and they need no scaling that a spectrum with one hot
// pixel would ruin for all others. The x axis is single precision in the
// format whenever it is stored point by point.
#include "exchange/spc_writer.h"

#include <cmath>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "exchange/exchange_text.h"
#include "exchange/spc_layout.h"

namespace bl {
namespace {

using namespace spc;

// Measures every sample against the straight line from first to last x, so rounding errors do not
// add up along the axis. The allowance is a ten-millionth of the step: for 200, 200.5, 201 the
// step is 0.5 and a point may be 5e-8 off. Fewer than two points count as even, since first and
// last x then say it all.
bool equally_spaced(const std::vector<double>& x) {
  const std::size_t n = x.size();
  if (n < 2) return true;
  const double dx = (x.back() - x.front()) / static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (std::abs(x[i] - (x.front() + dx * static_cast<double>(i))) > 1e-7 * std::abs(dx)) return false;
  return true;
}

// Demands exactly equal lengths and values, because the first spectrum's axis stands for all of
// them once it is shared. A difference in the last digit of one sample is enough to make
// format_spc store an axis per spectrum.
bool same_axis(const std::vector<SpectrumData>& spectra) {
  for (const SpectrumData& s : spectra)
    if (s.wavelengths != spectra.front().wavelengths) return false;
  return true;
}

void append_floats(std::string& out, const std::vector<double>& v) {
  const std::size_t at = out.size();
  out.resize(at + 4 * v.size());
  for (std::size_t i = 0; i < v.size(); ++i) put<float>(out, at + 4 * i, static_cast<float>(v[i]));
}

// Appends the subheader, then the x array if own_x, then y. The resize zeroes the subheader, so
// fields not set here stay zero. own_x has to agree with the TXYXYS flag in the header.
void append_subfile(std::string& out, const SpectrumData& s, std::size_t index, bool own_x) {
  const std::size_t at = out.size();
  out.resize(at + SUBHEADER_SIZE, '\0');
  out[at + SUB_EXP] = static_cast<char>(0x80);
  put<std::uint16_t>(out, at + SUB_INDEX, static_cast<std::uint16_t>(index));
  put<std::uint32_t>(out, at + SUB_NPTS, static_cast<std::uint32_t>(s.wavelengths.size()));
  if (own_x) append_floats(out, s.wavelengths);
  append_floats(out, s.intensities);
}

// Line breaks in a value become spaces, because an entry is one line and a break inside a label
// would start a false entry. The second spectrum's label is written as BL1.Label=, the index being
// zero-based.
void log_line(std::string& text, std::size_t i, const char* key, const std::string& value) {
  text += "BL" + std::to_string(i) + "." + key + "=";
  for (char c : value) text.push_back(c == '\r' || c == '\n' ? ' ' : c);
  text += "\r\n";
}

std::string log_text(const std::vector<SpectrumData>& spectra) {
  std::string t;
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    const SpectrumData& s = spectra[i];
    log_line(t, i, "Label", s.label);
    log_line(t, i, "DataType", s.data_type);
    log_line(t, i, "YUnit", s.y_unit);
    // A spectrum without a device block ends after its units; the Device entry below marks one
    // that has the block, even if its texts are empty.
    if (!s.device_info) continue;
    const FileDeviceInfo& d = *s.device_info;
    log_line(t, i, "Device", "1");
    log_line(t, i, "SerialNumber", d.serial_number);
    log_line(t, i, "TypeName", d.type_name);
    log_line(t, i, "PixelNumber", std::to_string(d.pixel_number));
    log_line(t, i, "IntegrationTime", exchange::number_text(d.integration_time));
    log_line(t, i, "Average", std::to_string(d.average));
    log_line(t, i, "Boxer", std::to_string(d.boxer));
    log_line(t, i, "MeasurementType", d.measurement_type);
    log_line(t, i, "StampTime", d.stamp_display());
    if (d.ccd_temp) log_line(t, i, "CCDTemp", exchange::number_text(*d.ccd_temp));
  }
  // The closing zero is part of the text and so counts in the log size that format_spc stores.
  t.push_back('\0');
  return t;
}

// Packs the stamp into one integer: minute from bit 0, hour from bit 6, day from bit 11, month
// from bit 16, year from bit 20. 2024-05-17 14:30 gives 2122681246. Zero means that there is no
// device block or no usable stamp.
std::uint32_t packed_date(const SpectrumData& s) {
  if (!s.device_info) return 0;
  const auto dt = s.device_info->stamp_datetime();
  if (!dt) return 0;
  const QDate d = dt->date();
  const QTime t = dt->time();
  return static_cast<std::uint32_t>(d.year()) << 20 | static_cast<std::uint32_t>(d.month()) << 16 |
         static_cast<std::uint32_t>(d.day()) << 11 | static_cast<std::uint32_t>(t.hour()) << 6 |
         static_cast<std::uint32_t>(t.minute());
}

std::uint8_t y_type(const std::string& data_type) {
  if (data_type == "absorbance") return Y_ABSORBANCE;
  if (data_type == "transmittance") return Y_TRANSMISSION;
  if (data_type == "reflectance") return Y_REFLECTANCE;
  if (data_type == "count" || data_type == "raman_shift") return Y_COUNTS;
  return Y_ARBITRARY;
}

std::uint8_t experiment(const SpectrumData& s) {
  // Has to come before the 780 test: a Raman axis holds shifts in cm⁻¹, and one starting at 800
  // would otherwise pass for near infrared.
  if (s.data_type == "raman_shift") return EXP_RAMAN;
  if (!s.wavelengths.empty() && s.wavelengths.front() >= 780.0) return EXP_NIR;
  return EXP_UVVIS;
}

// Expects a zero-filled target of at least len bytes, as the terminator is not written here. With
// len 9 and three 3-byte characters, n starts at 8, steps back over two continuation bytes to 6
// and keeps two whole characters.
void copy_text(std::string& out, std::size_t at, std::size_t len, const std::string& text) {
  // Fixed fields keep a terminating zero and never cut a UTF-8 sequence.
  std::size_t n = std::min(text.size(), len - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out.data() + at, text.data(), n);
}

}  // namespace

std::string format_spc(const std::vector<SpectrumData>& spectra) {
  if (spectra.empty()) throw Error("没有可保存的谱线数据");
  for (const SpectrumData& s : spectra) {
    if (s.wavelengths.empty()) throw Error("谱线“" + s.label + "”没有数据点，无法保存");
    if (s.intensities.size() != s.wavelengths.size())
      throw Error("谱线“" + s.label + "”的波长与数值个数不一致，无法保存");
  }
  const SpectrumData& head = spectra.front();
  const bool shared = same_axis(spectra);
  // Even spacing counts only on a shared axis, so TXYXYS is never set without TXVALS.
  const bool even = shared && equally_spaced(head.wavelengths);
  std::uint8_t flags = 0;
  if (spectra.size() > 1) flags |= TMULTI;
  if (!even) flags |= TXVALS;
  if (!shared) flags |= TXYXYS;

  std::string out(HEADER_SIZE, '\0');
  out[OFF_FLAGS] = static_cast<char>(flags);
  out[OFF_VERSION] = static_cast<char>(NEW_FORMAT);
  out[OFF_EXPER] = static_cast<char>(experiment(head));
  out[OFF_EXP] = static_cast<char>(0x80);
  // With separate axes there is no common point count; the header holds 0 and each subheader
  // carries its own.
  put<std::uint32_t>(out, OFF_NPTS, shared ? static_cast<std::uint32_t>(head.wavelengths.size()) : 0U);
  put<double>(out, OFF_FIRST, head.wavelengths.front());
  put<double>(out, OFF_LAST, head.wavelengths.back());
  put<std::uint32_t>(out, OFF_NSUB, static_cast<std::uint32_t>(spectra.size()));
  out[OFF_XTYPE] = static_cast<char>(head.data_type == "raman_shift" ? X_RAMAN_SHIFT : X_NANOMETERS);
  out[OFF_YTYPE] = static_cast<char>(y_type(head.data_type));
  put<std::uint32_t>(out, OFF_DATE, packed_date(head));
  copy_text(out, OFF_SOURCE, 9, "Brightlan");
  copy_text(out, OFF_CMNT, 130, head.label);

  if (shared && !even) append_floats(out, head.wavelengths);
  for (std::size_t i = 0; i < spectra.size(); ++i) append_subfile(out, spectra[i], i, !shared);

  const std::string text = log_text(spectra);
  // The log position is known only after all subfiles are appended, so the header field left at
  // zero until now is filled in here.
  const std::size_t logoff = out.size();
  put<std::uint32_t>(out, OFF_LOGOFF, static_cast<std::uint32_t>(logoff));
  std::string log(LOG_HEADER_SIZE, '\0');
  const auto size = static_cast<std::uint32_t>(LOG_HEADER_SIZE + text.size());
  put<std::uint32_t>(log, 0, size);
  // Rounds the log size up to whole 4096-byte blocks: 5000 bytes give 8192.
  put<std::uint32_t>(log, 4, (size + 4095U) / 4096U * 4096U);
  put<std::uint32_t>(log, 8, static_cast<std::uint32_t>(LOG_HEADER_SIZE));
  out += log;
  out += text;
  return out;
}

void save_spc(const std::string& path, const std::vector<SpectrumData>& spectra) {
  write_file_atomic(path, format_spc(spectra));
}

}  // namespace bl
