// Spectra to write and compare in the exchange-format tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

namespace bl::test {

// A grating spectrometer's axis: a polynomial of the pixel, not equally spaced.
inline std::vector<double> device_axis(std::size_t n, double start = 340.125) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i);
    // The spacing shrinks from about 0.387 at the first pixel to about 0.303 at pixel 2047, so the
    // axis still ascends but no single step describes it.
    x[i] = start + 0.3871 * p - 2.1e-5 * p * p + 1.3e-10 * p * p * p;
  }
  return x;
}

inline std::vector<double> even_axis(std::size_t n, double start, double step) {
  std::vector<double> x(n);
  // Multiplying by the index avoids the rounding that repeated addition would build up: 2048
  // points from 340 in steps of 0.25 end at exactly 851.75.
  for (std::size_t i = 0; i < n; ++i) x[i] = start + step * static_cast<double>(i);
  return x;
}

// Two Gaussian peaks stand on a floor of 0.2 times scale, with a ripple from 0 to 0.75 that
// repeats after seven samples. The ripple is not scaled, so it dominates when scale is 1e-3.
inline std::vector<double> lamp_values(const std::vector<double>& x, double scale = 1000.0) {
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    y[i] = scale * (0.2 + std::exp(-std::pow((x[i] - 546.07) / 3.0, 2)) +
                    0.5 * std::exp(-std::pow((x[i] - 435.8) / 2.0, 2))) +
           0.125 * static_cast<double>(i % 7);
  return y;
}

// The ccd temperature is not set here; a test that needs one sets it on the result.
inline FileDeviceInfo device(const std::string& name, const std::string& serial) {
  FileDeviceInfo d;
  d.name = name;
  d.serial_number = serial;
  d.type_name = "暗参考扣除";
  d.pixel_number = 2048;
  d.integration_time = 12.5;
  d.average = 4;
  d.boxer = 2;
  d.measurement_type = "Irradiance";
  d.stamp_time = "2025-03-01 10:15:30";
  return d;
}

inline SpectrumData spectrum(const std::string& label, std::vector<double> x, std::vector<double> y,
                             const std::string& data_type = "count", bool with_device = true) {
  SpectrumData s;
  s.wavelengths = std::move(x);
  s.intensities = std::move(y);
  s.label = label;
  s.data_type = data_type;
  if (data_type == "irradiance") s.y_unit = "Irradiance [\xCE\xBCW/cm\xC2\xB2/nm]";
  if (with_device) s.device_info = device(label, "S100");
  return s;
}

// Same axis, values within `rel` of the largest value, same metadata.
inline void expect_same(const SpectrumData& want, const SpectrumData& got, double rel, double x_tol = 1e-9) {
  SCOPED_TRACE("spectrum " + want.label);
  EXPECT_EQ(want.label, got.label);
  EXPECT_EQ(want.data_type, got.data_type);
  EXPECT_EQ(want.y_unit, got.y_unit);
  // The sizes must be asserted before the loops index both sides. A failed ASSERT leaves this
  // helper only, and the calling test carries on.
  ASSERT_EQ(want.wavelengths.size(), got.wavelengths.size());
  ASSERT_EQ(got.intensities.size(), got.wavelengths.size());
  double top = 0;
  // NaN and infinite samples are left out, or the tolerance derived from the largest value would
  // be useless.
  for (double v : want.intensities)
    if (std::isfinite(v)) top = std::max(top, std::abs(v));
  for (std::size_t i = 0; i < want.wavelengths.size(); ++i) {
    // The axis tolerance is relative but never below x_tol itself: at 500 nm the default allows
    // 5e-7.
    ASSERT_NEAR(want.wavelengths[i], got.wavelengths[i], x_tol * std::max(1.0, std::abs(want.wavelengths[i])))
        << "point " << i;
    // NaN compares unequal even to itself, so a missing sample is checked by kind: it must come
    // back as NaN.
    if (std::isnan(want.intensities[i])) {
      ASSERT_TRUE(std::isnan(got.intensities[i])) << "point " << i;
    } else {
      // With rel at 0 the tolerance is 0 and the values must match exactly. The 1e-300 floor keeps
      // the tolerance above zero for an all-zero spectrum when rel is not 0.
      ASSERT_NEAR(want.intensities[i], got.intensities[i], rel * std::max(top, 1e-300)) << "point " << i;
    }
  }
  // Presence must agree before either side is dereferenced. The device name is not compared below.
  ASSERT_EQ(want.device_info.has_value(), got.device_info.has_value());
  if (!want.device_info) return;
  const FileDeviceInfo& a = *want.device_info;
  const FileDeviceInfo& b = *got.device_info;
  EXPECT_EQ(a.serial_number, b.serial_number);
  EXPECT_EQ(a.type_name, b.type_name);
  EXPECT_EQ(a.pixel_number, b.pixel_number);
  EXPECT_DOUBLE_EQ(a.integration_time, b.integration_time);
  EXPECT_EQ(a.average, b.average);
  EXPECT_EQ(a.boxer, b.boxer);
  EXPECT_EQ(a.measurement_type, b.measurement_type);
  EXPECT_EQ(a.stamp_display(), b.stamp_display());
  EXPECT_EQ(a.ccd_temp, b.ccd_temp);
}

}  // namespace bl::test
