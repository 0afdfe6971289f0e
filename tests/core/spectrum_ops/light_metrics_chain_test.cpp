// The substitute driver's 3000 K lamp through the whole irradiance chain
// (dark subtraction, calibration with the driver's files, stitching as the
// live pipeline runs it) gives its own colour temperature back.
#include <gtest/gtest.h>

#include "driver_frames.h"
#include "light_source.h"
#include "photometry/light_metrics.h"
#include "spectrum_ops/spectral_stitching.h"

namespace {

TEST(LightMetricsChain, DriverHalogenThroughDarkCalibrationAndStitchingIsA3000KLamp) {
  using namespace bl::driver;
  const bl::IrrEntry vis_irr = bl::test::driver_irr(vis_device_spec());
  const bl::IrrEntry nir_irr = bl::test::driver_irr(nir_device_spec());
  for (const std::uint64_t seed : {3u, 58u}) {
    const double ms = 100.0;
    const auto v = bl::test::calibrated(
        bl::test::driver_frame(vis_device_spec(), SourceKind::Halogen, seed, ms, 4), vis_irr, ms);
    const auto n = bl::test::calibrated(
        bl::test::driver_frame(nir_device_spec(), SourceKind::Halogen, seed + 1, ms, 4), nir_irr, ms);
    bl::StitchChannel vis, nir;
    vis.wavelengths = v.wl;
    vis.intensities = v.net;
    nir.wavelengths = n.wl;
    nir.intensities = n.net;
    bl::StitchConfig cfg;  // as the live pipeline: no lamp-shape reference
    cfg.exclude_water_abs = true;
    const auto r = bl::stitch_spectrum(vis, nir, cfg);
    const bl::LightMetrics m = bl::light_metrics(r.wl, r.intensities);
    ASSERT_TRUE(m.cct_k && m.duv && m.cri_ra) << "seed " << seed;
    EXPECT_NEAR(*m.cct_k, HALOGEN_KELVIN, 5.0) << "seed " << seed;
    EXPECT_LT(std::abs(*m.duv), 1e-4) << "seed " << seed;
    EXPECT_GE(*m.cri_ra, 99.0) << "seed " << seed;
    EXPECT_TRUE(m.complete) << "seed " << seed;
    ASSERT_TRUE(m.illuminance_lux.has_value());
    EXPECT_GT(*m.illuminance_lux, 0.0);
  }
}

}  // namespace
