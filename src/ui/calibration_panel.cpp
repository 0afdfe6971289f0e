// Irradiance calibration files and the drift reference.
#include "calibration_panel.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <cmath>
#include <limits>

#include "manager/app_manager.h"
#include "spectrum_ops/spectrum_drift_comp.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

// The panel is a child of the window, which deletes it, and it keeps only a reference to ctx, so
// ctx has to outlive it. The two state signals lead to the same methods as callers inside the
// window would use, so a clear asked for through the state and one picked from the menu take one
// path.
CalibrationPanel::CalibrationPanel(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  Ui::MainWindow* ui = ctx.ui;
  connect(ui->action_irr_calibrate, &QAction::triggered, this, [this] { _load_irr_file(); });
  connect(ui->action_clear_irr, &QAction::triggered, this, [this] { _clear_irr(); });
  connect(ui->action_import_drift_ref, &QAction::triggered, this, [this] { _import_drift_ref(); });
  connect(ui->action_clear_drift_ref, &QAction::triggered, this, [this] { _clear_drift_ref(); });
  connect(ctx.state, &WindowState::calibration_requested, this, &CalibrationPanel::apply_wizard_files);
  connect(ctx.state, &WindowState::clear_calibration_requested, this, &CalibrationPanel::_clear_irr);
}

bool CalibrationPanel::has_irr_files() const {
  return ctx_.state->has_calibration();
}

const std::vector<std::pair<std::string, IrrEntry>>& CalibrationPanel::irr_files() const {
  return ctx_.state->calibration_files();
}

std::pair<double, double> CalibrationPanel::irr_range() const {
  return ctx_.state->irr_range();
}

bool CalibrationPanel::_is_irradiance_mode() const {
  return ctx_.state->irradiance_shown();
}

// Rebuilds label and tool tip from the state's list, so it has to be called after that list has
// changed; loading, the wizard and clearing each do so.
void CalibrationPanel::show_file_names() {
  QStringList names, shown;
  // Long file names would widen the side panel: each is shortened in the
  // middle, the full names are in the tool tip.
  const QFontMetrics fm(ctx_.ui->lbl_irr_file->font());
  for (const auto& [n, d] : ctx_.state->calibration_files()) {
    names << QString::fromStdString(n);
    // Measured in pixels with the label's own font; names.back() is the full name added one line
    // above, so the two lists stay in step.
    shown << fm.elidedText(names.back(), Qt::ElideMiddle, kFileNameWidth);
  }
  // With no files the label shows its placeholder and the tool tip becomes empty, which switches
  // it off.
  ctx_.ui->lbl_irr_file->setText(shown.isEmpty() ? QString("未加载") : shown.join("\n"));
  ctx_.ui->lbl_irr_file->setToolTip(names.join("\n"));
}

// ---------------------------------------------------------------- irradiance

