// The line analytics' input files from arbitrary bytes: the calibration table
// (as .json, .irr and text), the batch spectra CSV and the property CSV. Each
// is refused with bl::Error or read into data that holds the documented shape.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/line_analytics_files.h"
#include "common/errors.h"
#include "fuzz_support.h"

using bl::fuzz::check;

namespace {

void calibration(const std::string& path) {
  const bl::AbsoluteCalData cal = bl::load_absolute_cal(path);
  check(cal.wavelengths.size() == cal.factors.size(), "calibration: counts differ");
  check(cal.wavelengths.size() >= 2, "calibration: fewer than two points accepted");
  check(std::is_sorted(cal.wavelengths.begin(), cal.wavelengths.end()), "calibration: not sorted");
  for (size_t i = 0; i < cal.factors.size(); ++i) {
    check(std::isfinite(cal.wavelengths[i]), "calibration: non-finite wavelength");
    check(std::isfinite(cal.factors[i]) && cal.factors[i] > 0,
          "calibration: factor not finite and above zero");
  }
}

void batch(const std::string& path) {
  for (const bl::AnalysisSample& s : bl::load_spectra_batch_csv(path)) {
    check(s.wavelengths.size() == s.intensities.size(), "batch: sample lengths differ");
    check(!s.name.empty(), "batch: sample without a name");
  }
}

void properties(const std::string& path) {
  const auto [names, values] = bl::load_mlr_property_csv(path);
  check(names.size() == values.size(), "properties: names and values differ in count");
  for (double v : values) check(std::isfinite(v), "properties: non-finite value kept");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bl::fuzz::quiet_log();
  return 0;
}

// The first byte picks the reader (and, for the table, the extension).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const names[] = {"cal.json", "cal.irr", "cal.csv", "batch.csv", "props.csv"};
  const int which = data[0] % 5;
  const std::string path = bl::fuzz::write_file(bl::fuzz::in_scratch(names[which]), bytes);
  try {
    if (which < 3)
      calibration(path);
    else if (which == 3)
      batch(path);
    else
      properties(path);
  } catch (const bl::Error&) {
  }
  return 0;
}
