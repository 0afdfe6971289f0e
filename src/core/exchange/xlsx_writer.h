// Writing spectra as an Excel workbook (.xlsx): a sheet "谱线" with the spectra
// in columns, as lab users paste them into their own sheets, and a sheet
// "元数据" with one column of device metadata per spectrum.
#pragma once

#include <string>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

namespace bl {

/// Spectra on one wavelength grid share the first column; otherwise each has
/// a wavelength and a value column. Row 1 holds the labels, row 2 the units,
/// the values start in row 3; undefined samples are empty cells. The target
/// is replaced atomically. Throws bl::Error when the list is empty or the
/// workbook cannot be written.
void save_xlsx(const std::string& path, const std::vector<SpectrumData>& spectra);

}  // namespace bl
