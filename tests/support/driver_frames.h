// Frames of the substitute driver's simulated devices, for tests that check
// results on the axes, responses and noise the application really meets.
// Links src/driver/sim_device.cpp and light_source.cpp.
#pragma once

#include <string>
#include <vector>

#include "sim_device.h"
#include "spectrum_ops/irradiance_calibration.h"

namespace bl::test {

struct DriverFrame {
  std::vector<double> wl;   // the device's own axis, nm
  std::vector<double> net;  // counts − dark, averaged over `frames` exposures
};

// `frames` exposures of `source` averaged, minus the same number of dark
// exposures averaged (dark subtraction and frame averaging as the pipeline does).
inline DriverFrame driver_frame(const bl::driver::DeviceSpec& spec, bl::driver::SourceKind source,
                                std::uint64_t seed, double integration_ms, int frames = 1,
                                bl::driver::RamanSample sample = bl::driver::RamanSample::Silicon) {
  bl::driver::SimDevice lit(spec, source, sample, seed);
  bl::driver::SimDevice dark(spec, bl::driver::SourceKind::Dark, sample, seed + 7919);
  DriverFrame f;
  f.wl = lit.wavelengths();
  f.net.assign(f.wl.size(), 0.0);
  std::vector<int> a, b;
  for (int k = 0; k < frames; ++k) {
    lit.expose(integration_ms, a);
    dark.expose(integration_ms, b);
    for (size_t i = 0; i < f.net.size(); ++i) f.net[i] += double(a[i] - b[i]) / frames;
  }
  return f;
}

// The driver's calibration file of a device.
inline IrrEntry driver_irr(const bl::driver::DeviceSpec& spec) {
  return load_irr(std::string(BL_SOURCE_DIR) + "/src/driver/calibration/" + spec.model + "_" + spec.serial +
                  ".irr");
}

// Irradiance of a frame as the pipeline produces it: calibrated with the
// device's file, cut to the table's range, and a VIS channel to ≤ 1100 nm.
inline DriverFrame calibrated(const DriverFrame& f, const IrrEntry& irr, double integration_ms) {
  const IrrCorrection c = apply_irr_correction(f.wl, f.net, irr.wavelength, irr.irr_val, integration_ms);
  const double lo = irr.wavelength.front(), hi = irr.wavelength.back();
  const bool vis = !f.wl.empty() && f.wl.front() < 700.0;
  DriverFrame out;
  for (size_t i = 0; i < f.wl.size(); ++i) {
    if (f.wl[i] < lo || f.wl[i] > hi || (vis && f.wl[i] > 1100.0)) continue;
    out.wl.push_back(f.wl[i]);
    out.net.push_back(c.values[i]);
  }
  return out;
}

}  // namespace bl::test
