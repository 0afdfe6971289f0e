// Plug-in discovery over 100 plug-in directories, and what a timed run adds
// to the plug-in's own work (RunViaManager minus RunDirect).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>

#include "plugins/plugin_manager.h"

namespace {

// Times three things around bl::PluginManager: discovery over a generated tree of 100 manifests, a
// direct call of one example plug-in, and the same call through run_plugin. Both run benchmarks
// build their own Loaded and their own spectrum before the timed loop, so loading and input
// generation stay out of the figures and both paths get equal input.
void BM_DiscoverPlugins(benchmark::State& state) {
  QTemporaryDir root;
  for (int i = 0; i < 100; ++i) {
    const QString sub = root.filePath(QString("plugin_%1").arg(i, 3, 10, QChar('0')));
    QDir().mkpath(sub);
    // Ids count down while directory names count up: plugin_000 holds p99 and plugin_099 holds p0,
    // so directory order and id order differ.
    bl::Json m = {{"plugin_id", "p" + std::to_string(99 - i)},
                  {"name", "插件"},
                  {"version", "1.0"},
                  {"author", "实验室"},
                  {"description", "基准"},
                  {"entry_module", "plugin.so"},
                  {"entry_class", "Plugin"}};
    // f is closed by its destructor at the end of each pass, so every manifest is flushed before
    // discovery starts.
    QFile f(QDir(sub).filePath("plugin.json"));
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray::fromStdString(m.dump()));
    QFile(QDir(sub).filePath("plugin.marker")).open(QIODevice::WriteOnly);
  }
  bl::Json settings = bl::Json::object();
  bl::PluginManager pm(settings);
  for (auto _ : state) {
    auto infos = pm.discover_plugins(root.path().toStdString());
    if (infos.size() != 100) state.SkipWithError("not all plug-ins found");
    benchmark::DoNotOptimize(infos);
  }
}
BENCHMARK(BM_DiscoverPlugins)->Unit(benchmark::kMillisecond);

bl::PluginInput spectrum() {
  bl::PluginInput in;
  for (int i = 0; i < 2048; ++i) {
    in.wl.push_back(350.0 + i * 0.35);
    in.intensities.push_back(1000.0 * std::exp(-0.5 * std::pow((in.wl.back() - 650.0) / 12.0, 2)));
  }
  return in;
}

// Member order matters: settings must exist before pm is built from it, and plugin, declared last,
// is released before pm is destroyed.
struct Loaded {
  bl::Json settings = {{"plugin_states", {{"peak_fwhm", true}}}};
  bl::PluginManager pm{settings};
  std::shared_ptr<bl::PluginInterface> plugin;
  Loaded() { plugin = pm.load_plugin(std::string(BL_EXAMPLE_PLUGIN_DIR) + "/peak_fwhm"); }
};

void BM_RunDirect(benchmark::State& state) {
  Loaded l;
  const bl::PluginInput in = spectrum();
  for (auto _ : state) benchmark::DoNotOptimize(l.plugin->run(in));
}
BENCHMARK(BM_RunDirect)->Unit(benchmark::kMicrosecond);

void BM_RunViaManager(benchmark::State& state) {
  Loaded l;
  const bl::PluginInput in = spectrum();
  for (auto _ : state) benchmark::DoNotOptimize(l.pm.run_plugin("peak_fwhm", in));
}
BENCHMARK(BM_RunViaManager)->Unit(benchmark::kMicrosecond);

}  // namespace
