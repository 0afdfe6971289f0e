// The measurement report a lab hands on, as PDF: title and free text, date
// and operator, the measurement mode with its corrections and where they came
// from, the devices, the plot (vector), the spectra shown, the analysis
// results and, for irradiance, the light-source metrics. Text is real text
// in embedded fonts, so it can be selected and searched. The header stays
// free of widget types so the command-line program can include it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

class QCustomPlot;

namespace bl {

struct ReportField {
  std::string name;
  std::string value;
};

struct ReportDevice {
  std::string model;
  std::string serial;
  std::string integration;  ///< "100.0 ms"
  std::string tec;          ///< "-10.0 °C" or "不支持"
};

struct ReportSection {
  std::string heading;
  std::vector<ReportField> fields;
  std::string text{};  ///< a tool's own text report, printed line by line after the fields
};

struct ReportContent {
  std::string title = "光谱测量报告";
  std::string text;  ///< free text, paragraphs split at line breaks
  std::string operator_name;
  std::string date;                      ///< "YYYY-MM-DD HH:MM:SS"; the time of writing when empty
  std::string mode;                      ///< measurement mode
  std::vector<ReportField> corrections;  ///< each with its provenance in the value
  std::vector<ReportDevice> devices;
  std::vector<SpectrumData> spectra;   ///< the entries shown, in list order
  std::vector<ReportSection> results;  ///< analysis results, one section per tool or spectrum
  std::vector<ReportSection> light_metrics;
};

/// Writes the report; the plot is `plot` as it stands, or a figure of the
/// spectra when none is given. Replaces the target atomically. Returns the
/// number of pages. Needs a QApplication; throws bl::Error on failure.
int write_report_pdf(const std::string& path, const ReportContent& content, QCustomPlot* plot = nullptr);

/// A report of spectra read from files: the devices from their metadata,
/// the strongest peak with its width per spectrum, and the light-source
/// metrics of the irradiance spectra.
ReportContent report_from_spectra(std::vector<SpectrumData> spectra, const std::string& title);

/// The fields of one spectrum's strongest peak ("峰值波长", "峰值强度", "半高宽").
std::vector<ReportField> peak_fields(const SpectrumData& s);

/// The light-source metrics of an irradiance spectrum; empty when they cannot
/// be computed (no part within 380–780 nm).
std::vector<ReportField> light_metric_fields(const SpectrumData& s);

}  // namespace bl
