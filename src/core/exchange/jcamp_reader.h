// Reading JCAMP-DX 4.24/5.01 spectra: single blocks and compound files
// (##BLOCKS=), equally spaced tables in any ASDF form (AFFN, PAC, SQZ, DIF,
// DUP) and (XY..XY) tables (##XYPOINTS=, ##PEAK TABLE=) with unequal or
// descending x.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

namespace bl {

/// Every spectrum of a JCAMP-DX text, in block order, axes ascending and in
/// nm (Raman shifts stay in cm⁻¹). Throws bl::Error "JCAMP-DX 文件第 {n} 行：
/// {problem}" for a malformed file; nothing of it is returned then.
std::vector<SpectrumData> parse_jcamp(std::string_view text, const std::string& source_name);

/// parse_jcamp on a file; bl::Error when it is missing or unreadable too.
std::vector<SpectrumData> load_jcamp(const std::string& path);

}  // namespace bl
