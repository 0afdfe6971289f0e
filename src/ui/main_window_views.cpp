// Spectrum tabs, the pipeline switches, noise reducer controls, irradiance
// files, drift reference, smoothing presets, signal and view modes, axis
// texts and the live R/T/A display transform.
#include <QComboBox>
#include <QFileInfo>
#include <QStatusBar>
#include <algorithm>
#include <cmath>
#include <set>

#include "main_window.h"
#include "manager/app_manager.h"
#include "spectrum_ops/interpolation.h"
#include "spectrum_ops/spectrum_calc.h"
#include "spectrum_ops/spectrum_drift_comp.h"
#include "spectrum_ops/stitch_config.h"
#include "ui_main.h"

namespace bl {

namespace {

// One row of switches for a spectrum tab: the three flags go to the manager and are mirrored on
// the widgets, while view becomes _view_mode.
struct PipelineRow {
  bool bg, irr, stitch;
  const char* view;
};

// Finds the switches by the tab's visible text, so the captions compared here must match the tab
// titles exactly. Any other tab gives nullopt, which tells _on_spectrum_tab_changed to leave the
// pipeline flags alone and change only the view.
std::optional<PipelineRow> pipeline_row(const QString& tab) {
  if (tab == "原始谱线") return PipelineRow{false, false, false, "raw"};
  if (tab == "扣背景谱") return PipelineRow{true, false, false, "smooth"};
  if (tab == "辐照谱") return PipelineRow{true, true, true, "raw"};
  return std::nullopt;
}

// Turns a tab caption into the one-letter view code that _transform_live_channel tests. Tabs
// without a ratio view, including the Raman one, fall back to "raw".
QString tab_to_view(const QString& tab) {
  if (tab == "反射率谱") return "R";
  if (tab == "透过率谱") return "T";
  if (tab == "吸收度谱") return "A";
  return "raw";
}

bool is_rta_mode(const QString& m) { return m == "R" || m == "T" || m == "A"; }

StitchConfig build_stitch_config(bool uv_fiber_correction) {
  StitchConfig c;
  c.source_type = "auto";
  c.use_lamp_shape_ref = false;
  c.exclude_water_abs = uv_fiber_correction;
  return c;
}

}  // namespace

// Returns an empty string when no valid tab is selected. Callers that compare captions then match
// nothing, so _get_ylabel, for example, ends up with "Count".
QString MainWindow::current_tab_text() const {
  const QTabBar* t = ui_->tab_spectrum_view;
  if (_spectrum_tab < 0 || _spectrum_tab >= t->count()) return {};
  return t->tabText(_spectrum_tab);
}

int MainWindow::add_spectrum_tab(const QString& text) { return ui_->tab_spectrum_view->addTab(text); }

// Replaces the whole set of references, keyed by channel id, each a wavelength vector paired with
// its values. Clearing the flag lets the missing-data message appear again if the new set still
// lacks a channel.
void MainWindow::set_reference_spectra(std::map<int, std::pair<std::vector<double>, std::vector<double>>> refs) {
  _ref_spectra_by_channel = std::move(refs);
  _rta_missing_shown = false;
}

// One non-empty dark on any channel is enough here, so a given channel may still have none;
// _transform_live_channel checks that per channel. An exception from the manager counts as having
// no dark.
bool MainWindow::_has_dark() const {
  if (!_manager) return false;
  try {
    for (const auto& [cid, d] : _manager->dark_spectra())
      if (!d.empty()) return true;
  } catch (...) {
  }
  return false;
}

bool MainWindow::_has_reference() const { return !_ref_spectra_by_channel.empty(); }

// Needs both a loaded file and the ticked box, so clearing the files ends irradiance mode even
// while the box stays ticked.
bool MainWindow::_is_irradiance_mode() const { return !_irr_files.empty() && ui_->chk_irr->isChecked(); }

QString MainWindow::_get_ylabel() const {
  const QString t = current_tab_text();
  if (t == "辐照谱") return "µW·cm⁻²·nm⁻¹";
  if (t == "透过率谱") return "透过率 (%)";
  if (t == "反射率谱") return "反射率 (%)";
  if (t == "吸收度谱") return "吸收度";
  return "Count";
}

// True only when Raman is active and a tab other than the Raman shift one is selected. Outside
// Raman it returns false although the axis is in nm, because x then needs no replacement.
bool MainWindow::_use_nm_x() const {
  if (!is_raman_active()) return false;
  const QTabBar* t = ui_->tab_spectrum_view;
  if (_spectrum_tab < 0 || _spectrum_tab >= t->count()) return false;
  return t->tabText(_spectrum_tab) != "拉曼谱";
}

QString MainWindow::_get_xlabel() const {
  if (is_raman_active()) return _use_nm_x() ? "波长 (nm)" : "Raman Shift (cm⁻¹)";
  return "波长 (nm)";
}

// The returned span owns nothing: it points into wl_nm or into the caller's x, so both must
// outlive its use.
std::span<const double> MainWindow::_x_arr(std::span<const double> x,
                                           const std::optional<std::vector<double>>& wl_nm) const {
  if (wl_nm && _use_nm_x()) return *wl_nm;
  return x;
}

void MainWindow::_on_spectrum_tab_changed(int index) {
  // Stored before the range check, so an index of -1 is remembered too and current_tab_text then
  // returns an empty string.
  _spectrum_tab = index;
  if (index < 0 || index >= ui_->tab_spectrum_view->count()) return;
  const QString text = ui_->tab_spectrum_view->tabText(index);
  const bool raman = is_raman_active();
  // With Raman active the captions are not looked up, so a tab change there never touches the
  // manager's flags.
  std::optional<PipelineRow> row = raman ? std::nullopt : pipeline_row(text);
  if (row) {
    // Every row that subtracts the background needs a dark. Without one the raw row is used
    // instead, so the irradiance tab also loses irr and stitch and all three flags go out as
    // false.
    if (row->bg && !_has_dark()) row = pipeline_row("原始谱线");
    if (_manager) {
      AlgoFlags f;
      f.bg = row->bg;
      f.irr = row->irr;
      f.stitch = row->stitch;
      _manager->set_algo_flags(f);
      if (row->stitch) _manager->set_stitch_config(build_stitch_config(_uv_fiber_correction));
    }
    _signal_mode = "direct";
    {
      // The four widgets are brought in line with flags already sent. Unblocked, each setChecked
      // could run a slot such as _on_algo_changed while the others still hold their old state.
      const QSignalBlocker b1(ui_->btn_view_raw), b2(ui_->btn_view_smooth), b3(ui_->chk_irr),
          b4(ui_->chk_stitch);
      ui_->btn_view_raw->setChecked(!row->bg);
      ui_->btn_view_smooth->setChecked(row->bg);
      ui_->chk_irr->setChecked(row->irr);
      ui_->chk_stitch->setChecked(row->stitch);
    }
    _view_mode = row->view;
  } else {
    QString v = tab_to_view(text);
    // R, T and A divide by a reference after removing the dark, so both must exist before such a
    // view is accepted.
    if (is_rta_mode(v) && !(_has_dark() && _has_reference())) v = "raw";
    _view_mode = v;
  }
  // Live data takes precedence over stored spectra; the empty plot is drawn only when there is
  // neither.
  if (_live_wl && _live_int)
    _replot_live(*_live_wl, *_live_int);
  else if (!_spectra.empty())
    _replot_all();
  else
    _draw_empty_plot();
}

// Sends the switches that have check boxes. Background subtraction is not assigned here, since tab
// changes and _set_signal_mode set it.
void MainWindow::_on_algo_changed() {
  if (!_manager) return;
  AlgoFlags f;
  f.irr = ui_->chk_irr->isChecked();
  f.stitch = ui_->chk_stitch->isChecked();
  f.noise_reduce = ui_->chk_noise_reduce->isChecked();
  _manager->set_algo_flags(f);
  if (ui_->chk_noise_reduce->isChecked()) _push_noise_params();
  if (ui_->chk_stitch->isChecked()) _manager->set_stitch_config(build_stitch_config(_uv_fiber_correction));
  if (!ui_->chk_noise_reduce->isChecked()) {
    statusBar()->clearMessage();
    set_status("就绪");
  }
}

void MainWindow::_push_noise_params() {
  if (!_manager) return;
  NoiseParams p;
  p.capture_frames = ui_->spin_noise_frames->value();
  p.use_sigma_gate = ui_->chk_noise_sigma->isChecked();
  p.use_rolling_avg = ui_->chk_noise_rolling->isChecked();
  _manager->set_noise_params(p);
}

void MainWindow::_on_noise_capture() {
  if (!_manager) return;
  // The box is ticked first so that noise reduction is on before capture begins; the parameters
  // follow, so the capture uses the frame count now shown in the spin box.
  if (!ui_->chk_noise_reduce->isChecked()) ui_->chk_noise_reduce->setChecked(true);
  _push_noise_params();
  _manager->start_noise_capture();
  set_status(QString("降噪: 开始采集噪声参考 (目标 %1 帧，请保持遮光)...").arg(ui_->spin_noise_frames->value()));
}

// Shows the manager's noise state in the status bar. A phase other than the three handled leaves
// the current text in place, and missing keys read as 0 or false.
void MainWindow::_on_noise_status(const QVariantMap& s) {
  const QString phase = s.value("phase").toString();
  if (phase == "capturing") {
    set_status(QString("降噪: 采集噪声参考中 (%1/%2 帧，请保持遮光)...")
                   .arg(s.value("captured", 0).toInt())
                   .arg(s.value("target", 0).toInt()));
  } else if (phase == "ready") {
    const QString stable = s.value("stable", false).toBool() ? "稳定" : "⚠不够稳定(建议重采)";
    set_status(QString("降噪: ★参考就绪并扣除中  噪声%1  峰峰值=%2  σ=%3")
                   .arg(stable)
                   .arg(s.value("pp_value", 0.0).toDouble(), 0, 'f', 1)
                   .arg(s.value("sigma_mean", 0.0).toDouble(), 0, 'f', 2));
  } else if (phase == "idle") {
    set_status("降噪: 已启用，请点「采集噪声参考」建立基线");
  }
}

void MainWindow::_on_avg_changed(int n) {
  if (_manager) _manager->set_avg_count(n);
}

// ---------------------------------------------------------------- irradiance

void MainWindow::_load_irr_file() {
  const QString path = prompter().open_file(this, "导入辐照度定标文件", "IRR 文件 (*.irr *.json);;所有文件 (*)");
  if (path.isEmpty()) return;
  try {
    const std::string base = QFileInfo(path).fileName().toStdString();
    // Parsing comes before any state change, so a file that fails to load leaves the list, the
    // label and the tabs as they were.
    IrrEntry data = load_irr(path.toStdString());
    // Entries are appended without a duplicate check: loading the same file twice lists it twice.
    _irr_files.emplace_back(base, data);
    if (_manager) _manager->set_irr_data(irr_to_json(data), base);
    QStringList names;
    for (const auto& [n, d] : _irr_files) names << QString::fromStdString(n);
    ui_->lbl_irr_file->setText(names.join("\n"));
    ui_->chk_irr->setChecked(true);
    ui_->chk_stitch->setChecked(true);
    // Near-infrared channels go to combo index 3 and the others to 0; _clear_irr later puts the
    // near-infrared ones back to 1.
    _apply_channel_smoothing(3, 0);
    _update_irr_range();
    QTabBar* tabs = ui_->tab_spectrum_view;
    int irr_tab = -1;
    for (int i = 0; i < tabs->count(); ++i)
      if (tabs->tabText(i) == "辐照谱") irr_tab = i;
    if (irr_tab >= 0) {
      tabs->setCurrentIndex(irr_tab);
    } else {
      // Without an irradiance tab the bar is brought to two tabs before it is added. With five
      // tabs, the last three are removed and the new one gets index 2.
      if (tabs->count() < 2) tabs->addTab("扣背景谱");
      while (tabs->count() > 2) tabs->removeTab(tabs->count() - 1);
      tabs->setCurrentIndex(tabs->addTab("辐照谱"));
    }
    set_status(QString("IRR 定标文件已加载：%1（共 %2 个）").arg(QString::fromStdString(base)).arg(_irr_files.size()));
  } catch (const std::exception& e) {
    prompter().critical(this, "加载失败", QString("无法加载 IRR 文件：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void MainWindow::_update_irr_range() {
  // Starting from +infinity and -infinity makes the first real wavelength set both ends. With no
  // files they stay infinite and the finite test below rejects them.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& [n, d] : _irr_files) {
    for (double w : d.wavelength) {
      if (std::isnan(w)) continue;
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
  }
  // The range must have width: files holding only 550 nm give lo = hi = 550 and are stored as 0 to
  // 0, the same value _clear_irr uses for no range.
  if (std::isfinite(lo) && std::isfinite(hi) && lo < hi) {
    _irr_xmin = lo;
    _irr_xmax = hi;
  } else {
    _irr_xmin = _irr_xmax = 0.0;
  }
}

void MainWindow::_clear_irr() {
  if (_manager) _manager->clear_irr();
  _irr_files.clear();
  _irr_xmin = _irr_xmax = 0.0;
  ui_->lbl_irr_file->setText("未加载");
  _apply_channel_smoothing(1, 0);
  set_status("IRR 定标已清除");
}

void MainWindow::_apply_channel_smoothing(int nir_level, int vis_level) {
  for (const auto& [cid, combo] : _channel_smooth_combos) {
    // The count test comes first because at() throws for a channel with no entry; such a channel
    // is treated as not near-infrared.
    const bool nir = _channel_is_nir.count(cid) && _channel_is_nir.at(cid);
    const int level = nir ? nir_level : vis_level;
    {
      // Keeps the combo's own change signal quiet, as the level is sent to the manager explicitly
      // below.
      const QSignalBlocker block(combo);
      combo->setCurrentIndex(level);
    }
    if (_manager) {
      // Caught per channel, so one channel that throws does not stop the rest from getting their
      // level.
      try {
        _manager->set_channel_smooth_level(cid, level);
      } catch (...) {
      }
    }
  }
}

// ---------------------------------------------------------------- drift reference

void MainWindow::_import_drift_ref() {
  const QString path = prompter().open_file(this, "导入长时间暗背景漂移参考", "漂移谱 CSV (*.csv);;所有文件 (*)");
  if (path.isEmpty()) return;
  try {
    // Held in a shared_ptr because the manager is handed the same object that the summary below
    // goes on reading.
    auto ref = std::make_shared<DriftReference>(load_drift_reference(path.toStdString()));
    if (_manager) _manager->set_drift_reference(ref);
    const double hours = ref->duration_s / 3600.0;
    const QString src = QString::fromStdString(ref->source_file);
    const QString serial = ref->serial.empty() ? QString("—") : QString::fromStdString(ref->serial);
    QStringList lines;
    lines << "已导入漂移参考：" + src
          << QString("序列号：%1   积分：%2 ms").arg(serial).arg(ref->integration_ms, 0, 'f', 0)
          << QString("记录时长：%1 小时（%2 帧）").arg(hours, 0, 'f', 1).arg(ref->n_frames)
          << QString("末端漂移：%1%2%").arg(ref->total_drift_pct >= 0 ? "+" : "").arg(ref->total_drift_pct, 0, 'f', 2)
          << QString("波长覆盖：%1 ~ %2 nm").arg(ref->wl_min, 0, 'f', 0).arg(ref->wl_max, 0, 'f', 0) << ""
          << "补偿将按\"采集起点经过时间\"对强度做 raw/G(t) 回补。"
          << "注意：参考须与实测处于相同暖机起动状态方能准确。";
    prompter().information(this, "漂移补偿已启用", lines.join("\n"));
    set_status(QString("强度漂移补偿已启用：%1（时长 %2h，末端 %3%4%）")
                   .arg(src)
                   .arg(hours, 0, 'f', 1)
                   .arg(ref->total_drift_pct >= 0 ? "+" : "")
                   .arg(ref->total_drift_pct, 0, 'f', 2));
  } catch (const std::exception& e) {
    prompter().critical(this, "加载失败", QString("无法加载漂移参考 CSV：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void MainWindow::_clear_drift_ref() {
  if (!_manager) return;
  // Read before clearing, since afterwards the manager could no longer tell whether compensation
  // had been on.
  const bool was = _manager->is_drift_comp_active();
  _manager->clear_drift_reference();
  set_status(was ? "强度漂移补偿已关闭" : "当前未启用漂移补偿");
}

// ---------------------------------------------------------------- signal and view modes

void MainWindow::_update_view_buttons_state() {
  const bool dark = _has_dark();
  ui_->btn_view_smooth->setEnabled(dark);
  // If the darks are gone while background mode is on, the mode, both buttons and the manager's
  // flag go back together, so that display and pipeline agree.
  if (!dark && _signal_mode == "background") {
    _signal_mode = "direct";
    ui_->btn_view_raw->setChecked(true);
    ui_->btn_view_smooth->setChecked(false);
    if (_manager) {
      AlgoFlags f;
      f.bg = false;
      _manager->set_algo_flags(f);
    }
  }
  if (is_rta_mode(_view_mode) && !(dark && _has_reference())) _view_mode = "raw";
}

void MainWindow::_set_signal_mode(const QString& mode) {
  if (mode == "background" && !_has_dark()) {
    prompter().warning(this, "无法进入",
                       "尚未采集暗背景，无法进入\"扣背景\"模式。\n\n请先打开「操作向导」(F3) 完成暗背景采集。");
    _signal_mode = "direct";
    ui_->btn_view_raw->setChecked(true);
    ui_->btn_view_smooth->setChecked(false);
    if (_manager) {
      AlgoFlags f;
      f.bg = false;
      _manager->set_algo_flags(f);
    }
    // A refused switch returns without replotting; the buttons have already been put back to the
    // direct state.
    return;
  }
  _signal_mode = mode;
  ui_->btn_view_raw->setChecked(mode != "background");
  ui_->btn_view_smooth->setChecked(mode == "background");
  if (_manager) {
    AlgoFlags f;
    f.bg = mode == "background";
    _manager->set_algo_flags(f);
  }
  _replot_current_view();
}

void MainWindow::_set_view_mode(const QString& mode) {
  _view_mode = (is_rta_mode(mode) && !(_has_dark() && _has_reference())) ? QString("raw") : mode;
  _replot_current_view();
}

// Converts one channel's live values for display. It works on a copy, and returns the input values
// unchanged if data is missing or anything throws, so the plot still gets a curve.
std::vector<double> MainWindow::_transform_live_channel(int channel_id, std::span<const double> x,
                                                        std::span<const double> y) {
  std::vector<double> out(y.begin(), y.end());
  const bool background = _signal_mode == "background";
  if (!background && !is_rta_mode(_view_mode)) return out;  // nothing to do: skip the dark lookup
  try {
    std::optional<std::vector<double>> dark;
    std::map<int, std::vector<double>> darks;
    if (_manager) darks = _manager->dark_spectra();
    if (auto it = darks.find(channel_id); it != darks.end() && !it->second.empty()) {
      // Equal lengths are matched sample by sample without comparing wavelengths.
      if (it->second.size() == out.size()) {
        dark = it->second;
      } else if (x.size() > 1 && it->second.size() > 1) {
        // The dark's samples are taken as evenly spaced over the channel's span.
        const size_t m = it->second.size();
        // Builds the dark's assumed wavelengths: five samples over a channel from 200 to 1000 nm
        // sit at 200, 400, 600, 800 and 1000. The check for more than one sample keeps m - 1 from
        // being zero.
        std::vector<double> dx(m);
        for (size_t i = 0; i < m; ++i)
          dx[i] = x.front() + (x.back() - x.front()) * static_cast<double>(i) / static_cast<double>(m - 1);
        dark = interp_clamped(x, dx, it->second);
      }
    }
    bool subtracted = false;
    if (background && dark) {
      // The pipeline already subtracts once; the background view shows one
      // subtraction only, so nothing more is taken off here.
      subtracted = false;
    }
    if (is_rta_mode(_view_mode)) {
      const auto ref_it = _ref_spectra_by_channel.find(channel_id);
      if (ref_it == _ref_spectra_by_channel.end() || !dark || x.size() < 2) {
        // Live frames arrive repeatedly, so the message is shown once and held back until a
        // channel converts successfully or new references are set.
        if (!_rta_missing_shown) {
          _rta_missing_shown = true;
          QStringList refs, dks;
          for (const auto& [k, v] : _ref_spectra_by_channel) refs << QString::number(k);
          for (const auto& [k, v] : darks) dks << QString::number(k);
          set_status(QString("[%1 数据缺失] CH%2 ref通道=[%3] dark通道=[%4]")
                         .arg(_view_mode)
                         .arg(channel_id)
                         .arg(refs.join(", "), dks.join(", ")));
        }
        return out;
      }
      _rta_missing_shown = false;
      const std::vector<double> ref = interp_clamped(x, ref_it->second.first, ref_it->second.second);
      int k = 0;
      // Asks the manager's flag rather than _signal_mode, because the background tab turns
      // subtraction on while _signal_mode is "direct".
      if (_manager && _manager->algo_flags().bg.value_or(false)) ++k;
      if (subtracted) ++k;
      std::vector<double> sample(out.size());
      // Adds back the dark the pipeline removed, as the formulas take the dark themselves. A raw
      // 1200 with dark 200 arrives as 1000 and is restored to 1200; with the flag off, k is 0 and
      // nothing is added.
      for (size_t i = 0; i < out.size(); ++i) sample[i] = out[i] + k * (*dark)[i];
      // Absorbance is worked out from the transmittance before the percent scaling below, which
      // applies only to R and T to suit their % axis labels.
      if (_view_mode == "A") return calc_absorbance(calc_transmittance(sample, *dark, ref));
      std::vector<double> r = _view_mode == "R" ? calc_reflectance(sample, *dark, ref)
                                                : calc_transmittance(sample, *dark, ref);
      for (double& v : r) v *= 100.0;
      return r;
    }
    return out;
  } catch (...) {
    return std::vector<double>(y.begin(), y.end());
  }
}

}  // namespace bl
