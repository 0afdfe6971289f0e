// A figure of spectra for reports and exports, off-screen (QCustomPlot), and
// the writers of any such plot as PNG or SVG. The header stays free of widget
// types so the command-line program can include it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

class QCustomPlot;

namespace bl {

/// The spectra on a white figure of `width` × `height` device-independent
/// pixels: one curve each in the list's colour cycle, the legend for up to
/// eight, axis titles from the first spectrum's data type. Needs a
/// QApplication.
std::unique_ptr<QCustomPlot> make_spectra_figure(const std::vector<SpectrumData>& spectra, int width = 1000,
                                                 int height = 560);

/// Writes the plot as a PNG (2× its size) or, for a path ending in .svg, as
/// vector SVG; replaces the target atomically. Throws bl::Error when the
/// type is neither or the write fails.
void save_plot_image(QCustomPlot& plot, const std::string& path);

}  // namespace bl
