// parse_jcamp on arbitrary text: it must return spectra or throw bl::Error,
// never crash or trip the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "exchange/jcamp_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const bl::SpectrumData& s :
         bl::parse_jcamp(std::string_view(reinterpret_cast<const char*>(data), size), "f.jdx")) {
      if (s.wavelengths.size() != s.intensities.size() || s.wavelengths.empty()) std::abort();
    }
  } catch (const bl::Error&) {
  }
  return 0;
}
