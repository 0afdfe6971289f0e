// Whole frame pipeline per two-channel frame (2048 + 512 px) as the manager
// runs it in the reader thread: the live setting (dark subtraction, averaging
// 10, a ready noise reducer with gate and rolling average, physical and visual
// smoothing level 3) and the same with irradiance correction and stitching.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cmath>
#include <random>

#include "manager/app_manager.h"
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
  return {make_channel(0, 2048, 350.0, 1100.0, level, seed), make_channel(1, 512, 900.0, 1700.0, level, seed + 1)};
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
  const bl::Frame dark = make_frame(0.0, 7);
  std::map<int, std::vector<double>> darks;
  for (const auto& ch : dark) darks[ch.channel_id] = ch.intensities;
  m.set_dark_spectra(darks);
  m.set_avg_count(10);
  m.set_channel_smooth_level(0, 3);
  m.set_channel_smooth_level(1, 3);
  bl::NoiseParams np;
  np.capture_frames = 20;
  np.use_sigma_gate = true;
  np.sigma_k = 3.0;
  np.use_rolling_avg = true;
  np.rolling_m = 8;
  m.set_noise_params(np);
  if (irr_and_stitch) {
    m.set_irr_data(irr_table(dark[0], "VIS2048"), "vis");
    m.set_irr_data(irr_table(dark[1], "NIR512"), "nir");
    m.set_stitch_config(bl::StitchConfig{});
  }
  m.start_noise_capture();
  for (int i = 0; i < 20; ++i) m.on_frame_received(make_frame(0.0, 100 + static_cast<unsigned>(i)));
}

void run(benchmark::State& state, bool irr_and_stitch) {
  int argc = 1;
  char arg0[] = "frame_pipeline_bench";
  char* argv[] = {arg0, nullptr};
  static QCoreApplication app(argc, argv);
  bl::AppManager m;
  configure(m, irr_and_stitch);
  std::vector<bl::Frame> frames;
  for (unsigned i = 0; i < 16; ++i) frames.push_back(make_frame(30000.0, 1000 + i));
  std::size_t k = 0;
  for (auto _ : state) {
    // The copy stands for the frame the reader thread hands over; it is cheap
    // next to the processing and keeps the inputs unchanged between runs.
    m.on_frame_received(frames[k++ % frames.size()]);
    benchmark::DoNotOptimize(m.get_latest_frame());
  }
  // 1 when the two channels were stitched into one.
  state.counters["channels_out"] = static_cast<double>(m.get_latest_frame()->size());
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_PipelineLive(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_PipelineLive)->Unit(benchmark::kMicrosecond);

void BM_PipelineWithIrradianceAndStitching(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_PipelineWithIrradianceAndStitching)->Unit(benchmark::kMicrosecond);

}  // namespace

