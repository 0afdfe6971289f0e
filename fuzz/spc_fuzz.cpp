// parse_spc on arbitrary bytes: it must return spectra or throw bl::Error,
// never read past the image, crash or trip the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "exchange/spc_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const bl::SpectrumData& s :
         bl::parse_spc(std::string_view(reinterpret_cast<const char*>(data), size), "f.spc")) {
      if (s.wavelengths.size() != s.intensities.size()) std::abort();
    }
  } catch (const bl::Error&) {
  }
  return 0;
}