void CalibrationPanel::_load_irr_file() {
  const QString path =
      ctx_.prompter->open_file(ctx_.window, "导入辐照度定标文件", "IRR 文件 (*.irr *.json);;所有文件 (*)");
  if (path.isEmpty()) return;
  try {
    const std::string base = QFileInfo(path).fileName().toStdString();
    // Parsed before the manager or the state is touched: a file that throws here leaves the
    // calibration already loaded as it was.
    IrrEntry data = load_irr(path.toStdString());
    // The manager takes the JSON form and the state the entry itself, both under the bare file
    // name. The folder is dropped, so files from two folders can arrive under one name.
    if (ctx_.manager) ctx_.manager->set_irr_data(irr_to_json(data), base);
    ctx_.state->add_calibration_file(base, data);
    show_file_names();
    ctx_.state->request_smoothing_preset(3, 0);
    // The irradiance tab switches calibration and stitching on, and only
    // with a dark to subtract first; the boxes follow the tab.
    ctx_.state->request_mode_tab(SpectrumTab::Irradiance, false);
    ctx_.set_status(QString("IRR 定标文件已加载：%1（共 %2 个）")
                        .arg(QString::fromStdString(base))
                        .arg(ctx_.state->calibration_files().size()));
  } catch (const std::exception& e) {
    ctx_.prompter->critical(ctx_.window, "加载失败",
                            QString("无法加载 IRR 文件：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

// Replaces the whole set, where _load_irr_file adds one file to it. Without a manager the state
// and the widgets are still updated.
void CalibrationPanel::apply_wizard_files(const std::vector<std::pair<std::string, IrrEntry>>& files,
                                          bool uv_fiber_correction) {
  ctx_.state->set_calibration(files, uv_fiber_correction);
  if (ctx_.manager) {
    // The manager is filled file by file, so the previous set has to go first or its files would
    // stay beside the new ones.
    ctx_.manager->clear_irr();
    for (const auto& [name, data] : files) ctx_.manager->set_irr_data(irr_to_json(data), name);
  }
  show_file_names();
  // setChecked emits nothing when a box is already ticked, so these two lines alone do not
  // announce new files; the request at the end covers that case.
  ctx_.ui->chk_irr->setChecked(true);
  ctx_.ui->chk_stitch->setChecked(true);
  ctx_.state->request_smoothing_preset(3, 0);
  ctx_.ui->spin_avg->setValue(11);
  // Runs the switches once more with every box set; it also sends a fresh
  // stitching configuration while stitching is on.
  ctx_.state->request_switches_applied();
}

void CalibrationPanel::_update_irr_range() {
  // The state derives the range from its files; nothing is kept here.
}

void CalibrationPanel::_clear_irr() {
  if (ctx_.manager) {
    ctx_.manager->clear_irr();
    // Only these two flags are set here; the rest of f goes out with the defaults of AlgoFlags.
    AlgoFlags f;
    f.irr = false;
    f.stitch = false;
    ctx_.manager->set_algo_flags(f);
  }
  ctx_.state->clear_calibration();
  {
    // Unticking would otherwise emit signals and run whatever is connected to the boxes in the
    // middle of the clearing. The blockers end with the braces, so later clicks signal again.
    const QSignalBlocker b1(ctx_.ui->chk_irr), b2(ctx_.ui->chk_stitch);
    ctx_.ui->chk_irr->setChecked(false);
    ctx_.ui->chk_stitch->setChecked(false);
  }
  // The box changed silently: the state (and the lock of automatic
  // integration that follows it) is told here.
  ctx_.state->set_irradiance_switch(false);
  show_file_names();
  ctx_.state->request_smoothing_preset(1, 0);
  // Requested last, once the files are dropped and the switch is off, so that the redraw works
  // from the cleared state.
  ctx_.state->request_redraw(Redraw::Current);
  ctx_.set_status("IRR 定标已清除");
}

// ---------------------------------------------------------------- drift reference

void CalibrationPanel::_import_drift_ref() {
  const QString path =
      ctx_.prompter->open_file(ctx_.window, "导入长时间暗背景漂移参考", "漂移谱 CSV (*.csv);;所有文件 (*)");
  if (path.isEmpty()) return;
  try {
    auto ref = std::make_shared<DriftReference>(load_drift_reference(path.toStdString()));
    // An ordinary spectrum file reads as a few "frames" with a made-up
    // drift; compensating with it would scale every later frame wrongly.
    QString refused;
    // The limit itself passes: 9 frames are refused, 10 go on to the device check. A short file of
    // mixed devices is reported for its length only.
    if (ref->n_frames < kMinDriftFrames)
      refused = QString("该文件不是长时间暗背景序列：只有 %1 帧（至少需要 %2 帧）。")
                    .arg(ref->n_frames)
                    .arg(kMinDriftFrames);
    else if (!ref->one_device)
      refused = "该文件不是长时间暗背景序列：各列的序列号或型号不一致，不是同一通道的帧。";
    if (!refused.isEmpty()) {
      ctx_.prompter->critical(ctx_.window, "加载失败", "无法加载漂移参考 CSV：\n" + refused);
      return;
    }
    // Reached only after both checks, so a refused file leaves a reference set earlier in force.
    if (ctx_.manager) ctx_.manager->set_drift_reference(ref);
    const double hours = ref->duration_s / 3600.0;
    const QString src = QString::fromStdString(ref->source_file);
    const QString serial = ref->serial.empty() ? QString("—") : QString::fromStdString(ref->serial);
    // Formatting writes a minus by itself but no plus: 1.234 shows as +1.23%, -0.5 as -0.50%, and
    // zero gets a plus.
    const QString sign = ref->total_drift_pct >= 0 ? "+" : "";
    QStringList lines;
    // The empty entry turns into a blank line when joined and sets the figures apart from the two
    // notes.
    lines << "已导入漂移参考：" + src
          << QString("序列号：%1   积分：%2 ms").arg(serial).arg(ref->integration_ms, 0, 'f', 0)
          << QString("记录时长：%1 小时（%2 帧）").arg(hours, 0, 'f', 1).arg(ref->n_frames)
          << QString("末端漂移：%1%2%").arg(sign).arg(ref->total_drift_pct, 0, 'f', 2)
          << QString("波长覆盖：%1 ~ %2 nm").arg(ref->wl_min, 0, 'f', 0).arg(ref->wl_max, 0, 'f', 0) << ""
          << "补偿将按\"采集起点经过时间\"对强度做 raw/G(t) 回补。"
          << "注意：参考须与实测处于相同暖机起动状态方能准确。";
    ctx_.prompter->information(ctx_.window, "漂移补偿已启用", lines.join("\n"));
    ctx_.set_status(QString("强度漂移补偿已启用：%1（时长 %2h，末端 %3%4%）")
                        .arg(src)
                        .arg(hours, 0, 'f', 1)
                        .arg(sign)
                        .arg(ref->total_drift_pct, 0, 'f', 2));
  } catch (const std::exception& e) {
    ctx_.prompter->critical(ctx_.window, "加载失败",
                            QString("无法加载漂移参考 CSV：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void CalibrationPanel::_clear_drift_ref() {
  if (!ctx_.manager) return;
  // Asked before the clearing, which would change the answer; it only picks the status text.
  const bool was = ctx_.manager->is_drift_comp_active();
  ctx_.manager->clear_drift_reference();
  ctx_.set_status(was ? "强度漂移补偿已关闭" : "当前未启用漂移补偿");
}

}  // namespace bl
