// JCAMP-DX throughput on a list of 100 spectra × 2048 points: writing the
// compound file (text and atomic write) and reading it back, for a device
// axis (an (XY..XY) table) and an equally spaced one (AFFN and DIFDUP).
// After the benchmarks the same work is timed against jcampconverter (read)
// and convert-to-jcamp (write) in rounds A B A B, medians printed; the peers
// come from the test fixture's npm folder (skipped with a message without it).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

#include "common/json.h"
#include "exchange/jcamp_reader.h"
#include "exchange/jcamp_writer.h"

namespace {

constexpr std::size_t kSpectra = 100;
constexpr std::size_t kPoints = 2048;

// The fixed seed makes each call with the same argument return the same data. All spectra of a
// list share one axis and differ in noise and label.
std::vector<bl::SpectrumData> make_spectra(bool even) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 15.0);
  std::vector<double> wl(kPoints);
  for (std::size_t i = 0; i < kPoints; ++i) {
    const double p = static_cast<double>(i);
    // The even axis runs from 340 to 1056.45 in steps of 0.35. The other follows a cubic whose
    // step shrinks from about 0.387 to 0.303, so it cannot be stored as a start and a fixed step.
    wl[i] = even ? 340.0 + 0.35 * p : 340.125 + 0.3871 * p - 2.1e-5 * p * p + 1.3e-10 * p * p * p;
  }
  std::vector<bl::SpectrumData> out(kSpectra);
  for (std::size_t k = 0; k < kSpectra; ++k) {
    out[k].label = std::to_string(k).insert(0, 1, 'S');
    out[k].wavelengths = wl;
    out[k].intensities.resize(kPoints);
    // One peak at 546.1 reaches about 32000 over a base of 2000; 12 units away it adds only 30000
    // * exp(-9), about 4. Values are rounded to whole numbers after the noise is added.
    for (std::size_t i = 0; i < kPoints; ++i)
      out[k].intensities[i] =
          std::round(2000 + 30000 * std::exp(-std::pow((wl[i] - 546.1) / 4.0, 2)) + noise(rng));
    bl::FileDeviceInfo d;
    d.serial_number = "S100";
    d.pixel_number = static_cast<int>(kPoints);
    d.integration_time = 10.0;
    d.stamp_time = "2025-03-01 10:15:30";
    out[k].device_info = d;
  }
  return out;
}

struct Case {
  const char* name;
  bool even;
  bool compress;
};
// The position in this table is the benchmark argument and also the index into the Fixture arrays,
// so a new case means changing their size 3, the DenseRange limits and the loops up to 3.
const Case kCases[] = {
    {"device_axis", false, false}, {"even_affn", true, false}, {"even_difdup", true, true}};

// The constructor writes all three files, so reading can be measured even when a filter leaves the
// write benchmarks out. The folder is removed with the object.
struct Fixture {
  QTemporaryDir dir;
  std::vector<bl::SpectrumData> spectra[3];
  std::string path[3];
  Fixture() {
    for (int c = 0; c < 3; ++c) {
      spectra[c] = make_spectra(kCases[c].even);
      path[c] = dir.filePath(QString("list_%1.jdx").arg(c)).toStdString();
      bl::save_jcamp(path[c], spectra[c], bl::JcampWriteOptions{kCases[c].compress});
    }
  }
};

// Built on first use and then shared by the benchmarks and the peer comparison, so the data is
// generated once per process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_save_jcamp(benchmark::State& state) {
  Fixture& f = fixture();
  const int c = static_cast<int>(state.range(0));
  state.SetLabel(kCases[c].name);
  // Each pass overwrites the fixture's file with the same spectra and options, so the read
  // benchmark still finds the content it expects.
  for (auto _ : state) bl::save_jcamp(f.path[c], f.spectra[c], bl::JcampWriteOptions{kCases[c].compress});
}
// Wall time is reported because waiting for the disk is part of an atomic write and does not count
// as CPU time.
BENCHMARK(BM_save_jcamp)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_load_jcamp(benchmark::State& state) {
  Fixture& f = fixture();
  const int c = static_cast<int>(state.range(0));
  state.SetLabel(kCases[c].name);
  for (auto _ : state) benchmark::DoNotOptimize(bl::load_jcamp(f.path[c]));
}
BENCHMARK(BM_load_jcamp)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Works on its own copy, so the caller's order is kept. An empty list gives NAN, which is what the
// table shows for a peer that returned no timings.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

