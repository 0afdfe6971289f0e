#include "raman/raman_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "driver_frames.h"

#include "common/errors.h"

namespace bl {
namespace {

TEST(RamanShift, LaserLineRoundTrip) {
  const std::vector<double> wl{540.0, 547.0, 560.0};
  const auto shift = wl_to_raman_shift(wl, 532.0);
  EXPECT_NEAR(shift[1], 515.5, 0.05);
  EXPECT_NEAR(shift[1], (1.0 / 532.0 - 1.0 / 547.0) * 1e7, 1e-9);
  EXPECT_LT(shift[0], shift[1]);  // ascending wavelengths give ascending shifts
  EXPECT_LT(shift[1], shift[2]);
  const auto back = raman_shift_to_wl(shift, 532.0);
  for (size_t i = 0; i < wl.size(); ++i) EXPECT_NEAR(back[i], wl[i], 1e-9);
}

TEST(RamanShift, ShiftAtOrBeyondLaserWavenumberIsNaN) {
  const double limit = 1e7 / 532.0;
  const auto wl = raman_shift_to_wl(std::vector<double>{limit, limit + 10.0, 1000.0}, 532.0);
  EXPECT_TRUE(std::isnan(wl[0]));
  EXPECT_TRUE(std::isnan(wl[1]));
  EXPECT_FALSE(std::isnan(wl[2]));
}

TEST(RamanShift, InvalidInputsFailAsAWhole) {
  try {
    wl_to_raman_shift(std::vector<double>{500.0}, 0.0);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "激光波长必须 > 0，收到 0 nm");
  }
  try {
    wl_to_raman_shift(std::vector<double>{540.0, 0.0, 550.0}, 532.0);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "样品波长数组中含有 ≤ 0 的值，无法计算拉曼位移");
  }
  EXPECT_THROW(wl_to_raman_shift(std::vector<double>{-1.0}, 532.0), InvalidArgument);
  EXPECT_THROW(raman_shift_to_wl(std::vector<double>{100.0}, -532.5), InvalidArgument);
}

TEST(RamanShift, OffsetHelpers) {
  EXPECT_DOUBLE_EQ(compute_calibration_offset(518.0), 2.0);
  EXPECT_DOUBLE_EQ(compute_calibration_offset(521.5, 520.0), -1.5);
  const std::vector<double> s{100.0, 200.0};
  const auto moved = apply_offset(s, 2.0);
  EXPECT_EQ(moved, (std::vector<double>{102.0, 202.0}));
  EXPECT_EQ(s, (std::vector<double>{100.0, 200.0}));
}

// Gaussian line on a small flat background with a fixed pseudo-noise.
struct SiSpectrum {
  std::vector<double> shift, intensity;
};
SiSpectrum si_spectrum(double from, double to, double step, double centre, double height) {
  SiSpectrum s;
  int k = 0;
  for (double x = from; x <= to + 1e-9; x += step, ++k) {
    s.shift.push_back(x);
    const double noise = ((k * 7919) % 13) / 13.0 - 0.5;  // deterministic, std ≈ 0.3
    s.intensity.push_back(10.0 + noise + height * std::exp(-0.5 * std::pow((x - centre) / 3.0, 2)));
  }
  return s;
}

TEST(SiliconSearch, FindsRefinedLine) {
  const auto s = si_spectrum(300.0, 700.0, 1.0, 518.3, 1000.0);
  const auto pos = find_si_peak(s.shift, s.intensity);
  ASSERT_TRUE(pos.has_value());
  EXPECT_NEAR(*pos, 518.3, 0.1);
  EXPECT_NE(*pos, std::round(*pos));  // parabola refinement moved it off the grid
}

TEST(SiliconSearch, Refusals) {
  // Constant spectrum: zero noise.
  std::vector<double> shift, flat;
  for (int i = 0; i < 200; ++i) {
    shift.push_back(400.0 + i);
    flat.push_back(5.0);
  }
  EXPECT_FALSE(find_si_peak(shift, flat).has_value());

  // A line below 3 noise deviations: raw value / noise < 3 (noisy, zero-mean background).
  std::vector<double> weak(shift.size());
  for (size_t i = 0; i < shift.size(); ++i)
    weak[i] = (i % 2 ? 10.0 : -10.0) + (shift[i] == 520.0 ? 20.0 : 0.0);
  EXPECT_FALSE(find_si_peak(shift, weak).has_value());

  // Only 4 samples inside 500–540, even with a strong line.
  const std::vector<double> sparse_shift{400.0, 450.0, 505.0, 515.0, 520.0, 530.0, 600.0, 650.0};
  const std::vector<double> sparse_int{1.0, 2.0, 1.0, 50.0, 1000.0, 50.0, 2.0, 1.0};
  EXPECT_FALSE(find_si_peak(sparse_shift, sparse_int).has_value());
}

