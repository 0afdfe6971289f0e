// Driver link hot path: cutting, parsing and aggregating recorded `spectrum`
// lines as the reader thread does, without a socket.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "manager/pipe_client.h"

namespace {

std::string axis_json(int pixels, double from, double to) {
  std::string s = "[";
  char buf[32];
  for (int i = 0; i < pixels; ++i) {
    std::snprintf(buf, sizeof buf, "%s%.4f", i ? ", " : "", from + (to - from) * i / (pixels - 1));
    s += buf;
  }
  return s + "]";
}

// Counts like a driver writes them: a lamp-shaped signal over a dark level,
// noise, two decimals.
std::string spectrum_line(int channel, int pixels, double peak, unsigned seed, double ts_ms) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 12.0);
  std::string s = "{\"event\": \"spectrum\", \"channel_id\": " + std::to_string(channel) + ", \"data\": [";
  char buf[48];
  for (int i = 0; i < pixels; ++i) {
    const double x = double(i) / pixels - 0.45;
    const double v = std::min(65535.0, 850.0 + peak * std::exp(-x * x / 0.06) + noise(rng));
    std::snprintf(buf, sizeof buf, "%s%.2f", i ? ", " : "", v);
    s += buf;
  }
  std::snprintf(buf, sizeof buf, "], \"timestamp_ms\": %.3f}\n", ts_ms);
  return s + buf;
}

std::string connected_line(int channel, int pixels, double from, double to) {
  return "{\"event\": \"connected\", \"channel_id\": " + std::to_string(channel) +
         ", \"wavelengths\": " + axis_json(pixels, from, to) + ", \"serial\": \"SN" +
         std::to_string(channel) + "\", \"model\": \"M\", \"pixels\": " + std::to_string(pixels) + "}\n";
}

void feed(bl::PipeClient& c, const std::string& s) {
  c.feed_bytes(s.data(), s.size());
}

// One channel: every line is one delivered frame.
void BM_Spectrum2048Line(benchmark::State& state) {
  size_t frames = 0;
  bl::PipeClientCallbacks cb;
  cb.on_frame = [&](bl::Frame f) { frames += f.size(); };
  bl::PipeClient client(cb);
  feed(client, connected_line(0, 2048, 200.0, 1100.0));
  const std::string line = spectrum_line(0, 2048, 42000.0, 1, 1.7e12);
  for (auto _ : state) feed(client, line);
  if (frames != size_t(state.iterations())) state.SkipWithError("frames lost");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
  state.counters["line_bytes"] = double(line.size());
}
BENCHMARK(BM_Spectrum2048Line)->Unit(benchmark::kMicrosecond);

// VIS 2048 px + NIR 512 px, aggregated into one two-channel frame.
void BM_TwoChannelFrame(benchmark::State& state) {
  size_t frames = 0;
  bl::PipeClientCallbacks cb;
  cb.on_frame = [&](bl::Frame f) { frames += f.size() == 2; };
  bl::PipeClient client(cb);
  feed(client, connected_line(0, 2048, 200.0, 1100.0) + connected_line(1, 512, 900.0, 1700.0));
  // A few recorded frames in rotation, read in 64 KiB pieces as from the socket.
  std::string stream;
  for (unsigned k = 0; k < 8; ++k)
    stream += spectrum_line(0, 2048, 40000.0 + 100 * k, k, 1.7e12 + k) +
              spectrum_line(1, 512, 20000.0 + 50 * k, 100 + k, 1.7e12 + k);
  for (auto _ : state) {
    for (size_t off = 0; off < stream.size(); off += bl::PipeClient::READ_SIZE)
      client.feed_bytes(stream.data() + off,
                        std::min<size_t>(bl::PipeClient::READ_SIZE, stream.size() - off));
  }
  if (frames != size_t(state.iterations()) * 8) state.SkipWithError("frames lost");
  state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_TwoChannelFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
