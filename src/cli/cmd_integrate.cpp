// brightlane-cli integrate: the trapezoid integral of a band of a spectrum file.
#include <charconv>
#include <cmath>
#include <iostream>

#include "analysis/band_integrator.h"
#include "analysis_json.h"
#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace {

// Turns three positionals, the file and the two band limits, into one call of bl::integrate_band
// and prints the result as JSON through blcli::integration_json. A wrong count ends in
// usage_error, an exception in blcli::fail.
const char* const USAGE =
    "用法：brightlane-cli integrate FILE.csv START END [--data-type auto|count|irradiance]";

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--data-type"});
  if (pos.size() != 3) return blcli::usage_error(USAGE);
  try {
    // The file is pos[0], so for a.csv 400 700 the limits are pos[1] = 400 and pos[2] = 700. Both
    // are parsed before the file is read, so a mistyped number costs no I/O.
    const double start = blcli::number_arg(pos[1], "START");
    const double end = blcli::number_arg(pos[2], "END");
    const bl::SpectrumData s = blcli::analysis_spectrum(pos[0]);
    const auto r = bl::integrate_band(s.wavelengths, s.intensities, start, end,
                                      blcli::opt_value(args, "--data-type", "auto"));
    const bl::Json out = blcli::integration_json(r);
    blcli::write_stdout(out.dump(2));
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg("integrate",
                           "Integrate the first spectrum of FILE.csv from START to END nm (JSON)",
                           {std::string(USAGE) + blcli::NAN_RULE_TEXT, {"--data-type"}, {}}, run);

}  // namespace
