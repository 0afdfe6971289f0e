// brightlane-cli raman measure: the Raman session's steps run headless on
// live frames of a driver, with the dark and the silicon frame taken from
// files saved earlier (a real user swaps samples between the steps).
#pragma once

#include <string>
#include <vector>

namespace blcli {

// The usage line, a literal so that `raman`'s usage text can include it.
#define BL_RAMAN_MEASURE_USAGE                                                                            \
  "  brightlane-cli raman measure [--pipe NAME | --launch-driver [--source S] [--raman-sample S] "        \
  "[--driver-laser on|off] [--seed N] [--devices SET] [--max-rate HZ]] --laser NM [--dark FILE.csv] "     \
  "[--si FILE.csv | --si-offset CM] [--frames N] [--timeout S] [--analyze] [--match [--root DIR] [--top " \
  "N]] "                                                                                                  \
  "[--out FILE.csv] [--save-raw FILE.csv]\n"

// Options of `raman measure` that take a value, and those without one.
// Functions, not globals: other files' static registrations read them.
const std::vector<std::string>& raman_measure_value_opts();
const std::vector<std::string>& raman_measure_flags();

// args: everything after "raman measure". Returns the exit code; the result
// is one JSON object on stdout.
int run_raman_measure(const std::vector<std::string>& args);

}  // namespace blcli
