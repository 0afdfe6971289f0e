// 文件 → 导出报告…: what the window shows, gathered into the measurement
// report (the visible entries, the plot as drawn, mode, corrections, devices,
// analysis results and light-source metrics), written as PDF beside the
// plot as PNG/SVG when asked.
#pragma once

#include <QString>

#include "report_pdf.h"

namespace bl {

class WindowContext;

/// The report of the window as it stands; title, operator and free text as
/// given.
ReportContent window_report_content(const WindowContext& ctx, const QString& title, const QString& operator_name,
                                    const QString& notes);

/// Asks for the report's texts and its file, writes it, and says in the
/// status bar where; a failure is shown in a critical box.
void export_report(const WindowContext& ctx);

}  // namespace bl
