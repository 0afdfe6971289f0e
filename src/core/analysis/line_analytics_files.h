// The input files of the line analytics: absolute calibration tables, batch
// spectra CSV and MLR property CSV. Text files are decoded with the first of
// UTF-8, GBK, GB18030 and Latin-1 that fits the whole file.
//
// Content failures are bl::InvalidArgument with the user-facing message; a
// missing file or invalid JSON is bl::Error.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "analysis/line_analytics.h"

namespace bl {

/// A calibration table from JSON (extension json or irr: `wavelength` or
/// `Arguments`, and `factor`, `Values` or `irr_val`) or from text (the first
/// two numbers of every data row). Pairs are sorted by wavelength; pairs with
/// a non-finite value or a factor not above 0 are dropped.
AbsoluteCalData load_absolute_cal(const std::string& path);

/// Spectra of a batch CSV: wavelengths in the first column, one spectrum per
/// further column, names from the header row (or "样本{i}" without one). Each
/// value keeps the wavelength of its own row; a row that stops early leaves
/// the columns it does not reach without a value there.
std::vector<AnalysisSample> load_spectra_batch_csv(const std::string& path);

/// Names and values of an MLR property CSV: "name,value" rows or single
/// values (named "样本{n}"). Rows whose value is not a finite number are
/// skipped.
std::pair<std::vector<std::string>, std::vector<double>> load_mlr_property_csv(const std::string& path);

/// The numbers at the start of a row of cells, up to the first cell that is
/// empty, starts with "#" or is not a number.
std::vector<double> leading_numbers(const std::vector<std::string>& cells);

}  // namespace bl
