// Small pieces the exchange formats share: numbers written the same way on
// every locale, the unit and kind names of a spectrum's data type, and the
// file read that every reader starts with.
#pragma once

#include <string>
#include <string_view>

#include "spectrum_ops/spectrum_data.h"

namespace bl::exchange {

/// Shortest text that reads back as the same double, in plain decimal
/// notation unless that would be longer than 24 characters.
std::string number_text(double v);
void append_number(std::string& out, double v);

/// The default value-axis unit of a data type ("Counts [a.u.]" for count and
/// for anything unknown).
std::string default_unit(std::string_view data_type);
/// The "MeasurementType" word a data type is written with when the spectrum
/// carries none (count → Origin, irradiance → Irradiance, raman_shift → Raman).
std::string measurement_type_of(std::string_view data_type);

/// The file's bytes; bl::Error "文件不存在：{path}" when there is no file and
/// the system's reason when it cannot be read.
std::string read_file(const std::string& path);
/// The base name a loaded spectrum records as its source.
std::string base_name(const std::string& path);
/// ASCII upper case.
std::string upper(std::string_view s);

}  // namespace bl::exchange
