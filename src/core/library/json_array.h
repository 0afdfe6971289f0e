// The number arrays of the spectra table are stored as JSON text. Identify
// parses every stored array on every call, so this reader is a tight loop
// instead of a general JSON parser.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bl::library_detail {

// "[400.0, 400.5, …]": numbers separated by a comma and a space, written as
// the shortest text that reads back to the same double; whole numbers keep a
// ".0" so the text matches what other writers of these files produce.
std::string format_json_array(std::span<const double> values);

// Parses a JSON array of numbers into *out. Also accepts NaN / Infinity, which
// some writers put into such files. Returns false on anything else.
bool parse_json_array(std::string_view text, std::vector<double>* out);

// Reads arrays that tend to repeat: the wavelength axes of spectra measured
// on one instrument are the same text row after row. Remembers the last few
// distinct texts it parsed and copies their numbers when the same text comes
// again; only a byte-for-byte equal text counts, so the result is exactly
// what parsing it would give. One reader per thread and call.
class RepeatedArrayReader {
 public:
  bool parse(std::string_view text, std::vector<double>* out);

 private:
  struct Entry {
    std::string text;
    std::vector<double> values;
  };
  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

// Length and first and last value of a stored array without reading the rest.
// Returns false (count 0, NaN ends) when the text is not an array of numbers
// at its ends.
bool summarise_json_array(std::string_view text, std::size_t* count, double* first, double* last);

}  // namespace bl::library_detail
