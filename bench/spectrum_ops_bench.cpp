// Per-frame cost of the spectrum operations the frame pipeline runs, on a
// two-channel frame of 2048 + 512 pixels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <deque>
#include <memory>
#include <random>

#include "analysis/peak_finder.h"
#include "numerics/simd.h"
#include "spectrum_ops/spectrum_average.h"
#include "spectrum_ops/spectrum_background.h"
#include "spectrum_ops/spectrum_noise_reducer.h"
#include "spectrum_ops/spectrum_smooth.h"

namespace {

// Times dark subtraction, frame averaging, noise reduction, smoothing and peak search on a
// generated frame. frame() builds its two channels once from fixed seeds, and the benchmarks share
// them read-only. One iteration handles both channels, so a reported time is the cost of a whole
// frame; the peak search is the exception and uses the 2048-pixel channel alone.
struct Channel {
  std::vector<double> wl, counts, dark;
};

Channel make_channel(std::size_t n, double wl0, double wl1, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 5.0);
  Channel c;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = wl0 + (wl1 - wl0) * static_cast<double>(i) / static_cast<double>(n - 1);
    c.wl.push_back(w);
    c.dark.push_back(1000.0 + noise(rng));
    // A Gaussian of height 30000 at the middle of the axis (725 for 350 to 1100) on the same
    // 1000-count level as the dark. Dark and counts draw separate noise values, so subtraction
    // leaves a residue.
    c.counts.push_back(1000.0 + 30000.0 * std::exp(-0.5 * std::pow((w - (wl0 + wl1) / 2) / 20.0, 2)) +
                       noise(rng));
  }
  return c;
}

const std::vector<Channel>& frame() {
  static const std::vector<Channel> f{make_channel(2048, 350, 1100, 1), make_channel(512, 900, 1700, 2)};
  return f;
}

void BM_SubtractDark(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& c : frame()) benchmark::DoNotOptimize(bl::subtract_dark(c.counts, c.dark));
}
BENCHMARK(BM_SubtractDark)->Unit(benchmark::kMicrosecond);

void BM_FrameAverage10(benchmark::State& state) {
  std::vector<std::deque<std::vector<double>>> buffers(frame().size());
  // Each channel gets ten copies of its counts, matching the 10 passed to frame_average; the
  // copying stays outside the timed loop.
  for (std::size_t k = 0; k < frame().size(); ++k)
    for (int i = 0; i < 10; ++i) buffers[k].push_back(frame()[k].counts);
  for (auto _ : state)
    for (const auto& b : buffers) benchmark::DoNotOptimize(bl::frame_average(b, 10));
}
BENCHMARK(BM_FrameAverage10)->Unit(benchmark::kMicrosecond);

void BM_NoiseReducerReadyGateRolling(benchmark::State& state) {
  std::vector<std::unique_ptr<bl::DarkReferenceDenoiser>> reducers;
  for (const auto& c : frame()) {
    // The 20 dark feeds and 8 signal feeds below match the first and last arguments here, so
    // change them together. The order matters too: capture is started, the darks go in, then the
    // signal frames, and only then does timing begin.
    auto d = std::make_unique<bl::DarkReferenceDenoiser>(20, true, 3.0, true, 8);
    d->start_capture();
    for (int i = 0; i < 20; ++i) d->feed(c.dark);
    for (int i = 0; i < 8; ++i) d->feed(c.counts);  // fill the rolling buffer
    reducers.push_back(std::move(d));
  }
  // Every channel keeps its own denoiser, paired by index k, and its state carries over from one
  // iteration to the next.
  for (auto _ : state)
    for (std::size_t k = 0; k < reducers.size(); ++k)
      benchmark::DoNotOptimize(reducers[k]->feed(frame()[k].counts));
}
BENCHMARK(BM_NoiseReducerReadyGateRolling)->Unit(benchmark::kMicrosecond);

void BM_SmoothLevel3(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& c : frame()) {
      // The strength for level 3 is 3 * 0.33 = 0.99; the cap at 1.0 would take effect from level
      // 4. The result is the input of the second smoothing pass, so the two calls are timed as a
      // chain.
      const auto pre = bl::smooth_pre_calibration(c.wl, c.counts, "broadband", std::min(1.0, 3 * 0.33));
      benchmark::DoNotOptimize(bl::smooth_post_visual(c.wl, pre, 3));
    }
}
BENCHMARK(BM_SmoothLevel3)->Unit(benchmark::kMicrosecond);

// The same with the kernels held to one instruction set (0 portable, 1 SSE2,
// 2 AVX2, 3 AVX-512); levels the CPU lacks are skipped.
void BM_SmoothLevel3BySimd(benchmark::State& state) {
  const auto level = static_cast<bl::SimdLevel>(state.range(0));
  // Levels are compared by number, so this relies on the enum rising with the instruction sets.
  // Returning here comes before the cap is set and before any iteration runs.
  if (static_cast<int>(level) > static_cast<int>(bl::simd_level_supported())) {
    state.SkipWithError("instruction set not supported here");
    return;
  }
  // A named object, so it lives until the function returns and spans the timed loop; an unnamed
  // temporary would be destroyed at the end of this statement.
  bl::SimdLevelCap cap(level);
  state.SetLabel(bl::simd_level_name(level));
  for (auto _ : state)
    for (const auto& c : frame()) {
      const auto pre = bl::smooth_pre_calibration(c.wl, c.counts, "broadband", std::min(1.0, 3 * 0.33));
      benchmark::DoNotOptimize(bl::smooth_post_visual(c.wl, pre, 3));
    }
}
BENCHMARK(BM_SmoothLevel3BySimd)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_FindPeakRealtime2048(benchmark::State& state) {
  const auto& c = frame()[0];
  // The search limits equal the ends of this channel's axis, so the whole channel is scanned.
  for (auto _ : state) benchmark::DoNotOptimize(bl::find_peak_realtime(c.wl, c.counts, 350.0, 1100.0));
}
BENCHMARK(BM_FindPeakRealtime2048)->Unit(benchmark::kMicrosecond);

}  // namespace
