// brightlane-cli report: the measurement report (PDF) of spectrum files,
// drawn off-screen, and optionally the plot alone as PNG or SVG.
#include <cstdio>
#include <iostream>

#include "cli_registry.h"
#include "common/json.h"
#include "exchange/spectrum_files.h"
#include "stdout_writer.h"

#ifdef BL_HAVE_REPORT
#include <qcustomplot.h>

#include "fit_plot.h"
#include "report_pdf.h"
#include "spectra_figure.h"
#endif

namespace {

// Loads spectrum files, lays them out as a PDF report and prints a JSON summary; a plot image is
// drawn from the same spectra on request. Wrong arguments return 2 before a file is read or
// written, while later failures go through fail(). Built without BL_HAVE_REPORT, the command is
// still registered and checks its arguments, but then ends with an error.
const char* const USAGE =
    "用法：brightlane-cli report FILE... --out REPORT.pdf [--title T] [--operator NAME] [--text TEXT]\n"
    "                           [--plot PLOT.png|PLOT.svg]\n"
    "  FILE  谱线文件（.csv、.jdx/.dx、.spc、.json）";

// Reports a failed write to stdout as a failure exit code instead of letting the exception out.
int print_checked(const bl::Json& j) {
  try {
    blcli::write_stdout(j.dump(2, ' ', false, bl::Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
  return 0;
}

const std::vector<std::string> kValueOpts = {"--out", "--title", "--operator", "--text", "--plot"};

int run(const std::vector<std::string>& args) {
  const auto files = blcli::positionals(args, kValueOpts);
  const std::string out = blcli::opt_value(args, "--out");
  const std::string plot_path = blcli::opt_value(args, "--plot");
  if (files.empty() || out.empty()) {
    std::cerr << "需要至少一个谱线文件与 --out\n" << USAGE << std::endl;
    return 2;
  }
  // The comparison ignores case, so R.PDF is accepted.
  if (!QString::fromStdString(out).endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) {
    std::cerr << "--out 应以 .pdf 结尾：" << out << std::endl;
    return 2;
  }
  // Checked up front, so that a wrong plot suffix is refused before the PDF is written.
  if (!plot_path.empty() &&
      !QString::fromStdString(plot_path).endsWith(QStringLiteral(".png"), Qt::CaseInsensitive) &&
      !QString::fromStdString(plot_path).endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
    std::cerr << "--plot 应以 .png 或 .svg 结尾：" << plot_path << std::endl;
    return 2;
  }
#ifndef BL_HAVE_REPORT
  return blcli::fail("此版本不含图形库，无法生成报告");
#else
  try {
    // Spectra are appended in the order of the arguments. One file can hold several, so the count
    // in the result may exceed the number of files.
    std::vector<bl::SpectrumData> spectra;
    for (const std::string& f : files) {
      auto part = bl::load_spectrum_file(f);
      spectra.insert(spectra.end(), part.begin(), part.end());
    }
    // The spectra are moved into the content here; from now on content.spectra is the list to use.
    bl::ReportContent content =
        bl::report_from_spectra(std::move(spectra), blcli::opt_value(args, "--title"));
    content.operator_name = blcli::opt_value(args, "--operator");
    content.text = blcli::opt_value(args, "--text");
    const int pages = bl::write_report_pdf(out, content);
    bl::Json result = {
        {"output", out}, {"pages", pages}, {"spectra", content.spectra.size()}, {"title", content.title}};
    if (!plot_path.empty()) {
      const auto figure = bl::make_spectra_figure(content.spectra);
      bl::save_plot_image(*figure, plot_path);
      result["plot"] = plot_path;
    }
    return print_checked(result);
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
#endif
}

#ifdef BL_HAVE_REPORT
// QCustomPlot is a Qt widget and needs a GUI application object, so this variant also passes
// make_plot_application.
const blcli::Registrar reg("report", "Measurement report (PDF) of spectrum files, drawn off-screen (JSON)",
                           {USAGE, kValueOpts, {}}, run, bl::make_plot_application);
#else
const blcli::Registrar reg("report", "Measurement report (PDF) of spectrum files (JSON)",
                           {USAGE, kValueOpts, {}}, run);
#endif

}  // namespace
