// Raman window: the four steps on the shared session, the live plot over
// Raman shift, library matching with its detail panel, carbon grading.
#include "raman_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "common/errors.h"
#include "common/json.h"
#include "manager/app_manager.h"
#include "plot_widget.h"
#include "prompter.h"
#include "raman/identification/raman_library.h"
#include "raman/raman_session.h"
#include "ui_raman_window.h"

namespace bl {

namespace {

const QColor SPECTRUM_COLOR("#0f766e");
const QColor PEAK_MARK_COLOR("#dc2626");
// Overlay colours, chosen to stay apart from the teal spectrum and the red marks
// on the dark plot background.
const QColor OVERLAY_COLORS[] = {QColor("#f59e0b"), QColor("#60a5fa"), QColor("#c084fc"),
                                 QColor("#f472b6"), QColor("#a3e635"), QColor("#e5e7eb")};

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

QString exception_text(const std::exception& e) {
  return QString::fromUtf8(e.what());
}

// Space kept between two staggered peak labels, in pixels.
constexpr double LABEL_GAP_PX = 2.0;

// Item data role that carries the entry id of a match.
constexpr int ENTRY_ID_ROLE = Qt::UserRole;

// A settings value as a laser wavelength: a number, or a text that is one.
std::optional<double> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    bool ok = false;
    const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    if (ok) return d;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- texts

namespace raman_window_text {

QString state_label(const QString& v) {
  if (v == "setup") return "当前步骤：Step 1 / 4 — 选择激光波长";
  if (v == "background") return "当前步骤：Step 2 / 4 — 采集暗背景";
  if (v == "calibration") return "当前步骤：Step 3 / 4 — 硅片 520 cm⁻¹ 校正";
  if (v == "measuring") return "当前步骤：Step 4 / 4 — 拉曼测试";
  return "当前步骤：—";
}

QString state_name(const QString& v) {
  if (v == "setup") return "选择激光波长";
  if (v == "background") return "采集暗背景";
  if (v == "calibration") return "硅片校正";
  if (v == "measuring") return "拉曼测试";
  return v;
}

QString material_display(const std::string& material) {
  if (material == "graphene") return "石墨烯";
  if (material == "cnt") return "碳纳米管";
  if (material == "graphite") return "石墨";
  if (material == "unknown") return "未识别";
  return qs(material);
}

QString format_carbon(const CarbonQuality& q) {
  QStringList lines;
  lines << "物质类型：" + material_display(q.material);
  lines << "评级：" + qs(q.grade);
  lines << "理由：" + qs(q.grade_reason);
  if (q.id_over_ig) lines << QString::asprintf("I_D/I_G  = %.3f", *q.id_over_ig);
  if (q.i2d_over_ig) lines << QString::asprintf("I_2D/I_G = %.3f", *q.i2d_over_ig);
  if (q.g_fwhm) lines << QString::asprintf("G 峰 FWHM = %.2f cm⁻¹", *q.g_fwhm);
  if (q.layers_estimate && !q.layers_estimate->empty()) lines << "层数估计：" + qs(*q.layers_estimate);
  if (q.cnt_diameter_nm && *q.cnt_diameter_nm != 0.0)
    lines << QString::asprintf("CNT 直径估算：%.3f nm（d = 248/ω_RBM）", *q.cnt_diameter_nm);
  lines << QString() << "─── 特征峰 ───";
  for (const CarbonPeak& p : q.peaks) {
    lines << QString::asprintf("  [%s] %-5s 中心=%7.1f cm⁻¹  强度=%7.2f  FWHM=%6.2f cm⁻¹",
                               p.found ? "✓" : "×", p.name.c_str(), p.center_cm, p.intensity, p.fwhm_cm);
  }
  return lines.join("\n");
}

}  // namespace raman_window_text

// ---------------------------------------------------------------- construction

RamanWindow::RamanWindow(AppManager* manager, QWidget* parent, const QString& library_dir)
    : QDialog(parent),
      ui_(std::make_unique<Ui::RamanWindow>()),
      manager_(manager),
      own_prompter_(std::make_unique<Prompter>()),
      prompter_(own_prompter_.get()) {
  ui_->setupUi(this);
  paint_timer_ = new QTimer(this);
  paint_timer_->setSingleShot(true);
  paint_timer_->setInterval(REDRAW_INTERVAL_MS);
  connect(paint_timer_, &QTimer::timeout, this, &RamanWindow::paint);
  setWindowFlag(Qt::WindowMaximizeButtonHint, true);

  if (manager_) session_ = manager_->module_as<RamanSession>("raman_session");
  if (!session_) {
    // A manager built without the Raman modules: the window still works on a
    // session of its own, but the pipeline will not convert frames.
    spdlog::warn("Raman window: no raman_session registered; using a private session");
    session_ = std::make_shared<RamanSession>();
  }

  const std::string root = library_dir.isEmpty() ? RamanLibrary::default_root() : library_dir.toStdString();
  try {
    library_ = std::make_unique<RamanLibrary>(root);
  } catch (const std::exception& e) {
    // Without a library the steps, the plot and carbon grading still work;
    // the library buttons say why they cannot.
    spdlog::warn("Raman library not opened: {}", e.what());
  }

  build_plot();
  build_detail_panel();
  load_remembered_laser();
  connect_signals();
  // The session outlives the window: a window opened again, or after the
  // setup wizard, goes on where the session stands instead of at step 1.
  if (session_->get_state() == RamanWizardState::MEASURING)
    enter_measuring();
  else
    show_session_page();
}

RamanWindow::~RamanWindow() = default;

void RamanWindow::set_prompter(Prompter* prompter) {
  prompter_ = prompter ? prompter : own_prompter_.get();
}

Prompter& RamanWindow::prompter() const {
  return *prompter_;
}

void RamanWindow::build_plot() {
  auto* layout = new QVBoxLayout(ui_->plot_holder);
  layout->setContentsMargins(0, 0, 0, 0);
  plot_ = new PlotWidget(ui_->plot_holder);
  plot_->setObjectName("raman_plot");
  layout->addWidget(plot_);
  plot_->apply_style("Raman Shift (cm⁻¹)", "Count");
  for (QCPAxis* ax : {plot_->xAxis, plot_->yAxis}) {
    QPen grid(QColor(170, 170, 170, static_cast<int>(0.3 * 255)));
    grid.setWidthF(0.6);
    ax->grid()->setPen(grid);
    ax->grid()->setSubGridVisible(false);
  }
  // Curves as line segments rather than one joined polyline: at the 1.3 px
  // pen of the live spectrum the joined stroke costs several milliseconds a
  // frame, the segments a tenth of that, and at this width the joins do not
  // show.
  plot_->setPlottingHint(QCP::phFastPolylines, true);
  plot_->xAxis->setRange(0, 3500);
  plot_->yAxis->setRange(0, 1000);
  plot_->draw_idle();
}

void RamanWindow::build_detail_panel() {
  detail_panel_ = new QWidget(ui_->tab_identify);
  detail_panel_->setObjectName("detail_panel");
  auto* row = new QHBoxLayout(detail_panel_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(new QLabel("权重:", detail_panel_));
  spin_weight_ = new QDoubleSpinBox(detail_panel_);
  spin_weight_->setObjectName("spin_weight");
  spin_weight_->setRange(0.0, 5.0);
  spin_weight_->setSingleStep(0.1);
  spin_weight_->setDecimals(2);
  spin_weight_->setValue(1.0);
  spin_weight_->setMaximumWidth(80);
  row->addWidget(spin_weight_);
  row->addSpacing(8);
  row->addWidget(new QLabel("Y 偏移:", detail_panel_));
  spin_y_offset_ = new QDoubleSpinBox(detail_panel_);
  spin_y_offset_->setObjectName("spin_y_offset");
  spin_y_offset_->setRange(-10.0, 10.0);
  spin_y_offset_->setSingleStep(0.05);
  spin_y_offset_->setDecimals(2);
  spin_y_offset_->setValue(0.0);
  spin_y_offset_->setMaximumWidth(90);
  row->addWidget(spin_y_offset_);
  row->addSpacing(8);
  chk_overlay_ = new QCheckBox("叠加显示", detail_panel_);
  chk_overlay_->setObjectName("chk_overlay");
  row->addWidget(chk_overlay_);
  row->addStretch(1);
  ui_->layout_identify->addWidget(detail_panel_);
  detail_panel_->setEnabled(false);
}

void RamanWindow::load_remembered_laser() {
  double laser = DEFAULT_LASER_NM;
  if (manager_) {
    try {
      const Json& s = manager_->settings();
      if (s.is_object() && s.contains("raman") && s["raman"].is_object() &&
          s["raman"].contains("last_laser_nm")) {
        const auto v = as_number(s["raman"]["last_laser_nm"]);
        if (v && *v >= LASER_MIN_NM && *v <= LASER_MAX_NM) laser = *v;
      }
    } catch (const std::exception& e) {
      spdlog::warn("remembered Raman laser not read: {}", e.what());
    }
  }
  ui_->spin_laser_nm->setValue(laser);
}

void RamanWindow::connect_signals() {
  Ui::RamanWindow* ui = ui_.get();
  auto click = [this](QPushButton* b, void (RamanWindow::*fn)()) {
    connect(b, &QPushButton::clicked, this, fn);
  };
  click(ui->btn_setup_next, &RamanWindow::_on_setup_next);
  click(ui->btn_save_dark, &RamanWindow::_on_save_dark);
  click(ui->btn_dark_next, &RamanWindow::_on_dark_next);
  click(ui->btn_si_apply, &RamanWindow::_on_si_apply);
  click(ui->btn_si_skip, &RamanWindow::_on_si_skip);
  click(ui->btn_si_next, &RamanWindow::_on_si_next);
  click(ui->btn_recalibrate, &RamanWindow::_on_recalibrate);
  click(ui->btn_rematch, &RamanWindow::_on_rematch);
  click(ui->btn_add_to_lib, &RamanWindow::_on_add_to_lib);
  click(ui->btn_delete_lib, &RamanWindow::_on_delete_lib);
  click(ui->btn_carbon_analyze, &RamanWindow::_on_carbon_analyze);
  connect(ui->btn_close, &QPushButton::clicked, this, [this] { close(); });
  connect(ui->list_matches, &QListWidget::currentItemChanged, this, [this] { _on_match_selected(); });
  connect(spin_weight_, &QDoubleSpinBox::valueChanged, this, &RamanWindow::_on_weight_changed);
  connect(spin_y_offset_, &QDoubleSpinBox::valueChanged, this, &RamanWindow::_on_y_offset_changed);
  connect(chk_overlay_, &QCheckBox::toggled, this, &RamanWindow::_on_overlay_toggled);
  if (manager_) {
    // Emitted on the pipe thread: delivered queued, on this thread.
    frame_connection_ = connect(manager_, &AppManager::frame_ready, this, &RamanWindow::_on_frame_ready);
    // Other clients (the setup wizard) move the session too.
    connect(manager_, &AppManager::raman_state_changed, this, [this] { show_session_page(); });
  }
}

std::optional<double> RamanWindow::session_laser() const {
  try {
    return session_->get_config().laser_nm;
  } catch (const StateError&) {
    return std::nullopt;  // no laser set yet
  }
}

void RamanWindow::show_session_page() {
  const RamanWizardState state = session_->get_state();
  QWidget* page = ui_->page_setup;
  if (state == RamanWizardState::BACKGROUND) page = ui_->page_dark;
  if (state == RamanWizardState::CALIBRATION) page = ui_->page_silicon;
  if (state == RamanWizardState::MEASURING) page = ui_->page_measure;
  if (ui_->stack_wizard->currentWidget() != page) {
    if (page == ui_->page_dark) {
      // What this page says about the background is the session's, not a
      // leftover of an earlier pass through it.
      std::optional<size_t> points;
      try {
        if (const auto bg = session_->get_config().background_int) points = bg->size();
      } catch (const StateError&) {
      }
      ui_->lbl_dark_status->setText(points ? QString("状态：已保存背景（%1 点）").arg(*points)
                                           : QString("状态：尚未保存背景"));
      ui_->btn_dark_next->setEnabled(points.has_value());
    }
    ui_->stack_wizard->setCurrentWidget(page);
  }
  ui_->btn_recalibrate->setEnabled(state == RamanWizardState::MEASURING);
  _refresh_state_label();
}

void RamanWindow::_refresh_state_label() {
  ui_->lbl_state->setText(
      raman_window_text::state_label(QString::fromUtf8(raman_state_value(session_->get_state()))));
}

// ---------------------------------------------------------------- frames

void RamanWindow::_on_frame_ready(FramePtr frame) {
  if (!frame || frame->empty()) return;
  const SpecChannel& ch = frame->front();
  if (ch.wl.empty() || ch.wl.size() != ch.intensities.size()) return;
  // The pipeline keeps the nm axis exactly when it has converted the channel.
  // Asking the frame rather than the current mode keeps a frame that was
  // processed just before a mode switch from being taken for the other kind.
  const bool converted = ch.wl_nm.has_value();
  if (!converted) {
    raw_wl_ = ch.wl;
    raw_counts_ = ch.intensities;
  }
  if (session_->get_state() != RamanWizardState::MEASURING) return;
  if (converted) {
    shift_ = ch.wl;
    net_ = ch.intensities;
  } else {
    try {
      RamanFrame rf = session_->process_frame(ch.wl, ch.intensities);
      shift_ = std::move(rf.raman_shift);
      net_ = std::move(rf.net_count);
      last_frame_error_.clear();
    } catch (const StateError&) {
      return;  // the session was reset meanwhile: nothing to convert with
    } catch (const std::exception& e) {
      // A wavelength ≤ 0: this frame cannot be shown over Raman shift. At
      // 50 frames/s the same cause is logged once, not per frame.
      if (last_frame_error_ != e.what()) spdlog::warn("Raman frames dropped: {}", e.what());
      last_frame_error_ = e.what();
      return;
    }
  }
  _redraw();
}

void RamanWindow::_redraw() {
  if (shift_.empty()) return;
  bool full = clear_peak_marks();
  if (!spectrum_graph_) {
    // The curves live on the plot's live layer: while the axes stay as they
    // are, a new frame repaints that layer alone.
    plot_->set_live_drawing(true);
    spectrum_graph_ = plot_->add_curve(shift_, net_, SPECTRUM_COLOR, 1.3, "当前谱");
    plot_->set_live_drawing(false);
    full = true;
  } else {
    PlotWidget::set_curve_data(spectrum_graph_, shift_, net_);
  }
  if (overlays_stale_) {
    rebuild_overlays();
    full = true;
  }
  update_overlay_values();
  const QCPRange ox = plot_->xlim(), oy = plot_->ylim();
  update_limits();
  if (!(plot_->xlim() == ox) || !(plot_->ylim() == oy)) full = true;
  schedule_paint(full);
}

void RamanWindow::rebuild_overlays() {
  for (const Overlay& o : overlays_)
    if (o.graph) plot_->removeGraph(o.graph);
  overlays_.clear();
  overlays_stale_ = false;
  if (overlay_ids_.empty() || !library_) {
    plot_->show_legend(false);
    return;
  }
  // Library order, so the colours and the legend do not depend on the order
  // in which the boxes were ticked. Each spectrum is read once here, not per
  // frame: the files of an entry never change, and everything that changes
  // the set, an offset or the library marks the overlays stale.
  int k = 0;
  plot_->set_live_drawing(true);
  for (const LibraryEntry& e : library_->list_entries()) {
    if (!overlay_ids_.count(e.id)) continue;
    const auto spec = library_->load_spectrum(e.id);
    if (!spec) continue;  // the library has logged why
    QColor c = OVERLAY_COLORS[k++ % std::size(OVERLAY_COLORS)];
    c.setAlphaF(0.75f);
    Overlay o;
    o.id = e.id;
    o.y_offset = e.y_offset;
    o.graph = plot_->add_curve(spec->shift_cm, spec->intensity, c, 1.0, qs(e.name));
    o.base.reserve(static_cast<size_t>(o.graph->data()->size()));
    for (const QCPGraphData& d : *o.graph->data()) o.base.push_back(d.value);
    overlays_.push_back(std::move(o));
  }
  plot_->set_live_drawing(false);
  plot_->show_legend(true);
  plot_->legend->setFont(plot_style::plot_font(8));
}

void RamanWindow::update_overlay_values() {
  if (overlays_.empty()) return;
  // Overlays are drawn at the scale of the current spectrum: y = (intensity
  // + offset) × its peak-to-peak range.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : net_)
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  const double a = hi > lo ? hi - lo : 1.0;
  for (Overlay& o : overlays_) {
    if (!o.graph) continue;
    size_t i = 0;
    for (auto it = o.graph->data()->begin(); it != o.graph->data()->end() && i < o.base.size(); ++it, ++i)
      it->value = o.base[i] * a + o.y_offset * a;
    plot_->curve_data_changed(o.graph);
  }
}

void RamanWindow::update_limits() {
  // The view follows the data but not every flicker of the noise: the old
  // range stays while it holds the data with little to spare, so most frames
  // repaint the curves alone.
  const QCPRange ox = plot_->xlim(), oy = plot_->ylim();
  plot_->autoscale();
  auto holds = [](const QCPRange& old, const QCPRange& wanted) {
    // `wanted` is the data's extent with 5 % margins on each side.
    const double margin = wanted.size() / 22.0;
    return old.lower <= wanted.lower + margin && wanted.upper - margin <= old.upper &&
           old.size() <= 1.25 * wanted.size();
  };
  if (holds(ox, plot_->xlim()) && holds(oy, plot_->ylim())) plot_->set_limits(ox, oy);
}

void RamanWindow::schedule_paint(bool full) {
  full_paint_ = full_paint_ || full;
  if (!paint_timer_->isActive()) paint_timer_->start();
}

void RamanWindow::paint() {
  paint_timer_->stop();
  if (full_paint_)
    plot_->draw_now();
  else
    plot_->replot_live_layer();
  full_paint_ = false;
}

bool RamanWindow::redraw_pending() const {
  return paint_timer_->isActive();
}

void RamanWindow::flush_redraw() {
  if (redraw_pending()) paint();
}

// ---------------------------------------------------------------- steps

void RamanWindow::_on_setup_next() {
  const double laser = ui_->spin_laser_nm->value();
  try {
    session_->set_laser(laser, SESSION_INTEGRATION_MS);
  } catch (const std::exception& e) {
    prompter().warning(this, "参数无效", exception_text(e));
    return;
  }
  if (manager_) {
    try {
      Json& s = manager_->settings();
      if (!s.contains("raman") || !s["raman"].is_object()) s["raman"] = Json::object();
      s["raman"]["last_laser_nm"] = laser;
      manager_->save_settings();
    } catch (const std::exception& e) {
      // Remembering the laser is a convenience; the step itself succeeded.
      spdlog::warn("Raman laser not remembered: {}", e.what());
    }
  }
  show_session_page();
}

void RamanWindow::_on_save_dark() {
  if (raw_wl_.empty()) {
    prompter().information(this, "提示", "尚未收到采集帧。请在主界面点击「单次采集」或「连续采集」。");
    return;
  }
  try {
    session_->set_background(raw_wl_, raw_counts_);
  } catch (const std::exception& e) {
    prompter().warning(this, "状态错误", exception_text(e));
    return;
  }
  ui_->lbl_dark_status->setText(QString("状态：已保存背景（%1 点）").arg(raw_counts_.size()));
  ui_->btn_dark_next->setEnabled(true);
}

void RamanWindow::_on_dark_next() {
  try {
    session_->confirm_background();
  } catch (const std::exception& e) {
    prompter().warning(this, "状态错误", exception_text(e));
    return;
  }
  show_session_page();
}

void RamanWindow::_on_si_apply() {
  if (raw_wl_.empty()) {
    prompter().information(this, "提示", "尚未收到采集帧。请先在主界面采集一帧硅片谱。");
    return;
  }
  std::optional<double> found;
  RamanConfig cfg;
  try {
    found = session_->calibrate_from_si(raw_wl_, raw_counts_);
    cfg = session_->get_config();
  } catch (const StateError& e) {
    prompter().warning(this, "状态错误", exception_text(e));
    return;
  } catch (const std::exception& e) {
    prompter().warning(this, "参数无效", exception_text(e));
    return;
  }
  if (!found) {
    ui_->lbl_si_result->setText("未检测到 Si 峰；可选择「跳过(零偏移)」或重新采集。");
    return;
  }
  ui_->lbl_si_result->setText(
      QString::asprintf("检测到 Si 峰：%.2f cm⁻¹，偏移 = %+.2f cm⁻¹", *found, cfg.calibration_offset));
  ui_->btn_si_next->setEnabled(true);
}

void RamanWindow::confirm_calibration(bool skip) {
  try {
    session_->confirm_calibration(skip);
  } catch (const std::exception& e) {
    prompter().warning(this, "状态错误", exception_text(e));
    return;
  }
  enter_measuring();
}

void RamanWindow::_on_si_skip() {
  confirm_calibration(true);
}

void RamanWindow::_on_si_next() {
  confirm_calibration(false);
}

void RamanWindow::enter_measuring() {
  ui_->stack_wizard->setCurrentWidget(ui_->page_measure);
  ui_->btn_recalibrate->setEnabled(true);
  _refresh_state_label();
  if (!manager_) return;
  try {
    manager_->set_raman_active(true);
  } catch (const std::exception& e) {
    // Without the pipeline's conversion the window converts frames itself.
    spdlog::warn("Raman mode not switched on: {}", e.what());
  }
}

void RamanWindow::_on_recalibrate() {
  RamanConfig cfg;
  bool have_cfg = true;
  try {
    cfg = session_->get_config();
  } catch (const StateError&) {
    have_cfg = false;  // no laser: no background either
  }
  const double laser = have_cfg && cfg.laser_nm > 0 ? cfg.laser_nm : DEFAULT_LASER_NM;
  if (!have_cfg || !cfg.background_int || !cfg.background_wl) {
    prompter().information(this, "提示", "请先完成向导（含背景采集）。");
    return;
  }
  try {
    session_->reset();
    session_->set_laser(laser, SESSION_INTEGRATION_MS);
    session_->set_background(*cfg.background_wl, *cfg.background_int);
    session_->confirm_background();
  } catch (const std::exception& e) {
    // The page below lets the user repeat the calibration step either way.
    spdlog::warn("Raman session not rebuilt for recalibration: {}", e.what());
  }
  ui_->btn_si_next->setEnabled(false);
  ui_->lbl_si_result->setText("尚未校正");
  ui_->stack_wizard->setCurrentWidget(ui_->page_silicon);
  ui_->btn_recalibrate->setEnabled(false);
  if (manager_) {
    try {
      manager_->set_raman_active(false);
    } catch (const std::exception& e) {
      spdlog::warn("Raman mode not switched off: {}", e.what());
    }
  }
  _refresh_state_label();
}

// ---------------------------------------------------------------- library

void RamanWindow::_on_rematch() {
  if (shift_.empty()) {
    prompter().information(this, "提示", "尚未进入测试模式，或未收到谱线。");
    return;
  }
  if (!library_) {
    prompter().warning(this, "特征库不可用", "拉曼特征库无法打开，请查看日志。");
    return;
  }
  try {
    matches_ = match_spectrum(shift_, net_, *library_, MATCHES_SHOWN, session_laser(), 1.0);
  } catch (const std::exception& e) {
    prompter().warning(this, "匹配失败", exception_text(e));
    return;
  }
  QListWidget* list = ui_->list_matches;
  {
    const QSignalBlocker block(list);
    list->clear();
    for (const MatchResult& m : matches_) {
      auto* item = new QListWidgetItem(QString::asprintf("%s  |  score=%.3f × w=%.2f = %.3f", m.name.c_str(),
                                                         m.score, m.weight, m.weighted),
                                       list);
      item->setData(ENTRY_ID_ROLE, qs(m.entry_id));
    }
  }
  detail_panel_->setEnabled(false);
  selected_id_.clear();
}

void RamanWindow::_on_match_selected() {
  QListWidgetItem* item = ui_->list_matches->currentItem();
  if (!item) {
    detail_panel_->setEnabled(false);
    selected_id_.clear();
    return;
  }
  selected_id_ = item->data(ENTRY_ID_ROLE).toString().toStdString();
  const auto entry = library_ ? library_->get_entry(selected_id_) : std::nullopt;
  if (!entry) {
    detail_panel_->setEnabled(false);
    return;
  }
  detail_panel_->setEnabled(true);
  const QSignalBlocker b1(spin_weight_), b2(spin_y_offset_), b3(chk_overlay_);
  spin_weight_->setValue(entry->weight);
  spin_y_offset_->setValue(entry->y_offset);
  chk_overlay_->setChecked(overlay_ids_.count(selected_id_) > 0);
}

void RamanWindow::_on_weight_changed(double value) {
  if (selected_id_.empty() || !library_) return;
  try {
    library_->set_weight(selected_id_, value);
  } catch (const std::exception& e) {
    prompter().warning(this, "保存失败", exception_text(e));
    return;
  }
  _on_rematch();
}

void RamanWindow::_on_y_offset_changed(double value) {
  if (selected_id_.empty() || !library_) return;
  try {
    library_->set_y_offset(selected_id_, value);
  } catch (const std::exception& e) {
    prompter().warning(this, "保存失败", exception_text(e));
    return;
  }
  overlays_stale_ = true;
  _redraw();
}

void RamanWindow::_on_overlay_toggled(bool on) {
  if (selected_id_.empty()) return;
  if (on)
    overlay_ids_.insert(selected_id_);
  else
    overlay_ids_.erase(selected_id_);
  overlays_stale_ = true;
  _redraw();
}

void RamanWindow::_on_add_to_lib() {
  if (shift_.empty()) {
    prompter().information(this, "提示", "当前无可保存的谱线。");
    return;
  }
  if (!library_) {
    prompter().warning(this, "特征库不可用", "拉曼特征库无法打开，请查看日志。");
    return;
  }
  const auto answer = prompter().get_text(this, "添加到特征库", "请输入物质名称：", QString());
  if (!answer) return;
  const QString name = answer->trimmed();
  if (name.isEmpty()) return;
  const double laser = session_laser().value_or(ui_->spin_laser_nm->value());
  LibraryEntry entry;
  try {
    entry = library_->add_spectrum(name.toStdString(), laser, shift_, net_, "用户添加",
                                   std::vector<std::string>{"用户"});
  } catch (const std::exception& e) {
    prompter().warning(this, "添加失败", exception_text(e));
    return;
  }
  prompter().information(this, "已添加", QString("已加入库：%1（id=%2）").arg(qs(entry.name), qs(entry.id)));
  _on_rematch();
}

void RamanWindow::_on_delete_lib() {
  QListWidgetItem* item = ui_->list_matches->currentItem();
  if (!item) {
    prompter().information(this, "提示", "请先选中列表中的一项。");
    return;
  }
  const QString text = item->text();
  const int sep = text.indexOf("  |");
  const QString name = sep >= 0 ? text.left(sep) : text;
  const std::string id = item->data(ENTRY_ID_ROLE).toString().toStdString();
  const QString yes = "是";
  const QString answer = prompter().question(
      this, "确认删除", QString("确定从拉曼特征库中删除「%1」？此操作不可撤销。").arg(name),
      {{yes, QMessageBox::YesRole, false}, {"否", QMessageBox::NoRole, true}});
  if (answer != yes || !library_) return;
  bool deleted = false;
  try {
    deleted = library_->delete_entry(id);
  } catch (const std::exception& e) {
    prompter().warning(this, "删除失败", exception_text(e));
    return;
  }
  if (!deleted) return;
  if (overlay_ids_.erase(id)) overlays_stale_ = true;
  _on_rematch();
  _redraw();  // its overlay goes at once, not with the next frame
}

// ---------------------------------------------------------------- carbon

void RamanWindow::_on_carbon_analyze() {
  if (shift_.empty()) {
    prompter().information(this, "提示", "尚未收到测试谱线。");
    return;
  }
  try {
    carbon_ = analyze_carbon(shift_, net_, true);
  } catch (const std::exception& e) {
    prompter().warning(this, "分析失败", "碳材料分析异常：" + exception_text(e));
    return;
  }
  ui_->text_carbon_result->setPlainText(raman_window_text::format_carbon(*carbon_));
  if (ui_->chk_carbon_overlay->isChecked()) mark_carbon_peaks(*carbon_);
}

bool RamanWindow::clear_peak_marks() {
  bool removed = false;
  for (const auto& item : peak_marks_)
    if (item) {
      plot_->remove_item_safe(item);
      removed = true;
    }
  peak_marks_.clear();
  return removed;
}

std::vector<int> stagger_rows(const std::vector<QRectF>& labels, double gap_px) {
  std::vector<int> rows(labels.size(), 0);
  for (size_t i = 0; i < labels.size(); ++i) {
    const double step = labels[i].height() + gap_px;
    for (int row = 0;; ++row) {
      const QRectF r = labels[i].translated(0, row * step);
      bool free = true;
      for (size_t j = 0; j < i && free; ++j) {
        const double step_j = labels[j].height() + gap_px;
        // Labels closer than the gap count as overlapping: touching texts read as one.
        free = !r.adjusted(-gap_px, -gap_px, gap_px, gap_px)
                    .intersects(labels[j].translated(0, rows[j] * step_j));
      }
      if (free) {
        rows[i] = row;
        break;
      }
    }
  }
  return rows;
}

void RamanWindow::mark_carbon_peaks(const CarbonQuality& q) {
  _redraw();
  double top = -std::numeric_limits<double>::infinity();
  for (double v : net_)
    if (std::isfinite(v)) top = std::max(top, v);
  if (!std::isfinite(top)) top = 1.0;
  AnnotationStyle st;
  st.color = PEAK_MARK_COLOR;
  st.size_pt = 9;
  st.alpha = 0.0;  // bare text, no box
  st.margin_pt = 0;
  st.align = Qt::AlignHCenter | Qt::AlignTop;
  std::vector<QCPItemText*> labels;
  const int first_item = plot_->itemCount();
  for (const CarbonPeak& p : q.peaks) {
    if (!p.found) continue;
    plot_->add_vline(p.center_cm, PEAK_MARK_COLOR, 0.8, 0.6, Qt::DashLine);
    QCPItemText* t = plot_->add_annotation(p.center_cm, top, 0, -6, qs(p.name), st);
    t->setObjectName("carbon_peak_label");
    labels.push_back(t);
  }
  // The lines, the labels and the labels' anchors: all go with the next frame.
  for (int i = first_item; i < plot_->itemCount(); ++i) peak_marks_.emplace_back(plot_->item(i));
  // Bands close together (D and G on a narrow plot, G and D', 2D and D+G)
  // would print their names over each other: the later ones of a crowded
  // group go down a row. The pixel positions need the plot's layout for the
  // limits just set.
  plot_->plotLayout()->update(QCPLayoutElement::upPreparation);
  plot_->plotLayout()->update(QCPLayoutElement::upMargins);
  plot_->plotLayout()->update(QCPLayoutElement::upLayout);
  std::sort(labels.begin(), labels.end(), [](const QCPItemText* a, const QCPItemText* b) {
    return a->position->pixelPosition().x() < b->position->pixelPosition().x();
  });
  std::vector<QRectF> rects;
  for (const QCPItemText* t : labels) rects.push_back(plot_->label_rect(t));
  const std::vector<int> rows = stagger_rows(rects, LABEL_GAP_PX);
  for (size_t i = 0; i < labels.size(); ++i)
    if (rows[i] > 0)
      labels[i]->position->setPixelPosition(labels[i]->position->pixelPosition() +
                                            QPointF(0, rows[i] * (rects[i].height() + LABEL_GAP_PX)));
  schedule_paint(true);
}

// ---------------------------------------------------------------- closing

void RamanWindow::reject() {
  close();
}

void RamanWindow::closeEvent(QCloseEvent* event) {
  if (!closing_done_) {
    closing_done_ = true;
    if (frame_connection_) disconnect(frame_connection_);
    if (manager_) {
      try {
        manager_->set_raman_active(false);
      } catch (const std::exception& e) {
        spdlog::warn("Raman mode not switched off on close: {}", e.what());
      }
    }
    emit closed();
  }
  event->accept();
}

}  // namespace bl
