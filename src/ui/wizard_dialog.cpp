// The measurement setup wizard: pages, per-page integration times, fresh
// single frames, live preview, silicon peak search and calibration files.
#include "wizard_dialog.h"

#include <qcustomplot.h>
#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "manager/app_manager.h"
#include "manager/fresh_capture.h"
#include "manager/pipe_client.h"
#include "manager/setup_sequence.h"
#include "prompter.h"
#include "ui_wizard_dialog.h"

namespace bl {

namespace {

// The page after the background for each step of the shared mode table.
int page_after_background(const QString& key) {
  // A key the table doesn't know and a mode whose next step is done both end on PAGE_DONE, so
  // every key gives a page to show.
  const SetupMode* m = find_setup_mode(key.toStdString());
  if (!m) return WizardDialog::PAGE_DONE;
  switch (m->after_background) {
    case SetupStep::silicon:
      return WizardDialog::PAGE_RAMAN;
    case SetupStep::reference:
      return WizardDialog::PAGE_REFERENCE;
    case SetupStep::done:
      break;
  }
  return WizardDialog::PAGE_DONE;
}

// draw() picks from these by graph number modulo 4, so the count of entries and that 4 must change
// together.
const char* const LINE_COLOURS[] = {"#4A90D9", "#E6A023", "#3CB371", "#D94A7A"};
const char* const STYLE_ACTIVE = "color: #4A90D9; font-weight: bold;";
const char* const STYLE_NORMAL = "color: #AAAAAA;";
const char* const STYLE_DONE = "color: #3CB371;";

// Copies the two arrays, so the result stays valid after the frame it came from is released.
Curve copy_curve(const SpecChannel& ch) {
  return {ch.wl, ch.intensities};
}

// The range and points of every channel, not of the first alone.
QString frame_summary(const Frame& f, int frames) {
  // front() and back() stand in for minimum and maximum, which holds only for wavelengths in
  // ascending order. With no wavelengths in any channel the range reads 0.0–0.0. Channels of
  // 200–1000 nm with 2048 points and 900–1700 nm with 512 give "200.0–1700.0 nm  2048 + 512 点（共 2
  // 个通道）".
  double wl0 = 0.0, wl1 = 0.0;
  bool any = false;
  QStringList points;
  for (const SpecChannel& c : f) {
    // Counted before the skip below, so a channel without wavelengths still has its place in the
    // list of points.
    points << QString::number(c.intensities.size());
    if (c.wl.empty()) continue;
    wl0 = any ? std::min(wl0, c.wl.front()) : c.wl.front();
    wl1 = any ? std::max(wl1, c.wl.back()) : c.wl.back();
    any = true;
  }
  QString text = QString("%1–%2 nm  %3 点（共 %4 个通道）")
                     .arg(wl0, 0, 'f', 1)
                     .arg(wl1, 0, 'f', 1)
                     .arg(points.join(" + "))
                     .arg(f.size());
  if (frames > 1) text += QString("  %1 帧平均").arg(frames);
  return text;
}

}  // namespace

WizardDialog::WizardDialog(QWidget* parent, Prompter* prompter)
    : QDialog(parent), ui_(std::make_unique<Ui::WizardDialog>()), prompter_(prompter) {
  // Must run first: everything below reaches its widgets through ui_.
  ui_->setupUi(this);
  build_canvas("bg", ui_->bg_plot_placeholder);
  build_canvas("si", ui_->si_plot_placeholder);
  build_canvas("ref", ui_->ref_plot_placeholder);

  // The buttons are found by object name, "radio_" plus the mode's key, so a key renamed in the
  // table needs the same change in the form. A mode without a button is passed over.
  for (const SetupMode& m : setup_modes()) {
    auto* radio = findChild<QRadioButton*>(QString("radio_") + m.key);
    if (!radio) continue;
    const QString key = m.key;
    // toggled also fires for the button that is switched off, hence the test of `on`; without it
    // the mode just left could overwrite the new one.
    connect(radio, &QRadioButton::toggled, this, [this, key](bool on) {
      if (on) set_mode(key);
    });
  }
  connect(ui_->btn_next, &QPushButton::clicked, this, [this] { _on_next(); });
  connect(ui_->btn_prev, &QPushButton::clicked, this, [this] { _on_prev(); });
  // The timer belongs to the dialog and accept() only hides it, so a preview left running would go
  // on requesting frames behind a closed window.
  connect(ui_->btn_finish, &QPushButton::clicked, this, [this] {
    stop_preview();
    accept();
  });
  connect(ui_->btn_cancel, &QPushButton::clicked, this, [this] {
    stop_preview();
    reject();
  });
  connect(ui_->btn_acquire_bg, &QPushButton::clicked, this, [this] { _acquire_background(); });
  connect(ui_->btn_acquire_si, &QPushButton::clicked, this, [this] { _acquire_silicon(); });
  connect(ui_->btn_apply_si, &QPushButton::clicked, this, [this] { _apply_silicon(); });
  connect(ui_->btn_skip_si, &QPushButton::clicked, this, [this] { _skip_silicon(); });
  connect(ui_->btn_acquire_ref, &QPushButton::clicked, this, [this] { _acquire_reference(); });
  connect(ui_->btn_load_irr_wizard, &QPushButton::clicked, this, [this] { _load_irr(); });
  connect(ui_->btn_clear_irr_wizard, &QPushButton::clicked, this, [this] { _clear_irr_files(); });
  // Both preview buttons share one timer, so switching one off stops it only when the other isn't
  // checked either.
  connect(ui_->btn_preview_bg, &QPushButton::toggled, this, [this](bool on) {
    if (on)
      start_preview("bg");
    else if (!ui_->btn_preview_ref->isChecked())
      preview_timer_->stop();
  });
  connect(ui_->btn_preview_ref, &QPushButton::toggled, this, [this](bool on) {
    if (on)
      start_preview("ref");
    else if (!ui_->btn_preview_bg->isChecked())
      preview_timer_->stop();
  });

  // The toggle handlers above use this pointer, but they run only on a later toggle, by which time
  // it is set.
  preview_timer_ = new QTimer(this);
  preview_timer_->setInterval(PREVIEW_MS);
  connect(preview_timer_, &QTimer::timeout, this, [this] { _preview_tick(); });

  QFont bold = ui_->btn_finish->font();
  bold.setBold(true);
  ui_->btn_finish->setFont(bold);
  ui_->btn_finish->setDefault(false);
  // Enter moves on to the next page instead of finishing.
  ui_->btn_next->setDefault(true);
  ui_->lbl_bg_status->setText("（尚未采集背景）");
  ui_->lbl_ref_status->setText("（尚未采集参考光谱）");
  ui_->irr_import_widget->setVisible(false);
  // The page comes before refresh_buttons(), which derives the state of every button from it.
  ui_->stacked->setCurrentIndex(PAGE_MODE);
  refresh_buttons();
}

// Defined here because the unique_ptr needs the complete Ui::WizardDialog to delete it.
WizardDialog::~WizardDialog() = default;

void WizardDialog::set_manager(AppManager* manager) {
  manager_ = manager;
}

int WizardDialog::current_page() const {
  return ui_->stacked->currentIndex();
}

bool WizardDialog::is_previewing() const {
  return preview_timer_->isActive();
}

// ---------------------------------------------------------------- message boxes

void WizardDialog::information(const QString& title, const QString& text) {
  // Without a prompter passed in, a temporary default one shows the box; warning(), critical() and
  // the file dialog in _load_irr() do the same.
  if (prompter_)
    prompter_->information(this, title, text);
  else
    Prompter().information(this, title, text);
}

void WizardDialog::warning(const QString& title, const QString& text) {
  if (prompter_)
    prompter_->warning(this, title, text);
  else
    Prompter().warning(this, title, text);
}

void WizardDialog::critical(const QString& title, const QString& text) {
  if (prompter_)
    prompter_->critical(this, title, text);
  else
    Prompter().critical(this, title, text);
}

bool WizardDialog::report_if_disconnected() {
  // True means the user has already been told, so the caller must not open a second box. Without a
  // pipe client it returns false and leaves the message to the caller.
  const auto pc = manager_ ? manager_->pipe_client() : nullptr;
  if (!pc || pc->is_connected()) return false;
  information("操作向导", "未检测到谱线帧：与驱动的连接已断开。\n请确认光谱仪已连接、驱动正在运行后再试。");
  return true;
}

// ---------------------------------------------------------------- devices and integration

void WizardDialog::set_devices(const DeviceList& devices, const std::map<int, int>& current_ms) {
  // Kept for _load_irr(), which compares a calibration file's model with these.
  devices_ = devices;
  // The same three keys name the canvases, the spin box maps and the arguments of draw() and
  // apply_page_integrations().
  const std::pair<QString, QWidget*> containers[] = {
      {"bg", ui_->integ_container_bg}, {"si", ui_->integ_container_si}, {"ref", ui_->integ_container_ref}};
  for (const auto& [key, box] : containers) {
    if (!box) continue;
    auto* layout = qobject_cast<QVBoxLayout*>(box->layout());
    // A widget holds one layout at a time, so one of another kind has to go before the vertical
    // one can be installed.
    if (!layout) {
      delete box->layout();
      layout = new QVBoxLayout(box);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(2);
    }
    while (QLayoutItem* it = layout->takeAt(0)) {
      delete it->widget();  // the rows are gone before new ones are counted
      delete it;
    }
    // The map still points at the spin boxes deleted just above; it has to be emptied before
    // anything looks one up.
    auto& spins = spins_[key];
    spins.clear();
    for (const DeviceEntry& d : devices) {
      const int cid = d.channel_id;
      const QString name = d.model.empty() ? QString("通道%1").arg(cid) : QString::fromStdString(d.model);
      auto* row = new QWidget(box);
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(4);
      auto* lbl = new QLabel(QString("CH%1(%2) 积分:").arg(cid).arg(name.left(12)), row);
      lbl->setStyleSheet("color:#555; font-size:10px;");
      h->addWidget(lbl);
      auto* spin = new QSpinBox(row);
      spin->setObjectName(QString("spin_%1_%2").arg(key).arg(cid));
      // The range goes in before the value: a new QSpinBox ends at 99, and a current time of 200
      // ms would be cut to that.
      spin->setRange(1, 60000);
      spin->setSuffix(" ms");
      spin->setStyleSheet("font-size:10px;");
      spin->setToolTip(QString("通道%1 (%2) 积分时间").arg(cid).arg(name));
      // A channel whose current time isn't known starts at 10 ms.
      const auto it = current_ms.find(cid);
      spin->setValue(it != current_ms.end() ? it->second : 10);
      // 80 px cuts "60000 ms" off in most styles; never narrower than the text.
      spin->setMaximumWidth(std::max(80, spin->sizeHint().width()));
      h->addWidget(spin);
      h->addStretch();
      // Connected after setValue(), so filling the rows sends nothing to the driver; only later
      // changes do.
      connect(spin, qOverload<int>(&QSpinBox::valueChanged), this,
              [this, cid](int ms) { apply_integration(cid, ms); });
      spins[cid] = spin;
      layout->addWidget(row);
    }
  }
}

// Null for an unknown page key or a channel that isn't connected, so callers have to test the
// result.
QSpinBox* WizardDialog::integration_spin(const QString& page_key, int channel_id) const {
  const auto p = spins_.find(page_key);
  if (p == spins_.end()) return nullptr;
  const auto s = p->second.find(channel_id);
  return s == p->second.end() ? nullptr : s->second;
}

void WizardDialog::apply_integration(int channel_id, int ms) {
  if (!manager_) return;
  const auto pc = manager_->pipe_client();
  if (!pc) return;
  try {
    pc->set_integration(double(ms), channel_id);
  } catch (const std::exception& e) {
    // The spin box's range is inside what the driver accepts; a refusal
    // leaves the previous time, which the next frame shows.
    spdlog::warn("wizard: integration of CH{} not set: {}", channel_id, e.what());
  }
}

// Each page keeps its own times while the driver holds one per channel, so they are sent again
// before a capture or preview. With 100 ms on the background page and 20 ms on the reference page,
// going back to the background would otherwise still measure at 20.
void WizardDialog::apply_page_integrations(const QString& key) {
  const auto p = spins_.find(key);
  if (p == spins_.end()) return;
  for (const auto& [cid, spin] : p->second) apply_integration(cid, spin->value());
}

// 0 when the page has no spin boxes, that is before set_devices() or with no device connected.
int WizardDialog::longest_integration(const QString& key) const {
  int longest = 0;
  if (const auto p = spins_.find(key); p != spins_.end())
    for (const auto& [cid, spin] : p->second) longest = std::max(longest, spin->value());
  return longest;
}

std::map<int, int> WizardDialog::final_integration_map() const {
  const int page = current_page();
  // The mode, background and done pages all use the background's times, so a wizard that ends on
  // the done page hands back those.
  const QString key = page == PAGE_REFERENCE ? "ref" : page == PAGE_RAMAN ? "si" : "bg";
  std::map<int, int> out;
  if (const auto p = spins_.find(key); p != spins_.end())
    for (const auto& [cid, spin] : p->second) out[cid] = spin->value();
  return out;
}

// ---------------------------------------------------------------- frames

FramePtr WizardDialog::latest_channels() const {
  if (!manager_) return nullptr;
  try {
    FramePtr f = manager_->get_latest_frame();
    // An empty frame counts as none, so callers test only the pointer and may then use front().
    return f && !f->empty() ? f : nullptr;
  } catch (const std::exception& e) {
    spdlog::warn("wizard: latest frame not readable: {}", e.what());
    return nullptr;
  }
}

FramePtr WizardDialog::_request_fresh_frame(const char* what, bool as_dark, const QString& no_frame_text) {
  // The capture pumps the event loop, so another click can arrive while it runs; this keeps a
  // second capture from starting inside the first.
  if (waiting_fresh_) return nullptr;
  if (!manager_) {
    information("操作向导", no_frame_text);
    return nullptr;
  }
  waiting_fresh_ = true;
  FramePtr out;
  try {
    // As many raw exposures as the pipeline averages, every connected
    // channel, none begun before the click: the averaging buffer still holds
    // the frames of before (the lamp, when the light was covered just now).
    FreshCaptureOptions o;
    o.frames = std::max(1, manager_->avg_count());
    o.as_dark = as_dark;
    o.what = what;
    // Keeps the window painting and responsive during long exposures. It also lets clicks and
    // timer ticks in, which is why waiting_fresh_ is set beforehand.
    o.pump = [] { QCoreApplication::processEvents(); };
    const RawCapture c = capture_fresh(*manager_, o);
    Frame frame;
    // Cleared only once the capture has succeeded, so channels of an earlier capture don't linger
    // and a failed one leaves the earlier conditions in place.
    last_conditions_.clear();
    for (const RawCaptureChannel& rc : c.channels) {
      last_conditions_[rc.channel_id] = rc.conditions;
      SpecChannel ch;
      ch.channel_id = rc.channel_id;
      ch.wl = rc.wl;
      // The mean over the exposures, so the frame built here looks like one live frame to draw()
      // and the summary.
      ch.intensities = rc.mean;
      ch.integration_ms = rc.integration_ms;
      ch.timestamp = rc.timestamp;
      frame.push_back(std::move(ch));
    }
    out = std::make_shared<const Frame>(std::move(frame));
    // The status texts use this for their averaging note; it changes only after a successful
    // capture.
    capture_frames_ = o.frames;
  } catch (const std::exception& e) {
    // Cleared before a message box opens: the box runs its own event loop, and a flag still set
    // would hold up captures and preview ticks until it is closed.
    waiting_fresh_ = false;
    if (!report_if_disconnected()) warning("操作向导", QString::fromStdString(e.what()));
    return nullptr;
  }
  waiting_fresh_ = false;
  return out;
}

// ---------------------------------------------------------------- acquisitions

void WizardDialog::_acquire_background() {
  // Tested here as well as in _request_fresh_frame(), because the next line would otherwise change
  // the integration times in the middle of a running capture.
  if (waiting_fresh_) return;
  apply_page_integrations("bg");
  // The capture itself replaces the darks of every channel it holds.
  const FramePtr f =
      _request_fresh_frame("背景", true, "未检测到谱线帧。\n请先在主界面按 F6 开始连续采集，再点击此按钮。");
  if (!f) return;
  // Only the first channel is kept in the dialog, while the status line and the plot cover all of
  // them.
  background_ = copy_curve(f->front());
  ui_->lbl_bg_status->setText("✓ 背景已采集  " + frame_summary(*f, capture_frames_));
  draw("bg", *f);
}

void WizardDialog::_acquire_silicon() {
  if (waiting_fresh_) return;
  apply_page_integrations("si");
  const FramePtr f = _request_fresh_frame("硅片", false, "未检测到谱线帧，请先开始采集。");
  if (!f) return;
  // Drawn before the search, so the user sees the spectrum even when no peak can be looked for in
  // it.
  draw("si", *f);
  const SpecChannel& c0 = f->front();
  silicon_ = copy_curve(c0);
  // The search uses the first channel alone, with the laser wavelength chosen at this moment.
  const auto found = suspected_si_peak_nm(c0.wl, c0.intensities, laser_nm());
  if (!found) {
    const auto [lo, hi] = si_search_window_nm(laser_nm());
    warning("硅片校正",
            QString("当前谱线不包含 %1–%2 nm 范围，无法检测硅峰。").arg(lo, 0, 'f', 0).arg(hi, 0, 'f', 0));
    return;
  }
  // Only remembered here; the offset stays as it was until _apply_silicon() is called.
  si_found_nm_ = *found;
  ui_->lbl_si_result->setText(
      QString("检测到疑似硅峰：%1 nm  （点击\"应用校正\"确认）").arg(*si_found_nm_, 0, 'f', 2));
}

double WizardDialog::si_theory_nm(double laser) {
  return bl::si_theory_nm(laser);
}

std::pair<double, double> WizardDialog::si_search_window_nm(double laser) {
  return bl::si_search_window_nm(laser);
}

double WizardDialog::laser_nm() const {
  return laser_nm_from_text(ui_->combo_laser_nm->currentText());
}

void WizardDialog::_apply_silicon() {
  if (!si_found_nm_) {
    information("硅片校正", "请先点击\"采集硅片\"检测硅峰。");
    return;
  }
  const double laser = laser_nm();
  const double si_theory = si_theory_nm(laser);
  // Measured minus theory, so a positive offset means the instrument reads too long. A peak found
  // at 547.50 nm against a theory of 547.16 nm gives +0.340.
  si_offset_nm_ = *si_found_nm_ - si_theory;
  ui_->lbl_si_result->setText(QString("✓ 硅片校正完成  找到峰：%1 nm  理论：%2 nm  偏移：%3 nm")
                                  .arg(*si_found_nm_, 0, 'f', 2)
                                  .arg(si_theory, 0, 'f', 2)
                                  .arg(QString::asprintf("%+.3f", si_offset_nm_)));
}

void WizardDialog::_skip_silicon() {
  // Also takes back an offset applied earlier, not just a missing one.
  si_offset_nm_ = 0.0;
  ui_->lbl_si_result->setText("（已跳过硅片校正，偏移量=0）");
}

void WizardDialog::_acquire_reference() {
  if (waiting_fresh_) return;
  apply_page_integrations("ref");
  const FramePtr f =
      _request_fresh_frame("参考", false, "未检测到谱线帧。\n请先在主界面采集参考光谱，再点击此按钮。");
  if (!f) return;
  reference_ = copy_curve(f->front());
  // Emptied first, so a channel that has since been disconnected doesn't keep its old reference.
  reference_by_channel_.clear();
  for (const SpecChannel& ch : *f) reference_by_channel_[ch.channel_id] = copy_curve(ch);
  // Taken right after the capture, because the next one, of whatever kind, overwrites
  // last_conditions_.
  reference_conditions_ = last_conditions_;
  ui_->lbl_ref_status->setText("✓ 参考光谱已采集  " + frame_summary(*f, capture_frames_));
  draw("ref", *f);
}

// ---------------------------------------------------------------- preview

void WizardDialog::start_preview(const QString& key) {
  // The times go out before the first tick, so the preview's own exposures are made with this
  // page's settings.
  apply_page_integrations(key);
  preview_timer_->start();
}

void WizardDialog::stop_preview() {
  preview_timer_->stop();
  // Unchecking would otherwise run the toggle handlers; the timer is already stopped, so they have
  // nothing left to do.
  const QSignalBlocker b1(ui_->btn_preview_bg), b2(ui_->btn_preview_ref);
  ui_->btn_preview_bg->setChecked(false);
  ui_->btn_preview_ref->setChecked(false);
}

void WizardDialog::_preview_tick() {
  // A capture paces its own single exposures; extra ones would be paired
  // with the wrong round.
  if (in_tick_ || waiting_fresh_) return;
  in_tick_ = true;
  // Read before the next exposure is requested, so the curve drawn comes from an earlier request
  // and the tick never waits for the device. A failed request is only logged, and the frame in
  // hand is still drawn.
  const FramePtr f = latest_channels();
  if (manager_) {
    if (const auto pc = manager_->pipe_client()) {
      try {
        pc->acquire_single();
      } catch (const std::exception& e) {
        spdlog::warn("wizard: preview frame not requested: {}", e.what());
      }
    }
  }
  if (f) {
    // The visible page decides the canvas, not the button that started the preview.
    const int page = current_page();
    if (page == PAGE_BACKGROUND)
      draw("bg", *f);
    else if (page == PAGE_RAMAN)
      draw("si", *f);
    else if (page == PAGE_REFERENCE)
      draw("ref", *f);
  }
  in_tick_ = false;
}

// ---------------------------------------------------------------- irradiance files

void WizardDialog::_load_irr() {
  const QString filter = "IRR 文件 (*.irr *.json);;所有文件 (*)";
  const QString path = prompter_ ? prompter_->open_file(this, "导入辐照度定标文件", filter)
                                 : Prompter().open_file(this, "导入辐照度定标文件", filter);
  // An empty path means the user cancelled, which is no error.
  if (path.isEmpty()) return;
  try {
    IrrEntry data = load_irr(path.toStdString());
    // A file made for another instrument would calibrate every frame with
    // the wrong response; refuse it while the devices are known.
    if (data.extra.is_object() && data.extra.contains("Model") && data.extra["Model"].is_string() &&
        !devices_.empty()) {
      // Reached only when the file names its model as text and devices are known; a file without a
      // model is accepted unchecked.
      const std::string model = data.extra["Model"].get<std::string>();
      QStringList models;
      bool match = false;
      for (const DeviceEntry& d : devices_) {
        models << QString::fromStdString(d.model);
        // One matching device is enough, and the comparison is exact: a file for "A1" passes with
        // "A1" and "B2" connected, but "a1" does not.
        match = match || d.model == model;
      }
      if (!match)
        throw Error("定标文件型号 " + model + " 与已连接的光谱仪（" + models.join("、").toStdString() +
                    "）不符");
    }
    // Appended, so several files add up and the same one loaded twice is listed twice. A file that
    // can't be read or is refused throws before this and leaves the list untouched.
    irr_files_.emplace_back(QFileInfo(path).fileName().toStdString(), std::move(data));
    show_irr_names();
  } catch (const std::exception& e) {
    critical("加载失败", QString("无法加载 IRR 文件：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void WizardDialog::_clear_irr_files() {
  irr_files_.clear();
  show_irr_names();
}

void WizardDialog::show_irr_names() {
  if (irr_files_.empty()) {
    ui_->lbl_irr_files_wizard->setText("未加载定标文件");
    ui_->lbl_irr_files_wizard->setStyleSheet("color: #888888; font-size: 11px;");
    ui_->btn_clear_irr_wizard->setEnabled(false);
    return;
  }
  QStringList names;
  for (const auto& [n, d] : irr_files_) names << QString::fromStdString(n);
  ui_->lbl_irr_files_wizard->setText(names.join("\n"));
  ui_->lbl_irr_files_wizard->setStyleSheet("color: #3CB371; font-size: 11px;");
  ui_->btn_clear_irr_wizard->setEnabled(true);
}

bool WizardDialog::uv_fiber_correction() const {
  // On when the form has no such check box.
  return ui_->chk_uv_fiber_correct ? ui_->chk_uv_fiber_correct->isChecked() : true;
}

// ---------------------------------------------------------------- navigation

QString WizardDialog::selected_mode() const {
  if (mode_)
    if (const SetupMode* m = find_setup_mode(mode_->toStdString())) return m->label;
  return "未知";
}

void WizardDialog::set_mode(const QString& key) {
  mode_ = key;
  // The Next button on the first page is enabled only once a mode is set.
  refresh_buttons();
}

void WizardDialog::_on_next() {
  // A preview left running would carry on with the old page's integration times and draw them on
  // the new page.
  stop_preview();
  const int page = current_page();
  if (page == PAGE_MODE) {
    ui_->stacked->setCurrentIndex(PAGE_BACKGROUND);
  } else if (page == PAGE_BACKGROUND) {
    // The third step depends on the mode: its silicon page, its reference page or straight to the
    // end. There is no branch for those pages, as Next is hidden on them.
    const int next = mode_ ? page_after_background(*mode_) : PAGE_DONE;
    ui_->stacked->setCurrentIndex(next);
    // Set on each arrival, so going back and choosing another mode hides the import again.
    if (next == PAGE_DONE) ui_->irr_import_widget->setVisible(mode_ && *mode_ == "irradiance");
  }
  refresh_buttons();
}

void WizardDialog::_on_prev() {
  stop_preview();
  const int page = current_page();
  // The pages of the third step are alternatives, not a sequence, so all of them lead back to the
  // background.
  if (page == PAGE_RAMAN || page == PAGE_REFERENCE || page == PAGE_DONE)
    ui_->stacked->setCurrentIndex(PAGE_BACKGROUND);
  else if (page == PAGE_BACKGROUND)
    ui_->stacked->setCurrentIndex(PAGE_MODE);
  refresh_buttons();
}

void WizardDialog::refresh_buttons() {
  const int page = current_page();
  // Any page of the third step can finish the wizard; Next and Finish are never both usable.
  const bool last = page == PAGE_RAMAN || page == PAGE_REFERENCE || page == PAGE_DONE;
  ui_->btn_prev->setEnabled(page > PAGE_MODE);
  ui_->btn_next->setVisible(!last);
  ui_->btn_next->setEnabled(page == PAGE_BACKGROUND || (page == PAGE_MODE && mode_.has_value()));
  ui_->btn_finish->setEnabled(last);
  // The comparisons rely on the order of the page constants: mode, background, then the pages of
  // the third step from PAGE_RAMAN on. A new page has to keep that order.
  ui_->lbl_step1_indicator->setStyleSheet(page > PAGE_MODE ? STYLE_DONE : STYLE_ACTIVE);
  ui_->lbl_step2_indicator->setStyleSheet(page > PAGE_BACKGROUND    ? STYLE_DONE
                                          : page == PAGE_BACKGROUND ? STYLE_ACTIVE
                                                                    : STYLE_NORMAL);
  ui_->lbl_step3_indicator->setStyleSheet(page >= PAGE_RAMAN ? STYLE_ACTIVE : STYLE_NORMAL);
}

// ---------------------------------------------------------------- canvases

void WizardDialog::build_canvas(const QString& key, QWidget* placeholder) {
  // No canvas is registered then, canvas() gives null for the key and draw() does nothing.
  if (!placeholder) return;
  auto* layout = new QVBoxLayout(placeholder);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* plot = new QCustomPlot(placeholder);
  plot->setObjectName(key + "_canvas");
  layout->addWidget(plot);
  const QColor bg("#1E1E1E");
  plot->setBackground(bg);
  plot->axisRect()->setBackground(bg);
  QFont label_font = plot->font();
  label_font.setPointSize(9);
  QFont tick_font = plot->font();
  tick_font.setPointSize(8);
  for (QCPAxis* ax : {plot->xAxis, plot->yAxis}) {
    ax->setLabelColor(QColor("#AAAAAA"));
    ax->setLabelFont(label_font);
    ax->setTickLabelColor(QColor("#888888"));
    ax->setTickLabelFont(tick_font);
    ax->setBasePen(QPen(QColor("#444444")));
    ax->setTickPen(QPen(QColor("#888888")));
    ax->setSubTickPen(QPen(QColor("#888888")));
    QColor grid("#333333");
    grid.setAlphaF(0.5);
    ax->grid()->setPen(QPen(grid, 0.5));
  }
  plot->xAxis->setLabel("波长 (nm)");
  plot->yAxis->setLabel("强度");
  plot->legend->setFont(tick_font);
  plot->legend->setBrush(QColor(0x2A, 0x2A, 0x2A, 204));
  plot->legend->setBorderPen(QPen(QColor("#555555")));
  plot->legend->setTextColor(QColor("#CCCCCC"));
  // Inset 0 of the axis rect is the legend QCustomPlot puts there itself.
  plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
  plot->legend->setVisible(false);
  canvases_[key] = plot;
}

QCustomPlot* WizardDialog::canvas(const QString& page_key) const {
  const auto it = canvases_.find(page_key);
  return it == canvases_.end() ? nullptr : it->second;
}

void WizardDialog::draw(const QString& key, const Frame& frame) {
  QCustomPlot* plot = canvas(key);
  if (!plot) return;
  // Graphs are added as needed and reused, never removed, so each keeps its colour from one frame
  // to the next.
  while (plot->graphCount() < int(frame.size())) {
    QCPGraph* g = plot->addGraph();
    // addGraph() has already raised the count, hence the minus one: the fifth graph gets (5 - 1) %
    // 4 = 0, the first colour again.
    g->setPen(QPen(QColor(LINE_COLOURS[(plot->graphCount() - 1) % 4]), 1.0));
  }
  for (int i = 0; i < plot->graphCount(); ++i) {
    QCPGraph* g = plot->graph(i);
    if (i < int(frame.size())) {
      const SpecChannel& ch = frame[size_t(i)];
      const QVector<double> x(ch.wl.begin(), ch.wl.end());
      const QVector<double> y(ch.intensities.begin(), ch.intensities.end());
      // The last argument promises ascending x values and saves a sort; unsorted wavelengths would
      // be drawn wrongly.
      g->setData(x, y, true);
      g->setVisible(true);
      g->setName(QString("通道%1").arg(ch.channel_id));
      // The graph may have left the legend when an earlier frame had fewer channels; one that is
      // already listed is not added twice.
      g->addToLegend();
    } else {
      // Hidden instead of deleted when the frame has fewer channels than one before it; its old
      // points stay in the graph.
      g->setVisible(false);
      g->removeFromLegend();
    }
  }
  // True limits this to visible graphs, so the old points of hidden ones don't stretch the axes.
  // It also resets the range at every draw, which keeps the headroom below from piling up.
  plot->rescaleAxes(true);
  plot->legend->setVisible(frame.size() > 1);
  if (frame.size() > 1) {
    // Headroom above the highest sample keeps the legend in the corner off the curves.
    const QCPRange r = plot->yAxis->range();
    // A range of 0 to 1000 becomes 0 to 1250. The floor of 1.0 still gives a nearly flat curve
    // 0.25 of headroom.
    plot->yAxis->setRange(r.lower, r.upper + 0.25 * std::max(r.size(), 1.0));
  }
  // Queued, so several draws in one pass of the event loop end in a single repaint.
  plot->replot(QCustomPlot::rpQueuedReplot);
}

}  // namespace bl
