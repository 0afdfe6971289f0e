// Differential check of the stored-array reader: arbitrary bytes must either
// be refused or read exactly as strtod reads each number, and the summary and
// the repeated-text reader must agree with a plain parse.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "library/json_array.h"

namespace {

// What strtod makes of the numbers between the brackets (white space and
// commas as separators); used only when the fast reader accepted the text.
std::vector<double> reference_numbers(std::string_view text) {
  const std::size_t b = text.find('['), e = text.rfind(']');
  std::string inner(text.substr(b + 1, e - b - 1));
  std::vector<double> out;
  const char* p = inner.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t' || *p == ',') ++p;
    if (!*p) break;
    char* q = nullptr;
    out.push_back(std::strtod(p, &q));
    if (q == p) std::abort();
    p = q;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<double> out;
  if (!bl::library_detail::parse_json_array(text, &out)) {
    if (!out.empty()) std::abort();
    return 0;
  }
  // strtod also reads hexadecimal and "nan(...)" forms the reader refuses,
  // so only accepted texts are compared.
  const std::vector<double> want = reference_numbers(text);
  if (want.size() != out.size()) std::abort();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (std::isnan(want[i]) != std::isnan(out[i])) std::abort();
    if (!std::isnan(want[i]) && std::bit_cast<std::uint64_t>(want[i]) != std::bit_cast<std::uint64_t>(out[i]))
      std::abort();
  }
  bl::library_detail::RepeatedArrayReader reader;
  std::vector<double> again;
  for (int k = 0; k < 2; ++k) {
    if (!reader.parse(text, &again) || again.size() != out.size()) std::abort();
  }
  std::size_t n = 0;
  double first = 0, last = 0;
  if (bl::library_detail::summarise_json_array(text, &n, &first, &last) && n != out.size()) std::abort();
  return 0;
}
