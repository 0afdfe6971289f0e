// Light-source metrics of a spectral irradiance: tristimulus values and
// chromaticities, illuminance, irradiance, photon flux, CCT and Duv, colour
// rendering, peak / centroid / dominant wavelength and purity.
//
// Integration: the measured samples are joined by straight lines; samples
// with a non-finite wavelength or value are dropped, and a step wider than
// MEASURED_GAP_MIN_NM (and three median steps) is a gap that counts zero.
// The CIE sums run over the 1-nm grid 360–830 nm, the spectrum entering as
// its mean over each 1-nm bin (so narrow lines keep their energy) and the
// CIE 5-nm tables linearly interpolated. Band integrals (380–780 nm,
// 400–700 nm, the measured range) are exact over the straight-line
// interpolant.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bl {

struct LightMetricsOptions {
  int observer = 2;  ///< 2 (CIE 1931) or 10 (CIE 1964) for X, Y, Z and the chromaticities
  /// The values are irradiance in μW/cm²/nm. Otherwise they are read as a
  /// relative spectrum: X, Y, Z are scaled to Y = 100 and the absolute
  /// quantities are not given.
  bool absolute = true;
  double white_x = 1.0 / 3.0;  ///< achromatic point of the dominant wavelength
  double white_y = 1.0 / 3.0;
};

struct LightMetrics {
  int observer = 2;
  bool absolute = true;
  double X = 0.0, Y = 0.0, Z = 0.0;                   ///< absolute: Y in lx for the 2° observer
  double x = 0.0, y = 0.0;                            ///< CIE 1931 (or 1964) chromaticity
  double u_prime = 0.0, v_prime = 0.0;                ///< CIE 1976 UCS
  double u = 0.0, v = 0.0;                            ///< CIE 1960 UCS (2° observer, as CCT uses)
  std::optional<double> cct_k, duv;                   ///< absent outside 1000–100000 K or |Duv| > 0.05
  std::optional<double> cri_ra;                       ///< CIE 13.3 Ra, with the CCT
  std::optional<std::array<double, 14>> cri_r;        ///< R1–R14
  std::optional<double> illuminance_lux;              ///< absolute only
  std::optional<double> irradiance_w_m2;              ///< 380–780 nm, absolute only
  std::optional<double> irradiance_total_w_m2;        ///< over the measured range, absolute only
  std::optional<double> photon_umol_m2_s;             ///< over the measured range, absolute only
  std::optional<double> ppfd_umol_m2_s;               ///< 400–700 nm, absolute only
  double peak_nm = 0.0;                               ///< greatest sample within 360–830 nm
  double centroid_nm = 0.0;                           ///< ∫λE / ∫E over 360–830 nm
  std::optional<double> fwhm_nm;                      ///< of the band around the peak
  std::optional<double> dominant_nm;                  ///< negative: complementary wavelength
  double purity = 0.0;                                ///< excitation purity
  bool complete = true;                               ///< 380–780 nm fully measured
  std::vector<std::pair<double, double>> missing_nm;  ///< the unmeasured parts of 380–780 nm
  std::vector<std::string> notes;                     ///< Chinese remarks on the result
};

/// Metrics of (wl in nm, values). Throws InvalidArgument with a Chinese
/// message when the lengths differ, the observer is not 2 or 10, or the
/// spectrum has no positive part within 380–780 nm.
LightMetrics light_metrics(std::span<const double> wl, std::span<const double> values,
                           const LightMetricsOptions& options = {});

/// Dominant wavelength (negative: complementary) and excitation purity of
/// chromaticity (x, y) against the achromatic point, on the spectral locus
/// 380–700 nm of the observer closed by the purple line. No wavelength when
/// the point is the achromatic point.
std::pair<std::optional<double>, double> dominant_wavelength(double x, double y, int observer, double white_x,
                                                             double white_y);

/// Options for a spectrum of the given data type (SpectrumData::data_type):
/// irradiance is absolute, counts and R/T/A are relative. A Raman spectrum
/// has no wavelength axis to measure light on: InvalidArgument.
LightMetricsOptions light_metrics_options_for(const std::string& data_type, int observer = 2);

/// How much of 380–780 nm an ascending axis spans, nm: the caller of a frame
/// of several channels measures the one that spans most.
double visible_span_nm(std::span<const double> wl);

/// "380.0–420.0 nm" style text of a range.
std::string range_text(double lo, double hi);

}  // namespace bl
