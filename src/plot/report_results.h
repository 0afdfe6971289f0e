// The analysis results of a report as its sections: what the tools give on a
// spectrum read from a file, and the wording of the results the window's
// tools hold (peak, peak lines, band width, band integral, band tool).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/band_integrator.h"
#include "analysis/peak_finder.h"
#include "analysis/peak_lines.h"
#include "report_pdf.h"

namespace bl {

/// What the analysis tools give on one spectrum without a user's choices:
/// the peak search (prominence 5 % of the maximum, strongest first, at most
/// `max_peaks`), the band integral over the whole spectrum and, for an
/// irradiance spectrum, the thermal (Planck) fit. Raman spectra speak cm⁻¹.
std::vector<ReportSection> file_analysis_sections(const SpectrumData& s, int max_peaks = 5);

/// The results the window's analysis tools hold, each as one section; the
/// axis unit is "nm" or "cm⁻¹".
ReportSection peak_section(const PeakResult& peak, const std::string& axis_unit);
ReportSection peak_lines_section(const std::vector<PeakLine>& lines, const std::string& axis_unit);
ReportSection band_width_section(const BandWidthResult& bw, const std::string& axis_unit);
ReportSection integration_section(const BandIntegrationResult& r, const std::string& axis_unit);

}  // namespace bl
