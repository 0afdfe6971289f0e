// Reading spectrum files: which of the three layouts a text has, and its spectra.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

namespace bl {

/// The spectra of a spectrum file's decoded text, in column order; none when
/// the text holds no spectrum. The first row with a non-blank cell decides the
/// layout: "Name" in its first cell starts a device block (paired columns when
/// more than one cell says "Name", else a shared wavelength column), anything
/// else is a simple table. `base_name` becomes each spectrum's source_file.
std::vector<SpectrumData> parse_spectrum_csv(std::string_view text, const std::string& base_name);

}  // namespace bl
