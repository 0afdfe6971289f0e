// Writing spectrum files.
#pragma once

#include <string>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

namespace bl {

/// The bytes save_csv would write (UTF-8 with BOM, CR LF rows). `stamp_now`
/// is the "YYYY-MM-DD HH:MM:SS" used for spectra without a stamp time.
std::string format_csv(const std::vector<SpectrumData>& spectra, const std::string& device_type_name,
                       const std::string& device_serial, const std::string& stamp_now);

/// The local time now as "YYYY-MM-DD HH:MM:SS", the stamp of spectra without one.
std::string local_now_text();

}  // namespace bl
