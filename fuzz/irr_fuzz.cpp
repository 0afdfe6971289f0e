// .irr calibration tables from arbitrary bytes: refused with bl::Error, or a
// table of at least two finite points with coefficients above zero that
// survives the round trip through the stored record and calibrates a channel.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "fuzz_support.h"
#include "spectrum_ops/irradiance_calibration.h"

using bl::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bl::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bl::IrrEntry e;
  try {
    e = bl::parse_irr(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const bl::Error&) {
    return 0;
  }
  check(e.wavelength.size() == e.irr_val.size(), "wavelength and coefficient counts differ");
  check(e.wavelength.size() >= 2, "a table with fewer than two points was accepted");
  for (size_t i = 0; i < e.irr_val.size(); ++i) {
    check(std::isfinite(e.wavelength[i]), "non-finite wavelength kept");
    check(std::isfinite(e.irr_val[i]) && e.irr_val[i] > 0, "coefficient not finite and above zero kept");
  }
  const bl::IrrEntry back = bl::irr_from_json(bl::irr_to_json(e));
  check(back.wavelength == e.wavelength && back.irr_val == e.irr_val, "stored record does not read back");

  // A channel across the table's range: every sample is either calibrated or
  // reported as outside, never silently wrong in length.
  const std::vector<double> wl{e.wavelength.front(), (e.wavelength.front() + e.wavelength.back()) / 2,
                               e.wavelength.back()};
  const std::vector<double> counts{100.0, 200.0, 300.0};
  try {
    const bl::IrrCorrection c = bl::apply_irr_correction(wl, counts, e.wavelength, e.irr_val, 10.0);
    check(c.values.size() == wl.size() && c.valid.size() == wl.size(), "calibrated channel changed length");
    check(c.coverage >= 0 && c.coverage <= 1, "coverage outside 0..1");
  } catch (const bl::Error&) {
  }
  return 0;
}
