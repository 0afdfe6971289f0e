// Area under a spectrum between two wavelengths.
#pragma once

#include <span>
#include <string>

namespace bl {

/// Trapezoid integral of a band.
struct BandIntegrationResult {
  double wl_start = 0.0;  ///< first wavelength inside the band
  double wl_end = 0.0;    ///< last wavelength inside the band
  double integral = 0.0;
  std::string unit;       ///< "count·nm" or "µW/cm²"
  std::string data_type;  ///< "count", "irradiance" or the type passed in
  int point_count = 0;
  std::string method = "trapezoid";

  double total_irradiance() const { return integral; }
};

/// Trapezoid rule over the samples with wl_start <= wl <= wl_end (band ends are
/// not interpolated, values are used as they are). data_type "auto" means
/// "count" when the band's largest value exceeds 5000, else "irradiance".
/// Throws InvalidArgument when wl_start >= wl_end or fewer than 2 samples fall
/// inside.
BandIntegrationResult integrate_band(std::span<const double> wl, std::span<const double> values,
                                     double wl_start, double wl_end, const std::string& data_type = "auto");

}  // namespace bl
