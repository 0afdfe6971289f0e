// The main window's side of the setup wizard, background cancelling,
// restart and the closing of spectrum tabs.
#include "setup_panel.h"

#include <QCoreApplication>
#include <spdlog/spdlog.h>
#include <QShortcut>
#include <QSpinBox>
#include <QComboBox>
#include <QStatusBar>
#include <QTabBar>

#include "acquisition_panel.h"
#include "calibration_panel.h"
#include "device_panel.h"
#include "live_plot.h"
#include "manager/pipe_client.h"
#include "manager/stream_quiet.h"
#include "plot_tools_panel.h"
#include "raman/raman_session.h"
#include "spectrum_list_panel.h"
#include "spectrum_view_panel.h"
#include "tec_panel.h"
#include "ui_main.h"
#include "window_context.h"
#include "wizard_dialog.h"

namespace bl {

namespace {

template <class Map>
QString id_list(const Map& m) {
  QStringList ids;
  for (const auto& [k, v] : m) ids << QString::number(k);
  return "[" + ids.join(", ") + "]";
}

}  // namespace

SetupPanel::SetupPanel(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  Ui::MainWindow* ui = ctx.ui;
  connect(ui->btn_wizard, &QPushButton::clicked, this, [this] { _open_wizard(); });
  connect(ui->action_wizard, &QAction::triggered, this, [this] { _open_wizard(); });
  auto* f3 = new QShortcut(QKeySequence(Qt::Key_F3), ctx.window);
  f3->setContext(Qt::WindowShortcut);
  connect(f3, &QShortcut::activated, this, [this] { _open_wizard(); });
  connect(ui->btn_cancel_bg, &QPushButton::clicked, this, [this] { _cancel_background(); });
  connect(ui->btn_restart, &QPushButton::clicked, this, [this] { _restart_session(); });
  connect(ui->tab_spectrum_view, &QTabBar::tabCloseRequested, this, [this](int i) { _on_spectrum_tab_close(i); });
  ui->btn_cancel_bg->setEnabled(false);
  runner_ = [](WizardDialog& w) { return w.exec(); };
}

SpectrumTab SetupPanel::tab_for_mode(const QString& mode) {
  if (mode == "辐照度") return SpectrumTab::Irradiance;
  if (mode == "拉曼") return SpectrumTab::Raman;
  if (mode == "透过率") return SpectrumTab::Transmittance;
  if (mode == "反射率") return SpectrumTab::Reflectance;
  if (mode == "吸收度") return SpectrumTab::Absorbance;
  if (mode == "扣背景") return SpectrumTab::Background;
  return SpectrumTab::Processed;
}

bool SetupPanel::stop_and_settle() {
  AppManager* m = ctx_.manager;
  if (!m || !m->is_acquiring()) return false;
  try {
    m->stop_acquisition();
    // Frames of the stopped stream still on their way would pass for the
    // fresh frame the wizard asks for next; wait until the link is silent
    // for one exposure (bounded, so a misbehaving driver cannot hang us).
    if (const auto pc = m->pipe_client(); pc && pc->is_connected()) {
      if (!wait_until_stopped(*pc, [] { QCoreApplication::processEvents(); }))
        spdlog::warn("driver still streaming after continuous_stop; going on");
    }
    QCoreApplication::processEvents();
    ctx_.devices->pause_polling();
    ctx_.acquisition->_set_acquiring(false);
  } catch (const std::exception& e) {
    ctx_.report("停止采集", e);
  }
  return true;
}

// ---------------------------------------------------------------- the wizard

void SetupPanel::_open_wizard() {
  AppManager* m = ctx_.manager;
  const bool was_acquiring = stop_and_settle();

  Saved saved;
  if (m) {
    saved.flags = m->algo_flags();
    saved.darks = m->dark_spectra();
    AlgoFlags raw;
    raw.bg = raw.smooth = raw.irr = raw.stitch = raw.rta = false;
    m->set_algo_flags(raw);
    m->clear_dark();
    m->clear_channel_smooth();
    try {
      m->set_raman_active(false);
    } catch (const std::exception& e) {
      ctx_.report("关闭拉曼模式", e);
    }
  }
  saved.refs = ctx_.view->reference_spectra();
  ctx_.view->set_reference_spectra({});
  ctx_.view->_update_view_buttons_state();

  WizardDialog wizard(ctx_.window, ctx_.prompter.get());
  if (m) wizard.set_manager(m);
  std::map<int, int> current;
  for (const DeviceEntry& d : ctx_.devices->connected_devices())
    if (QSpinBox* s = ctx_.devices->channel_spin(d.channel_id)) current[d.channel_id] = s->value();
  wizard.set_devices(ctx_.devices->connected_devices(), current);

  if (runner_(wizard) == QDialog::Accepted) {
    apply_wizard(wizard);
  } else {
    restore(saved);
  }
  resend_smoothing();
  if (was_acquiring) resume_acquisition();
}

void SetupPanel::restore(const Saved& saved) {
  if (AppManager* m = ctx_.manager) {
    m->set_dark_spectra(saved.darks);
    AlgoFlags f;
    f.bg = saved.flags.bg;
    f.smooth = saved.flags.smooth;
    f.irr = saved.flags.irr;
    f.stitch = saved.flags.stitch;
    f.rta = saved.flags.rta;
    f.smooth_level = saved.flags.smooth_level;
    m->set_algo_flags(f);
  }
  ctx_.view->set_reference_spectra(saved.refs);
  ctx_.view->_update_view_buttons_state();
}

void SetupPanel::resend_smoothing() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  for (const DeviceEntry& d : ctx_.devices->connected_devices()) {
    if (QComboBox* c = ctx_.devices->channel_smooth_combo(d.channel_id)) {
      try {
        m->set_channel_smooth_level(d.channel_id, c->currentIndex());
      } catch (const std::exception& e) {
        ctx_.report("设置平滑档位", e);
      }
    }
  }
}

