// brightlane-cli color: light-source metrics (illuminance, chromaticity, CCT
// and Duv, colour rendering, photon flux) of one spectrum of a file.
#include <cmath>
#include <iostream>

#include "cli_registry.h"
#include "common/errors.h"
#include "photometry/light_metrics.h"
#include "photometry/light_metrics_json.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace {

// Computes the light metrics of one chosen spectrum and prints them as JSON on stdout, with
// notices on stderr so that they do not mix. run() checks both options before it loads the file;
// only the upper bound of --spectrum has to wait for the number of spectra. The data type of the
// chosen spectrum and the observer then set the options of the calculation.
const char* const USAGE =
    "用法：brightlane-cli color FILE.csv [--observer 2|10] [--spectrum N]\n"
    "  --observer  色坐标的观察者：2（CIE 1931，默认）或 10（CIE 1964）\n"
    "  --spectrum  文件中的第 N 条谱线（从 1 起，默认 1）\n"
    "辐照度谱（μW/cm²/nm）给出全部参数；计数谱和反射/透射/吸收谱只给出相对的色度、色温和显色。\n"
    "NaN 数据点视为未测量，计算前删除。";

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--observer", "--spectrum"});
  if (pos.size() != 1) return blcli::fail(USAGE);
  try {
    const std::string obs_text = blcli::opt_value(args, "--observer", "2");
    // Compared as text, so "2.0" is refused as well.
    if (obs_text != "2" && obs_text != "10")
      throw bl::InvalidArgument("--observer 只能是 2 或 10：" + obs_text);
    const int observer = obs_text == "2" ? 2 : 10;
    const std::string n_text = blcli::opt_value(args, "--spectrum", "1");
    const double n_value = blcli::number_arg(n_text, "--spectrum");
    // A fraction differs from its truncated value: 2.5 against 2 is refused, and 0 fails the lower
    // bound.
    if (n_value < 1 || n_value != static_cast<long long>(n_value))
      throw bl::InvalidArgument("--spectrum 必须是从 1 起的整数：" + n_text);

    const std::vector<bl::SpectrumData> spectra = bl::load_csv(pos[0]);
    if (spectra.empty()) throw bl::Error("文件中没有谱线：" + pos[0]);
    // The option counts from 1 and the vector from 0: with 2 spectra, 2 reads index 1 and 3 is
    // refused before the subscript.
    if (n_value > double(spectra.size()))
      throw bl::InvalidArgument("文件只有 " + std::to_string(spectra.size()) + " 条谱线，没有第 " + n_text +
                                " 条");
    const bl::SpectrumData& s = spectra[static_cast<std::size_t>(n_value) - 1];
    std::size_t dropped = 0;
    // A pair counts once when either value is NaN or infinite, even if both are. The count only
    // feeds the message; s goes to light_metrics() unchanged.
    for (std::size_t i = 0; i < s.wavelengths.size() && i < s.intensities.size(); ++i)
      dropped += !std::isfinite(s.wavelengths[i]) || !std::isfinite(s.intensities[i]);
    if (dropped) std::cerr << "已删除 " << dropped << " 个 NaN 数据点（视为未测量）" << std::endl;
    const bl::LightMetricsOptions options = bl::light_metrics_options_for(s.data_type, observer);
    const bl::LightMetrics m = bl::light_metrics(s.wavelengths, s.intensities, options);
    // Not an error: the relative results are still printed and the command returns 0.
    if (!options.absolute)
      std::cerr << "谱线类型为 " << s.data_type << "，不是辐照度：照度、辐照度和 PPFD 不计算，色度按相对光谱"
                << std::endl;
    blcli::write_stdout(bl::light_metrics_json(m).dump());
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg("color", "Light-source metrics of a spectrum in FILE.csv (JSON)",
                           {USAGE, {"--observer", "--spectrum"}, {}}, run);

}  // namespace
