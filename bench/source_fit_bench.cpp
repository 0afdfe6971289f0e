// fit_spectrum("auto") on 2,048-point spectra of three kinds of lamp: a
// halogen lamp (thermal), a single-band LED and a discharge lamp with 20
// Voigt lines. After the benchmarks, the SciPy model in
// bench/models/source_fit_model.py fits the same spectra the same way and the
// ratios are printed (C++ time / SciPy time).
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "common/json.h"
#include "common/memory_reuse.h"
#include "spectrum_ops/line_profiles.h"
#include "spectrum_ops/source_fitting.h"

namespace {

// Builds three reproducible lamp spectra, times bl::fit_spectrum on them, then passes the same
// numbers to a Python model and prints both times side by side. The order of spectra() is the
// shared key: the benchmark captures index into it, scipy_times writes the spectra in that order,
// and main reads the JSON results by the same index. Recorder carries the C++ times from the
// benchmark run to main's table, so the benchmarks must run before the table is printed.
constexpr int N = 2048;

struct Spectrum {
  std::vector<double> wl, irr;
};

std::vector<double> axis(double from, double to) {
  std::vector<double> wl(N);
  // Dividing by N - 1 puts the last point on `to` itself: axis(400, 1100) ends at 1100.
  for (int i = 0; i < N; ++i) wl[static_cast<size_t>(i)] = from + (to - from) * i / (N - 1);
  return wl;
}

Spectrum halogen() {
  std::mt19937_64 gen(1);
  std::normal_distribution<double> noise(0.0, 0.01);
  Spectrum s{axis(400.0, 1100.0), {}};
  for (double w : s.wl) {
    const double l = w * 1e-3;
    // Planck's-law shape with the wavelength in micrometres, hence the division by 1000 above. The
    // noise multiplies the signal, so its spread is 1 % of the local value.
    s.irr.push_back(250.0 / (std::pow(l, 5) * (std::exp(14388.0 / 2900.0 / l) - 1.0)) * (1.0 + noise(gen)));
  }
  return s;
}

Spectrum led() {
  std::mt19937_64 gen(2);
  std::normal_distribution<double> noise(0.0, 0.005);
  Spectrum s{axis(450.0, 750.0), {}};
  const double p[] = {600.0, 35.0, 45.0, 1.0};
  for (double w : s.wl)
    s.irr.push_back(bl::profile_value(bl::LineProfile::AsymmetricGauss, w, p, nullptr) + noise(gen));
  return s;
}

Spectrum discharge20() {
  std::mt19937_64 gen(3);
  std::normal_distribution<double> noise(0.0, 0.0001);
  std::uniform_real_distribution<double> height(0.2, 1.0);
  Spectrum s{axis(300.0, 1000.0), {}};
  std::vector<double> lines;
  for (int k = 0; k < 20; ++k) {
    // Each line adds four numbers. The first runs from 320 to about 948, inside the 300 to 1000
    // axis, and the sine term makes the steps uneven; the last is drawn between 0.2 and 1.0.
    lines.insert(lines.end(), {320.0 + 33.0 * k + 7.0 * std::sin(k), 1.0, 0.3, height(gen)});
  }
  const std::vector<double> y = bl::profile_sum(bl::LineProfile::Voigt, s.wl, lines);
  for (double v : y) s.irr.push_back(0.004 + v + noise(gen));
  return s;
}

const std::vector<std::pair<std::string, Spectrum>>& spectra() {
  // Built on the first call and kept until the program ends, so references into it stay valid.
  // BM_FitAuto makes that call before its timed loop.
  static const std::vector<std::pair<std::string, Spectrum>> s = {
      {"BM_FitAuto_Thermal_2048", halogen()},
      {"BM_FitAuto_Led_2048", led()},
      {"BM_FitAuto_Discharge20_2048", discharge20()}};
  return s;
}

void BM_FitAuto(benchmark::State& state, size_t which) {
  const Spectrum& s = spectra()[which].second;
  for (auto _ : state) benchmark::DoNotOptimize(bl::fit_spectrum(s.wl, s.irr));
}
// The last argument is the index into spectra(). The capture is reported as
// "BM_FitAuto/Thermal_2048", the text main looks up, so a renamed capture needs the same change in
// main's names.
BENCHMARK_CAPTURE(BM_FitAuto, Thermal_2048, 0)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK_CAPTURE(BM_FitAuto, Led_2048, 1)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK_CAPTURE(BM_FitAuto, Discharge20_2048, 2)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's time per iteration (ms): the median over
// repetitions when there are several.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      // A median replaces whatever was stored, and median_seen stops later single runs from
      // overwriting it. Without repetitions there is no median and the latest iteration run
      // counts. The values are in milliseconds because all captures are registered with that unit.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median_seen.insert(name);
        ms[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration && !median_seen.count(name)) {
        ms[name] = r.GetAdjustedRealTime();
      }
    }
    // The base class prints the usual console table; without this call the results would be
    // recorded but not shown.
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> median_seen;
};

