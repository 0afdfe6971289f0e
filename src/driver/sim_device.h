// One simulated spectrometer: wavelength axis, detector response, dark pattern, noise.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "light_source.h"

namespace bl::driver {

enum class Detector { Silicon, InGaAs, CooledCcd };

struct DeviceSpec {
  std::string model;
  std::string serial;
  int pixels = 0;
  // Axis λ(x) = start + span·x + bow·x·(x − 1) with x = pixel / (pixels − 1):
  // a gently curved dispersion like a real grating calibration.
  double wl_start = 0.0;
  double wl_span = 0.0;
  double wl_bow = 0.0;
  Detector detector = Detector::Silicon;
  double halogen_peak_counts = 40000.0;  // brightest pixel of the lamp at 100 ms
  double dark_offset = 1000.0;
  double dark_pattern = 8.0;  // σ of the fixed per-pixel dark pattern, counts
  double read_noise = 6.0;    // σ, counts
  double shot_factor = 0.5;   // variance per count of signal
  double inst_fwhm_nm = 1.3;  // line width of the instrument
  bool tec = false;
  // Raman bench: the reported axis sits this far below the true wavelengths,
  // so a silicon wafer reads a few cm⁻¹ low until it is calibrated.
  double axis_error_nm = 0.0;
};

// The devices this driver simulates.
DeviceSpec vis_device_spec();
DeviceSpec nir_device_spec();
DeviceSpec raman_device_spec();
DeviceSpec network_device_spec();

// Quantum efficiency × grating efficiency of a detector, 0–1.
double detector_response(Detector d, double nm);

inline constexpr int MAX_COUNTS = 65535;

class SimDevice {
 public:
  SimDevice(DeviceSpec spec, SourceKind source, RamanSample sample, std::uint64_t seed);

  const DeviceSpec& spec() const { return spec_; }
  const std::vector<double>& wavelengths() const { return wl_; }
  const std::vector<double>& dark() const { return dark_; }
  // Noise-free signal of the current source in counts per ms of integration.
  const std::vector<double>& rate() const { return rate_; }
  // Counts per ms per μW/cm²/nm at unit response: ties counts to irradiance.
  double gain() const { return gain_; }

  // What the device looks at from now on; the dark pattern and the noise
  // stream stay, as they belong to the sensor.
  void set_source(SourceKind source, RamanSample sample);

  // One exposure: dark + signal + shot and read noise, rounded, clipped to
  // 0–65535. `lit` is the share of the exposure during which light reached
  // the fibre (0 with the shutter closed throughout, 1 with it open).
  void expose(double integration_ms, std::vector<int>& out, double lit = 1.0);

 private:
  DeviceSpec spec_;
  std::vector<double> wl_;
  std::vector<double> dark_;
  std::vector<double> rate_;
  std::vector<float> noise_;  // pre-drawn standard normal values
  double gain_ = 1.0;
  std::mt19937_64 rng_;
};

}  // namespace bl::driver
