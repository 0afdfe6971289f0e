// Multi-acquire saver under a paced 2,000 frames/s stream of two channels
// (2048 + 512 points): every sequence number must reach the files, with
// bounded memory. Duration in seconds from BL_MULTI_ACQUIRE_SECONDS
// (default 5; the acceptance run uses 60). Files are read back to check the
// sequence when BL_MULTI_ACQUIRE_VERIFY is 1 (default for runs up to 10 s).
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "process_usage.h"
#include "spectrum_ops/spectrum_continuous_save.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using blbench::env_number;
using blbench::peak_rss_mb;

// Counts sequence numbers missing from the files of one channel.
long long skipped_in(const std::string& dir, const std::string& suffix, long long frames) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // The strict size test keeps the subtraction from wrapping around on names shorter than the
    // suffix.
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(n);
  }
  // Directory order is unspecified, and the count below relies on name order being the order of
  // writing.
  std::sort(names.begin(), names.end());
  long long next = 1;
  long long skipped = 0;
  for (const std::string& n : names) {
    for (const bl::SpectrumData& s : bl::load_csv(dir + "/" + n)) {
      const auto seq = static_cast<long long>(s.intensities.at(0));
      // A gap adds the numbers jumped over: after 2, `next` is 3, so reading 5 adds 2.
      if (seq > next) skipped += seq - next;
      next = seq + 1;
    }
  }
  // Adds the frames lost at the tail: with 10 frames and 8 read last, `next` is 9 and 2 are added.
  // With no files at all, the result is `frames`.
  return skipped + (frames + 1 - next);
}

void BM_multi_acquire_2000fps(benchmark::State& state) {
  const double seconds = env_number("BL_MULTI_ACQUIRE_SECONDS", 5.0);
  const bool verify = env_number("BL_MULTI_ACQUIRE_VERIFY", seconds <= 10.0 ? 1.0 : 0.0) != 0.0;
  constexpr double kRate = 2000.0;
  const double rss_before = peak_rss_mb();
  for (auto _ : state) {
    QTemporaryDir dir;
    bl::MultiAcquireConfig cfg;
    cfg.mode = bl::MultiAcquireMode::SAVE_STREAM;
    cfg.output_dir = dir.path().toStdString();
    cfg.disk_min_mb = 0.0;
    bl::MultiAcquireSaver saver(cfg);
    saver.start();

    std::vector<double> wl_vis(2048), wl_nir(512);
    for (size_t i = 0; i < wl_vis.size(); ++i) wl_vis[i] = 340.0 + 0.37 * static_cast<double>(i);
    for (size_t i = 0; i < wl_nir.size(); ++i) wl_nir[i] = 900.0 + 1.6 * static_cast<double>(i);
    const auto frames = static_cast<long long>(seconds * kRate);
    long long refused = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long long seq = 1; seq <= frames; ++seq) {
      // Each deadline counts from `t0`, not from the previous wake-up, so delays do not add up:
      // frame 2001 is due at exactly 1 s. After a stall, overdue frames go out without sleeping
      // until the schedule is met again.
      std::this_thread::sleep_until(t0 + std::chrono::duration<double>(static_cast<double>(seq - 1) / kRate));
      auto snap = std::make_shared<bl::MultiAcquireSnapshot>();
      snap->seq = seq;
      for (const auto* wl : {&wl_vis, &wl_nir}) {
        bl::MultiAcquireChannel ch;
        ch.channel_id = wl == &wl_vis ? 0 : 1;
        ch.wl = *wl;
        ch.intensities.resize(wl->size());
        for (size_t i = 0; i < wl->size(); ++i)
          ch.intensities[i] = 1000.0 + static_cast<double>((seq + static_cast<long long>(i)) % 977) * 0.25;
        // Overwrites the first sample with the sequence number that `skipped_in` reads back, so it
        // must follow the fill loop.
        ch.intensities[0] = static_cast<double>(seq);
        ch.integration_ms = 0.5;
        ch.serial = "S1";
        ch.model = "M";
        snap->channels.push_back(std::move(ch));
      }
      // A refused frame is counted and not retried, so the pacing holds.
      if (!saver.push(std::move(snap))) ++refused;
    }
    // Taken before `stop()`, so the achieved rate covers pushing only. The last frame is due one
    // period before the nominal end, so 10,000 frames can take 4.9995 s and show slightly above
    // 2000.
    const double push_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bl::Json stats = saver.stop();
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["saved"] = stats["saved"].get<double>();
    state.counters["dropped"] = stats["dropped"].get<double>();
    state.counters["refused_pushes"] = static_cast<double>(refused);
    state.counters["achieved_fps"] = static_cast<double>(frames) / push_s;
    state.counters["files"] = stats["files"].get<double>();
    state.counters["written_MB"] = stats["bytes"].get<double>() / 1e6;
    // The read-back has to come after `stop()` and inside the iteration, because `dir` deletes the
    // files when it goes out of scope.
    if (verify) {
      state.counters["skipped_ch0"] = static_cast<double>(skipped_in(cfg.output_dir, "-CH0.csv", frames));
      state.counters["skipped_ch1"] = static_cast<double>(skipped_in(cfg.output_dir, "-CH1.csv", frames));
    }
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["rss_before_MB"] = rss_before;
}
// One iteration is already the whole paced run. Real time is reported because this thread sleeps
// between frames, which CPU time would leave out.
BENCHMARK(BM_multi_acquire_2000fps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
