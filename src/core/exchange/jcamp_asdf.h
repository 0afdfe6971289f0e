// The ASCII compressed forms of JCAMP-DX ordinate lines (ASDF): AFFN, PAC,
// SQZ, DIF and DUP on reading, AFFN and DIFDUP on writing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bl::jcamp {

/// One data line of an (X++(Y..Y)) table, decoded: the abscissa that leads
/// it and the ordinates that follow (NaN for "?").
struct DecodedLine {
  double x = 0.0;
  std::vector<double> y;
  /// The line's last ordinate was written as a difference, so the next line
  /// repeats it first as a check value.
  bool ends_in_dif = false;
};

/// Decodes one data line. `previous_y` is the last ordinate of the line
/// before, which DIF and DUP at the very start of a line refer to; the line
/// may hold at most `max_points` ordinates (a repeat count can otherwise
/// turn a few bytes into gigabytes). Returns the problem as a Chinese text
/// when the line is malformed.
struct LineResult {
  std::optional<DecodedLine> line;
  std::string error;
};
LineResult decode_line(std::string_view text, std::optional<double> previous_y, std::size_t max_points);

/// Reads every number of an (XY..XY) table line (AFFN, separated by blanks,
/// commas or semicolons; "?" is NaN) and appends them to `out`. Returns the
/// problem as a Chinese text, empty when the line is fine.
std::string decode_affn_values(std::string_view text, std::vector<double>& out);

/// Appends the ordinates as DIFDUP lines of at most 80 characters, each led
/// by the abscissa text of its first point (`x_text(i)`), every line after
/// the first repeating the previous line's last ordinate as its check value,
/// and a last line holding only the check value of the final point. The
/// values are whole numbers (already divided by YFACTOR and rounded).
void encode_difdup(const std::vector<std::int64_t>& y, const std::function<std::string(std::size_t)>& x_text,
                   std::string& out);

}  // namespace bl::jcamp
