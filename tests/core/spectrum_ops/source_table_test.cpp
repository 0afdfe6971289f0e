// Light-source classification on a table of realistic lamps seen through the
// substitute driver's detectors: halogen lamps of 2000–3200 K, white LEDs of
// several phosphors, a mercury-argon lamp, a xenon arc and a deuterium lamp,
// on the full 200–1100 nm VIS axis (1 % and 2 % white noise) and through the
// detectors' response and noise on the calibrated 350–1100 nm range and
// stitched with the NIR detector, well exposed and dim.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "driver_frames.h"
#include "light_source.h"
#include "spectrum_ops/source_classification.h"
#include "spectrum_ops/spectral_stitching.h"

namespace {

using bl::driver::DeviceSpec;

double gauss(double x, double c, double sigma) {
  return std::exp(-0.5 * (x - c) * (x - c) / (sigma * sigma));
}

double planck(double nm, double kelvin) {
  const double x = 1.438776877e7 / (nm * kelvin);
  return x > 700.0 ? 0.0 : 1.0 / (std::pow(nm * 1e-3, 5.0) * std::expm1(x));
}

// Discrete lines seen with an instrument line width (Gaussian FWHM, nm).
double lines(const std::vector<std::pair<double, double>>& l, double nm, double fwhm) {
  double e = 0.0;
  const double s = fwhm / 2.354820045;
  for (const auto& [c, flux] : l) e += flux * gauss(nm, c, s) / (s * 2.5066282746);
  return e;
}

struct Source {
  std::string name;
  std::function<double(double nm, double fwhm)> irradiance;
  std::set<std::string> accepted;  // classes that are right for it
};

std::vector<Source> sources() {
  std::vector<Source> out;
  for (const double k : {2000.0, 2200.0, 2400.0, 2800.0, 3200.0}) {
    out.push_back({"halogen " + std::to_string(int(k)) + " K",
                   [k](double nm, double) { return planck(nm, k); },
                   {"continuous"}});
  }
  out.push_back({"white LED (driver)",
                 [](double nm, double) {
                   return 9.0 * gauss(nm, 452, 9) + 5.5 * gauss(nm, 562, 52) + 1.2 * gauss(nm, 640, 45);
                 },
                 {"led"}});
  out.push_back({"cool white LED",
                 [](double nm, double) { return 10.0 * gauss(nm, 448, 9) + 5.0 * gauss(nm, 550, 48); },
                 {"led"}});
  out.push_back({"warm white LED",
                 [](double nm, double) {
                   return 3.0 * gauss(nm, 452, 9) + 5.0 * gauss(nm, 600, 50) + 2.0 * gauss(nm, 650, 28);
                 },
                 {"led"}});
  out.push_back({"high-CRI LED",
                 [](double nm, double) {
                   return 5.0 * gauss(nm, 450, 9) + 4.0 * gauss(nm, 525, 30) + 5.0 * gauss(nm, 630, 38);
                 },
                 {"led"}});
  out.push_back({"Hg-Ar lamp",
                 [](double nm, double fwhm) {
                   return bl::driver::line_irradiance(bl::driver::mercury_argon_lines(), nm, fwhm);
                 },
                 {"mercury"}});
  // Short-arc xenon: a continuum near 6000 K with the Xe I lines of 820–1000 nm
  // and weaker blue lines standing on it.
  out.push_back({"xenon arc",
                 [](double nm, double fwhm) {
                   static const std::vector<std::pair<double, double>> xe{
                       {450.1, 0.4}, {462.4, 0.6}, {467.1, 0.8}, {473.4, 0.4}, {823.2, 6.0},
                       {828.0, 4.0}, {834.7, 1.5}, {840.9, 2.5}, {881.9, 5.0}, {895.2, 2.5},
                       {904.5, 2.0}, {916.3, 2.0}, {980.0, 1.6}, {992.3, 2.4}};
                   return planck(nm, 6000.0) / planck(600.0, 6000.0) + lines(xe, nm, fwhm);
                 },
                 // Its continuum stays above 8 % of the maximum over the whole
                 // axis, and such a spectrum is continuous whatever its lines
                 // (the first rule of the chain, kept on purpose).
                 {"xenon", "continuous"}});
  // Deuterium: a UV continuum falling through the visible, Balmer lines on it.
  out.push_back(
      {"D2 lamp",
       [](double nm, double fwhm) {
         return std::exp(-(nm - 200.0) / 55.0) + 0.02 + lines({{486.0, 0.15}, {656.1, 0.6}}, nm, fwhm);
       },
       {"continuous", "xenon"}});
  return out;
}

// Calibrated irradiance of a source on a device: counts = E·response·gain·t
// with the device's shot and read noise, dark-subtracted, divided back by the
// calibration. The exposure puts the source's brightest pixel at `peak_counts`.
const std::vector<double>& device_axis(const DeviceSpec& spec) {
  static std::map<std::string, std::vector<double>> axes;
  auto it = axes.find(spec.model);
  if (it == axes.end()) {
    const bl::driver::SimDevice dev(spec, bl::driver::SourceKind::Dark, bl::driver::RamanSample::Silicon, 0);
    it = axes.emplace(spec.model, dev.wavelengths()).first;
  }
  return it->second;
}

bl::test::DriverFrame expose(const Source& src, const DeviceSpec& spec, double peak_counts, std::mt19937& rng,
                             double from_nm, double to_nm) {
  const std::vector<double>& axis = device_axis(spec);
  std::vector<double> rate;
  double top = 0.0;
  for (double nm : axis) {
    rate.push_back(src.irradiance(nm, spec.inst_fwhm_nm) * bl::driver::detector_response(spec.detector, nm));
    top = std::max(top, rate.back());
  }
  std::normal_distribution<double> nd(0.0, 1.0);
  bl::test::DriverFrame f;
  for (size_t i = 0; i < rate.size(); ++i) {
    const double nm = axis[i];
    if (nm < from_nm || nm > to_nm) continue;
    const double signal = rate[i] / top * peak_counts;
    const double sigma = std::sqrt(2.0 * spec.read_noise * spec.read_noise + spec.shot_factor * signal);
    const double net = std::round(signal + sigma * nd(rng));
    f.wl.push_back(nm);
    f.net.push_back(net / bl::driver::detector_response(spec.detector, nm));
  }
  return f;
}

struct Tally {
  std::map<std::string, int> got;
  int total = 0, right = 0;
};

std::string summary(const Tally& t) {
  std::ostringstream o;
  for (const auto& [k, n] : t.got) o << k << " " << n << " ";
  return o.str();
}

TEST(SourceTable, EveryLampIsClassifiedAsWhatItIs) {
  const DeviceSpec vis = bl::driver::vis_device_spec(), nir = bl::driver::nir_device_spec();
  std::ostringstream table;
  int wrong = 0;
  for (const Source& src : sources()) {
    // Row per (source, view): VIS 200–1100 nm, VIS calibrated 350–1100 nm, stitched 350–1700 nm.
    for (const char* view : {"vis 200-1100", "vis 350-1100", "stitched"}) {
      for (const double peak : {35000.0, 4000.0}) {
        Tally t;
        for (unsigned seed = 1; seed <= 4; ++seed) {
          std::mt19937 rng(seed * 7919u + static_cast<unsigned>(peak));
          std::string cls;
          if (std::string(view) == "stitched") {
            const auto v = expose(src, vis, peak, rng, 350.0, 1100.0);
            const auto n = expose(src, nir, peak, rng, 900.0, 1700.0);
            bl::StitchChannel a, b;
            a.wavelengths = v.wl;
            a.intensities = v.net;
            b.wavelengths = n.wl;
            b.intensities = n.net;
            bl::StitchConfig cfg;
            cfg.use_lamp_shape_ref = false;
            const auto r = bl::stitch_spectrum(a, b, cfg);
            cls = bl::detect_source_type_from_stitched(r.wl, r.intensities);
          } else if (std::string(view) == "vis 350-1100") {
            const auto v = expose(src, vis, peak, rng, 350.0, 1100.0);
            cls = bl::detect_source_type_from_vis(v.wl, v.net);
          } else {
            // A calibration reaching 200 nm: white noise of 1 % (well exposed)
            // or 2 % (dim) of the maximum on the irradiance.
            std::vector<double> e;
            for (double nm : device_axis(vis)) e.push_back(src.irradiance(nm, vis.inst_fwhm_nm));
            const double top = *std::max_element(e.begin(), e.end());
            std::normal_distribution<double> nd(0.0, (peak > 10000.0 ? 0.01 : 0.02) * top);
            for (double& v : e) v += nd(rng);
            cls = bl::detect_source_type_from_vis(device_axis(vis), e);
          }
          ++t.got[cls];
          ++t.total;
          t.right += src.accepted.count(cls) > 0;
        }
        table << src.name << " | " << view << " | peak " << peak << " | " << t.right << "/" << t.total
              << " | " << summary(t) << "\n";
        wrong += t.total - t.right;
      }
    }
  }
  // The driver's own lamps, frames as the pipeline calibrates them.
  using bl::driver::SourceKind;
  const bl::IrrEntry vis_irr = bl::test::driver_irr(vis), nir_irr = bl::test::driver_irr(nir);
  for (const auto& [kind, name, want] : {std::tuple{SourceKind::Halogen, "driver halogen", "continuous"},
                                         std::tuple{SourceKind::Led, "driver LED", "led"},
                                         std::tuple{SourceKind::Mercury, "driver Hg-Ar", "mercury"}}) {
    for (const char* view : {"vis 350-1100", "stitched"}) {
      for (const double ms : {20.0, 100.0}) {
        Tally t;
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
          const auto v = bl::test::calibrated(bl::test::driver_frame(vis, kind, seed, ms), vis_irr, ms);
          std::string cls;
          if (std::string(view) == "stitched") {
            const auto n =
                bl::test::calibrated(bl::test::driver_frame(nir, kind, seed + 100, ms), nir_irr, ms);
            bl::StitchChannel a, b;
            a.wavelengths = v.wl;
            a.intensities = v.net;
            b.wavelengths = n.wl;
            b.intensities = n.net;
            bl::StitchConfig cfg;
            cfg.use_lamp_shape_ref = false;
            const auto r = bl::stitch_spectrum(a, b, cfg);
            cls = bl::detect_source_type_from_stitched(r.wl, r.intensities);
          } else {
            cls = bl::detect_source_type_from_vis(v.wl, v.net);
          }
          ++t.got[cls];
          ++t.total;
          t.right += cls == want;
        }
        table << name << " | " << view << " | " << ms << " ms | " << t.right << "/" << t.total << " | "
              << summary(t) << "\n";
        wrong += t.total - t.right;
      }
    }
  }
  std::cerr << table.str();
  EXPECT_EQ(wrong, 0) << table.str();
}

}  // namespace
