// 文件 → 导出报告…: what the window shows, gathered into the measurement
// report (the visible entries, the plot as drawn, mode, corrections, devices,
// analysis results and light-source metrics), written as PDF beside the
// plot as PNG/SVG when asked.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "report_pdf.h"

namespace bl {

class AnalysisOverlays;
class SpectrumAnalysisWizard;
class WindowContext;

/// The results the window's analysis tools hold now: the peak, peak lines,
/// band width and band integral drawn on the plot, and the labels of the band
/// (FWHM) tool's regions.
std::vector<ReportSection> tool_result_sections(const WindowContext& ctx, const AnalysisOverlays& overlays,
                                                const QStringList& fwhm_labels);
/// What an analysis wizard found: the calibrated spectrum and the report of
/// its last analysis (PCA, clustering, MLR); empty when it found nothing.
std::vector<ReportSection> wizard_result_sections(const SpectrumAnalysisWizard& wizard);

/// The report of the window as it stands; title, operator and free text as
/// given; `tool_results` lead the analysis results.
ReportContent window_report_content(const WindowContext& ctx, const QString& title,
                                    const QString& operator_name, const QString& notes,
                                    const std::vector<ReportSection>& tool_results = {});

/// Asks for the report's texts and its file, writes it, and says in the
/// status bar where; a failure is shown in a critical box.
void export_report(const WindowContext& ctx, const std::vector<ReportSection>& tool_results = {});

}  // namespace bl
