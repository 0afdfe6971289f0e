/*
 * Collects the state of one window into a ReportContent and writes it out as files. The helpers in
 * the unnamed namespace turn corrections and channels into report rows, and two section builders
 * do the same for the plot tools and the analysis wizard. The caller runs those builders and
 * passes their sections to export_report, which asks its questions first, then has
 * window_report_content merge everything, and finally writes the PDF and the requested images.
 * Everything is read from the WindowContext, whose state must be set, while its manager may be
 * null.
 */
#include "report_export.h"

#include <QFileInfo>
#include <QTabBar>
#include <algorithm>
#include <cmath>

#include "analysis/line_analytics.h"
#include "analysis_overlays.h"
#include "corrections_in_effect.h"
#include "manager/app_manager.h"
#include "numerics/number_text.h"
#include "plot_widget.h"
#include "report_dialog.h"
#include "report_results.h"
#include "spectra_figure.h"
#include "spectrum_analysis_wizard.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {
namespace {

// Joins the ids in ascending order, the order of the set: {3, 1} gives "1、3". An empty set gives
// an empty string, so callers choose their own text for that case.
std::string channel_list(const std::set<int>& ids) {
  std::string s;
  for (int id : ids) s += (s.empty() ? "" : "、") + std::to_string(id);
  return s;
}

// Rows appear in push order: dark, references, calibration files, the manager's processing flags,
// per-channel smoothing, then the conditions of each correction. Without a manager the flag rows
// are left out rather than shown as off.
std::vector<ReportField> corrections_of(const WindowContext& ctx) {
  const WindowState& st = *ctx.state;
  std::vector<ReportField> f;
  f.push_back({"暗背景", st.has_dark() ? "已采集（通道 " + channel_list(st.dark_channels()) + "）" : "无"});
  std::set<int> refs;
  for (const auto& [id, ref] : st.references()) refs.insert(id);
  f.push_back({"参考谱", refs.empty() ? "无" : "已记录（通道 " + channel_list(refs) + "）"});
  std::string files;
  for (const auto& [name, entry] : st.calibration_files()) files += (files.empty() ? "" : "，") + name;
  f.push_back({"辐照定标文件",
               files.empty() ? "无" : files + (st.irradiance_switch() ? "（已启用）" : "（未启用）")});
  if (AppManager* m = ctx.manager) {
    const AlgoFlags a = m->algo_flags();
    // An average count below 1 is printed as 1.
    f.push_back({"帧平均", std::to_string(std::max(1, m->avg_count())) + " 次"});
    // An unset flag reads as off, here and in the two rows below.
    f.push_back(
        {"显示平滑", a.smooth.value_or(false) ? "级别 " + std::to_string(a.smooth_level.value_or(0)) : "关"});
    f.push_back({"暗参考降噪", a.noise_reduce.value_or(false) ? "开" : "关"});
    f.push_back({"双探测器拼接", a.stitch.value_or(false) ? "开" : "关"});
  }
  for (const auto& [id, ch] : st.channels())
    f.push_back({"通道 " + std::to_string(id) + " 物理平滑",
                 ch.smoothing > 0 ? "级别 " + std::to_string(ch.smoothing) : "关"});
  // Each dark, reference and calibration with what it was taken under, and
  // the mark of the corrections strip where the settings have changed since.
  for (const CorrectionInEffect& c : corrections_in_effect(ctx.manager, st)) {
    // A correction with neither details nor a stale reason has nothing to report and gets no row.
    if (c.details.isEmpty() && c.stale.isEmpty()) continue;
    QString v = c.details;
    if (!c.taken_at.isEmpty()) v += (v.isEmpty() ? "" : "，") + QString("采集于 ") + c.taken_at;
    v += c.stale.isEmpty() ? QString("；与当前设置相符") : "；⚠ 条件已变：" + c.stale;
    f.push_back({c.name.toStdString(), v.toStdString()});
  }
  return f;
}

// One row per channel of the window state. The state holds a single TecState, so only the channel
// it names can show a cooler value; the others keep "—".
std::vector<ReportDevice> devices_of(const WindowContext& ctx) {
  const WindowState& st = *ctx.state;
  std::vector<ReportDevice> out;
  for (const auto& [id, ch] : st.channels()) {
    std::string tec = "—";
    const TecState& t = st.tec();
    if (t.channel == id) {
      // Lack of support is tested before the temperature, so a reading is printed only when
      // support is not denied. With support not denied and no reading, the dash stays.
      if (t.supported == false)
        tec = "不支持";
      else if (t.current_c)
        tec = format_fixed(*t.current_c, 1) + " °C" + (t.enabled ? "（制冷中）" : "");
    }
    out.push_back({ch.model.empty() ? "—" : ch.model, ch.serial.empty() ? "—" : ch.serial,
                   std::to_string(ch.integration_ms) + " ms", tec});
  }
  return out;
}

}  // namespace

