// A fit with its residuals drawn off-screen to an image. The header stays
// free of widget types so the command-line program can include it; the
// drawing itself needs QtWidgets (QCustomPlot) and a QApplication.
#pragma once

#include <QCoreApplication>

#include <memory>
#include <optional>
#include <string>

#include "spectrum_ops/spectrum_fitting_module.h"

namespace bl {

/// Draws the measurement and the fit (upper panel, 3 parts of the height)
/// above the residuals with their ±noise_std band (lower panel, 1 part) on a
/// 12 × 7 inch figure, off-screen: no window opens, whatever `show` says.
/// With save_path the figure is written there as a PNG at 150 dpi. Needs a
/// QApplication (make_plot_application); throws bl::Error without one, when
/// the result holds no curve, or when the file cannot be written.
void plot_fit_result(const FitResult& result, const std::string& title = {},
                     const std::optional<std::string>& save_path = std::nullopt, bool show = true);

/// The application object a program that plots needs: a QApplication on the
/// off-screen platform (unless the environment names another platform).
std::unique_ptr<QCoreApplication> make_plot_application(int& argc, char** argv);

}  // namespace bl
