// Line analytics on realistic batch sizes: PCA of 500 spectra × 2,048 points,
// k-means (k = 5, ten starts) on the same, MLR with 200 training spectra ×
// 2,048 points, and MLR with 999 training spectra × 2,048 points (the size of
// `chemo mlr` on a full batch). After the benchmarks, the NumPy/SciPy model in
// bench/models/line_analytics_model.py times the same analyses on the same
// data, and the ratios are printed (C++ time / NumPy time).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "analysis/dense_kernels.h"
#include "analysis/line_analytics.h"
#include "common/json.h"
#include "common/memory_reuse.h"

namespace {

// Spectra as a chemometrics batch looks: a few broad bands with varying
// weights over a sloping baseline, plus detector noise.
Eigen::MatrixXd batch(int n, int m, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise(0.0, 5.0);
  std::uniform_real_distribution<double> weight(0.2, 1.0);
  Eigen::MatrixXd x(n, m);
  for (int i = 0; i < n; ++i) {
    const double w[4] = {weight(gen), weight(gen), weight(gen), weight(gen)};
    for (int j = 0; j < m; ++j) {
      const double t = static_cast<double>(j) / m;
      double v = 200.0 + 100.0 * t * w[3];
      v += 3000.0 * w[0] * std::exp(-0.5 * std::pow((t - 0.3) / 0.05, 2));
      v += 1500.0 * w[1] * std::exp(-0.5 * std::pow((t - 0.55) / 0.08, 2));
      v += 800.0 * w[2] * std::exp(-0.5 * std::pow((t - 0.8) / 0.03, 2));
      x(i, j) = v + noise(gen);
    }
  }
  return x;
}

struct Data {
  Eigen::MatrixXd x = batch(500, 2048, 1);
  Eigen::MatrixXd xm = batch(201, 2048, 2);   // 200 training spectra and the target
  Eigen::MatrixXd xl = batch(1000, 2048, 3);  // 999 training spectra and the target
  std::vector<double> y, yl;
  std::vector<std::string> labels, mlr_labels, large_labels;
  std::vector<double> grid;
  Data() {
    for (int i = 0; i < 500; ++i) labels.push_back("s" + std::to_string(i));
    for (int i = 0; i < 201; ++i) {
      mlr_labels.push_back("t" + std::to_string(i));
      // A property tied to the first band's height, with some noise.
      y.push_back(xm.row(i).segment(600, 30).mean() / 100.0 + 0.01 * (i % 7));
    }
    for (int i = 0; i < 1000; ++i) {
      large_labels.push_back("u" + std::to_string(i));
      yl.push_back(xl.row(i).segment(600, 30).mean() / 100.0 + 0.01 * (i % 7));
    }
    for (int j = 0; j < 2048; ++j) grid.push_back(400.0 + 0.3 * j);
  }
};

const Data& data() {
  static const Data d;
  return d;
}

void BM_Pca_500x2048(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(bl::run_pca(d.x, d.labels, d.grid, 2));
}
BENCHMARK(BM_Pca_500x2048)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_KMeans_k5_500x2048(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(bl::run_clustering(d.x, d.labels, d.grid, 0, 5, 42));
}
BENCHMARK(BM_KMeans_k5_500x2048)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Mlr_200x2048(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(bl::run_mlr(d.xm, d.y, 200, d.mlr_labels, d.grid));
}
BENCHMARK(BM_Mlr_200x2048)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Mlr_999x2048(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(bl::run_mlr(d.xl, d.yl, 999, d.large_labels, d.grid));
}
BENCHMARK(BM_Mlr_999x2048)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's mean time per iteration (ms) for the comparison.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> ms;  // one per round
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) ms[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
};

void write_block(std::ofstream& out, const Eigen::MatrixXd& m) {
  const double dims[2] = {static_cast<double>(m.rows()), static_cast<double>(m.cols())};
  out.write(reinterpret_cast<const char*>(dims), sizeof dims);
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rm = m;
  out.write(reinterpret_cast<const char*>(rm.data()),
            static_cast<std::streamsize>(rm.size() * sizeof(double)));
}

// Runs the NumPy model on the same data; empty when Python cannot run it.
bl::Json numpy_times() {
  QTemporaryDir dir;
  const QString path = dir.filePath("line_analytics.bin");
  {
    std::ofstream out(path.toStdString(), std::ios::binary);
    const Data& d = data();
    write_block(out, d.x);
    write_block(out, d.xm);
    write_block(out, Eigen::Map<const Eigen::MatrixXd>(d.y.data(), 1, static_cast<Eigen::Index>(d.y.size())));
    write_block(out, d.xl);
    write_block(out,
                Eigen::Map<const Eigen::MatrixXd>(d.yl.data(), 1, static_cast<Eigen::Index>(d.yl.size())));
  }
  QProcess py;
  py.start(QStringLiteral("/usr/bin/python3"),
           {QStringLiteral(BL_SOURCE_DIR "/bench/models/line_analytics_model.py"), path});
  if (!py.waitForFinished(600000) || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0) {
    std::fprintf(stderr, "NumPy model failed: %s\n", py.readAllStandardError().constData());
    return {};
  }
  return bl::Json::parse(py.readAllStandardOutput().toStdString());
}

double median_of(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

}  // namespace

// Options: --rounds=N (default 3) rounds of the C++ benchmarks then the NumPy
// model, the ratios taken per round.
int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--rounds=", 0) != 0) continue;
    rounds = std::max(1, std::atoi(argv[i] + 9));
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder rec;
  std::vector<bl::Json> models;
  for (int r = 0; r < rounds; ++r) {
    benchmark::RunSpecifiedBenchmarks(&rec);
    models.push_back(numpy_times());
    if (models.back().is_null()) return 1;
  }
  benchmark::Shutdown();
  const bl::Json& np = models.back();
  // The same numbers from both sides, so the comparison is of equal work.
  const Data& d = data();
  const auto pca = bl::run_pca(d.x, d.labels, d.grid, 2);
  const auto mlr = bl::run_mlr(d.xm, d.y, 200, d.mlr_labels, d.grid);
  std::printf(
      "\nC++ (dense kernels: %s) vs NumPy/SciPy on the same data (ratio = C++ / NumPy, below 1 is faster):\n",
      bl::dense::kernel_build());
  const std::pair<const char*, const char*> rows[] = {{"BM_Pca_500x2048", "pca_ms"},
                                                      {"BM_KMeans_k5_500x2048", "kmeans_ms"},
                                                      {"BM_Mlr_200x2048", "mlr_ms"},
                                                      {"BM_Mlr_999x2048", "mlr_large_ms"}};
  for (const auto& [bm, key] : rows) {
    if (!rec.ms.count(bm)) continue;
    std::vector<double> ours, theirs, ratios;
    for (std::size_t r = 0; r < std::min(rec.ms[bm].size(), models.size()); ++r) {
      ours.push_back(rec.ms[bm][r]);
      theirs.push_back(models[r][key].get<double>());
      ratios.push_back(ours.back() / theirs.back());
    }
    std::printf("  %-24s C++ %8.2f ms   NumPy %8.2f ms   median of %zu rounds' ratios %.2f\n", bm,
                median_of(ours), median_of(theirs), ratios.size(), median_of(ratios));
  }
  std::printf("  check: PCA ratio C++ %.6f / NumPy %.6f; MLR prediction C++ %.6f / NumPy %.6f\n",
              pca.explained_variance_ratio[0], np["pca_ratio"][0].get<double>(), mlr.y_pred_target,
              np["mlr_prediction"].get<double>());
  return 0;
}