// Runs the SciPy model on the same spectra; null when Python cannot run it.
bl::Json scipy_times() {
  QTemporaryDir dir;
  const QString path = dir.filePath("source_fit.bin");
  {
    // The inner scope closes and flushes the file before Python opens it.
    std::ofstream out(path.toStdString(), std::ios::binary);
    for (const auto& [name, s] : spectra()) {
      // Each record is the point count as a double, then all wavelengths, then all irradiances, in
      // native byte order. For 2048 points that is 8 + 2 * 2048 * 8 = 32776 bytes. The reader has
      // to follow the same layout.
      const double n = static_cast<double>(s.wl.size());
      out.write(reinterpret_cast<const char*>(&n), sizeof n);
      out.write(reinterpret_cast<const char*>(s.wl.data()),
                static_cast<std::streamsize>(s.wl.size() * sizeof(double)));
      out.write(reinterpret_cast<const char*>(s.irr.data()),
                static_cast<std::streamsize>(s.irr.size() * sizeof(double)));
    }
  }
  QProcess py;
  py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(BL_SOURCE_FIT_MODEL), path});
  // Waits up to 30 minutes. The call also returns false when the process could not be started, so
  // a missing interpreter ends up here too.
  if (!py.waitForFinished(1800000) || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0) {
    std::fprintf(stderr, "SciPy model failed: %s\n", py.readAllStandardError().constData());
    return {};
  }
  return bl::Json::parse(py.readAllStandardOutput().toStdString());
}

}  // namespace

int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  QCoreApplication app(argc, argv);
  // The fits' one-line diagnostics would flood the report; the SciPy model
  // prints none either.
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left beyond the program name
  // is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  const bl::Json py = scipy_times();
  if (py.is_null()) return 1;
  std::printf("\nC++ vs SciPy on the same spectra (ratio = C++ / SciPy, below 1 is faster):\n");
  const char* const names[] = {"BM_FitAuto/Thermal_2048", "BM_FitAuto/Led_2048",
                               "BM_FitAuto/Discharge20_2048"};
  for (size_t i = 0; i < spectra().size(); ++i) {
    const auto& s = spectra()[i].second;
    // An extra fit outside the timings, needed only for the name of the model the C++ side chose.
    const bl::FitResult r = bl::fit_spectrum(s.wl, s.irr);
    const double theirs = py[i]["ms"].get<double>();
    const auto it = rec.ms.find(names[i]);
    // A benchmark left out by --benchmark_filter has no recorded time, so only the SciPy side is
    // printed.
    if (it == rec.ms.end()) {
      std::printf("  %-30s C++ (not run)   SciPy %8.2f ms   (SciPy chose %s)\n", names[i], theirs,
                  py[i]["type"].get<std::string>().c_str());
      continue;
    }
    std::printf("  %-30s C++ %8.2f ms   SciPy %8.2f ms   ratio %.3f   (%s; SciPy chose %s)\n", names[i],
                it->second, theirs, it->second / theirs, r.model_name.c_str(),
                py[i]["type"].get<std::string>().c_str());
  }
  return 0;
}
