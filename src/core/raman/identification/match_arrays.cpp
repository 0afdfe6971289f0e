/*
 * Parses the JSON text of one spectrum in a forward pass, straight into number vectors and without
 * building a JSON tree. A cursor moves through the text, and each helper either consumes its token
 * or throws std::runtime_error, so a caller never gets a partly filled result. The intensity array
 * is only counted at first; its text is parsed again when match_intensity cannot stand in for it.
 */
#include "raman/identification/match_arrays.h"

#include <charconv>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace bl {
namespace {

class MatchArraysReader {
 public:
  explicit MatchArraysReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Good for one call per reader: it consumes the cursor and moves the result out.
  MatchArrays read() {
    if (!take('{')) refuse();
    std::string_view intensity_text;
    bool seen[8] = {};
    if (!take('}')) {
      do {
        const int key = key_index(key_text());
        // Unknown and repeated keys are refused, so no array can be appended to twice.
        if (key < 0 || seen[key]) refuse();
        seen[key] = true;
        if (!take(':')) refuse();
        switch (key) {
          case SHIFT:
            numbers(&out_.shift_cm);
            break;
          case INTENSITY: {
            skip_ws();
            const char* start = p_;
            // Checks and counts the numbers without storing them. start was taken after the
            // whitespace, so the slice begins at the bracket and can be read on its own.
            intensity_count_ = numbers(nullptr);
            intensity_text = std::string_view(start, static_cast<size_t>(p_ - start));
            break;
          }
          case MATCH:
            numbers(&out_.match_intensity);
            break;
          case LASER:
            number_or_null();
            break;
          case ID:
          case NAME:
            text_value(false);
            break;
          default:
            text_value(true);
            break;  // reference, notes
        }
      } while (take(','));
      if (!take('}')) refuse();
    }
    skip_ws();
    if (p_ != end_ || !seen[ID] || !seen[NAME] || !seen[SHIFT] || !seen[INTENSITY]) refuse();
    if (intensity_count_ != out_.shift_cm.size()) refuse();
    // A missing match_intensity has length 0 and lands here too. With 3 shifts and 2 match values,
    // intensity is filled and the 2 values stay in match_intensity, so the lengths tell which
    // array to use.
    if (out_.match_intensity.size() != out_.shift_cm.size()) {
      MatchArraysReader again(intensity_text);
      again.numbers(&out_.intensity);
    }
    return std::move(out_);
  }

 private:
  // The order must match KEYS in key_index, whose position is cast to these values and also
  // indexes seen.
  enum Key { ID, NAME, LASER, SHIFT, INTENSITY, MATCH, REFERENCE, NOTES };

  [[noreturn]] static void refuse() {
    throw std::runtime_error("not a spectrum file of the library's own form");
  }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    skip_ws();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  static int key_index(std::string_view k) {
    static constexpr std::string_view KEYS[] = {
        "id", "name", "laser_nm", "shift_cm", "intensity", "match_intensity", "reference", "notes"};
    for (int i = 0; i < 8; ++i) {
      if (k == KEYS[i]) return i;
    }
    return -1;
  }
  // A key without escapes (every key of the library's files).
  std::string_view key_text() {
    skip_ws();
    if (p_ == end_ || *p_ != '"') refuse();
    const char* start = ++p_;
    while (p_ != end_ && *p_ != '"') {
      if (*p_ == '\\') refuse();
      ++p_;
    }
    if (p_ == end_) refuse();
    // The length is taken at the closing quote, then the cursor steps past it.
    return std::string_view(start, static_cast<size_t>(p_++ - start));
  }
  // A number as the general reader takes it: from_chars, starting with a
  // digit or a minus sign.
  double number() {
    skip_ws();
    if (p_ == end_ || (*p_ != '-' && !(*p_ >= '0' && *p_ <= '9'))) refuse();
    double d = 0.0;
    const auto res = std::from_chars(p_, end_, d);
    // A value out of double's range, such as 1e999, is refused here too.
    if (res.ec != std::errc()) refuse();
    p_ = res.ptr;
    return d;
  }
  // An array of numbers, kept in `out` when given; returns its length.
  size_t numbers(std::vector<double>* out) {
    if (!take('[')) refuse();
    size_t count = 0;
    if (take(']')) return 0;
    // A trailing comma is refused, because number() then meets the bracket instead of a digit.
    do {
      const double d = number();
      if (out) out->push_back(d);
      ++count;
    } while (take(','));
    if (!take(']')) refuse();
    return count;
  }
  void number_or_null() {
    skip_ws();
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return;
    }
    number();
  }
  // A string, checked by the general parser's lexer as the general reader
  // does (its escapes and UTF-8); null too where the key is optional.
  void text_value(bool null_allowed) {
    skip_ws();
    if (null_allowed && end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return;
    }
    if (p_ == end_ || *p_ != '"') refuse();
    const char* start = p_++;
    while (p_ != end_ && *p_ != '"') {
      // Skips the backslash and the character after it, so an escaped quote does not end the
      // string.
      if (*p_ == '\\') ++p_;
      if (p_ != end_) ++p_;
    }
    if (p_ == end_) refuse();
    ++p_;
    if (!Json::accept(std::string_view(start, static_cast<size_t>(p_ - start)))) refuse();
  }

  const char* p_;
  const char* end_;
  MatchArrays out_;
  size_t intensity_count_ = 0;
};

}  // namespace

MatchArrays read_match_arrays(std::string_view text) {
  return MatchArraysReader(text).read();
}

}  // namespace bl
