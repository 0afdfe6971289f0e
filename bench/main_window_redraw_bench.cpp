// Cost of one live redraw of the main window: two live channels (2048 + 512
// pixels) with a new frame and 10 or 200 visible list entries of 2048 points,
// drawn synchronously into an offscreen window; and of a full replot after the
// limits changed. In the same run pyqtgraph (bench/models/redraw_model.py, the
// plotting library of the leading open spectrometer program) repaints the same
// pictures in its fastest configuration, on PyQt5 and on PyQt6. Prints the
// ratios.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/memory_reuse.h"
#include "main_window.h"
#include "manager/app_manager.h"
#include "offscreen_app.h"
#include "synthetic_channel.h"

namespace {

QApplication& app() {
  return blbench::offscreen_app();
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Medians and fastest redraws (ms) by benchmark name, one per round, for the ratios.
struct Times {
  double median_ms = NAN, min_ms = NAN;
};
std::map<std::string, std::vector<Times>>& results() {
  static std::map<std::string, std::vector<Times>> r;
  return r;
}
// The last call of each benchmark in the current round: the library calls a
// benchmark several times while it settles the iteration count, and only the
// final call is the measurement.
std::map<std::string, Times>& latest() {
  static std::map<std::string, Times> r;
  return r;
}
void close_round() {
  for (const auto& [key, t] : latest()) results()[key].push_back(t);
  latest().clear();
}

Times summary(std::vector<double> v) {
  Times t;
  if (v.empty()) return t;
  t.min_ms = *std::min_element(v.begin(), v.end());
  t.median_ms = median(std::move(v));
  return t;
}

// The window with `list_curves` visible list entries of 2048 points,
// acquiring, so live curves are drawn.
struct Window {
  bl::AppManager manager;
  bl::MainWindow w;
  explicit Window(int list_curves) {
    w.attach_manager(&manager);
    w.resize(1600, 1000);
    w.show();
    QApplication::processEvents();
    for (int k = 0; k < list_curves; ++k) {
      bl::ListEntry e;
      const bl::SpecChannel ch = blbench::synthetic_channel(0, 350 + k % 10, 1050 + k % 10, 2048, k);
      e.data.wavelengths = ch.wl;
      e.data.intensities = ch.intensities;
      e.data.label = "快照-" + std::to_string(k + 1);
      w.spectra().push_back(std::move(e));
    }
    w._refresh_spectrum_list();
    manager.start_acquisition();  // live curves are drawn only while acquiring
  }
  ~Window() { manager.stop_acquisition(); }
};

// New data every redraw, as in acquisition (the model cycles the same frames).
std::vector<bl::Frame> live_frames() {
  std::vector<bl::Frame> frames;
  for (int p = 0; p < 8; ++p)
    frames.push_back({blbench::synthetic_channel(0, 350, 1050, 2048, p),
                      blbench::synthetic_channel(1, 900, 1700, 512, p + 1)});
  return frames;
}

// One live frame per redraw, as the coalescing timer draws them.
void BM_LiveRedraw(benchmark::State& state) {
  app();
  Window win(static_cast<int>(state.range(0)));
  const std::vector<bl::Frame> frames = live_frames();
  std::vector<double> times;
  size_t k = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    win.w._replot_live_multi(frames[k++ % frames.size()]);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const Times t = summary(times);
  latest()["live/" + std::to_string(state.range(0))] = t;
  state.counters["graphs"] = win.w.plot()->graphCount();
  state.counters["median_ms"] = t.median_ms;
}
BENCHMARK(BM_LiveRedraw)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// New limits on every redraw (a zoom step): every layer is drawn again.
void BM_FullReplot(benchmark::State& state) {
  app();
  Window win(static_cast<int>(state.range(0)));
  const std::vector<bl::Frame> frames = live_frames();
  win.w._replot_live_multi(frames[0]);
  std::vector<double> times;
  size_t k = 0;
  for (auto _ : state) {
    const double pad = 5.0 * static_cast<double>(k++ % 2);
    const auto t0 = std::chrono::steady_clock::now();
    win.w.plot()->set_limits(QCPRange(340.0 - pad, 1710.0 + pad), QCPRange(0.0, 34000.0 + 100.0 * pad));
    win.w.plot()->draw_now();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const Times t = summary(times);
  latest()["full/" + std::to_string(state.range(0))] = t;
  state.counters["median_ms"] = t.median_ms;
}
BENCHMARK(BM_FullReplot)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The pyqtgraph model as a child process on one binding; its median redraw
// is the iteration time.
void run_model(benchmark::State& state, const char* binding, const char* mode) {
  const std::string curves = std::to_string(state.range(0));
  for (auto _ : state) {
    QProcess py;
    py.start("/usr/bin/python3", {BL_REDRAW_MODEL, "2", binding, QString::fromStdString(curves), mode});
    if (!py.waitForFinished(120000) || py.exitCode() != 0) {
      state.SkipWithError(("model failed: " + py.readAllStandardError().toStdString()).c_str());
      return;
    }
    const QByteArray out = py.readAllStandardOutput().trimmed();
    const QJsonObject r = QJsonDocument::fromJson(out.split('\n').last()).object();
    if (r.value("binding").toString() != binding) {
      state.SkipWithError(("pyqtgraph runs on " + r.value("binding").toString().toStdString()).c_str());
      return;
    }
    Times t;
    t.median_ms = r.value("median_ms").toDouble(NAN);
    t.min_ms = r.value("min_ms").toDouble(NAN);
    latest()[std::string(mode) + "/" + curves + "/" + binding] = t;
    state.SetIterationTime(t.median_ms / 1000.0);
    state.counters["median_ms"] = t.median_ms;
  }
}

void BM_PyqtgraphPyQt5(benchmark::State& state) {
  run_model(state, "PyQt5", state.range(1) ? "full" : "live");
}
void BM_PyqtgraphPyQt6(benchmark::State& state) {
  run_model(state, "PyQt6", state.range(1) ? "full" : "live");
}
// Arguments: list curves, 0 live / 1 full replot; the same cases on either binding.
void peer_cases(benchmark::internal::Benchmark* b) {
  b->Args({10, 0})->Args({10, 1})->Args({200, 1})->Iterations(1)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(BM_PyqtgraphPyQt5)->Apply(peer_cases);
BENCHMARK(BM_PyqtgraphPyQt6)->Apply(peer_cases);

// The median over the rounds of ours / peer, each round's two sides measured
// one after the other.
double pair_ratio(const std::string& ours, const std::string& peer, bool fastest = false) {
  const auto& r = results();
  if (!r.count(ours) || !r.count(peer)) return NAN;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(r.at(ours).size(), r.at(peer).size()); ++i) {
    const Times& a = r.at(ours)[i];
    const Times& b = r.at(peer)[i];
    ratios.push_back(fastest ? a.min_ms / b.min_ms : a.median_ms / b.median_ms);
  }
  return median(ratios);
}

double median_ms(const std::string& key) {
  std::vector<double> v;
  if (results().count(key))
    for (const Times& t : results().at(key)) v.push_back(t.median_ms);
  return median(v);
}

void print_ratio(const std::string& what, const std::string& ours, const std::string& peer,
                 const char* target) {
  if (!results().count(ours) || !results().count(peer)) return;
  std::printf("%-36s ours %7.3f ms, pyqtgraph %7.3f ms: %.3fx (fastest %.3fx)%s\n", what.c_str(),
              median_ms(ours), median_ms(peer), pair_ratio(ours, peer), pair_ratio(ours, peer, true), target);
}

// Takes --name=value out of argv; empty when absent.
std::string take_flag(int& argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(prefix, 0) != 0) continue;
    std::string value = argv[i] + prefix.size();
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return value;
  }
  return {};
}

}  // namespace

