// The spectrum record of files, the spectrum list and the tools, with the
// acquisition metadata a file keeps for each spectrum.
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
  std::string name;                         ///< "Name"; becomes the label on reading
  std::string serial_number;                ///< "SerialNumber"
  std::string type_name;                    ///< "TypeName"
  int pixel_number = 0;                     ///< "PixelNumber"
  double integration_time = 0.0;            ///< "IntegrationTime", ms
  std::optional<double> ccd_temp;           ///< CCDTemp; read when present, never written
  int average = 1;                          ///< "Average"
  int boxer = 0;                            ///< "Boxer"
  std::string measurement_type = "Origin";  ///< "MeasurementType"
  std::string stamp_time;                   ///< "StampTime", normally YYYY-MM-DD HH:MM:SS
  /// Provenance rows, written after "StampTime" only when some spectrum of
  /// the file has them (files without them keep the nine classic rows):
  std::string corrections;           ///< "Corrections": applied corrections, "dark+average=10+…"
  std::string dark_conditions;       ///< "DarkConditions": format_conditions of the dark
  std::string reference_conditions;  ///< "ReferenceConditions": of the R/T/A reference or the silicon frame
  std::string calibration_files;     ///< "CalibrationFiles": irradiance files, ";"-separated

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
  /// The nm axis of a Raman spectrum (data type "raman_shift", wavelengths in
  /// cm⁻¹), one value per point; empty otherwise or when not known.
  std::vector<double> wavelengths_nm;

  /// (first wavelength, last wavelength), or (0, 0) without points.
  std::pair<double, double> wl_range() const;
};

/// Column title of the x axis: "Raman Shift [cm⁻¹]" for Raman spectra, else
/// "Wavelength [nm]".
inline constexpr const char* RAMAN_AXIS_TITLE = "Raman Shift [cm⁻¹]";
inline constexpr const char* NM_AXIS_TITLE = "Wavelength [nm]";

/// Data type and default unit for a "MeasurementType" value (any case).
std::pair<std::string, std::string> measurement_type_kind(std::string_view measurement_type);
/// Data type and default unit named by a table title: the first measurement
/// type word (irradiance, reflectance, transmittance, absorbance; any case)
/// that occurs in it, else counts.
std::pair<std::string, std::string> measurement_kind_in_title(std::string_view title);

}  // namespace bl
