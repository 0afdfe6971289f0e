// Simulated spectrometers: the signal model behind every frame the driver sends.
#include "sim_device.h"

#include <algorithm>
#include <cmath>

namespace bl::driver {

namespace {

double sigmoid(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

constexpr std::size_t NOISE_TABLE = 1u << 16;

// FNV-1a: a seed that stays the same on every platform and run.
std::uint64_t stable_hash(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

DeviceSpec vis_device_spec() {
  DeviceSpec s;
  s.model = "BL-VIS2048";
  s.serial = "BLV24A0417";
  s.pixels = 2048;
  s.wl_start = 199.62;
  s.wl_span = 900.5;
  s.wl_bow = -18.0;
  s.detector = Detector::Silicon;
  s.halogen_peak_counts = 38000.0;
  s.dark_offset = 1000.0;
  s.dark_pattern = 6.0;
  s.read_noise = 6.0;
  s.inst_fwhm_nm = 1.3;
  return s;
}

DeviceSpec nir_device_spec() {
  DeviceSpec s;
  s.model = "BL-NIR512";
  s.serial = "BLN24B0233";
  s.pixels = 512;
  s.wl_start = 899.41;
  s.wl_span = 801.0;
  s.wl_bow = -9.0;
  s.detector = Detector::InGaAs;
  s.halogen_peak_counts = 46000.0;
  s.dark_offset = 1800.0;
  s.dark_pattern = 40.0;
  s.read_noise = 12.0;
  s.inst_fwhm_nm = 5.0;
  s.tec = true;
  return s;
}

DeviceSpec raman_device_spec() {
  // The silicon spectrometer with the high-resolution grating of the Raman bench.
  DeviceSpec s;
  s.model = "BL-RAM2048";
  s.serial = "BLR24C0108";
  s.pixels = 2048;
  s.wl_start = 525.9;
  s.wl_span = 154.2;
  s.wl_bow = -2.0;
  s.detector = Detector::Silicon;
  s.halogen_peak_counts = 38000.0;
  s.dark_offset = 1000.0;
  s.dark_pattern = 6.0;
  s.read_noise = 6.0;
  s.inst_fwhm_nm = 0.12;
  s.axis_error_nm = 0.09;
  return s;
}

DeviceSpec network_device_spec() {
  DeviceSpec s;
  s.model = "BL-ETH2048";
  s.serial = "BLE24D0091";
  s.pixels = 2048;
  s.wl_start = 349.8;
  s.wl_span = 650.3;
  s.wl_bow = -12.0;
  s.detector = Detector::CooledCcd;
  s.halogen_peak_counts = 30000.0;
  s.dark_offset = 600.0;
  s.dark_pattern = 3.0;
  s.read_noise = 4.0;
  s.inst_fwhm_nm = 1.0;
  s.tec = true;
  return s;
}

double detector_response(Detector d, double nm) {
  switch (d) {
    case Detector::Silicon:
      // UV-enhanced silicon: grating blaze near 600 nm, band-gap cut-off above 1000 nm.
      return 0.9 * sigmoid((nm - 330.0) / 28.0) * sigmoid((1040.0 - nm) / 38.0) *
                 (0.55 + 0.45 * std::exp(-std::pow((nm - 620.0) / 300.0, 2))) +
             0.004;
    case Detector::InGaAs:
      // Standard InGaAs: rises from 900 nm, sharp cut-off at 1.7 µm.
      return 0.85 * sigmoid((nm - 935.0) / 22.0) * sigmoid((1655.0 - nm) / 14.0) *
                 (0.8 + 0.2 * (nm - 900.0) / 800.0) +
             0.003;
    case Detector::CooledCcd:
      return 0.85 * sigmoid((nm - 360.0) / 20.0) * sigmoid((1010.0 - nm) / 40.0) + 0.003;
  }
  return 0.0;
}

SimDevice::SimDevice(DeviceSpec spec, SourceKind source, RamanSample sample, std::uint64_t seed)
    : spec_(std::move(spec)), rng_(seed) {
  const int n = spec_.pixels;
  wl_.resize(n);
  for (int p = 0; p < n; ++p) {
    const double x = n > 1 ? double(p) / double(n - 1) : 0.0;
    const double nm = spec_.wl_start + spec_.wl_span * x + spec_.wl_bow * x * (x - 1.0);
    wl_[p] = std::round(nm * 1e4) / 1e4;
  }

  // Counts follow irradiance × response × gain; the gain is chosen so the lamp
  // peaks at the specified count level at 100 ms.
  double peak = 0.0;
  for (double nm : wl_)
    peak =
        std::max(peak, continuum_irradiance(SourceKind::Halogen, nm) * detector_response(spec_.detector, nm));
  gain_ = peak > 0.0 ? spec_.halogen_peak_counts / (100.0 * peak) : 1.0;

  set_source(source, sample);

  // The dark pattern belongs to the sensor, not to the run: seed it from the serial.
  std::mt19937_64 fixed(stable_hash(spec_.serial));
  std::normal_distribution<double> nd(0.0, 1.0);
  dark_.resize(n);
  for (int p = 0; p < n; ++p) {
    double d = spec_.dark_offset + spec_.dark_pattern * nd(fixed);
    if (spec_.detector == Detector::Silicon) d += (p % 2 ? 2.5 : -2.5);         // even/odd readout
    if (spec_.detector == Detector::InGaAs && (fixed() % 97) == 0) d += 300.0;  // hot pixels
    dark_[p] = d;
  }

  noise_.resize(NOISE_TABLE);
  for (auto& z : noise_) z = static_cast<float>(nd(rng_));
}

void SimDevice::set_source(SourceKind source, RamanSample sample) {
  const int n = spec_.pixels;
  rate_.assign(std::size_t(n), 0.0);
  const double laser_cm = 1e7 / RAMAN_LASER_NM;
  const double fwhm_cm_at_laser = spec_.inst_fwhm_nm * 1e7 / (RAMAN_LASER_NM * RAMAN_LASER_NM);
  for (int p = 0; p < n; ++p) {
    const double nm = wl_[p] + spec_.axis_error_nm;
    const double resp = detector_response(spec_.detector, nm);
    double e = 0.0;
    switch (source) {
      case SourceKind::Halogen:
      case SourceKind::Led:
      case SourceKind::Dark:
        e = continuum_irradiance(source, nm);
        rate_[p] = e * resp * gain_;
        break;
      case SourceKind::Mercury:
        e = line_irradiance(mercury_argon_lines(), nm, spec_.inst_fwhm_nm);
        rate_[p] = e * resp * gain_;
        break;
      case SourceKind::Raman:
        // Raman counts are given at the detector; only their spectral tilt follows the response.
        rate_[p] = raman_rate(sample, laser_cm - 1e7 / nm, fwhm_cm_at_laser) * resp / 0.9;
        break;
    }
  }
}

void SimDevice::expose(double integration_ms, std::vector<int>& out, double lit) {
  const int n = spec_.pixels;
  out.resize(n);
  const double t = std::max(integration_ms, 0.0);
  lit = std::clamp(lit, 0.0, 1.0);
  const double read2 = spec_.read_noise * spec_.read_noise;
  // A random window into the noise table keeps every frame's noise different.
  std::size_t k = rng_() & (NOISE_TABLE - 1);
  for (int p = 0; p < n; ++p) {
    const double signal = rate_[p] * t * lit;
    const double sigma = std::sqrt(read2 + spec_.shot_factor * signal);
    const double v = dark_[p] + signal + sigma * double(noise_[k]);
    k = (k + 1) & (NOISE_TABLE - 1);
    out[p] = v <= 0.0 ? 0 : v >= MAX_COUNTS ? MAX_COUNTS : int(std::lround(v));
  }
}

}  // namespace bl::driver
