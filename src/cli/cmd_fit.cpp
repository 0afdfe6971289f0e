// brightlane-cli fit: source-type fit of the first spectrum of a file,
// printed as JSON; optionally drawn with its residuals to a PNG.
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <iostream>

#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "spectrum_ops/source_fitting.h"
#include "stdout_writer.h"
#ifdef BL_HAVE_FIT_PLOT
#include "fit_plot.h"
#endif

namespace {

// Settles the command line first, then reads one spectrum, fixes the source type, fits it and
// prints one JSON object. A usage problem goes through refuse and ends with code 2, while an
// exception from reading, fitting or drawing goes to blcli::fail. The Registrar at the end ties
// run and make_app to the name fit when the program starts, so neither is called directly here. A
// build without BL_HAVE_FIT_PLOT still parses --plot, but run refuses it.
const char* const USAGE =
    "用法：brightlane-cli fit FILE.csv [--type auto|thermal|discharge|led|fluorescence|mixed] [--plot "
    "OUT.png]";
// Accepted values of --type, compared exactly and with case. auto is only a request: run replaces
// it with the detected type before the fit.
const char* const TYPES[] = {"auto", "thermal", "discharge", "led", "fluorescence", "mixed"};

// The type comes in as an argument, so the output names the one the fit was asked for once auto is
// resolved. A parameter that is not text must be a double, since std::get throws on anything else.
bl::Json result_json(const bl::FitResult& r, const std::string& source_type) {
  bl::Json params = bl::Json::object();
  for (const auto& [name, value] : r.params) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      params[name] = *text;
    } else {
      params[name] = std::get<double>(value);
    }
  }
  return {{"source_type", source_type},  {"model", r.model_name},
          {"params", std::move(params)}, {"R2", r.R2},
          {"noise_std", r.noise_std},    {"notes", r.notes},
          {"points", r.wl.size()},       {"converged", r.converged}};
}

int refuse(const std::string& problem) {
  std::cerr << problem << "\n" << USAGE << std::endl;
  return 2;
}

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--type", "--plot"});
  if (pos.size() != 1) return refuse("需要且只需要一个光谱文件");
  std::string type = blcli::opt_value(args, "--type", "auto");
  if (std::find(std::begin(TYPES), std::end(TYPES), type) == std::end(TYPES)) {
    return refuse("未知光源类型: " + type +
                  "，可选: ['thermal', 'discharge', 'led', 'fluorescence', 'mixed']");
  }
  const std::string plot = blcli::opt_value(args, "--plot");
  // Presence is kept apart from the value, so an empty path still counts as a wish to plot and is
  // refused below.
  const bool want_plot = blcli::has_flag(args, "--plot");
  if (want_plot) {
#ifndef BL_HAVE_FIT_PLOT
    return refuse("此版本不含绘图功能，不能使用 --plot");
#else
    // Checked before the fit, so a mistyped path costs no work.
    const QFileInfo out(QString::fromStdString(plot));
    // suffix() is the text after the last dot: a.b.PNG passes, plot.png.txt does not.
    if (plot.empty() || out.suffix().compare("png", Qt::CaseInsensitive) != 0) {
      return refuse("--plot 需要一个 .png 文件路径：" + plot);
    }
    // A bare name such as out.png resolves to the current directory. A missing directory is
    // refused, not created.
    if (!out.absoluteDir().exists()) {
      return refuse("--plot 的目录不存在：" + out.absolutePath().toStdString());
    }
#endif
  }
  try {
    const bl::SpectrumData s = blcli::analysis_spectrum(pos[0]);
    // The file's points come in ascending order; the classifier is asked
    // here so the output can name the type it chose.
    if (type == "auto") type = bl::auto_detect_source(s.wavelengths, s.intensities);
    const bl::FitResult r = bl::fit_spectrum(s.wavelengths, s.intensities, type);
    bl::Json out = result_json(r, type);
#ifdef BL_HAVE_FIT_PLOT
    // Drawn before anything is printed, so if drawing throws, stdout carries no result naming a
    // picture that was not made.
    if (want_plot) {
      bl::plot_fit_result(r, QFileInfo(QString::fromStdString(pos[0])).fileName().toStdString(), plot, false);
      out["plot"] = plot;
    }
#endif
    blcli::write_stdout(out.dump(2));
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

// Only a run that draws needs the widget application.
std::unique_ptr<QCoreApplication> make_app(int& argc, char** argv) {
#ifdef BL_HAVE_FIT_PLOT
  // Starts at 2 because argv[1] is the subcommand. A request for help outranks --plot, as help
  // draws nothing.
  bool plot = false, help = false;
  for (int i = 2; i < argc; ++i) {
    plot = plot || std::strcmp(argv[i], "--plot") == 0;
    help = help || std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
  }
  if (plot && !help) return bl::make_plot_application(argc, argv);
#endif
  // Qt keeps the reference to argc, so argc and argv must outlive the returned object.
  return std::make_unique<QCoreApplication>(argc, argv);
}

const blcli::Registrar reg("fit",
                           "Source-type fit (auto, thermal, discharge, led, fluorescence, mixed) of the "
                           "first spectrum of FILE.csv (JSON)",
                           {std::string(USAGE) + blcli::NAN_RULE_TEXT, {"--type", "--plot"}, {}}, run,
                           make_app);

}  // namespace