// Options: --rounds=N (default 3) rounds of ours then the peer's, the ratios
// taken per round; the usual benchmark options apply to each run.
int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  app();
  const std::string rounds_flag = take_flag(argc, argv, "rounds");
  const int rounds = rounds_flag.empty() ? 3 : std::max(1, std::atoi(rounds_flag.c_str()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter;
  for (int r = 0; r < rounds; ++r) {
    benchmark::RunSpecifiedBenchmarks(&reporter, "^BM_(LiveRedraw|FullReplot)");
    benchmark::RunSpecifiedBenchmarks(&reporter, "^BM_Pyqtgraph");
    close_round();
  }
  benchmark::Shutdown();
  std::printf("\nredraw, ours / pyqtgraph, median of %d rounds' ratios (below 1 is faster):\n", rounds);
  for (const std::string binding : {"PyQt5", "PyQt6"}) {
    const std::string b = "/" + binding;
    print_ratio("live, 10 list curves, " + binding, "live/10", "live/10" + b, "  (target <= 0.25 on PyQt5)");
    print_ratio("full replot, 10 curves, " + binding, "full/10", "full/10" + b, "  (target <= 0.5)");
    print_ratio("full replot, 200 curves, " + binding, "full/200", "full/200" + b, "  (target <= 0.5)");
  }
  if (results().count("live/10") && results().count("live/200"))
    std::printf(
        "live redraw with 200 list curves / with 10: %.3f ms / %.3f ms, median ratio %.2fx (target <= 1.2)\n",
        median_ms("live/200"), median_ms("live/10"), pair_ratio("live/200", "live/10"));
  return 0;
}
