// brightlane-cli fit-thermal: Planck fit of the first spectrum of a file,
// printed as the fit summary.
#include <charconv>
#include <cmath>
#include <iostream>

#include "cli_registry.h"
#include "common/errors.h"
#include "spectrum_ops/spectrum_fitting_module.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace {

// Passes a weight and the first spectrum to bl::fit_thermal and writes the summary as text, not
// JSON. A wrong number of files ends in usage_error; exceptions, the range check's included, end
// in blcli::fail.
const char* const USAGE = "用法：brightlane-cli fit-thermal FILE.csv [--planck-weight W]";

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--planck-weight"});
  if (pos.size() != 1) return blcli::usage_error(USAGE);
  try {
    const std::string w_text = blcli::opt_value(args, "--planck-weight", "0.8");
    const double weight = blcli::number_arg(w_text, "--planck-weight");
    // Written as a negated range so that NaN, which fails both comparisons, is refused too; 0 and
    // 1 themselves pass. It stands before the read, so a bad weight costs no I/O.
    if (!(weight >= 0.0 && weight <= 1.0))
      throw bl::InvalidArgument("参数 --planck-weight 必须在 0 到 1 之间：" + w_text);
    const bl::SpectrumData s = blcli::analysis_spectrum(pos[0]);
    blcli::write_stdout(bl::fit_thermal(s.wavelengths, s.intensities, weight).summary());
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg("fit-thermal", "Planck fit of the first spectrum of FILE.csv (summary)",
                           {std::string(USAGE) + blcli::NAN_RULE_TEXT, {"--planck-weight"}, {}}, run);

}  // namespace
