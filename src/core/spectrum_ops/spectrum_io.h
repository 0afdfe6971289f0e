// Spectrum files: reading the three layouts (paired columns, shared wavelength
// column, simple table) and writing the first two. Including this header
// brings the spectrum records, the file writer and the CSV cell writers too.
#pragma once

#include <string>
#include <vector>

#include "spectrum_ops/csv_format.h"
#include "spectrum_ops/spectrum_csv_writer.h"
#include "spectrum_ops/spectrum_data.h"

namespace bl {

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

}  // namespace bl
