// Multi-acquisition and time series at length.
//
// BM_multi_acquire_three_channels: three channels (2048 + 512 + 2048 points)
// at 1,000 frames/s through the manager's frame pipeline into the
// multi-acquire saver; every frame must be kept. Reports CPU (user + system
// over wall time, in cores) and peak RSS. Seconds from BL_MULTI3_SECONDS
// (default 5; the acceptance figure is a 60 s run).
//
// BM_time_series_hour: one hour of a 1 point/s time series on one 2048-point
// channel with an accelerated clock: memory must stay flat and the files grow
// by the same bytes per point at the end as at the start. Points from
// BL_TS_POINTS (default 3600). The tables go to BL_TS_DIR (default a temporary
// folder, which on most systems is on disk).
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "manager/app_manager.h"
#include "process_usage.h"
#include "spectrum_ops/multi_acquire_saver.h"
#include "spectrum_ops/time_series_recorder.h"

namespace {

using blbench::env_number;
using blbench::peak_rss_mb;

std::vector<double> axis(double from, double step, size_t n) {
  std::vector<double> wl(n);
  for (size_t i = 0; i < n; ++i) wl[i] = from + step * static_cast<double>(i);
  return wl;
}

void BM_multi_acquire_three_channels(benchmark::State& state) {
  const double seconds = env_number("BL_MULTI3_SECONDS", 5.0);
  constexpr double kRate = 1000.0;
  const std::vector<std::vector<double>> axes = {axis(200.0, 0.44, 2048), axis(900.0, 1.57, 512),
                                                 axis(350.0, 0.32, 2048)};
  const std::vector<int> ids = {0, 1, 100};
  for (auto _ : state) {
    QTemporaryDir dir;
    bl::AppManager manager;
    bl::MultiAcquireConfig cfg;
    cfg.mode = bl::MultiAcquireMode::SAVE_STREAM;
    cfg.output_dir = dir.path().toStdString();
    cfg.disk_min_mb = 0.0;
    manager.start_multi_acquire(cfg);

    const auto frames = static_cast<long long>(seconds * kRate);
    const double cpu0 = blbench::process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    long long late = 0;  // frames fed more than 5 ms after their time
    for (long long seq = 1; seq <= frames; ++seq) {
      const auto due = t0 + std::chrono::duration<double>(static_cast<double>(seq - 1) / kRate);
      if (std::chrono::steady_clock::now() > due + std::chrono::milliseconds(5)) ++late;
      std::this_thread::sleep_until(due);
      bl::Frame f;
      for (size_t c = 0; c < axes.size(); ++c) {
        bl::SpecChannel ch;
        ch.channel_id = ids[c];
        ch.wl = axes[c];
        ch.intensities.resize(axes[c].size());
        for (size_t i = 0; i < axes[c].size(); ++i)
          ch.intensities[i] = 1000.0 + static_cast<double>((seq + static_cast<long long>(i)) % 977) * 0.25;
        ch.integration_ms = 1.0;
        ch.timestamp = static_cast<double>(seq) / kRate;
        f.push_back(std::move(ch));
      }
      manager.on_frame_received(std::move(f));
    }
    const double feed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bl::Json stats = manager.stop_multi_acquire();
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["saved"] = stats.value("saved", 0.0);
    state.counters["lost"] = stats.value("lost", 0.0) + stats.value("dropped", 0.0);
    state.counters["achieved_fps"] = static_cast<double>(frames) / feed_s;
    state.counters["behind_schedule_frames"] = static_cast<double>(late);
    state.counters["cpu_cores"] = (blbench::process_cpu_seconds() - cpu0) / wall_s;
    state.counters["written_MB"] = stats.value("bytes", 0.0) / 1e6;
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_multi_acquire_three_channels)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_time_series_hour(benchmark::State& state) {
  const auto points = static_cast<long long>(env_number("BL_TS_POINTS", 3600));
  const char* out = std::getenv("BL_TS_DIR");
  const std::vector<double> wl = axis(200.0, 0.44, 2048);
  for (auto _ : state) {
    QTemporaryDir tmp(out && *out ? QString::fromLocal8Bit(out) + "/ts-XXXXXX" : QString());
    std::atomic<double> now{0.0};
    bl::TimeSeriesClock clock{
        [&] { return now.load(); },
        [&] { return QDateTime(QDate(2026, 12, 15), QTime(8, 0)).addSecs(static_cast<qint64>(now.load())); }};
    bl::TimeSeriesConfig cfg;
    cfg.output_dir = tmp.path().toStdString();
    cfg.disk_min_mb = 0.0;
    cfg.interval_s = 1.0;
    cfg.duration_s = static_cast<double>(points);
    cfg.trend_wavelength_nm = 550.0;
    bl::TimeSeriesRecorder rec(cfg, clock);
    rec.start();
    bl::TimeSeriesFrame frame(1);
    frame[0].wl = wl;
    frame[0].intensities.assign(wl.size(), 0.0);
    frame[0].serial = "BLV24A0417";
    frame[0].model = "BL-VIS2048";
    const long long decile = std::max(1LL, points / 10);
    // Peak RSS once the first part file is full (its rows at their longest)
    // and at the end: equal when memory stays flat.
    const long long quarter = std::max(1LL, points / 4);
    double rss_quarter = 0, bytes_first_decile = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long long k = 0; k < points; ++k) {
      now = static_cast<double>(k);
      for (size_t i = 0; i < wl.size(); ++i)
        frame[0].intensities[i] =
            20000.0 + 5000.0 * std::sin(static_cast<double>(k) * 0.01 + static_cast<double>(i) * 0.003);
      rec.offer(frame);
      // The accelerated clock moves on once the point is on disk, as it would
      // in a real second.
      while (rec.is_running() && rec.progress()["points"].get<long long>() < k + 1)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (k + 1 == decile) bytes_first_decile = rec.progress()["bytes"].get<double>();
      if (k + 1 == quarter) rss_quarter = peak_rss_mb();
    }
    now = static_cast<double>(points);
    const bl::Json stats = rec.stop();
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double bytes = stats.value("bytes", 0.0);
    state.counters["points"] = stats.value("points", 0.0);
    state.counters["files"] = stats.value("files", 0.0);
    state.counters["file_MB"] = bytes / 1e6;
    state.counters["bytes_per_point_first_decile"] = bytes_first_decile / static_cast<double>(decile);
    state.counters["bytes_per_point_overall"] = bytes / static_cast<double>(points);
    state.counters["io_MB"] = stats.value("io_bytes", 0.0) / 1e6;
    state.counters["rss_quarter_MB"] = rss_quarter;
    state.counters["rss_end_MB"] = peak_rss_mb();
    state.counters["accel_factor"] = static_cast<double>(points) / wall_s;
  }
}
BENCHMARK(BM_time_series_hour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
