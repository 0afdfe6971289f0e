// Carbon analysis on seeded noisy spectra: no band or material is read from
// noise, clean graphite and graphene are never nanotubes, nanotubes down to a
// peak-to-noise of 10 are always found, and the same holds on the substitute
// driver's own Raman frames.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "driver_frames.h"
#include "raman/identification/carbon_quality.h"
#include "raman/raman_ops.h"

namespace bl {
namespace {

// Generates spectra with known content, runs carbon analysis on them and checks material, bands
// and nanotube diameter. Synthetic spectra are sums of Lorentzian lines plus seeded noise,
// analysed with preprocessing on and off. The last test uses simulated driver frames instead,
// which are converted to Raman shift and corrected with an offset measured on silicon before they
// are analysed. Seeds are fixed and named in most failure messages, so that a failing spectrum can
// be built again.
struct Line {
  double centre, amp, fwhm;
};

struct Spectrum {
  std::vector<double> x, y;
};

// Lorentzian lines on a flat base with white noise of deviation sigma, on a
// 1 cm⁻¹ axis (or `step`) from 100 to 3200 cm⁻¹.
Spectrum noisy(const std::vector<Line>& lines, double sigma, unsigned seed, double base = 1000.0,
               double step = 1.0) {
  // A seed repeats its noise with the same standard library; normal_distribution may give other
  // values with a different one, so the limits below should not be tuned to a single sequence.
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd(0.0, sigma);
  Spectrum s;
  for (double x = 100.0; x <= 3200.0; x += step) {
    // One draw per sample, before the lines are added, so the noise for a seed does not depend on
    // which lines are present.
    double y = base + nd(rng);
    for (const Line& l : lines) {
      const double g = l.fwhm / 2.0;
      // The line gives amp at its centre and half of it at g to either side. With amp 1000 and
      // fwhm 20, g is 10: 1000 at 1580 and 1000 * 100 / (100 + 100) = 500 at 1590.
      y += l.amp * g * g / ((x - l.centre) * (x - l.centre) + g * g);
    }
    s.x.push_back(x);
    s.y.push_back(y);
  }
  return s;
}

// Returns a pointer into q.peaks, valid only while q lives, or null when no peak has that name. It
// does not look at the found flag.
const CarbonPeak* find_peak(const CarbonQuality& q, const std::string& name) {
  for (const auto& p : q.peaks) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

TEST(CarbonFromNoise, LineFreeSpectraAreUnknownAndPoor) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // The coarse axis has 1241 samples against 3101, so noise spikes span a different width in
    // cm⁻¹.
    for (const double step : {1.0, 2.5}) {
      const Spectrum s = noisy({}, 5.0, seed, 1000.0, step);
      for (const bool pre : {true, false}) {
        const CarbonQuality q = analyze_carbon(s.x, s.y, pre);
        EXPECT_EQ(q.material, "unknown") << "seed " << seed << " step " << step << " preprocessing " << pre;
        EXPECT_EQ(q.grade, "差") << "seed " << seed << " step " << step << " preprocessing " << pre;
        EXPECT_EQ(q.grade_reason, "未检测到 G 峰，无法判断碳材料品质");
        // Bands may be listed, but none may be marked as found.
        for (const auto& p : q.peaks) EXPECT_FALSE(p.found) << p.name << " seed " << seed;
        EXPECT_FALSE(q.cnt_diameter_nm.has_value());
      }
    }
  }
}

TEST(CarbonFromNoise, CleanGraphiteAndGrapheneAreNeverNanotubes) {
  struct Case {
    const char* what;
    std::vector<Line> lines;
    const char* material;
  };
  // The 2D to G height ratio separates the two: 300/1000 = 0.3 for graphite and 1000/400 = 2.5 for
  // graphene.
  const Case cases[] = {
      {"graphite", {{1350.0, 50.0, 40.0}, {1580.0, 1000.0, 20.0}, {2700.0, 300.0, 60.0}}, "graphite"},
      {"graphene", {{1345.0, 30.0, 25.0}, {1583.0, 400.0, 16.0}, {2680.0, 1000.0, 30.0}}, "graphene"},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      // Seeds 101 to 120 give noise other than that of the line-free test.
      const Spectrum s = noisy(c.lines, 3.0, 100 + seed);
      for (const bool pre : {true, false}) {
        const CarbonQuality q = analyze_carbon(s.x, s.y, pre);
        EXPECT_EQ(q.material, c.material) << c.what << " seed " << seed << " preprocessing " << pre;
        EXPECT_EQ(find_peak(q, "RBM"), nullptr) << c.what << " seed " << seed;
        ASSERT_TRUE(q.g_fwhm.has_value());
        // The true widths are 20 and 16 cm⁻¹; a far smaller value would mean that a noise spike
        // was measured instead of the G line.
        EXPECT_GT(*q.g_fwhm, 10.0) << c.what << " seed " << seed;
      }
    }
  }
}

