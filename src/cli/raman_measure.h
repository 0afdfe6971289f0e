// brightlane-cli raman measure: the Raman session's steps run headless on
// live frames of a driver, with the dark and the silicon frame taken from
// files saved earlier (a real user swaps samples between the steps).
#pragma once

#include <string>
#include <vector>

namespace blcli {

extern const char* const RAMAN_MEASURE_USAGE;
// Options of `raman measure` that take a value.
extern const std::vector<std::string> RAMAN_MEASURE_VALUE_OPTS;
// Options of `raman measure` without a value.
extern const std::vector<std::string> RAMAN_MEASURE_FLAGS;

// args: everything after "raman measure". Returns the exit code; the result
// is one JSON object on stdout.
int run_raman_measure(const std::vector<std::string>& args);

}  // namespace blcli
