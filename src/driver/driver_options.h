// Command-line options of the substitute driver.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>

#include "light_source.h"

namespace bl::driver {

enum class DeviceSet { None, Vis, Nir, Both };

// Kinds of junk `--garbage` mixes into the event stream.
enum GarbageKind : unsigned {
  GARBAGE_TEXT = 1u << 0,    // a line that is not JSON
  GARBAGE_BOM = 1u << 1,     // a real event with a byte-order mark in front
  GARBAGE_CR = 1u << 2,      // a real event ended by CR LF
  GARBAGE_EMPTY = 1u << 3,   // an empty line
  GARBAGE_BINARY = 1u << 4,  // bytes that are not UTF-8
  GARBAGE_ALL = 0x1f,
};

struct DriverOptions {
  QString pipe = "BrightlaneControl";
  DeviceSet devices = DeviceSet::Both;
  SourceKind source = SourceKind::Halogen;
  RamanSample raman_sample = RamanSample::Silicon;
  bool laser_on = true;      // Raman bench: the laser shines on the sample
  bool bench_stdin = false;  // read bench commands (sample, laser) from stdin
  long long drop_after = 0;  // 0: never
  unsigned garbage = 0;      // GarbageKind bits
  double max_rate_hz = 0.0;  // 0: pace by integration time
  std::uint64_t seed = 0;
  bool seed_given = false;
  QString write_irr_dir;  // non-empty: write calibration files and exit
  bool quiet = false;
};

// Parses the process arguments. On --help, --version or an invalid option it
// prints to stdout/stderr and returns false with `exit_code` set.
bool parse_driver_options(const QStringList& args, DriverOptions& out, int& exit_code);

}  // namespace bl::driver
