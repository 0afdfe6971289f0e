// Text files of unknown encoding (tables exported by spreadsheets and other
// instrument software on Chinese Windows) and the comma-separated rows in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bl {

/// The bytes as UTF-8, decoded with the first of UTF-8 (a leading byte-order
/// mark is dropped), GBK, GB18030 and Latin-1 that decodes all of them without
/// error. Latin-1 decodes anything, so this never fails.
std::string decode_text_fallback(std::string_view bytes);

/// True when `bytes` are valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

/// decode_text_fallback for bytes already known not to be UTF-8.
std::string decode_non_utf8_text(std::string_view bytes);

/// The whole file, decoded as decode_text_fallback does. Throws bl::Error
/// with a user-facing message when it cannot be read.
std::string read_text_file_fallback(const std::string& path);

/// Rows of cells with standard CSV quoting: cells separated by commas, a cell
/// in double quotes may hold commas, line breaks and doubled quotes. Rows end
/// at LF, CR LF or CR; an empty line is a row without cells.
std::vector<std::vector<std::string>> split_csv_rows(std::string_view text);

}  // namespace bl