TEST(SiliconSearch, WindowBeyondAxisGivesUnrefinedHighestSample) {
  // Axis covers 510–640: the 500–540 window reaches below its start.
  const auto s = si_spectrum(510.0, 640.0, 1.0, 518.3, 1000.0);
  const auto pos = find_si_peak(s.shift, s.intensity);
  ASSERT_TRUE(pos.has_value());
  EXPECT_DOUBLE_EQ(*pos, 518.0);
}

// Silicon line (Lorentzian, FWHM 5 cm⁻¹) on a sloping fluorescence background
// with white noise of deviation sigma, on a `step` axis from 300 to 800 cm⁻¹.
SiSpectrum noisy_si(double centre, double height, double sigma, unsigned seed, double step = 1.0,
                    double slope = 0.5) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd(0.0, sigma);
  SiSpectrum s;
  for (double x = 300.0; x <= 800.0; x += step) {
    s.shift.push_back(x);
    const double d = x - centre;
    s.intensity.push_back(2000.0 + slope * (x - 300.0) + nd(rng) + height * 6.25 / (d * d + 6.25));
  }
  return s;
}

TEST(SiliconSearch, FindsTheLineAtEverySnrAndOffset) {
  for (const double centre : {505.5, 514.2, 517.0, 520.0, 523.7, 531.3}) {
    for (const double snr : {8.0, 20.0, 50.0, 200.0, 1000.0}) {
      for (const double step : {1.0, 2.1}) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
          const auto s = noisy_si(centre, snr * 5.0, 5.0, seed, step);
          const auto pos = find_si_peak(s.shift, s.intensity);
          ASSERT_TRUE(pos.has_value()) << centre << " snr " << snr << " step " << step << " seed " << seed;
          // The calibration offset is 520 − found, so its error is the position's;
          // the three-point vertex needs a clear line on the coarser axis.
          if (snr >= 200.0 || (snr >= 50.0 && step < 2.0)) {
            EXPECT_NEAR(compute_calibration_offset(*pos), 520.0 - centre, 0.3)
                << centre << " snr " << snr << " step " << step << " seed " << seed;
          }
        }
      }
    }
  }
}

TEST(SiliconSearch, NoLineInNoiseOrCarbonSpectra) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    for (const double slope : {0.0, 0.5, -3.0}) {
      const auto s = noisy_si(520.0, 0.0, 5.0, seed, 1.0, slope);
      EXPECT_FALSE(find_si_peak(s.shift, s.intensity).has_value()) << "seed " << seed << " slope " << slope;
    }
  }
  // Carbon: D and G bands far away, a strong curved fluorescence through the window.
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, 8.0);
    std::vector<double> x, y;
    for (double v = 100.0; v <= 3200.0; v += 1.7) {
      x.push_back(v);
      y.push_back(5000.0 * std::exp(-std::pow((v - 2600.0) / 1700.0, 2)) +
                  40000.0 / (1.0 + std::pow((v - 1580.0) / 10.0, 2)) +
                  2000.0 / (1.0 + std::pow((v - 1350.0) / 20.0, 2)) + nd(rng));
    }
    EXPECT_FALSE(find_si_peak(x, y).has_value()) << "seed " << seed;
  }
}

// The driver's Raman bench reports wavelengths 0.09 nm short, so the wafer's
// line reads about 3 cm⁻¹ low; carbon samples have no line near 520 cm⁻¹.
TEST(SiliconSearch, DriverRamanFrames) {
  using namespace bl::driver;
  const DeviceSpec spec = raman_device_spec();
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    for (const RamanSample sample : {RamanSample::Silicon, RamanSample::Graphite, RamanSample::Defective,
                                     RamanSample::Graphene, RamanSample::Nanotube}) {
      const auto f = bl::test::driver_frame(spec, SourceKind::Raman, seed, 100.0, 1, sample);
      const auto shift = wl_to_raman_shift(f.wl, RAMAN_LASER_NM);
      const auto pos = find_si_peak(shift, f.net);
      if (sample == RamanSample::Silicon) {
        ASSERT_TRUE(pos.has_value()) << "seed " << seed;
        const double true_error =
            1e7 * spec.axis_error_nm / std::pow(1e7 / (1e7 / RAMAN_LASER_NM - 520.0), 2);
        EXPECT_NEAR(compute_calibration_offset(*pos), true_error, 0.3) << "seed " << seed;
      } else {
        EXPECT_FALSE(pos.has_value())
            << static_cast<int>(sample) << " seed " << seed << " at " << pos.value_or(0);
      }
    }
  }
}

}  // namespace
}  // namespace bl