void SetupPanel::resume_acquisition() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  try {
    m->start_acquisition();
    const bool running = m->is_acquiring();
    ctx_.acquisition->_set_acquiring(running);
    if (!running) ctx_.devices->resume_polling();
    if (running && ctx_.ui->chk_auto_it->isChecked() && ctx_.ui->chk_auto_it->isEnabled())
      m->start_auto_integration(ctx_.ui->spin_auto_it_interval->value());
  } catch (const std::exception& e) {
    ctx_.report("恢复采集", e);
  }
}

void SetupPanel::apply_wizard(const WizardDialog& wizard) {
  AppManager* m = ctx_.manager;
  Ui::MainWindow* ui = ctx_.ui;
  const QString mode = wizard.selected_mode();
  ui->lbl_wizard_mode->setText("当前模式：" + mode);

  std::map<int, std::pair<std::vector<double>, std::vector<double>>> refs(wizard.reference_spectra().begin(),
                                                                         wizard.reference_spectra().end());
  ctx_.view->set_reference_spectra(std::move(refs));

  if (wizard.background_spectrum() && m) {
    AlgoFlags f;
    f.bg = true;
    m->set_algo_flags(f);
    ui->btn_cancel_bg->setEnabled(true);
    ctx_.tec->_set_auto_it_bg_lock(true);
  }

  if (!wizard.irr_files().empty()) {
    ctx_.calibration->apply_wizard_files(wizard.irr_files(), wizard.uv_fiber_correction());
    ctx_.tec->_apply_default_tec_cooling();
  } else {
    ctx_.calibration->_clear_irr();
  }

  if (mode == "拉曼" && m) _activate_raman_from_wizard(wizard);

  QTabBar* tabs = ui->tab_spectrum_view;
  if (tabs->count() < 2) ctx_.view->add_spectrum_tab(SpectrumTab::Background);
  while (tabs->count() > 2) tabs->removeTab(tabs->count() - 1);
  if (mode != "扣背景") {
    tabs->setCurrentIndex(ctx_.view->add_spectrum_tab(tab_for_mode(mode)));
  } else if (tabs->currentIndex() == 1) {
    ctx_.view->_on_spectrum_tab_changed(1);
  } else {
    tabs->setCurrentIndex(1);
  }
  ctx_.view->_update_view_buttons_state();

  const QString target = transform_view(tab_for_mode(mode));
  if (target != "raw") {
    if (ctx_.view->reference_spectra().empty()) {
      ctx_.prompter->information(ctx_.window, "操作向导",
                                 QString("未采集参考光谱，无法进入\"%1\"显示模式。\n\n"
                                         "请重新打开「操作向导」(F3)，在\"采集参考\"页采集参考光谱后再完成向导。")
                                     .arg(mode));
    } else {
      ctx_.view->_set_view_mode(target);
      if (m) {
        AlgoFlags f;
        f.rta = true;
        m->set_algo_flags(f);
      }
    }
  }

  QStringList ms_parts;
  for (const auto& [cid, ms] : wizard.final_integration_map()) {
    if (QSpinBox* s = ctx_.devices->channel_spin(cid)) s->setValue(ms);
    ms_parts << QString("CH%1=%2ms").arg(cid).arg(ms);
  }
  const std::map<int, std::vector<double>> darks = m ? m->dark_spectra() : std::map<int, std::vector<double>>{};
  ctx_.set_status(QString("操作向导完成，模式：%1（view=%2，raman=%3），积分时间：%4，dark通道=%5，ref通道=%6")
                      .arg(mode, ctx_.view->view_mode(), ctx_.is_raman_active() ? "True" : "False",
                           ms_parts.join(" / "), id_list(darks), id_list(ctx_.view->reference_spectra())));
  // set_reference_spectra above also re-armed the one-time "数据缺失" notice.

  if (m) {
    const FramePtr latest = m->get_latest_frame();
    if (latest && !latest->empty()) {
      LiveFrame& live = ctx_.acquisition->live();
      live.channels = latest;
      live.wl = latest->front().wl;
      live.intensities = latest->front().intensities;
      live.wl_nm = latest->front().wl_nm;
      ctx_.live_plot->_replot_live_multi(*latest);
    }
  }
}

