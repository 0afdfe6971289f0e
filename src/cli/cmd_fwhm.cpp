// brightlane-cli fwhm: centre, width at half maximum above the baseline and
// height of the strongest peak of a wavelength interval of a spectrum file,
// with the width counted from zero beside it.
#include <cmath>
#include <iostream>

#include "cli_registry.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_fwhm.h"
#include "stdout_writer.h"

namespace {

const char* const USAGE = "用法：brightlane-cli fwhm FILE.csv --from NM --to NM";

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--from", "--to"});
  const std::string from_text = blcli::opt_value(args, "--from");
  const std::string to_text = blcli::opt_value(args, "--to");
  if (pos.size() != 1 || from_text.empty() || to_text.empty()) {
    std::cerr << "需要一个文件与 --from、--to 两个波长\n" << USAGE << std::endl;
    return 2;
  }
  try {
    // Both bounds are read before the file, so a mistyped number costs no I/O.
    const double from = blcli::number_arg(from_text, "--from");
    const double to = blcli::number_arg(to_text, "--to");
    const bl::SpectrumData s = blcli::analysis_spectrum(pos[0]);
    const bl::FwhmResult r = bl::calc_fwhm(s.wavelengths, s.intensities, from, to);
    bl::Json out = {{"center_nm", r.center_nm},
                    {"fwhm_nm", r.fwhm_nm},
                    {"peak_value", r.peak_value},
                    {"baseline", r.baseline},
                    {"fwhm_from_zero_nm", nullptr}};
    if (std::isfinite(r.fwhm_from_zero_nm)) out["fwhm_from_zero_nm"] = r.fwhm_from_zero_nm;
    blcli::write_stdout(out.dump(2));
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg("fwhm",
                           "FWHM, centre and height of the strongest peak between two wavelengths (JSON)",
                           {std::string(USAGE) + blcli::NAN_RULE_TEXT, {"--from", "--to"}, {}}, run);

}  // namespace
