// Whole frame pipeline per two-channel frame (2048 + 512 px) as the manager
// runs it in the reader thread: the live setting (dark subtraction, averaging
// 10, a ready noise reducer with gate and rolling average, physical and visual
// smoothing level 3) and the same with irradiance correction and stitching.
//
// After the benchmarks the program measures the live setting against the
// NumPy/SciPy model bench/models/pipeline_model.py on the same frames, in
// alternating rounds of the same run (the machine's load then weighs on both
// sides alike), checks that the model's output agrees with the pipeline's and
// prints the ratio. Options: --model_rounds=N (default 5, 0 skips the model),
// --model_python=PATH (default /usr/bin/python3, else python3; the environment
// variable BL_MODEL_PYTHON works too).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/memory_reuse.h"
#include "manager/app_manager.h"
#include "numerics/simd.h"
#include "spectrum_ops/stitch_config.h"

namespace {

bl::SpecChannel make_channel(int id, std::size_t n, double wl0, double wl1, double level, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 5.0);
  bl::SpecChannel c;
  c.channel_id = id;
  c.integration_ms = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = wl0 + (wl1 - wl0) * static_cast<double>(i) / static_cast<double>(n - 1);
    c.wl.push_back(w);
    c.intensities.push_back(1000.0 + level * std::exp(-0.5 * std::pow((w - (wl0 + wl1) / 2) / 200.0, 2)) +
                            noise(rng));
  }
  return c;
}

bl::Frame make_frame(double level, unsigned seed) {
  return {make_channel(0, 2048, 350.0, 1100.0, level, seed),
          make_channel(1, 512, 900.0, 1700.0, level, seed + 1)};
}

// The synthetic frames of the live setting: the dark spectra, the frames the
// noise reducer captures, and the frames measured in turn.
constexpr int kAvgCount = 10;
constexpr int kSmoothLevel = 3;
constexpr int kCaptureFrames = 20;
constexpr double kSigmaK = 3.0;
constexpr int kRollingM = 8;

bl::Frame dark_frame() {
  return make_frame(0.0, 7);
}
bl::Frame capture_frame(int i) {
  return make_frame(0.0, 100 + static_cast<unsigned>(i));
}
std::vector<bl::Frame> live_frames() {
  std::vector<bl::Frame> frames;
  for (unsigned i = 0; i < 16; ++i) frames.push_back(make_frame(30000.0, 1000 + i));
  return frames;
}

// A calibration table over a channel's span, named so it is picked for it.
bl::Json irr_table(const bl::SpecChannel& ch, const char* model) {
  std::vector<double> wl, val;
  for (double w = ch.wl.front(); w <= ch.wl.back(); w += 1.0) {
    wl.push_back(w);
    val.push_back(1e-6 * (1.0 + 0.1 * std::sin(w / 50.0)));
  }
  return {{"wavelength", wl}, {"irr_val", val}, {"Model", model}};
}

// Sets up the live configuration and makes the noise reducer ready on dark frames.
void configure(bl::AppManager& m, bool irr_and_stitch) {
  bl::AlgoFlags f;
  f.bg = true;
  f.noise_reduce = true;
  if (irr_and_stitch) {
    f.irr = true;
    f.stitch = true;
  }
  m.set_algo_flags(f);
  const bl::Frame dark = dark_frame();
  std::map<int, std::vector<double>> darks;
  for (const auto& ch : dark) darks[ch.channel_id] = ch.intensities;
  m.set_dark_spectra(darks);
  m.set_avg_count(kAvgCount);
  m.set_channel_smooth_level(0, kSmoothLevel);
  m.set_channel_smooth_level(1, kSmoothLevel);
  bl::NoiseParams np;
  np.capture_frames = kCaptureFrames;
  np.use_sigma_gate = true;
  np.sigma_k = kSigmaK;
  np.use_rolling_avg = true;
  np.rolling_m = kRollingM;
  m.set_noise_params(np);
  if (irr_and_stitch) {
    m.set_irr_data(irr_table(dark[0], "VIS2048"), "vis");
    m.set_irr_data(irr_table(dark[1], "NIR512"), "nir");
    m.set_stitch_config(bl::StitchConfig{});
  }
  m.start_noise_capture();
  for (int i = 0; i < kCaptureFrames; ++i) m.on_frame_received(capture_frame(i));
}

