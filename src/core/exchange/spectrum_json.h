// Spectra as JSON for scripts: {"format": "brightlane-spectra", "version": 1,
// "spectra": [...]}, one object per spectrum with its axis, values, units,
// measurement type and device block. Undefined samples are null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "spectrum_ops/spectrum_data.h"

namespace bl {

/// One spectrum as a JSON object.
Json spectrum_to_json(const SpectrumData& s);
/// The document save_spectrum_json writes.
std::string format_spectrum_json(const std::vector<SpectrumData>& spectra);
void save_spectrum_json(const std::string& path, const std::vector<SpectrumData>& spectra);

/// The spectra of such a document (also a bare array of spectrum objects, or
/// one object). Throws bl::Error "JSON 文件第 {n} 行：{problem}" or naming the
/// spectrum and key at fault; nothing of the file is returned then.
std::vector<SpectrumData> parse_spectrum_json(std::string_view text, const std::string& source_name);
std::vector<SpectrumData> load_spectrum_json(const std::string& path);

}  // namespace bl
