// What library matching reads from a spectrum file: the shift axis and the
// stored match profile, parsed straight into arrays. Matching reads every
// entry's file on each search, and the general reader builds a JSON value per
// number and reads the intensity array that matching does not use.
#pragma once

#include <string_view>
#include <vector>

namespace bl {

struct MatchArrays {
  std::vector<double> shift_cm;
  /// Empty when the file holds none (entries of older libraries).
  std::vector<double> match_intensity;
  /// Read only when the file holds no match profile of the shift axis's
  /// length; its length is checked against the shift axis either way.
  std::vector<double> intensity;
};

/// Reads a spectrum file of the library's own form: one object with the
/// keys id, name, laser_nm, shift_cm, intensity, match_intensity, reference
/// and notes (the last three optional) and nothing else. Throws
/// std::runtime_error for anything else (another key, a repeated key, a
/// value of another kind, a damaged file, arrays of different lengths), so
/// that the caller reads the file with the general reader and reports it as
/// that reader does. Accepts only what the general reader accepts.
MatchArrays read_match_arrays(std::string_view text);

}  // namespace bl
