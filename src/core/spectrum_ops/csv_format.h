// Comma-separated text: a tokenizer that hands out views into the text (no
// allocation per cell), the cell-text and number readers that go with it, and
// the cell writers. Spectrum files reach 50 MB, so numbers go through
// from_chars / to_chars and never through the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bl {

namespace csv {

/// The cell without surrounding white space: ASCII white space and the
/// Unicode spaces Python's str.strip() removes (NBSP, ideographic space, …), so
/// cells padded with them still read as numbers and keys.
std::string_view trim(std::string_view s);
/// The text after its leading apostrophes (spreadsheets' "keep as text" mark).
std::string_view strip_leading_apostrophes(std::string_view s);
bool is_blank(std::string_view s);
/// ASCII lower case; other bytes unchanged.
std::string lower(std::string_view s);
/// Case-insensitive (ASCII) equality with a lower-case literal.
bool iequals(std::string_view s, std::string_view lower_lit);
/// Case-insensitive (ASCII) search for a lower-case literal.
bool icontains(std::string_view s, std::string_view lower_lit);

/// Reads a trimmed cell as a real number: decimal or exponent notation with an
/// optional sign, or nan / inf / infinity in any case. A value beyond the
/// double range reads as infinity, one below it as zero. False when the cell
/// is not a number; `out` is then unchanged.
bool parse_real(std::string_view cell, double& out);
/// Reads a trimmed cell as an int (optional sign, digits only). False when it
/// is not one or does not fit; `out` is then unchanged.
bool parse_whole(std::string_view cell, int& out);

/// Splits text into rows of cells. Cells are views into the text, or into a
/// per-row buffer for quoted cells that need unescaping; they stay valid until
/// the next call to next(). Quotes follow the usual CSV rules, leniently: text
/// after a closing quote joins the cell, an unterminated quote runs to the end.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : s_(text) {}

  /// The next row's cells (none for an empty line); false at the end of the text.
  bool next(std::vector<std::string_view>& cells);
  /// Bytes not read yet.
  std::size_t remaining() const { return s_.size() - pos_; }
  /// Bytes of the row last returned, line ending included.
  std::size_t last_row_length() const { return pos_ - row_start_; }

 private:
  struct Span {
    bool in_buf;
    std::size_t off;
    std::size_t len;
  };

  bool end_of_line();
  std::size_t scan_unquoted(std::size_t from) const;
  void read_cell();
  void finish_quoted(bool buffered, std::size_t buf_off, std::size_t start, std::size_t end);

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t row_start_ = 0;
  std::string buf_;
  std::vector<Span> spans_;
};

}  // namespace csv

// Cell writers shared by the spectrum files and the savers' wide tables.

/// Appends `cell`, enclosed in double quotes (inner quotes doubled) when it
/// holds a comma, a quote, CR or LF.
void csv_append_cell(std::string& out, std::string_view cell);
/// Appends `v` in fixed-point notation with `decimals` digits (printf "%.*f"
/// rounding); NaN as "nan", infinities as "inf" / "-inf".
void csv_append_fixed(std::string& out, double v, int decimals = 6);

}  // namespace bl
