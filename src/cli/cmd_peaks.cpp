// brightlane-cli peaks: the significant peaks of a spectrum file as JSON.
#include <charconv>
#include <cmath>
#include <iostream>

#include "analysis/peak_finder.h"
#include "analysis_json.h"
#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace {

// Runs bl::find_all_peaks on the first spectrum and prints one JSON element per peak, built by
// blcli::peak_json. Both thresholds are optional and parsed before the file is read, so a mistyped
// one costs no I/O. A wrong number of files ends in usage_error, an exception in blcli::fail.
const char* const USAGE = "用法：brightlane-cli peaks FILE.csv [--prominence P] [--distance NM]";

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--prominence", "--distance"});
  if (pos.size() != 1) return blcli::usage_error(USAGE);
  try {
    const double prominence =
        blcli::number_arg(blcli::opt_value(args, "--prominence", "0.05"), "--prominence");
    const double distance = blcli::number_arg(blcli::opt_value(args, "--distance", "5.0"), "--distance");
    const bl::SpectrumData s = blcli::analysis_spectrum(pos[0]);
    // Created as an array and not left null, so a spectrum without peaks prints [] and a script
    // can loop over the output either way.
    bl::Json out = bl::Json::array();
    for (const auto& p : bl::find_all_peaks(s.wavelengths, s.intensities, prominence, distance))
      out.push_back(blcli::peak_json(p));
    blcli::write_stdout(out.dump(2));
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg("peaks", "List the peaks of the first spectrum in FILE.csv as JSON",
                           {std::string(USAGE) + blcli::NAN_RULE_TEXT, {"--prominence", "--distance"}, {}},
                           run);

}  // namespace
