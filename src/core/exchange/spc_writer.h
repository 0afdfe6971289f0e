// Writing Thermo Galactic SPC files (new format 0x4B) with float ordinates.
#pragma once

#include <string>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

namespace bl {

/// The bytes save_spc writes. Spectra on one equally spaced axis are stored
/// with first and last x only; on one uneven axis with that axis stored once
/// (TXVALS); on different axes each with its own (TXYXYS). Labels, units and
/// the device block go into the log block. Throws bl::Error when the list is
/// empty or a spectrum has no points or unequal lengths.
std::string format_spc(const std::vector<SpectrumData>& spectra);

/// Writes the spectra as an SPC file, replacing the target atomically.
void save_spc(const std::string& path, const std::vector<SpectrumData>& spectra);

}  // namespace bl
