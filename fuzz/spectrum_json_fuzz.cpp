// parse_spectrum_json on arbitrary text: spectra or bl::Error, nothing else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "exchange/spectrum_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const bl::SpectrumData& s :
         bl::parse_spectrum_json(std::string_view(reinterpret_cast<const char*>(data), size), "f.json")) {
      // Aborting makes a length mismatch end the process as a finding. An exception other than
      // bl::Error also escapes, since only that type counts as a refusal.
      if (s.wavelengths.size() != s.intensities.size()) std::abort();
    }
  } catch (const bl::Error&) {
  }
  return 0;
}
