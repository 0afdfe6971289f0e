// Simulated light sources: what arrives at the fibre input of a spectrometer.
#pragma once

#include <string>
#include <vector>

namespace bl::driver {

enum class SourceKind { Halogen, Led, Mercury, Raman, Dark };
enum class RamanSample { Silicon, Graphite, Defective, Graphene, Nanotube };

// Laser of the Raman scenario and the colour temperature of the lamp.
inline constexpr double RAMAN_LASER_NM = 532.0;
inline constexpr double HALOGEN_KELVIN = 3000.0;

bool parse_source_kind(const std::string& text, SourceKind& out);
bool parse_raman_sample(const std::string& text, RamanSample& out);

// Spectral irradiance in μW/cm²/nm at wavelength `nm` for the continuum
// sources (halogen, LED, dark). Line sources go through `line_irradiance`.
double continuum_irradiance(SourceKind kind, double nm);

// Emission line of a discharge lamp: centre in nm and integrated flux in μW/cm².
struct EmissionLine {
  double nm;
  double flux;
};
const std::vector<EmissionLine>& mercury_argon_lines();

// Irradiance of a line source seen through an instrument whose line shape is a
// Gaussian of the given FWHM (nm): the flux of every line is spread over it.
double line_irradiance(const std::vector<EmissionLine>& lines, double nm, double fwhm_nm);

// Raman spectrum of a sample excited at RAMAN_LASER_NM, in counts per ms at the
// detector, as a function of the true Raman shift (cm⁻¹). `inst_fwhm_cm` is the
// spectrometer's resolution; the edge filter and the laser leak are included.
double raman_rate(RamanSample sample, double shift_cm, double inst_fwhm_cm);

}  // namespace bl::driver
