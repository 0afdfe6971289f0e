// Reading Thermo Galactic SPC files (new format 0x4B): single and multiple
// subfiles, even x (first and last), one stored x array (TXVALS) or one per
// subfile (TXYXYS), 16- and 32-bit integer y and float y.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

namespace bl {

/// Every subfile of an SPC image as a spectrum, axes ascending and in nm
/// (Raman shifts in cm⁻¹). Throws bl::Error "SPC 文件偏移 {offset}：{problem}"
/// for a malformed or unsupported file; nothing of it is returned then.
std::vector<SpectrumData> parse_spc(std::string_view bytes, const std::string& source_name);

/// parse_spc on a file; bl::Error when it is missing or unreadable too.
std::vector<SpectrumData> load_spc(const std::string& path);

}  // namespace bl