void run(benchmark::State& state, bool irr_and_stitch) {
  bl::AppManager m;
  configure(m, irr_and_stitch);
  const std::vector<bl::Frame> frames = live_frames();
  std::size_t k = 0;
  for (auto _ : state) {
    // The copy stands for the frame the reader thread hands over; it is cheap
    // next to the processing and keeps the inputs unchanged between runs.
    m.on_frame_received(frames[k++ % frames.size()]);
    benchmark::DoNotOptimize(m.get_latest_frame());
  }
  // 1 when the two channels were stitched into one.
  state.counters["channels_out"] = static_cast<double>(m.get_latest_frame()->size());
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PipelineLive(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_PipelineLive)->Unit(benchmark::kMicrosecond);

void BM_PipelineWithIrradianceAndStitching(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_PipelineWithIrradianceAndStitching)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Side-by-side measurement against the NumPy/SciPy model

struct Sample {
  double cpu_s = 0.0;   // per frame
  double wall_s = 0.0;  // per frame
};

// Shows the benchmark output as usual and keeps the per-frame times.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& r : reports) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const auto n = static_cast<double>(r.iterations);
      samples.push_back({r.cpu_accumulated_time / n, r.real_accumulated_time / n});
    }
    ConsoleReporter::ReportRuns(reports);
  }
  std::vector<Sample> samples;
};

bl::Json channels_json(const bl::Frame& f) {
  bl::Json a = bl::Json::array();
  for (const auto& ch : f) a.push_back(ch.intensities);
  return a;
}

bl::Json model_input() {
  bl::Json j;
  const bl::Frame dark = dark_frame();
  j["wl"] = bl::Json::array({dark[0].wl, dark[1].wl});
  j["dark"] = channels_json(dark);
  j["capture"] = bl::Json::array();
  for (int i = 0; i < kCaptureFrames; ++i) j["capture"].push_back(channels_json(capture_frame(i)));
  j["live"] = bl::Json::array();
  for (const auto& f : live_frames()) j["live"].push_back(channels_json(f));
  j["avg_count"] = kAvgCount;
  j["smooth_level"] = kSmoothLevel;
  j["noise"] = {{"capture_frames", kCaptureFrames}, {"sigma_k", kSigmaK}, {"rolling_m", kRollingM}};
  return j;
}

