// load_csv on arbitrary bytes: it must return spectra or throw bl::Error,
// never crash or trip the sanitizers.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "spectrum_ops/spectrum_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char tmpl[] = "/tmp/load_csv_fuzz_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    for (const bl::SpectrumData& s : bl::load_csv(path)) {
      if (s.wavelengths.size() != s.intensities.size()) std::abort();
    }
  } catch (const bl::Error&) {
  }
  return 0;
}
