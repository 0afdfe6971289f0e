// Every spectrum file format by name: which one a path means, the file
// dialogs' filters, and one load and one save that serve them all (the CSV
// layouts stay the default).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

namespace bl {

enum class SpectrumFileFormat { Csv, Jcamp, Spc, Json, Xlsx };

struct SpectrumFileFormatInfo {
  SpectrumFileFormat format;
  std::string name;    ///< "JCAMP-DX"
  std::string filter;  ///< "JCAMP-DX (*.jdx *.dx)"
  std::string suffix;  ///< ".jdx", appended when a saved path has none of the format's
  std::vector<std::string> suffixes;
  bool readable;
};

/// The formats, CSV first; the order of the save dialog's filters.
const std::vector<SpectrumFileFormatInfo>& spectrum_file_formats();
const SpectrumFileFormatInfo& format_info(SpectrumFileFormat format);
/// The format a path's extension names (any letter case), if any.
std::optional<SpectrumFileFormat> format_of_path(const std::string& path);

struct SpectrumSaveOptions {
  bool jcamp_compress = false;   ///< DIFDUP instead of AFFN
  std::string device_type_name;  ///< CSV fall-backs, as save_csv takes them
  std::string device_serial;
};

/// Reads a spectrum file of any readable format: by its extension, else by
/// its first bytes, else as CSV. Throws bl::Error with the reader's message.
std::vector<SpectrumData> load_spectrum_file(const std::string& path);

/// Writes the spectra in the given format, replacing the target atomically.
void save_spectrum_file(const std::string& path, const std::vector<SpectrumData>& spectra,
                        SpectrumFileFormat format, const SpectrumSaveOptions& options = {});
/// The same, the format taken from the path's extension; bl::Error
/// "无法识别的文件类型：{path}" when it names none.
void save_spectrum_file(const std::string& path, const std::vector<SpectrumData>& spectra,
                        const SpectrumSaveOptions& options = {});

}  // namespace bl