// One line of the model's stdout, waiting as long as it computes.
std::string read_model_line(QProcess& p) {
  while (!p.canReadLine()) {
    if (!p.waitForReadyRead(120000)) return {};
  }
  return p.readLine().trimmed().toStdString();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

double min_of(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Largest difference between the pipeline's and the model's outputs relative
// to the largest output value, or a negative number when the model's answer
// is not what was asked.
double model_disagreement(const bl::Frame& ours, const bl::Json& model) {
  if (!model.contains("channels") || model["channels"].size() != ours.size()) return -1.0;
  double diff = 0.0, scale = 0.0;
  for (std::size_t c = 0; c < ours.size(); ++c) {
    const auto theirs = model["channels"][c].get<std::vector<double>>();
    if (theirs.size() != ours[c].intensities.size()) return -1.0;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      diff = std::max(diff, std::abs(theirs[i] - ours[c].intensities[i]));
      scale = std::max(scale, std::abs(ours[c].intensities[i]));
    }
  }
  return scale > 0.0 ? diff / scale : diff;
}

QString model_python(const std::string& flag) {
  if (!flag.empty()) return QString::fromStdString(flag);
  const QString env = qEnvironmentVariable("BL_MODEL_PYTHON");
  if (!env.isEmpty()) return env;
  return QFileInfo::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3")
                                               : QStringLiteral("python3");
}

// Wall time of every step of the live setting per frame, on a fresh manager.
void print_stage_times() {
  bl::AppManager m;
  configure(m, false);
  const std::vector<const char*> names = bl::FramePipeline::stage_names();
  std::map<std::string, double> total_ns;
  m.set_pipeline_stage_observer([&](const char* stage, std::chrono::nanoseconds t) {
    total_ns[stage] += static_cast<double>(t.count());
  });
  const std::vector<bl::Frame> frames = live_frames();
  constexpr int kFrames = 2000;
  for (int k = 0; k < kFrames; ++k) m.on_frame_received(frames[static_cast<std::size_t>(k) % frames.size()]);
  double sum = 0.0;
  for (const auto& [name, ns] : total_ns) sum += ns;
  std::printf("\nper step of the live setting (%d frames, wall time per frame):\n", kFrames);
  for (const char* name : names) {
    const double ns = total_ns[name];
    std::printf("  %-24s %8.2f us  %5.1f %%\n", name, ns / kFrames / 1e3, sum > 0.0 ? 100.0 * ns / sum : 0.0);
  }
}

int compare_with_model(int rounds, const std::string& python_flag) {
  std::printf("\nLive setting against the NumPy/SciPy model (%s), %d alternating rounds, kernels: %s\n",
              BL_PIPELINE_MODEL, rounds, bl::simd_level_name(bl::simd_level()));
  QTemporaryDir dir;
  const QString input = dir.filePath("frames.json");
  {
    QFile f(input);
    if (!dir.isValid() || !f.open(QIODevice::WriteOnly)) {
      std::fprintf(stderr, "model comparison skipped: cannot write %s\n", qPrintable(input));
      return 1;
    }
    f.write(QByteArray::fromStdString(model_input().dump()));
  }
  QProcess model;
  model.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  const QString python = model_python(python_flag);
  model.start(python, {QStringLiteral(BL_PIPELINE_MODEL), input});
  if (!model.waitForStarted(30000)) {
    std::fprintf(stderr, "model comparison skipped: %s does not start (%s)\n", qPrintable(python),
                 qPrintable(model.errorString()));
    return 0;
  }

  // The model has processed the capture frames and the 16 live frames once;
  // so does a fresh manager, and the outputs of the last frame must agree.
  const std::string first = read_model_line(model);
  bl::AppManager fresh;
  configure(fresh, false);
  for (const auto& f : live_frames()) fresh.on_frame_received(f);
  const double disagreement =
      first.empty() ? -1.0
                    : model_disagreement(*fresh.get_latest_frame(), bl::Json::parse(first, nullptr, false));
  if (disagreement < 0.0) {
    std::fprintf(stderr, "model comparison failed: the model gave no usable output\n");
    model.kill();
    model.waitForFinished();
    return 1;
  }
  std::printf("model output vs pipeline output: max |difference| / max |value| = %.2e%s\n", disagreement,
              disagreement <= 1e-9 ? "" : "  ** the model does not compute what the pipeline does **");

  CapturingReporter reporter;
  std::vector<double> model_cpu, model_wall;
  for (int r = 0; r < rounds; ++r) {
    benchmark::RunSpecifiedBenchmarks(&reporter, "^BM_PipelineLive$");
    model.write("run 0.5\n");
    const bl::Json m = bl::Json::parse(read_model_line(model), nullptr, false);
    if (!m.is_object() || !m.contains("frames") || m["frames"].get<double>() <= 0) {
      std::fprintf(stderr, "model comparison failed: no timing from the model in round %d\n", r + 1);
      model.kill();
      model.waitForFinished();
      return 1;
    }
    const double frames = m["frames"].get<double>();
    model_cpu.push_back(m["cpu_s"].get<double>() / frames);
    model_wall.push_back(m["wall_s"].get<double>() / frames);
    std::printf("  round %d: model %.0f us CPU, %.0f us wall per frame (%.0f frames)\n", r + 1,
                model_cpu.back() * 1e6, model_wall.back() * 1e6, frames);
  }
  model.write("quit\n");
  model.waitForFinished(10000);
  print_stage_times();

  std::vector<double> ours_cpu, ours_wall;
  for (const Sample& s : reporter.samples) {
    ours_cpu.push_back(s.cpu_s);
    ours_wall.push_back(s.wall_s);
  }
  std::printf("\n%-22s %14s %14s %14s %14s\n", "per frame", "pipeline min", "median", "model min", "median");
  std::printf("%-22s %11.1f us %11.1f us %11.1f us %11.1f us\n", "CPU time", min_of(ours_cpu) * 1e6,
              median_of(ours_cpu) * 1e6, min_of(model_cpu) * 1e6, median_of(model_cpu) * 1e6);
  std::printf("%-22s %11.1f us %11.1f us %11.1f us %11.1f us\n", "wall time", min_of(ours_wall) * 1e6,
              median_of(ours_wall) * 1e6, min_of(model_wall) * 1e6, median_of(model_wall) * 1e6);
  std::printf("ratio model / pipeline: CPU %.1fx (min) %.1fx (median), wall %.1fx (min) %.1fx (median)\n",
              min_of(model_cpu) / min_of(ours_cpu), median_of(model_cpu) / median_of(ours_cpu),
              min_of(model_wall) / min_of(ours_wall), median_of(model_wall) / median_of(ours_wall));
  // Each round measured both sides back to back, so its ratio carries the
  // load of that moment on both; the median of the rounds' ratios is the figure.
  std::vector<double> pair_cpu;
  for (std::size_t r = 0; r < std::min(ours_cpu.size(), model_cpu.size()); ++r)
    pair_cpu.push_back(model_cpu[r] / ours_cpu[r]);
  std::printf("median of the rounds' CPU ratios model / pipeline: %.1fx (target >= 25)\n",
              median_of(pair_cpu));
  return 0;
}

// Takes --name=value out of argv; empty when absent.
std::string take_flag(int& argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    std::string value = argv[i] + prefix.size();
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return value;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  const std::string rounds_flag = take_flag(argc, argv, "model_rounds");
  const std::string python_flag = take_flag(argc, argv, "model_python");
  const int rounds = rounds_flag.empty() ? 5 : std::max(0, std::atoi(rounds_flag.c_str()));
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const int status = rounds > 0 ? compare_with_model(rounds, python_flag) : 0;
  benchmark::Shutdown();
  return status;
}