// Blocks for up to ten minutes. A non-zero exit code yields a null value, on which contains("ms")
// is false, so the caller drops that round's figure and carries on.
bl::Json run_peer(const QString& node, const QStringList& args) {
  QProcess p;
  p.start(node, QStringList{QString(BL_PEER_DIR) + "/peer.mjs"} + args);
  p.waitForFinished(600000);
  if (p.exitCode() != 0) {
    std::cerr << "peer failed: " << p.readAllStandardError().toStdString() << "\n";
    return {};
  }
  return bl::Json::parse(p.readAllStandardOutput().toStdString());
}

// Rounds A B A B: ours, then the peer's own loop timed inside Node (its start
// and module loading are not counted), medians of each.
void compare_with_peers() {
  const QString node = QStandardPaths::findExecutable("node");
  if (node.isEmpty() || !QDir(QString(BL_PEER_DIR) + "/node_modules/jcampconverter").exists() ||
      !QDir(QString(BL_PEER_DIR) + "/node_modules/convert-to-jcamp").exists()) {
    std::cout << "peer comparison skipped: Node or the npm peers are missing in " << BL_PEER_DIR
              << " (run the test exchange_peers_install first)\n";
    return;
  }
  Fixture& f = fixture();
  constexpr int kRounds = 5;
  std::cout << "\nJCAMP-DX, " << kSpectra << " spectra x " << kPoints << " points, median of " << kRounds
            << " rounds A B A B (ms)\n";
  std::cout << "case            our write  peer write  our read  peer read\n";
  for (int c = 0; c < 3; ++c) {
    // The peer writes the same spectra in the same encoding.
    bl::Json specs = bl::Json::array();
    for (const bl::SpectrumData& s : f.spectra[c])
      specs.push_back({{"x", s.wavelengths},
                       {"y", s.intensities},
                       {"title", s.label},
                       {"encoding", kCases[c].compress ? "DIFDUP" : (kCases[c].even ? "FIX" : "")}});
    // The spectra go through a file because 204,800 points per case are far too many for a command
    // line.
    const QString spec_path = QDir(f.dir.path()).filePath(QString("specs_%1.json").arg(c));
    QFile sf(spec_path);
    sf.open(QIODevice::WriteOnly);
    sf.write(QByteArray::fromStdString(specs.dump()));
    // Closing flushes the buffered data, so the peer process reads a complete file.
    sf.close();
    std::vector<double> ow, orr, pw, pr;
    for (int r = 0; r < kRounds; ++r) {
      QElapsedTimer t;
      t.start();
      bl::save_jcamp(f.path[c], f.spectra[c], bl::JcampWriteOptions{kCases[c].compress});
      ow.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
      // Restarted after the write time has been stored, so the read is timed alone.
      t.restart();
      benchmark::DoNotOptimize(bl::load_jcamp(f.path[c]));
      orr.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
      const bl::Json w = run_peer(node, {"time-write", spec_path, "1"});
      // The peer reads the very file that was just written and read above, so both readers parse
      // identical bytes.
      const bl::Json rd = run_peer(node, {"time-read", QString::fromStdString(f.path[c]), "1"});
      if (w.contains("ms")) pw.push_back(w["ms"][0].get<double>());
      if (rd.contains("ms")) pr.push_back(rd["ms"][0].get<double>());
    }
    std::printf("%-14s %9.1f %11.1f %9.1f %10.1f\n", kCases[c].name, median(ow), median(pw), median(orr),
                median(pr));
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the library has shut down, so the table follows the benchmark output. It does not
  // depend on which benchmarks were selected, because it does its own timing.
  compare_with_peers();
  return 0;
}
