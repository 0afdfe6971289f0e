// The main window's side of the setup wizard, background cancelling,
// restart and the closing of spectrum tabs.
#include "setup_panel.h"

#include <spdlog/spdlog.h>
#include <QComboBox>
#include <QCoreApplication>
#include <QShortcut>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabBar>

#include "manager/pipe_client.h"
#include "manager/stream_quiet.h"
#include "raman/raman_session.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"
#include "wizard_dialog.h"

namespace bl {

namespace {

// Lists the keys of a map for the status line: keys 1 and 2 give "[1, 2]", an empty map gives
// "[]".
template <class Map>
QString id_list(const Map& m) {
  QStringList ids;
  for (const auto& [k, v] : m) ids << QString::number(k);
  return "[" + ids.join(", ") + "]";
}

}  // namespace

// The window is the QObject parent and deletes the panel; ctx is held by reference and must
// outlive it.
SetupPanel::SetupPanel(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  Ui::MainWindow* ui = ctx.ui;
  connect(ui->btn_wizard, &QPushButton::clicked, this, [this] { _open_wizard(); });
  connect(ui->action_wizard, &QAction::triggered, this, [this] { _open_wizard(); });
  auto* f3 = new QShortcut(QKeySequence(Qt::Key_F3), ctx.window);
  f3->setContext(Qt::WindowShortcut);
  connect(f3, &QShortcut::activated, this, [this] { _open_wizard(); });
  connect(ui->btn_cancel_bg, &QPushButton::clicked, this, [this] { _cancel_background(); });
  connect(ui->btn_restart, &QPushButton::clicked, this, [this] { _restart_session(); });
  connect(ui->tab_spectrum_view, &QTabBar::tabCloseRequested, this,
          [this](int i) { _on_spectrum_tab_close(i); });
  // Stays disabled until apply_wizard takes over a background.
  ui->btn_cancel_bg->setEnabled(false);
  // The default blocks in the dialog's own event loop until the user finishes; set_wizard_runner
  // can put another callable in its place.
  runner_ = [](WizardDialog& w) { return w.exec(); };
}

// The comparisons are exact, so these strings must equal the labels the wizard returns; any other
// label ends up on the Processed tab.
SpectrumTab SetupPanel::tab_for_mode(const QString& mode) {
  if (mode == "辐照度") return SpectrumTab::Irradiance;
  if (mode == "拉曼") return SpectrumTab::Raman;
  if (mode == "透过率") return SpectrumTab::Transmittance;
  if (mode == "反射率") return SpectrumTab::Reflectance;
  if (mode == "吸收度") return SpectrumTab::Absorbance;
  if (mode == "扣背景") return SpectrumTab::Background;
  return SpectrumTab::Processed;
}

// Returns true even if stopping threw, because the answer is whether acquisition was running at
// the call; _open_wizard resumes on it. Device polling is left on hold after a successful stop,
// and the caller has to release it.
bool SetupPanel::stop_and_settle() {
  AppManager* m = ctx_.manager;
  if (!m || !m->is_acquiring()) return false;
  try {
    m->stop_acquisition();
    // Frames of the stopped stream still on their way would pass for the
    // fresh frame the wizard asks for next; wait until the link is silent
    // for one exposure (bounded, so a misbehaving driver cannot hang us).
    if (const auto pc = m->pipe_client(); pc && pc->is_connected()) {
      // Pumping events during the wait keeps the window responsive. Running out of time is logged,
      // and the stop still counts as done.
      if (!wait_until_stopped(*pc, [] { QCoreApplication::processEvents(); }))
        spdlog::warn("driver still streaming after continuous_stop; going on");
    }
    // Lets handlers already queued by the stop run before the state changes to Stopped.
    QCoreApplication::processEvents();
    ctx_.state->set_acquisition(Acquisition::Stopped);
    ctx_.state->hold_device_polling(true);
  } catch (const std::exception& e) {
    ctx_.report("停止采集", e);
  }
  return true;
}

// ---------------------------------------------------------------- the wizard

void SetupPanel::_open_wizard() {
  AppManager* m = ctx_.manager;
  // Comes before the snapshot below, so that a running stream is not still delivering while darks,
  // flags and references are saved and cleared.
  const bool was_acquiring = stop_and_settle();

  // Everything cleared for the wizard must be copied in here first; restore has no other source
  // when the wizard is cancelled.
  Saved saved;
  if (m) {
    saved.flags = m->algo_flags();
    saved.darks = m->dark_spectra();
    saved.dark_conditions = m->dark_conditions();
    AlgoFlags raw;
    raw.bg = raw.smooth = raw.irr = raw.stitch = raw.rta = false;
    m->set_algo_flags(raw);
    m->clear_dark();
    // Clears the levels held by the manager. The window's state keeps its own level for each
    // channel, and resend_smoothing sends those back afterwards.
    m->clear_channel_smooth();
    try {
      m->set_raman_active(false);
    } catch (const std::exception& e) {
      ctx_.report("关闭拉曼模式", e);
    }
  }
  saved.refs = ctx_.state->references();
  saved.ref_conditions = ctx_.state->reference_conditions();
  // Clearing the references also shows the cleared darks (the view's buttons follow).
  ctx_.state->set_references({});

  WizardDialog wizard(ctx_.window, ctx_.prompter.get());
  if (m) wizard.set_manager(m);
  // Taken before the wizard runs and used twice: as the times the wizard starts from, and as the
  // times requested again after a cancel.
  std::map<int, int> current;
  for (const auto& [cid, c] : ctx_.state->channels()) current[cid] = c.integration_ms;
  wizard.set_devices(ctx_.state->devices(), current);

  if (runner_(wizard) == QDialog::Accepted) {
    apply_wizard(wizard);
  } else {
    restore(saved);
    // The wizard sets the driver's times as the user tries them; cancelled,
    // the driver goes back to the times the window shows.
    for (const auto& [cid, ms] : current) ctx_.state->request_integration(cid, ms);
  }
  // Needed on both paths, since the channel smoothing was cleared whether or not the wizard is
  // accepted.
  resend_smoothing();
  // Ends the hold set by stop_and_settle; it must come after the wizard has returned, so that
  // polling does not run alongside it.
  ctx_.state->hold_device_polling(false);
  if (was_acquiring) resume_acquisition();
}

void SetupPanel::restore(const Saved& saved) {
  if (AppManager* m = ctx_.manager) {
    m->set_dark_spectra(saved.darks, saved.dark_conditions);
    // The flags are copied one by one, so a field added to AlgoFlags must be added here too, or
    // cancelling the wizard would lose it. Smoothing per channel is not part of this and comes
    // back through resend_smoothing.
    AlgoFlags f;
    f.bg = saved.flags.bg;
    f.smooth = saved.flags.smooth;
    f.irr = saved.flags.irr;
    f.stitch = saved.flags.stitch;
    f.rta = saved.flags.rta;
    f.smooth_level = saved.flags.smooth_level;
    m->set_algo_flags(f);
  }
  ctx_.state->set_references(saved.refs);
  // The conditions go in after the references they describe, in the same order as in apply_wizard.
  ctx_.state->set_reference_conditions(saved.ref_conditions);
}

void SetupPanel::resend_smoothing() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  for (const auto& [cid, c] : ctx_.state->channels()) {
    // The try sits inside the loop: a channel that fails is reported and the remaining ones still
    // get their level.
    try {
      m->set_channel_smooth_level(cid, c.smoothing);
    } catch (const std::exception& e) {
      ctx_.report("设置平滑档位", e);
    }
  }
}

