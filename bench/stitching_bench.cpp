// Per-frame cost of irradiance calibration and VIS + NIR stitching on a
// 2048-px silicon channel and a 512-px InGaAs channel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_fitting_module.h"

namespace {

double lamp(double nm) {
  return bl::planck_model(nm * 1e-3, 380.0, 14388.0 / 3000.0);
}

bl::StitchChannel make_channel(int n, double wl0, double wl1, double gain, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.002);
  bl::StitchChannel c;
  for (int i = 0; i < n; ++i) {
    const double w = wl0 + (wl1 - wl0) * i / (n - 1);
    c.wavelengths.push_back(w);
    c.intensities.push_back(lamp(w) * gain * (1.0 + noise(rng)));
  }
  return c;
}

const bl::StitchChannel& vis() {
  static const bl::StitchChannel c = make_channel(2048, 200, 1100, 1.0, 1);
  return c;
}
const bl::StitchChannel& nir() {
  static const bl::StitchChannel c = make_channel(512, 900, 1700, 0.9, 2);
  return c;
}

void BM_StitchMethodA(benchmark::State& state) {
  bl::StitchConfig cfg;
  cfg.use_lamp_shape_ref = false;
  for (auto _ : state) benchmark::DoNotOptimize(bl::stitch_spectrum(vis(), nir(), cfg));
}
BENCHMARK(BM_StitchMethodA)->Unit(benchmark::kMicrosecond);

void BM_StitchLampShapeRef(benchmark::State& state) {
  bl::StitchConfig cfg;  // methods C, B, D, A, source classified from the VIS channel
  cfg.use_lamp_shape_ref = true;
  for (auto _ : state) benchmark::DoNotOptimize(bl::stitch_spectrum(vis(), nir(), cfg));
}
BENCHMARK(BM_StitchLampShapeRef)->Unit(benchmark::kMicrosecond);

// The lamp-shape reference when no early method reaches the continuity that
// stops the search, so all four run (a NIR level 50× below the VIS one,
// beyond the scale limit).
void BM_StitchLampShapeRefAllMethods(benchmark::State& state) {
  static const bl::StitchChannel off = make_channel(512, 900, 1700, 0.02, 3);
  bl::StitchConfig cfg;
  cfg.source_type = "continuous";
  for (auto _ : state) benchmark::DoNotOptimize(bl::stitch_spectrum(vis(), off, cfg));
}
BENCHMARK(BM_StitchLampShapeRefAllMethods)->Unit(benchmark::kMicrosecond);

void BM_PickAndApplyIrr(benchmark::State& state) {
  // Two tables on 1 nm grids, as the calibration files ship them.
  bl::IrrEntries entries(2);
  entries[0].first = "BL-VIS2048_cal";
  entries[1].first = "BL-NIR512_cal";
  for (int w = 300; w <= 1100; ++w) {
    entries[0].second.wavelength.push_back(w);
    entries[0].second.irr_val.push_back(1e-4 * (1.0 + w / 1000.0));
  }
  for (int w = 880; w <= 1720; ++w) {
    entries[1].second.wavelength.push_back(w);
    entries[1].second.irr_val.push_back(2e-4);
  }
  const auto& ch = vis();
  for (auto _ : state) {
    const bl::IrrEntry* e = bl::pick_irr_for_channel(ch.wavelengths, entries);
    auto r = bl::apply_irr_correction(ch.wavelengths, ch.intensities, e->wavelength, e->irr_val, 20.0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PickAndApplyIrr)->Unit(benchmark::kMicrosecond);

}  // namespace
