// Spectrum records and the comma-separated spectrum files: reading the three
// layouts (paired columns, shared wavelength column, simple table) and writing
// the first two.
#pragma once

#include <QDateTime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bl {

/// Acquisition metadata of one spectrum: one column of a file's device block.
///
/// Named FileDeviceInfo because bl::DeviceInfo is the driver's USB device
/// record (manager/pipe_client.h); the two are unrelated.
struct FileDeviceInfo {
  std::string name;                  ///< "Name"; becomes the label on reading
  std::string serial_number;         ///< "SerialNumber"
  std::string type_name;             ///< "TypeName"
  int pixel_number = 0;              ///< "PixelNumber"
  double integration_time = 0.0;     ///< "IntegrationTime", ms
  std::optional<double> ccd_temp;    ///< CCDTemp; read when present, never written
  int average = 1;                   ///< "Average"
  int boxer = 0;                     ///< "Boxer"
  std::string measurement_type = "Origin";  ///< "MeasurementType"
  std::string stamp_time;            ///< "StampTime", normally YYYY-MM-DD HH:MM:SS

  /// The acquisition time as local time when stamp_time starts with a valid
  /// "YYYY-MM-DD HH:MM:SS" (after leading apostrophes and white space);
  /// anything after the seconds is ignored.
  std::optional<QDateTime> stamp_datetime() const;
  /// The parsed time as "YYYY-MM-DD HH:MM:SS", else stamp_time without its
  /// leading apostrophes.
  std::string stamp_display() const;
};

/// One spectrum as kept by files, the spectrum list and the tools.
struct SpectrumData {
  std::vector<double> wavelengths;  ///< nm, ascending
  std::vector<double> intensities;  ///< one value per wavelength
  std::string y_unit = "Counts [a.u.]";
  std::string data_type = "count";  ///< count, irradiance, reflectance, transmittance, absorbance, …
  std::string label;
  std::optional<FileDeviceInfo> device_info;
  std::string source_file;  ///< base name of the file it was loaded from
  bool visible = true;

  /// (first wavelength, last wavelength), or (0, 0) without points.
  std::pair<double, double> wl_range() const;
};

/// Reads every spectrum of a spectrum file, in column order. The layout and
/// the text encoding (UTF-8 with or without BOM, GBK, GB18030, Latin-1) are
/// detected. Throws bl::Error with the user-facing message when the file is
/// missing, empty or holds no spectrum; file-system errors pass through.
std::vector<SpectrumData> load_csv(const std::string& filepath);

/// Writes the spectra as one file: a shared wavelength column when all share
/// one grid, else a wavelength/value pair per spectrum. The device block's
/// "TypeName" and "SerialNumber" fall back to the two arguments. The target is
/// replaced atomically, so a failed save leaves a previous file intact.
/// Throws bl::Error when the list is empty or the write fails.
void save_csv(const std::string& filepath, const std::vector<SpectrumData>& spectra,
              const std::string& device_type_name = {}, const std::string& device_serial = {});

/// The bytes save_csv would write (UTF-8 with BOM, CR LF rows). `stamp_now`
/// is the "YYYY-MM-DD HH:MM:SS" used for spectra without a stamp time.
std::string format_csv(const std::vector<SpectrumData>& spectra, const std::string& device_type_name,
                       const std::string& device_serial, const std::string& stamp_now);

/// Data type and default unit for a "MeasurementType" value (any case).
std::pair<std::string, std::string> measurement_type_kind(std::string_view measurement_type);

// Cell writers shared by the spectrum files and the savers' wide tables.

/// Appends `cell`, enclosed in double quotes (inner quotes doubled) when it
/// holds a comma, a quote, CR or LF.
void csv_append_cell(std::string& out, std::string_view cell);
/// Appends `v` in fixed-point notation with `decimals` digits (printf "%.*f"
/// rounding); NaN as "nan", infinities as "inf" / "-inf".
void csv_append_fixed(std::string& out, double v, int decimals = 6);

}  // namespace bl