void SetupPanel::_activate_raman_from_wizard(const WizardDialog& wizard) {
  AppManager* m = ctx_.manager;
  if (!m) return;
  auto fail = [this](const QString& stage, const QString& what) {
    ctx_.set_status(QString("[拉曼激活失败] %1: %2").arg(stage, what));
  };
  std::shared_ptr<RamanSession> session;
  try {
    m->get_module("raman_session");
    session = m->module_as<RamanSession>("raman_session");
  } catch (const std::exception& e) {
    fail("get_module", QString::fromUtf8(e.what()));
    return;
  }
  if (!session) {
    fail("raman_session", "模块未注册");
    return;
  }
  const double laser = wizard.laser_nm();
  const auto ms_map = wizard.final_integration_map();
  const double integration = ms_map.empty() ? 100.0 : double(ms_map.begin()->second);
  try {
    session->reset();
    session->set_laser(laser, integration);
  } catch (const std::exception& e) {
    fail("set_laser", QString::fromUtf8(e.what()));
    return;
  }
  if (const auto& bg = wizard.background_spectrum()) {
    try {
      session->set_background(bg->first, bg->second);
      session->confirm_background();
    } catch (const std::exception& e) {
      fail("set_background", QString::fromUtf8(e.what()));
      return;
    }
  } else {
    try {
      session->skip_background();
    } catch (const std::exception& e) {
      fail("skip_background", QString::fromUtf8(e.what()));
      return;
    }
  }
  bool skip = true;
  if (const auto& si = wizard.silicon_spectrum()) {
    try {
      const std::optional<double> peak = session->calibrate_from_si(si->first, si->second);
      session->confirm_calibration(!peak.has_value());
      skip = false;
    } catch (const std::exception& e) {
      fail("calibrate_from_si", QString::fromUtf8(e.what()));
    }
  }
  if (skip) {
    try {
      session->confirm_calibration(true);
    } catch (const std::exception& e) {
      fail("confirm_calibration", QString::fromUtf8(e.what()));
      return;
    }
  }
  try {
    m->set_raman_active(true);
  } catch (const std::exception& e) {
    fail("set_raman_active", QString::fromUtf8(e.what()));
  }
}

// ---------------------------------------------------------------- background, restart, tabs

