// brightlane-cli fit-thermal: Planck fit of the first spectrum of a file,
// printed as the fit summary.
#include <charconv>
#include <cmath>
#include <iostream>

#include "cli_registry.h"
#include "stdout_writer.h"
#include "common/errors.h"
#include "spectrum_ops/spectrum_fitting_module.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

const char* const USAGE = "用法：brightlane-cli fit-thermal FILE.csv [--planck-weight W]";

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--planck-weight"});
  if (pos.size() != 1) return blcli::fail(USAGE);
  try {
    const std::string w_text = blcli::opt_value(args, "--planck-weight", "0.8");
    double weight = 0.0;
    const char* end = w_text.data() + w_text.size();
    const auto pr = std::from_chars(w_text.data(), end, weight);
    if (w_text.empty() || pr.ec != std::errc() || pr.ptr != end || !(weight >= 0.0 && weight <= 1.0))
      throw bl::InvalidArgument("--planck-weight 必须是 0 到 1 之间的数：" + w_text);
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