TEST(CarbonFromNoise, NanotubeRbmDownToPeakToNoiseTen) {
  const double sigma = 4.0;
  // By 248 / centre these positions stand for diameters from about 1.63 nm down to 0.72 nm.
  for (const double rbm : {152.0, 186.0, 240.0, 290.0, 345.0}) {
    // Peak height over noise deviation: with sigma 4 the RBM heights are 40, 120 and 800.
    for (const double snr : {10.0, 30.0, 200.0}) {
      for (unsigned seed = 1; seed <= 4; ++seed) {
        // Odd seeds get the narrow line and even seeds the wide one, two of each.
        const double fwhm = seed % 2 ? 6.0 : 12.0;  // single tubes and bundles
        const Spectrum s = noisy(
            {{rbm, snr * sigma, fwhm}, {1340.0, 80.0, 40.0}, {1590.0, 800.0, 15.0}, {2680.0, 300.0, 50.0}},
            sigma, 1000 + seed);
        for (const bool pre : {true, false}) {
          const CarbonQuality q = analyze_carbon(s.x, s.y, pre);
          const std::string at = std::to_string(rbm) + " cm-1, peak/noise " + std::to_string(snr) +
                                 ", FWHM " + std::to_string(fwhm) + ", seed " + std::to_string(seed) +
                                 (pre ? ", preprocessed" : "");
          EXPECT_EQ(q.material, "cnt") << at;
          const CarbonPeak* p = find_peak(q, "RBM");
          ASSERT_NE(p, nullptr) << at;
          EXPECT_NEAR(p->center_cm, rbm, 1.0) << at;
          ASSERT_TRUE(q.cnt_diameter_nm.has_value()) << at;
          // Computed from the centre that was found, not from rbm, so the 1 cm⁻¹ tolerance above
          // does not enter this check.
          EXPECT_DOUBLE_EQ(*q.cnt_diameter_nm, 248.0 / p->center_cm) << at;
        }
      }
    }
  }
}

// Frames of the driver's Raman bench (532 nm laser), dark-subtracted, on the
// shift axis of the device.
Spectrum driver_raman(bl::driver::RamanSample sample, std::uint64_t seed, double ms = 100.0) {
  const auto f = bl::test::driver_frame(bl::driver::raman_device_spec(), bl::driver::SourceKind::Raman, seed,
                                        ms, 1, sample);
  Spectrum s;
  s.x = wl_to_raman_shift(f.wl, bl::driver::RAMAN_LASER_NM);
  s.y = f.net;
  return s;
}

TEST(CarbonFromNoise, DriverSamplesGetTheirMaterial) {
  using bl::driver::RamanSample;
  struct Case {
    RamanSample sample;
    const char* material;
  };
  // Silicon is a case too: its own line must not be taken for a carbon material.
  const Case cases[] = {{RamanSample::Silicon, "unknown"},
                        {RamanSample::Graphite, "graphite"},
                        {RamanSample::Graphene, "graphene"},
                        {RamanSample::Nanotube, "cnt"}};
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    // The bench's axis reads about 3 cm⁻¹ low: calibrate on the wafer first.
    const Spectrum si = driver_raman(RamanSample::Silicon, seed);
    const auto si_line = find_si_peak(si.x, si.y);
    ASSERT_TRUE(si_line.has_value());
    const double offset = compute_calibration_offset(*si_line);
    for (const Case& c : cases) {
      Spectrum s = driver_raman(c.sample, seed);
      // Must come before the analysis, because the diameter depends on the absolute RBM position.
      s.x = apply_offset(s.x, offset);
      const CarbonQuality q = analyze_carbon(s.x, s.y);
      EXPECT_EQ(q.material, c.material) << static_cast<int>(c.sample) << " seed " << seed;
      if (std::string(c.material) == "cnt") {
        ASSERT_TRUE(q.cnt_diameter_nm.has_value());
        // The tolerance of 0.005 nm allows about 0.7 cm⁻¹ at 186. An uncorrected axis reading 3
        // cm⁻¹ low would give 248 / 183 = 1.355 instead of 1.333 and fail.
        EXPECT_NEAR(*q.cnt_diameter_nm, 248.0 / 186.0, 0.005);
      }
    }
  }
}

}  // namespace
}  // namespace bl
