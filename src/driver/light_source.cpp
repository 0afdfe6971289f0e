// Simulated light sources: halogen lamp, white LED, mercury-argon lamp, Raman samples.
#include "light_source.h"

#include <algorithm>
#include <cmath>

namespace bl::driver {

namespace {

constexpr double PI = 3.14159265358979323846;
// Second radiation constant hc/k in nm·K.
constexpr double C2_NM_K = 1.438776877e7;
// Peak irradiance of the simulated lamp at the fibre input, μW/cm²/nm.
constexpr double HALOGEN_PEAK = 12.0;

double planck_shape(double nm, double kelvin) {
  const double x = C2_NM_K / (nm * kelvin);
  if (x > 700.0) return 0.0;
  return 1.0 / (std::pow(nm, 5.0) * std::expm1(x));
}

double gauss(double x, double centre, double sigma) {
  const double d = (x - centre) / sigma;
  return std::exp(-0.5 * d * d);
}

// Peak-normalised Lorentzian with the given FWHM.
double lorentz(double x, double centre, double fwhm) {
  const double g = 0.5 * fwhm;
  const double d = x - centre;
  return g * g / (d * d + g * g);
}

struct Band {
  double centre_cm;
  double fwhm_cm;
  double amp;  // counts per ms at the peak before the instrument broadens it
};

struct SampleModel {
  std::vector<Band> bands;
  double fluorescence;  // counts per ms of the broad background at its maximum
};

// Band positions, widths and ratios of the typical materials: silicon wafer,
// highly ordered graphite (tiny D, broad two-component 2D), defective carbon
// (strong D, broad G with D' shoulder), single-layer graphene (2D/G ≈ 2.5, 2D
// ≈ 30 cm⁻¹) and single-wall nanotubes (RBM near 186 cm⁻¹, split G).
const SampleModel& sample_model(RamanSample s) {
  static const SampleModel silicon{{{520.0, 3.5, 40.0}, {302.0, 25.0, 0.5}, {960.0, 60.0, 1.4}}, 0.6};
  static const SampleModel graphite{{{1350.0, 40.0, 1.0},
                                     {1581.0, 16.0, 24.0},
                                     {2687.0, 48.0, 3.2},
                                     {2724.0, 34.0, 6.4},
                                     {3245.0, 30.0, 0.8}},
                                    1.5};
  static const SampleModel defective{{{1348.0, 62.0, 22.0},
                                      {1592.0, 58.0, 20.0},
                                      {1620.0, 30.0, 5.0},
                                      {2690.0, 120.0, 3.0},
                                      {2935.0, 110.0, 2.6}},
                                     6.0};
  static const SampleModel graphene{
      {{1345.0, 22.0, 0.5}, {1583.0, 14.0, 10.0}, {2679.0, 30.0, 25.0}, {3243.0, 18.0, 0.4}}, 1.0};
  static const SampleModel nanotube{{{186.0, 6.0, 14.0},
                                     {1340.0, 40.0, 2.0},
                                     {1570.0, 26.0, 9.0},
                                     {1592.0, 13.0, 26.0},
                                     {2678.0, 48.0, 12.0}},
                                    2.0};
  switch (s) {
    case RamanSample::Silicon:
      return silicon;
    case RamanSample::Graphite:
      return graphite;
    case RamanSample::Defective:
      return defective;
    case RamanSample::Graphene:
      return graphene;
    case RamanSample::Nanotube:
      return nanotube;
  }
  return silicon;
}

}  // namespace

bool parse_source_kind(const std::string& text, SourceKind& out) {
  if (text == "halogen")
    out = SourceKind::Halogen;
  else if (text == "led")
    out = SourceKind::Led;
  else if (text == "mercury")
    out = SourceKind::Mercury;
  else if (text == "raman")
    out = SourceKind::Raman;
  else if (text == "dark")
    out = SourceKind::Dark;
  else
    return false;
  return true;
}

bool parse_raman_sample(const std::string& text, RamanSample& out) {
  if (text == "silicon")
    out = RamanSample::Silicon;
  else if (text == "graphite")
    out = RamanSample::Graphite;
  else if (text == "defective")
    out = RamanSample::Defective;
  else if (text == "graphene")
    out = RamanSample::Graphene;
  else if (text == "nanotube")
    out = RamanSample::Nanotube;
  else
    return false;
  return true;
}

double continuum_irradiance(SourceKind kind, double nm) {
  if (nm <= 0.0) return 0.0;
  switch (kind) {
    case SourceKind::Halogen: {
      // Wien's law: the maximum of the curve sits at 2.898e6 / T nm.
      static const double peak = planck_shape(2.897771955e6 / HALOGEN_KELVIN, HALOGEN_KELVIN);
      return HALOGEN_PEAK * planck_shape(nm, HALOGEN_KELVIN) / peak;
    }
    case SourceKind::Led:
      // Blue InGaN die plus the broad yellow phosphor; nothing beyond about 800 nm.
      return 9.0 * gauss(nm, 452.0, 9.0) + 5.5 * gauss(nm, 562.0, 52.0) + 1.2 * gauss(nm, 640.0, 45.0);
    default:
      return 0.0;
  }
}

const std::vector<EmissionLine>& mercury_argon_lines() {
  static const std::vector<EmissionLine> lines{
      {253.65, 30.0}, {296.73, 3.0},  {302.15, 2.5},  {313.16, 6.0},  {334.15, 2.0},  {365.02, 9.0},
      {404.66, 7.0},  {407.78, 1.2},  {435.83, 13.0}, {546.07, 12.0}, {576.96, 3.2},  {579.07, 3.5},
      {696.54, 2.0},  {706.72, 1.6},  {727.29, 0.8},  {738.40, 1.5},  {750.39, 3.2},  {763.51, 5.0},
      {772.38, 2.0},  {794.82, 1.9},  {800.62, 2.0},  {811.53, 4.5},  {826.45, 2.3},  {842.46, 2.6},
      {852.14, 1.3},  {866.79, 0.6},  {912.30, 3.2},  {922.45, 1.6},  {965.78, 2.0},  {1013.98, 2.5},
      {1047.01, 0.5}, {1128.74, 1.2}, {1148.81, 0.6}, {1331.32, 0.8}, {1336.71, 1.1}, {1357.02, 1.6},
      {1367.35, 1.2}, {1371.86, 0.6}, {1409.36, 0.5}, {1505.65, 0.5}, {1529.58, 1.6}, {1692.02, 0.8}};
  return lines;
}

double line_irradiance(const std::vector<EmissionLine>& lines, double nm, double fwhm_nm) {
  const double sigma = fwhm_nm / 2.354820045;
  const double norm = 1.0 / (sigma * std::sqrt(2.0 * PI));
  double e = 0.0;
  for (const auto& l : lines) {
    const double d = nm - l.nm;
    if (std::fabs(d) > 8.0 * sigma) continue;
    e += l.flux * norm * std::exp(-0.5 * d * d / (sigma * sigma));
  }
  return e;
}

double raman_rate(RamanSample sample, double shift_cm, double inst_fwhm_cm) {
  const SampleModel& m = sample_model(sample);
  double r = 0.0;
  for (const auto& b : m.bands) {
    const double w = std::sqrt(b.fwhm_cm * b.fwhm_cm + inst_fwhm_cm * inst_fwhm_cm);
    // Broadening spreads the band: keep its area, lower its peak.
    r += b.amp * (b.fwhm_cm / w) * lorentz(shift_cm, b.centre_cm, w);
  }
  // Fluorescence: a broad hump rising towards longer wavelengths.
  r += m.fluorescence * (0.35 + 0.65 * gauss(shift_cm, 2600.0, 1700.0));
  // Long-pass edge filter in front of the slit: blocks the laser, opens near 90 cm⁻¹.
  const double edge = 1.0 / (1.0 + std::exp(-(shift_cm - 90.0) / 9.0));
  r *= edge;
  // What leaks through the filter of the laser line itself.
  r += 25.0 * gauss(shift_cm, 0.0, std::max(inst_fwhm_cm, 2.0) / 2.354820045);
  return r;
}

}  // namespace bl::driver
