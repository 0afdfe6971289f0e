// Spectrum file throughput on a 50 MB single-device file (2048 points by
// 2048 spectra): formatting + atomic write, and reading back.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <filesystem>
#include <random>

#include "spectrum_ops/spectrum_io.h"

namespace {

// Saving, formatting and loading are timed on one shared set of random spectra and one temporary
// file. The fixture is built by whichever benchmark runs first, before its timed loop. BM_save_csv
// rewrites the file from the same spectra, so the benchmarks can run in any order or alone.
std::vector<bl::SpectrumData> make_spectra() {
  constexpr size_t kPoints = 2048;
  constexpr size_t kSpectra = 2048;
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> counts(0.0, 65535.0);
  std::vector<double> wl(kPoints);
  for (size_t i = 0; i < kPoints; ++i) wl[i] = 340.0 + 0.37 * static_cast<double>(i);
  std::vector<bl::SpectrumData> out(kSpectra);
  for (size_t k = 0; k < kSpectra; ++k) {
    out[k].label = "S" + std::to_string(k);
    out[k].wavelengths = wl;
    out[k].intensities.resize(kPoints);
    for (double& v : out[k].intensities) v = counts(rng);
  }
  return out;
}

// dir comes first because path is made from it, and the constructor body needs both path and
// spectra. Being first also means the directory is removed last.
struct Fixture {
  QTemporaryDir dir;
  std::vector<bl::SpectrumData> spectra = make_spectra();
  std::string path = dir.filePath("big.csv").toStdString();
  Fixture() { bl::save_csv(path, spectra); }
  int64_t size() const { return static_cast<int64_t>(std::filesystem::file_size(path)); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_save_csv(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) bl::save_csv(f.path, f.spectra);
  state.SetBytesProcessed(state.iterations() * f.size());
  state.counters["file_MB"] = static_cast<double>(f.size()) / 1e6;
}
// Wall time is used so that waiting for the disk counts, which CPU time would leave out.
BENCHMARK(BM_save_csv)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_format_csv(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(bl::format_csv(f.spectra, "", "", "2025-01-01 00:00:00"));
  // The rate is based on the size of the saved file, not of the returned text, so it can be set
  // beside the rate of BM_save_csv.
  state.SetBytesProcessed(state.iterations() * f.size());
}
BENCHMARK(BM_format_csv)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_load_csv(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(bl::load_csv(f.path));
  state.SetBytesProcessed(state.iterations() * f.size());
}
BENCHMARK(BM_load_csv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
