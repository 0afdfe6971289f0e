// Cost of every light-source metric of one live frame: the stitched output of
// a 2048-px silicon and a 512-px InGaAs channel (3000 K lamp), and a raw
// 2048-px VIS channel, so the live panel's cost at 40 redraws/s is known.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "photometry/light_metrics.h"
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

const bl::StitchResult& stitched() {
  static const bl::StitchResult r = [] {
    bl::StitchConfig cfg;
    cfg.use_lamp_shape_ref = false;
    return bl::stitch_spectrum(make_channel(2048, 200, 1100, 1.0, 1), make_channel(512, 900, 1700, 0.9, 2),
                               cfg);
  }();
  return r;
}

void BM_LightMetricsStitchedFrame(benchmark::State& state) {
  const auto& r = stitched();
  bl::light_metrics(r.wl, r.intensities);  // tables and locus seed built once, outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(bl::light_metrics(r.wl, r.intensities));
  state.counters["samples"] = double(r.wl.size());
}
BENCHMARK(BM_LightMetricsStitchedFrame)->Unit(benchmark::kMicrosecond);

void BM_LightMetricsVisChannel(benchmark::State& state) {
  const bl::StitchChannel c = make_channel(2048, 200, 1100, 1.0, 3);
  bl::light_metrics(c.wavelengths, c.intensities);
  for (auto _ : state) benchmark::DoNotOptimize(bl::light_metrics(c.wavelengths, c.intensities));
}
BENCHMARK(BM_LightMetricsVisChannel)->Unit(benchmark::kMicrosecond);

}  // namespace