std::vector<ReportSection> tool_result_sections(const WindowContext& ctx, const AnalysisOverlays& overlays,
                                                const QStringList& fwhm_labels) {
  // One unit is chosen for all four sections built from the overlays, following the window's mode
  // at the time of the call.
  const std::string unit = ctx.is_raman_active() ? "cm⁻¹" : "nm";
  std::vector<ReportSection> out;
  if (const auto p = overlays.peak()) out.push_back(peak_section(*p, unit));
  if (const auto lines = overlays.peak_lines(); !lines.empty())
    out.push_back(peak_lines_section(lines, unit));
  if (const auto bw = overlays.band_width()) out.push_back(band_width_section(*bw, unit));
  if (const auto r = overlays.integration()) out.push_back(integration_section(*r, unit));
  if (!fwhm_labels.isEmpty()) {
    ReportSection s{"半高宽（谱带工具）", {}};
    // Regions are numbered from 1 in label order. simplified() turns line breaks and runs of
    // spaces into single spaces, so each label fits one field.
    for (qsizetype i = 0; i < fwhm_labels.size(); ++i)
      s.fields.push_back({"区域 " + std::to_string(i + 1), fwhm_labels[i].simplified().toStdString()});
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ReportSection> wizard_result_sections(const SpectrumAnalysisWizard& wizard) {
  std::vector<ReportSection> out;
  const std::string subject = wizard.subject_name().toStdString();
  if (const auto& cal = wizard.calibrated()) {
    ReportSection s{"分析向导 · 绝对辐照度校正", {}};
    if (!subject.empty()) s.fields.push_back({"谱线", subject});
    if (const auto& table = wizard.calibration_table(); table && !table->source_file.empty())
      s.fields.push_back(
          {"定标表", QFileInfo(QString::fromStdString(table->source_file)).fileName().toStdString()});
    double lo = 0, hi = 0, peak = -1, at = 0;
    int n = 0;
    // Stops at the shorter of the two arrays and skips non-finite irradiance. lo and hi are the
    // first and last wavelengths with a finite value, by position. For 400, 401, 402 nm with NaN,
    // 2, 5 the range is 401 – 402 nm, n is 2 and the maximum is 5 at 402 nm.
    for (std::size_t i = 0; i < cal->wavelengths.size() && i < cal->irradiance.size(); ++i) {
      if (!std::isfinite(cal->irradiance[i])) continue;
      if (n++ == 0) lo = cal->wavelengths[i];
      hi = cal->wavelengths[i];
      if (cal->irradiance[i] > peak) peak = cal->irradiance[i], at = cal->wavelengths[i];
    }
    // With no finite point both rows are dropped, but the section itself is still added.
    if (n > 0) {
      s.fields.push_back({"校正范围", format_fixed(lo, 1) + " – " + format_fixed(hi, 1) + " nm（" +
                                          std::to_string(n) + " 点）"});
      s.fields.push_back({"最大值", format_fixed(peak, 4) + " μW/cm²/nm（" + format_fixed(at, 1) + " nm）"});
    }
    out.push_back(std::move(s));
  }
  // Independent of the calibration above: either section can appear without the other.
  if (!wizard.analysis_report().isEmpty()) {
    ReportSection s{"分析向导 · 化学计量分析", {}};
    if (!subject.empty()) s.fields.push_back({"待分析谱线", subject});
    s.text = wizard.analysis_report().toStdString();
    out.push_back(std::move(s));
  }
  return out;
}

ReportContent window_report_content(const WindowContext& ctx, const QString& title,
                                    const QString& operator_name, const QString& notes,
                                    const std::vector<ReportSection>& tool_results) {
  std::vector<SpectrumData> shown;
  for (const ListEntry& e : ctx.state->spectra())
    if (e.data.visible) shown.push_back(e.data);
  // Fills the report from copies of the visible spectra first; the lines below then override or
  // extend what it set, so they must come after it.
  ReportContent c = report_from_spectra(std::move(shown), title.toStdString());
  c.operator_name = operator_name.toStdString();
  c.text = notes.toStdString();
  const QString mode = ctx.ui->lbl_wizard_mode->text().trimmed();
  const QTabBar* tabs = ctx.ui->tab_spectrum_view;
  const QString tab = tabs->currentIndex() >= 0 ? tabs->tabText(tabs->currentIndex()) : QString();
  // Wizard text "A" on tab "B" gives "A（B）"; without wizard text the tab name stands alone.
  c.mode = (mode.isEmpty() ? tab : mode + "（" + tab + "）").toStdString();
  // The window knows where the corrections came from; the files' own notes follow.
  std::vector<ReportField> corrections = corrections_of(ctx);
  corrections.insert(corrections.end(), c.corrections.begin(), c.corrections.end());
  c.corrections = std::move(corrections);
  const std::vector<ReportDevice> devices = devices_of(ctx);
  // Devices derived from the spectra stay in place when the window has no channels.
  if (!devices.empty()) c.devices = devices;
  c.results.insert(c.results.begin(), tool_results.begin(), tool_results.end());
  return c;
}

void export_report(const WindowContext& ctx, const std::vector<ReportSection>& tool_results) {
  const auto& list = ctx.state->spectra();
  // Checked before any dialog opens, so the user isn't asked for texts and a path with nothing to
  // report.
  if (std::none_of(list.begin(), list.end(), [](const ListEntry& e) { return e.data.visible; })) {
    ctx.prompter->information(ctx.window, "导出报告", "当前没有可见的谱线，请先采集、快照或打开谱线文件。");
    return;
  }
  ReportDialog dlg(ctx.window);
  if (dlg.exec() != QDialog::Accepted) return;
  QString path = ctx.prompter->save_file(ctx.window, "导出报告", "PDF 报告 (*.pdf)");
  if (path.isEmpty()) return;
  // Guarantees a four-character suffix, which the stem below relies on: "run" becomes "run.pdf",
  // while "run.PDF" is kept, and both give the stem "run".
  if (!path.endsWith(".pdf", Qt::CaseInsensitive)) path += ".pdf";
  try {
    const ReportContent c =
        window_report_content(ctx, dlg.title(), dlg.operator_name(), dlg.notes(), tool_results);
    // The PDF is written before the images. If saving an image throws, the PDF already exists, yet
    // the user sees the error box and no success status.
    const int pages = write_report_pdf(path.toStdString(), c, ctx.plot());
    QStringList written{QFileInfo(path).fileName()};
    const QString stem = path.left(path.size() - 4);
    if (dlg.want_png()) {
      save_plot_image(*ctx.plot(), (stem + ".png").toStdString());
      written << QFileInfo(stem + ".png").fileName();
    }
    if (dlg.want_svg()) {
      save_plot_image(*ctx.plot(), (stem + ".svg").toStdString());
      written << QFileInfo(stem + ".svg").fileName();
    }
    ctx.set_status(QString("报告已导出：%1（%2 页）").arg(written.join("，")).arg(pages));
  } catch (const std::exception& e) {
    ctx.prompter->critical(ctx.window, "导出失败",
                           QString("导出报告时出错：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

}  // namespace bl
