// Spectral library: identify against and query of 10,000 stored spectra of
// 1,000 points each (arrays parsed from their JSON text on every call).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>

#include "library/identification.h"
#include "library/library_manager.h"
#include "library/spectral_library.h"

namespace {

constexpr int kRecords = 10000;
constexpr int kPoints = 1000;

struct BenchLibrary {
  QTemporaryDir dir;
  std::shared_ptr<bl::LibraryPassword> password;
  std::shared_ptr<bl::SpectralLibrary> library;
  std::vector<double> query_wl, query_val;

  BenchLibrary() {
    const QDir d(dir.path());
    // Low bcrypt cost: hashing is not what is measured here.
    password = std::make_shared<bl::LibraryPassword>(d.filePath("auth.json").toStdString(), 4);
    password->init_password("bench-password");
    library = std::make_shared<bl::SpectralLibrary>(d.filePath("spectra.db").toStdString(), password);

    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> centre(900.0, 1600.0), width(20.0, 200.0), noise(-0.01, 0.01);
    const char* crops[] = {"wheat", "corn", "rice", "barley", "soy"};
    std::vector<bl::LibraryRecord> recs;
    recs.reserve(1000);
    for (int r = 0; r < kRecords; ++r) {
      bl::LibraryRecord rec;
      rec.crop_type = crops[r % 5];
      rec.water_pct = 8.0 + (r % 100) * 0.1;
      rec.name = "sample " + std::to_string(r);
      const double c = centre(rng), w = width(rng);
      // Full-precision values, as measured spectra are stored.
      const double start = 900.0 + (r % 7) * 0.37;
      for (int i = 0; i < kPoints; ++i) {
        const double x = start + i * 0.7013;
        rec.wl.push_back(x);
        rec.reflectance.push_back(0.2 + 0.5 * std::exp(-0.5 * std::pow((x - c) / w, 2)) + noise(rng));
      }
      recs.push_back(std::move(rec));
      if (recs.size() == 1000) {
        library->insert_many(recs);
        recs.clear();
      }
    }
    for (int i = 0; i < kPoints; ++i) {
      const double x = 900.0 + i * 0.75;
      query_wl.push_back(x);
      query_val.push_back(1000.0 + 4000.0 * std::exp(-0.5 * std::pow((x - 1250.0) / 80.0, 2)));
    }
  }
};

BenchLibrary& bench_library() {
  static BenchLibrary lib;
  return lib;
}

void BM_Identify10k(benchmark::State& state) {
  auto& b = bench_library();
  for (auto _ : state) {
    auto res = bl::identify(*b.library, b.query_wl, b.query_val, 5);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Identify10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Repeated queries. The first call of a process is timed on its own
// (first_call_ms): it also faults in fresh memory for the 160 MB of arrays
// it returns, which later calls reuse.
void BM_Query10k(benchmark::State& state) {
  auto& b = bench_library();
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto first = b.library->query();
    state.counters["first_call_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  for (auto _ : state) {
    auto res = b.library->query();
    if (res.size() != kRecords) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Query10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the library manager dialog and `brightlane-cli library query` read:
// every field plus each array's length and ends, without parsing the arrays.
void BM_QueryListing10k(benchmark::State& state) {
  auto& b = bench_library();
  for (auto _ : state) {
    auto res = b.library->query_listing();
    if (res.size() != kRecords) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_QueryListing10k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QueryFiltered(benchmark::State& state) {
  auto& b = bench_library();
  for (auto _ : state) {
    auto res = b.library->query({{"crop_type", "corn"}, {"water_pct_min", "9"}, {"water_pct_max", "12"}});
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_QueryFiltered)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
