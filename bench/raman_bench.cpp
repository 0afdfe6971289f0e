// Timing of the on-demand Raman analysis steps: the preprocessing chain, the
// carbon analysis and matching against a library read from disk.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cmath>
#include <memory>

#include "raman/identification/carbon_quality.h"
#include "raman/identification/preprocessing.h"
#include "raman/identification/raman_library.h"
#include "raman/identification/raman_matcher.h"

namespace {

// Generated carbon-like spectra feed three timings: the full preprocessing chain, the carbon
// analysis, and matching one query against a library of 1000 entries. Inputs and the library are
// built before each timed loop, so only the analysis call is measured. The generator depends only
// on its point count and seed, which makes runs repeatable.
struct Spectrum {
  std::vector<double> x, y;
};

// Graphite-like spectrum with a fluorescence hump over 100–3200 cm⁻¹.
Spectrum carbon_spectrum(int n, unsigned seed = 1) {
  Spectrum s;
  unsigned state = seed;
  for (int i = 0; i < n; ++i) {
    const double x = 100.0 + 3100.0 * i / (n - 1);
    // Lorentzian line of height a at c; g is the half width at half maximum, since x = c + g gives
    // a / 2.
    auto lor = [x](double c, double a, double g) { return a * g * g / ((x - c) * (x - c) + g * g); };
    // The unsigned state wraps on overflow, which is well defined, so a seed gives the same
    // sequence each time. Fifteen of its bits are scaled to noise from -4 up to just under 4
    // counts.
    state = state * 1103515245u + 12345u;
    const double noise = 8.0 * (((state >> 16) & 0x7fff) / 32768.0 - 0.5);
    s.x.push_back(x);
    s.y.push_back(2000.0 * std::exp(-std::pow((x - 1800.0) / 1200.0, 2)) + lor(1350.0, 300.0, 20.0) +
                  lor(1580.0, 1000.0, 12.0) + lor(2700.0, 400.0, 30.0) + noise);
  }
  return s;
}

void BM_preprocess_full_2000(benchmark::State& state) {
  const Spectrum s = carbon_spectrum(2000);
  for (auto _ : state) benchmark::DoNotOptimize(bl::preprocess_full(s.x, s.y));
}
BENCHMARK(BM_preprocess_full_2000)->Unit(benchmark::kMillisecond);

void BM_analyze_carbon_2000(benchmark::State& state) {
  const Spectrum s = carbon_spectrum(2000);
  for (auto _ : state) benchmark::DoNotOptimize(bl::analyze_carbon(s.x, s.y, true));
}
BENCHMARK(BM_analyze_carbon_2000)->Unit(benchmark::kMillisecond);

void BM_match_spectrum_1000_entries(benchmark::State& state) {
  QTemporaryDir dir;
  bl::RamanLibrary lib(dir.path().toStdString() + "/lib");
  const int points = static_cast<int>(state.range(0));
  for (int e = 0; e < 1000; ++e) {
    // Seeds run from 2 to 1001, so entry "ref 5" shares seed 7 with the query; at 2000 points the
    // two spectra are identical.
    const Spectrum s = carbon_spectrum(points, static_cast<unsigned>(e + 2));
    lib.add_spectrum("ref " + std::to_string(e), 532.0, s.x, s.y);
  }
  const Spectrum q = carbon_spectrum(2000, 7);
  for (auto _ : state) benchmark::DoNotOptimize(bl::match_spectrum(q.x, q.y, lib));
}
BENCHMARK(BM_match_spectrum_1000_entries)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
