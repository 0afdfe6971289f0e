// One-call batch processing of a spectrum file for callers outside the user
// interface: load, subtract a dark, form R/T/A against a reference, smooth,
// save, and say what was done.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace bl {

/// Every option may stay empty / 0. A dark or reference path that names no
/// existing file is skipped without a step; a calc_mode other than
/// "reflectance", "transmittance" or "absorbance", or one without a
/// reference, computes nothing; a smooth_level other than 1, 2 or 3 smooths
/// nothing.
struct ProcessOptions {
  std::string dark_path;
  std::string ref_path;
  std::string calc_mode;
  int smooth_level = 0;
};

/// The keyed options record: "dark_path", "ref_path", "calc_mode" (texts,
/// null = absent) and "smooth_level" (a whole number, or a text holding one).
/// Throws InvalidArgument for a value of the wrong kind, an unparsable
/// smooth_level, or an unknown key (a misspelt option must not be ignored
/// quietly).
ProcessOptions process_options_from_json(const Json& options);

struct ProcessSummary {
  std::string input_file;   ///< base name
  std::string output_file;  ///< base name
  int spectra_count = 0;
  std::pair<double, double> wl_range{0.0, 0.0};  ///< of the first spectrum when it has more than one point
  std::vector<std::string> processing_steps;     ///< in the order performed
  double elapsed_s = 0.0;                        ///< rounded to milliseconds
};

/// The summary as a JSON object, keys in the order of the record.
Json to_json(const ProcessSummary& summary);

/// Loads input_path, applies the options in the order dark, ratio,
/// smoothing, and saves every spectrum to output_path (creating its folder).
/// Reflectance and transmittance are written in percent, matching their
/// unit "Reflectance [%]" / "Transmittance [%]"; absorbance is -log10 of the
/// transmittance fraction. Throws bl::Error with the user-facing message on
/// a missing input, an unreadable file, a dark or reference of another
/// length, or a failed write; nothing is written after a failure.
ProcessSummary process_spectrum_file(const std::string& input_path, const std::string& output_path,
                                     const ProcessOptions& options = {});

}  // namespace bl