void SetupPanel::_cancel_background() {
  if (AppManager* m = ctx_.manager) {
    AlgoFlags f;
    f.bg = false;
    f.irr = false;
    m->set_algo_flags(f);
  }
  ctx_.ui->btn_cancel_bg->setEnabled(false);
  ctx_.tec->_set_auto_it_bg_lock(false);
  ctx_.ui->lbl_wizard_mode->setText("当前模式：未设置（已取消扣背景）");
  ctx_.calibration->_clear_irr();
  QTabBar* tabs = ctx_.ui->tab_spectrum_view;
  while (tabs->count() > 1) tabs->removeTab(tabs->count() - 1);
  if (tabs->currentIndex() == 0) ctx_.view->_on_spectrum_tab_changed(0);
  else tabs->setCurrentIndex(0);
  ctx_.view->_update_view_buttons_state();
  ctx_.set_status("已取消扣背景，显示原始采集数据");
}

void SetupPanel::_restart_session() {
  AppManager* m = ctx_.manager;
  stop_and_settle();
  ctx_.devices->resume_polling();
  if (m) {
    try {
      AlgoFlags raw;
      raw.bg = raw.smooth = raw.irr = raw.stitch = raw.rta = false;
      m->set_algo_flags(raw);
      m->clear_dark();
      m->set_raman_active(false);
    } catch (const std::exception& e) {
      ctx_.report("重置处理开关", e);
    }
  }
  ctx_.calibration->_clear_irr();
  ctx_.tec->_set_auto_it_bg_lock(false);
  ctx_.view->set_reference_spectra({});
  ctx_.list->clear_for_restart();
  ctx_.tools->reset_for_restart();
  ctx_.acquisition->reset_live();
  {
    QTabBar* tabs = ctx_.ui->tab_spectrum_view;
    const QSignalBlocker block(tabs);
    while (tabs->count() > 1) tabs->removeTab(tabs->count() - 1);
    tabs->setCurrentIndex(0);
  }
  ctx_.view->reset_modes();
  ctx_.ui->btn_cancel_bg->setEnabled(false);
  ctx_.live_plot->unlock_view();
  ctx_.ui->lbl_wizard_mode->setText("当前模式：未设置");
  ctx_.view->_update_view_buttons_state();
  ctx_.live_plot->_draw_empty_plot();
  ctx_.set_status("已重新开始：回到初始状态，可开始新的测试");
}

void SetupPanel::_on_spectrum_tab_close(int index) {
  QTabBar* tabs = ctx_.ui->tab_spectrum_view;
  if (index <= 0 || index >= tabs->count()) return;
  const QString text = tabs->tabText(index);
  const SpectrumTab role = ctx_.view->tab_role(index);
  tabs->setCurrentIndex(index - 1);
  tabs->removeTab(index);
  AppManager* m = ctx_.manager;
  AlgoFlags f;
  switch (role) {
    case SpectrumTab::Irradiance:
      // The calibration belongs to the irradiance tab: no later frame or
      // snapshot is calibrated or labelled as irradiance once it is gone.
      ctx_.calibration->_clear_irr();
      f.irr = false;
      break;
    case SpectrumTab::Transmittance:
    case SpectrumTab::Reflectance:
    case SpectrumTab::Absorbance: f.rta = false; break;
    case SpectrumTab::Raman:
      if (m) m->set_raman_active(false);
      break;
    case SpectrumTab::Background:
      f.bg = false;
      f.irr = false;
      ctx_.calibration->_clear_irr();
      ctx_.ui->btn_cancel_bg->setEnabled(false);
      ctx_.tec->_set_auto_it_bg_lock(false);
      ctx_.ui->lbl_wizard_mode->setText("当前模式：未设置");
      while (tabs->count() > 1) tabs->removeTab(tabs->count() - 1);
      break;
    default: break;
  }
  if (m) m->set_algo_flags(f);
  // The view falls back with its tab (Raman shift axis, R/T/A transform).
  ctx_.view->_on_spectrum_tab_changed(tabs->currentIndex());
  ctx_.set_status(QString("已关闭「%1」").arg(text));
}

}  // namespace bl
