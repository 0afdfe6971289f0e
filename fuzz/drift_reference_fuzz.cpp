// Feeds arbitrary bytes to the drift reference reader through a temporary file:
// it must either load a consistent reference or fail with bl::Error.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "spectrum_ops/spectrum_drift_comp.h"

// Rewrites one temporary file per input, loads it, and puts an accepted reference through
// consistency checks and one compensation; an abort marks a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process; the pid keeps parallel fuzzing processes off each other's file.
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/bl_drift_fuzz_" + std::to_string(::getpid()) + ".csv";
  }();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  try {
    const bl::DriftReference ref = bl::load_drift_reference(path);
    // The size tests come first, so gain_curve[0] is read only once at least two entries are known
    // to exist.
    if (ref.n_frames < 2 || ref.times.size() != static_cast<size_t>(ref.n_frames) ||
        ref.gain_curve.size() != ref.times.size() || ref.gain_curve[0] != 1.0 || ref.wl.size() < 2)
      std::abort();
    // The negated > also aborts on a NaN time, which a <= test would let through.
    for (size_t i = 1; i < ref.times.size(); ++i)
      if (!(ref.times[i] > ref.times[i - 1])) std::abort();
    const std::vector<double> raw(ref.wl.size(), 100.0);
    (void)bl::compensate_frame(raw, ref.wl, ref, ref.duration_s / 2);
  } catch (const bl::Error&) {
  }
  return 0;
}