void SetupPanel::resume_acquisition() {
  AppManager* m = ctx_.manager;
  if (!m) return;
  try {
    // The state is prepared before the stream starts, so the first frames already meet the
    // continuous mode.
    ctx_.state->begin_acquisition(Acquisition::Continuous);
    m->start_acquisition();
    // A start can return without an exception and still not be running, so the manager is asked
    // and the state is set back to Stopped if needed.
    const bool running = m->is_acquiring();
    if (!running) ctx_.state->set_acquisition(Acquisition::Stopped);
    // Automatic integration comes back if its box is both ticked and enabled; a ticked but
    // greyed-out box does not count.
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

  // From here on ctx_.state holds the wizard's references; the check for an empty set further down
  // relies on that.
  ctx_.state->set_references(
      ReferenceMap(wizard.reference_spectra().begin(), wizard.reference_spectra().end()));
  ctx_.state->set_reference_conditions(wizard.reference_conditions());

  if (wizard.background_spectrum() && m) {
    AlgoFlags f;
    f.bg = true;
    m->set_algo_flags(f);
    ui->btn_cancel_bg->setEnabled(true);
    ctx_.state->set_background_active(true);
  }

  // Without calibration files an earlier calibration is cleared, so it cannot carry over into the
  // new measurement.
  if (!wizard.irr_files().empty()) {
    ctx_.state->request_calibration(wizard.irr_files(), wizard.uv_fiber_correction());
    ctx_.state->request_default_cooling();
  } else {
    ctx_.state->request_clear_calibration();
  }

  // Runs before the status text is put together, so the raman= entry there shows whether the
  // activation worked.
  if (mode == "拉曼" && m) _activate_raman_from_wizard(wizard);

  const SpectrumTab role = tab_for_mode(mode);
  ctx_.state->request_mode_tab(mode == "扣背景" ? SpectrumTab::Background : role, true);
  ctx_.state->refresh_darks();

  // "raw" means the mode shows spectra without a transform. Any other value divides by or compares
  // with a reference, so it is entered if at least one reference is there; otherwise the user is
  // told how to get one.
  const QString target = transform_view(role);
  if (target != "raw") {
    if (ctx_.state->references().empty()) {
      ctx_.prompter->information(
          ctx_.window, "操作向导",
          QString("未采集参考光谱，无法进入\"%1\"显示模式。\n\n"
                  "请重新打开「操作向导」(F3)，在\"采集参考\"页采集参考光谱后再完成向导。")
              .arg(mode));
    } else {
      // The view mode is set before the redraw is requested, so the redraw already uses the new
      // transform.
      ctx_.state->set_view_mode(target);
      ctx_.state->request_redraw(Redraw::Current);
      if (m) {
        AlgoFlags f;
        f.rta = true;
        m->set_algo_flags(f);
      }
    }
  }

  QStringList ms_parts;
  // Requests the final time of each channel and collects the same values for the status line, for
  // example "CH1=100ms / CH2=50ms".
  for (const auto& [cid, ms] : wizard.final_integration_map()) {
    ctx_.state->request_integration(cid, ms);
    ms_parts << QString("CH%1=%2ms").arg(cid).arg(ms);
  }
  const std::map<int, std::vector<double>> darks =
      m ? m->dark_spectra() : std::map<int, std::vector<double>>{};
  ctx_.set_status(
      QString("操作向导完成，模式：%1（view=%2，raman=%3），积分时间：%4，dark通道=%5，ref通道=%6")
          .arg(mode, ctx_.state->view_mode(), ctx_.is_raman_active() ? "True" : "False", ms_parts.join(" / "),
               id_list(darks), id_list(ctx_.state->references())));
  // set_reference_spectra above also re-armed the one-time "数据缺失" notice.

  if (m) {
    // There may be no frame yet, or an empty one. A frame with data is shown at once, so the plot
    // follows the new mode without waiting for the next acquisition.
    const FramePtr latest = m->get_latest_frame();
    if (latest && !latest->empty()) {
      ctx_.state->set_live_frame(latest);
      ctx_.state->request_redraw(Redraw::Current);
    }
  }
}

// Takes the session through its steps in order: reset, laser, background, calibration, and at the
// end the manager's Raman switch. A failed step is reported in the status line and ends the method
// before that switch, except for the silicon calibration, which can be skipped. Nothing is thrown
// from those steps, so apply_wizard carries on after a failure.
void SetupPanel::_activate_raman_from_wizard(const WizardDialog& wizard) {
  AppManager* m = ctx_.manager;
  if (!m) return;
  auto fail = [this](const QString& stage, const QString& what) {
    ctx_.set_status(QString("[拉曼激活失败] %1: %2").arg(stage, what));
  };
  std::shared_ptr<RamanSession> session;
  try {
    // The result is not used: the call lets a module that cannot be obtained throw here and be
    // reported under its own stage. A null pointer from module_as is a separate case, handled
    // below.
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
  // The session takes a single time, so the first entry is used: channels at 200 and 50 ms give
  // 200. With no entry at all it is 100.
  const double integration = ms_map.empty() ? 100.0 : double(ms_map.begin()->second);
  try {
    // The reset goes first, so that nothing of an earlier session mixes with the laser, background
    // and calibration set below.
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
      // The session is told explicitly that there is no background, so that this step is not left
      // open.
      session->skip_background();
    } catch (const std::exception& e) {
      fail("skip_background", QString::fromUtf8(e.what()));
      return;
    }
  }
  // Stays true if there is no silicon spectrum or if its calibration throws; the block below then
  // confirms the calibration step as skipped.
  bool skip = true;
  if (const auto& si = wizard.silicon_spectrum()) {
    try {
      const std::optional<double> peak = session->calibrate_from_si(si->first, si->second);
      // The argument says "skipped": a found peak passes false, while a spectrum without a usable
      // peak passes true and Raman mode still starts.
      session->confirm_calibration(!peak.has_value());
      skip = false;
    } catch (const std::exception& e) {
      // There is no return here on purpose of the flow: skip is still true, so the method goes on
      // to the skipped calibration.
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
    // The irradiance flag goes off together with the background, because the calibration table
    // applies to dark-subtracted counts.
    f.irr = false;
    m->set_algo_flags(f);
  }
  ctx_.ui->btn_cancel_bg->setEnabled(false);
  ctx_.state->set_background_active(false);
  ctx_.ui->lbl_wizard_mode->setText("当前模式：未设置（已取消扣背景）");
  ctx_.state->request_clear_calibration();
  ctx_.state->request_mode_tab(SpectrumTab::Raw, true);
  ctx_.state->refresh_darks();
  ctx_.set_status("已取消扣背景，显示原始采集数据");
}

void SetupPanel::_restart_session() {
  // Spectra never saved would be gone: asked first (and Ctrl+Z brings the
  // list back afterwards).
  if (const int unsaved = ctx_.state->unsaved_count(); unsaved > 0) {
    // Asked before anything is stopped or cleared, so declining leaves a running measurement
    // untouched.
    const QString answer = ctx_.prompter->question(
        ctx_.window, "重新开始",
        QString("列表中有 %1 条谱线尚未保存，重新开始会清空谱线列表。\n（清空后可按 Ctrl+Z 撤销）")
            .arg(unsaved),
        {{"清空并重新开始", QMessageBox::DestructiveRole, false}, {"取消", QMessageBox::RejectRole, true}});
    // The answer is the text of the chosen button, so this string must match the button label
    // above exactly; any other answer cancels.
    if (answer != "清空并重新开始") return;
  }
  AppManager* m = ctx_.manager;
  stop_and_settle();
  // No wizard follows here, so the hold that stop_and_settle may have set is released straight
  // away.
  ctx_.state->hold_device_polling(false);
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
  ctx_.state->request_clear_calibration();
  ctx_.state->set_background_active(false);
  ctx_.state->set_references({});
  ctx_.ui->btn_cancel_bg->setEnabled(false);
  ctx_.ui->lbl_wizard_mode->setText("当前模式：未设置");
  // The list, the tools, the live frame, the tabs and the plot go back to
  // their first state, each by its owner.
  ctx_.state->request_restart();
  ctx_.set_status("已重新开始：回到初始状态，可开始新的测试");
}

void SetupPanel::_on_spectrum_tab_close(int index) {
  QTabBar* tabs = ctx_.ui->tab_spectrum_view;
  // The first tab cannot be closed, which also guarantees a left neighbour to select below.
  if (index <= 0 || index >= tabs->count()) return;
  // Text and role are read before the removal, since afterwards the index belongs to another tab
  // or to none.
  const QString text = tabs->tabText(index);
  const QVariant data = tabs->tabData(index);
  // A tab without stored data counts as Processed and so ends in the default branch, which changes
  // no mode.
  const SpectrumTab role = data.isValid() ? static_cast<SpectrumTab>(data.toInt()) : SpectrumTab::Processed;
  // Selects the left neighbour first, so closing tab 3 lands on tab 2 whichever tab was current.
  tabs->setCurrentIndex(index - 1);
  tabs->removeTab(index);
  AppManager* m = ctx_.manager;
  AlgoFlags f;
  switch (role) {
    case SpectrumTab::Irradiance:
      // The calibration belongs to the irradiance tab: no later frame or
      // snapshot is calibrated or labelled as irradiance once it is gone.
      ctx_.state->request_clear_calibration();
      f.irr = false;
      break;
    case SpectrumTab::Transmittance:
    case SpectrumTab::Reflectance:
    case SpectrumTab::Absorbance:
      // The three ratio views share this one flag, so closing any of them turns it off.
      f.rta = false;
      break;
    case SpectrumTab::Raman:
      // Raman mode has its own switch in the manager and is not one of the AlgoFlags.
      if (m) m->set_raman_active(false);
      break;
    case SpectrumTab::Background:
      f.bg = false;
      // Irradiance depends on the background being subtracted, so its flag and calibration go too;
      // all tabs but the first are then closed.
      f.irr = false;
      ctx_.state->request_clear_calibration();
      ctx_.ui->btn_cancel_bg->setEnabled(false);
      ctx_.state->set_background_active(false);
      ctx_.ui->lbl_wizard_mode->setText("当前模式：未设置");
      while (tabs->count() > 1) tabs->removeTab(tabs->count() - 1);
      break;
    default:
      break;
  }
  if (m) m->set_algo_flags(f);
  // The view falls back with its tab (Raman shift axis, R/T/A transform).
  ctx_.state->request_tab_reapply();
  ctx_.set_status(QString("已关闭「%1」").arg(text));
}

}  // namespace bl
