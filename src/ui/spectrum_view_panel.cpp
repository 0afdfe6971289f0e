// Tabs, view and signal modes, pipeline switches and the live transform.
#include "spectrum_view_panel.h"

#include <QStatusBar>
#include <QTabBar>
#include <cmath>

#include "manager/app_manager.h"
#include "spectrum_ops/stitch_config.h"
#include "ui_main.h"
#include "window_context.h"

namespace bl {

namespace {

// Turns tab changes, button clicks and check boxes into algorithm flags for the manager and into
// modes kept in the shared WindowState. Selecting a tab leads to _on_spectrum_tab_changed, which
// reads the role, sends the flags, brings the side panel's boxes in line and asks for a redraw.
// The boxes take the other way, through _on_algo_changed, so programmatic changes to them are made
// under signal blockers to keep the two paths from triggering each other. Requests from other
// panels arrive as WindowState signals.
bool is_rta_mode(const QString& m) {
  return m == "R" || m == "T" || m == "A";
}

}  // namespace

SpectrumViewPanel::SpectrumViewPanel(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx), st_(*ctx.state) {
  Ui::MainWindow* ui = ctx.ui;
  QTabBar* tabs = ui->tab_spectrum_view;
  while (tabs->count() > 0) tabs->removeTab(0);
  tabs->setTabsClosable(true);
  {
    // The first tab added to an empty bar becomes current and would emit currentChanged before the
    // panel is set up.
    const QSignalBlocker block(tabs);
    add_spectrum_tab(SpectrumTab::Raw);
    tabs->setCurrentIndex(0);
  }
  // Tab 0 can never be closed.
  tabs->setTabButton(0, QTabBar::RightSide, nullptr);
  // The style decides on which side the close button sits, so both sides are cleared.
  tabs->setTabButton(0, QTabBar::LeftSide, nullptr);
  spectrum_tab_ = 0;
  ui->btn_view_raw->setCheckable(true);
  ui->btn_view_smooth->setCheckable(true);
  ui->btn_view_raw->setChecked(true);

  connect(tabs, &QTabBar::currentChanged, this, [this](int i) { _on_spectrum_tab_changed(i); });
  // Closing a tab is the measurement set-up's business (SetupPanel).
  connect(ui->btn_view_raw, &QPushButton::clicked, this, [this] { _set_signal_mode("direct"); });
  connect(ui->btn_view_smooth, &QPushButton::clicked, this, [this] { _set_signal_mode("background"); });
  // Slots run in the order they were connected, so on_irr_toggled comes before the slot below that
  // stores the switch. A refused tick is already undone by then, which is why that slot reads
  // isChecked() instead of the signal's argument.
  connect(ui->chk_irr, &QCheckBox::toggled, this, [this](bool on) { on_irr_toggled(on); });
  connect(ui->chk_stitch, &QCheckBox::toggled, this, [this](bool) { _on_algo_changed(); });
  connect(ui->chk_noise_reduce, &QCheckBox::toggled, this, [this](bool) { _on_algo_changed(); });
  connect(ui->btn_noise_capture, &QPushButton::clicked, this, [this] { _on_noise_capture(); });
  connect(ui->spin_noise_frames, qOverload<int>(&QSpinBox::valueChanged), this,
          [this](int) { _push_noise_params(); });
  connect(ui->chk_noise_sigma, &QCheckBox::toggled, this, [this](bool) { _push_noise_params(); });
  connect(ui->chk_noise_rolling, &QCheckBox::toggled, this, [this](bool) { _push_noise_params(); });
  connect(ui->spin_avg, qOverload<int>(&QSpinBox::valueChanged), this, [this](int n) { _on_avg_changed(n); });
  // The box's state, whoever set it: the state's irradiance rule reads it.
  connect(ui->chk_irr, &QCheckBox::toggled, this,
          [this] { st_.set_irradiance_switch(ctx_.ui->chk_irr->isChecked()); });

  connect(&st_, &WindowState::mode_tab_requested, this, [this](SpectrumTab role, bool exclusive) {
    if (exclusive)
      show_only_mode_tab(role);
    else
      show_mode_tab(role);
  });
  connect(&st_, &WindowState::tab_reapply_requested, this,
          [this] { _on_spectrum_tab_changed(ctx_.ui->tab_spectrum_view->currentIndex()); });
  connect(&st_, &WindowState::switches_requested, this, &SpectrumViewPanel::_on_algo_changed);
  connect(&st_, &WindowState::corrections_changed, this, &SpectrumViewPanel::_update_view_buttons_state);
  connect(&st_, &WindowState::restart_requested, this, &SpectrumViewPanel::restart);
}

// The modes live in WindowState; of its own the panel keeps only the index of the current tab.
QString SpectrumViewPanel::view_mode() const {
  return st_.view_mode();
}

QString SpectrumViewPanel::signal_mode() const {
  return st_.signal_mode();
}

const ReferenceMap& SpectrumViewPanel::reference_spectra() const {
  return st_.references();
}

void SpectrumViewPanel::restart() {
  {
    QTabBar* tabs = ctx_.ui->tab_spectrum_view;
    // With the signals blocked _on_spectrum_tab_changed does not run, so reset_modes() has to put
    // role, view and signal back by hand.
    const QSignalBlocker block(tabs);
    while (tabs->count() > 1) tabs->removeTab(tabs->count() - 1);
    tabs->setCurrentIndex(0);
  }
  reset_modes();
  _update_view_buttons_state();
}

// Call once per manager: a second call would connect the signal again and handle each noise status
// twice.
void SpectrumViewPanel::connect_manager() {
  if (ctx_.manager)
    connect(ctx_.manager, &AppManager::noise_status_changed, this, &SpectrumViewPanel::_on_noise_status);
}

// ---------------------------------------------------------------- tabs

int SpectrumViewPanel::add_spectrum_tab(SpectrumTab role) {
  QTabBar* tabs = ctx_.ui->tab_spectrum_view;
  const int index = tabs->addTab(spectrum_tab_text(role));
  tabs->setTabData(index, static_cast<int>(role));
  return index;
}

SpectrumTab SpectrumViewPanel::tab_role(int index) const {
  const QTabBar* tabs = ctx_.ui->tab_spectrum_view;
  // A bad index or a tab without data counts as Processed, which has no pipeline row and so
  // changes no flags.
  if (index < 0 || index >= tabs->count()) return SpectrumTab::Processed;
  const QVariant data = tabs->tabData(index);
  return data.isValid() ? static_cast<SpectrumTab>(data.toInt()) : SpectrumTab::Processed;
}

SpectrumTab SpectrumViewPanel::current_tab_role() const {
  return st_.view_role();
}

QString SpectrumViewPanel::current_tab_text() const {
  const QTabBar* t = ctx_.ui->tab_spectrum_view;
  // spectrum_tab_ may be -1 or point past the end after tabs were removed; the text is then empty.
  if (spectrum_tab_ < 0 || spectrum_tab_ >= t->count()) return {};
  return t->tabText(spectrum_tab_);
}

void SpectrumViewPanel::show_mode_tab(SpectrumTab role) {
  QTabBar* tabs = ctx_.ui->tab_spectrum_view;
  for (int i = 0; i < tabs->count(); ++i) {
    if (tab_role(i) == role) {
      // Selecting the current tab again changes nothing by itself; its
      // switches are applied anew (a file loaded, a dark captured).
      if (i == tabs->currentIndex())
        _on_spectrum_tab_changed(i);
      else
        tabs->setCurrentIndex(i);
      return;
    }
  }
  // Keeps the fixed order: Raw at 0, Background at 1, one mode tab at 2. With Raw, Background and
  // Reflectance open, asking for Absorbance removes index 2 and adds Absorbance there.
  if (tabs->count() < 2) add_spectrum_tab(SpectrumTab::Background);
  while (tabs->count() > 2) tabs->removeTab(tabs->count() - 1);
  tabs->setCurrentIndex(add_spectrum_tab(role));
}

void SpectrumViewPanel::show_only_mode_tab(SpectrumTab role) {
  QTabBar* tabs = ctx_.ui->tab_spectrum_view;
  if (role == SpectrumTab::Raw) {
    while (tabs->count() > 1) tabs->removeTab(tabs->count() - 1);
  } else {
    if (tabs->count() < 2) add_spectrum_tab(SpectrumTab::Background);
    while (tabs->count() > 2) tabs->removeTab(tabs->count() - 1);
  }
  // For the other roles a fresh tab is added, at index 2 after the trimming above, even if one of
  // that role was open before.
  const int target = role == SpectrumTab::Raw          ? 0
                     : role == SpectrumTab::Background ? 1
                                                       : add_spectrum_tab(role);
  // Selecting the current tab again changes nothing by itself: its switches
  // are applied anew.
  if (tabs->currentIndex() == target)
    _on_spectrum_tab_changed(target);
  else
    tabs->setCurrentIndex(target);
}

void SpectrumViewPanel::_on_spectrum_tab_changed(int index) {
  // Stored before the range check: the bar reports -1 when it is empty, and current_tab_text()
  // copes with that.
  spectrum_tab_ = index;
  if (index < 0 || index >= ctx_.ui->tab_spectrum_view->count()) return;
  const SpectrumTab role = tab_role(index);
  // The state gets the tab's own role even when the switches fall back to Raw below. An Irradiance
  // tab without a dark thus keeps its role while the row {true, true, true} becomes {false, false,
  // false}.
  st_.set_view_role(role);
  // In Raman operation no tab touches the manager flags; only the view mode follows the role.
  std::optional<PipelineSwitches> row = ctx_.is_raman_active() ? std::nullopt : pipeline_switches(role);
  if (row) {
    // Counts through a calibration without the dark taken off are not an
    // irradiance, nor are they dark-subtracted: the tab shows the raw counts
    // and says why (below).
    if (row->bg && !_has_dark()) row = pipeline_switches(SpectrumTab::Raw);
    if (ctx_.manager) {
      AlgoFlags f;
      f.bg = row->bg;
      f.irr = row->irr;
      f.stitch = row->stitch;
      ctx_.manager->set_algo_flags(f);
      if (row->stitch) push_stitch_config();
    }
    // Also for the Background tab: there the subtraction comes from the bg flag sent above, not
    // from the signal mode.
    st_.set_signal_mode("direct");
    Ui::MainWindow* ui = ctx_.ui;
    {
      // Unblocked, a change of chk_irr or chk_stitch would reach _on_algo_changed, which sends
      // flags built from the boxes without setting bg, on top of those just sent.
      const QSignalBlocker b1(ui->btn_view_raw), b2(ui->btn_view_smooth), b3(ui->chk_irr), b4(ui->chk_stitch);
      ui->btn_view_raw->setChecked(!row->bg);
      ui->btn_view_smooth->setChecked(row->bg);
      ui->chk_irr->setChecked(row->irr);
      ui->chk_stitch->setChecked(row->stitch);
    }
    // The blocker also silenced the slot that passes chk_irr on to the state, so the state is told
    // directly.
    st_.set_irradiance_switch(row->irr);
    st_.set_view_mode(row->view);
  } else {
    st_.set_view_mode(transform_view(role));
  }
  // A tab that cannot show what it stands for says what it shows instead.
  if (const QString missing = st_.missing_for_view(); !missing.isEmpty()) ctx_.set_status(missing);
  st_.request_redraw(Redraw::Tab);
}

// ---------------------------------------------------------------- pipeline switches

void SpectrumViewPanel::push_stitch_config() {
  StitchConfig c;
  c.source_type = "auto";
  c.use_lamp_shape_ref = false;
  c.exclude_water_abs = st_.uv_fiber_correction();
  ctx_.manager->set_stitch_config(c);
}

// A tick is refused without a calibration or a dark, and otherwise moves to the irradiance tab.
// Unticking stays on the current tab and only sends the new flags.
void SpectrumViewPanel::on_irr_toggled(bool on) {
  if (on) {
    QString refused;
    if (!st_.has_calibration())
      refused = "请先导入辐照度定标文件";
    else if (!_has_dark())
      refused = "尚未采集暗背景，无法显示辐照度";
    if (!refused.isEmpty()) {
      // Without the blocker, taking the tick back would re-enter this method with false and send
      // flags for a change that was refused.
      const QSignalBlocker block(ctx_.ui->chk_irr);
      ctx_.ui->chk_irr->setChecked(false);
      ctx_.set_status(refused);
      return;
    }
    // Irradiance is drawn on its own tab, dark-subtracted; the raw tab
    // keeps raw counts whatever calibration is loaded.
    if (current_tab_role() != SpectrumTab::Irradiance) {
      // Selecting the tab sends the flags and sets the boxes in _on_spectrum_tab_changed, so
      // nothing is left for _on_algo_changed to do.
      show_mode_tab(SpectrumTab::Irradiance);
      return;
    }
  }
  _on_algo_changed();
}

// Rebuilds the flags from the boxes as they stand, so it serves any of them whichever changed. bg
// is not assigned here, as it has no box; it is set by the tabs and by set_pipeline_bg().
void SpectrumViewPanel::_on_algo_changed() {
  if (!ctx_.manager) return;
  Ui::MainWindow* ui = ctx_.ui;
  AlgoFlags f;
  f.irr = ui->chk_irr->isChecked();
  f.stitch = ui->chk_stitch->isChecked();
  f.noise_reduce = ui->chk_noise_reduce->isChecked();
  ctx_.manager->set_algo_flags(f);
  if (ui->chk_noise_reduce->isChecked()) _push_noise_params();
  if (ui->chk_stitch->isChecked()) push_stitch_config();
  // With the reducer off, a noise text left in the status line would no longer be true.
  if (!ui->chk_noise_reduce->isChecked()) {
    ctx_.window->statusBar()->clearMessage();
    ctx_.set_status("就绪");
  }
}

void SpectrumViewPanel::_push_noise_params() {
  if (!ctx_.manager) return;
  NoiseParams p;
  p.capture_frames = ctx_.ui->spin_noise_frames->value();
  p.use_sigma_gate = ctx_.ui->chk_noise_sigma->isChecked();
  p.use_rolling_avg = ctx_.ui->chk_noise_rolling->isChecked();
  ctx_.manager->set_noise_params(p);
}

void SpectrumViewPanel::_on_noise_capture() {
  if (!ctx_.manager) return;
  // Ticking the box emits toggled, so _on_algo_changed switches the reducer on before the capture
  // starts.
  if (!ctx_.ui->chk_noise_reduce->isChecked()) ctx_.ui->chk_noise_reduce->setChecked(true);
  // Sent again for the case that the box was already ticked; the frame count must be with the
  // manager before the capture begins.
  _push_noise_params();
  ctx_.manager->start_noise_capture();
  ctx_.set_status(
      QString("降噪: 开始采集噪声参考 (目标 %1 帧，请保持遮光)...").arg(ctx_.ui->spin_noise_frames->value()));
}

// Missing entries read as 0 or false, and a phase other than these three leaves the status text as
// it is.
void SpectrumViewPanel::_on_noise_status(const QVariantMap& s) {
  const QString phase = s.value("phase").toString();
  if (phase == "capturing") {
    ctx_.set_status(QString("降噪: 采集噪声参考中 (%1/%2 帧，请保持遮光)...")
                        .arg(s.value("captured", 0).toInt())
                        .arg(s.value("target", 0).toInt()));
  } else if (phase == "ready") {
    const QString stable = s.value("stable", false).toBool() ? "稳定" : "⚠不够稳定(建议重采)";
    // Peak-to-peak gets one decimal and sigma two: 12.34 and 0.456 show as 12.3 and 0.46.
    ctx_.set_status(QString("降噪: ★参考就绪并扣除中  噪声%1  峰峰值=%2  σ=%3")
                        .arg(stable)
                        .arg(s.value("pp_value", 0.0).toDouble(), 0, 'f', 1)
                        .arg(s.value("sigma_mean", 0.0).toDouble(), 0, 'f', 2));
  } else if (phase == "idle") {
    ctx_.set_status("降噪: 已启用，请点「采集噪声参考」建立基线");
  }
}

void SpectrumViewPanel::_on_avg_changed(int n) {
  if (ctx_.manager) ctx_.manager->set_avg_count(n);
}

// ---------------------------------------------------------------- signal and view modes

void SpectrumViewPanel::set_reference_spectra(ReferenceMap refs) {
  st_.set_references(std::move(refs));
}

bool SpectrumViewPanel::_has_dark() const {
  return st_.has_dark();
}

bool SpectrumViewPanel::_has_reference() const {
  return st_.has_reference();
}

void SpectrumViewPanel::set_pipeline_bg(bool on) {
  if (!ctx_.manager) return;
  AlgoFlags f;
  f.bg = on;
  ctx_.manager->set_algo_flags(f);
}

// Runs when the corrections change and drops modes that lost their basis. Background needs a dark;
// R, T and A need a dark and a reference, so removing only the reference turns "R" into "raw" and
// leaves the signal mode alone.
void SpectrumViewPanel::_update_view_buttons_state() {
  const bool dark = _has_dark();
  ctx_.ui->btn_view_smooth->setEnabled(dark);
  if (!dark && st_.signal_mode() == "background") set_signal("direct");
  if (is_rta_mode(st_.view_mode()) && !(dark && _has_reference())) st_.set_view_mode("raw");
}

void SpectrumViewPanel::set_signal(const QString& mode) {
  st_.set_signal_mode(mode);
  // setChecked() emits toggled but not clicked, and the buttons are connected through clicked, so
  // this does not call _set_signal_mode again.
  ctx_.ui->btn_view_raw->setChecked(mode != "background");
  ctx_.ui->btn_view_smooth->setChecked(mode == "background");
  set_pipeline_bg(mode == "background");
}

// Touches neither the tab bar nor the manager flags; the caller has to select tab 0 itself, as
// restart() does.
void SpectrumViewPanel::reset_modes() {
  st_.set_view_mode("raw");
  st_.set_signal_mode("direct");
  spectrum_tab_ = 0;
  st_.set_view_role(SpectrumTab::Raw);
  ctx_.ui->btn_view_raw->setChecked(true);
  ctx_.ui->btn_view_smooth->setChecked(false);
}

void SpectrumViewPanel::_set_signal_mode(const QString& mode) {
  if (mode == "background" && !_has_dark()) {
    ctx_.prompter->warning(
        ctx_.window, "无法进入",
        "尚未采集暗背景，无法进入\"扣背景\"模式。\n\n请先打开「操作向导」(F3) 完成暗背景采集。");
    // The click has already flipped the checkable button, so both buttons are put back to match
    // the direct mode.
    set_signal("direct");
    return;
  }
  set_signal(mode);
  st_.request_redraw(Redraw::Current);
}

void SpectrumViewPanel::_set_view_mode(const QString& mode) {
  st_.set_view_mode(mode);
  st_.request_redraw(Redraw::Current);
}

std::vector<double> SpectrumViewPanel::_transform_live_channel(int channel_id, std::span<const double> x,
                                                               std::span<const double> y) {
  return st_.transform_live_channel(channel_id, x, y);
}

// ---------------------------------------------------------------- axis texts

QString SpectrumViewPanel::_get_ylabel() const {
  return st_.ylabel();
}

bool SpectrumViewPanel::_use_nm_x() const {
  return st_.use_nm_x();
}

QString SpectrumViewPanel::_get_xlabel() const {
  return st_.xlabel();
}

// The result is a span and owns nothing, so the data behind it must outlive its use.
std::span<const double> SpectrumViewPanel::_x_arr(std::span<const double> x,
                                                  const std::optional<std::vector<double>>& wl_nm) const {
  return st_.x_of(x, wl_nm);
}

}  // namespace bl
