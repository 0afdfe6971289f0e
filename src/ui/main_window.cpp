// Window shell: builds the form and the panels, wires the menus that are not
// a panel's, attaches the manager, shows the manager's status read-outs and
// closes cleanly.
#include "main_window.h"

#include <spdlog/spdlog.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <algorithm>

#include "common/error_text.h"
#include "corrections_strip.h"
#include "dark_update_overlay.h"
#include "light_metrics_host.h"
#include "manager/app_manager.h"
#include "multi_acquire_dialog.h"
#include "net_discover_dialog.h"
#include "raman_window.h"
#include "report_export.h"
#include "settings_dialog.h"
#include "setup_panel.h"
#include "tec_panel.h"
#include "ui_main.h"
#include "wheel_guard.h"

namespace bl {

namespace {

template <class T>
void drop(T*& panel) {
  delete panel;
  panel = nullptr;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui_(std::make_unique<Ui::MainWindow>()) {
  ui_->setupUi(this);
  ctx_ = std::make_unique<WindowContext>(this, ui_.get());
  WindowContext& c = *ctx_;
  state_ = new WindowState(this);
  c.state = state_;
  wheel_guard_ = new WheelGuard(this);
  // The panels know the state, never each other. Handlers of one state
  // signal run in the order the panels are made: the list before the view,
  // the tools before the plot.
  devices_ = new DevicePanel(c, wheel_guard_);
  acquisition_ = new AcquisitionPanel(c);
  list_ = new SpectrumListPanel(c);
  calibration_ = new CalibrationPanel(c);
  view_ = new SpectrumViewPanel(c);
  tools_ = new PlotToolsPanel(c);
  live_plot_ = new LivePlot(c);
  analysis_ = new AnalysisHost(c);
  setup_ = new SetupPanel(c);
  dark_update_ = new DarkUpdateOverlay(c);
  tec_ = new TecPanel(c);
  light_ = new LightMetricsHost(c);
  strip_ = new CorrectionsStrip(c);
  wire_panels();

  ui_->main_splitter->setSizes({300, 9999});
  ui_->main_splitter->setStretchFactor(0, 0);
  ui_->main_splitter->setStretchFactor(1, 1);
  statusBar()->showMessage("就绪 | 设备未连接");
  vendor_label_ = new QLabel("Tessmarin 光谱仪器 · Brightlane-V1.95", this);
  vendor_label_->setObjectName("lbl_vendor_notice");
  vendor_label_->setStyleSheet("color: #888888; font-size: 11px; padding-right: 6px;");
  statusBar()->addPermanentWidget(vendor_label_);

  wheel_guard_->guard_children(ui_->control_panel);
  ui_->control_panel->installEventFilter(this);
  live_plot_->_draw_empty_plot();
  acquisition_->_set_acquiring(false);
  view_->_update_view_buttons_state();
  wire_menus();
  devices_->start_device_polling();
}

MainWindow::~MainWindow() {
  // The panels share the context that dies with this object, before Qt
  // deletes the children: they go first.
  drop(light_);
  drop(analysis_);
  drop(strip_);
  drop(tec_);
  drop(dark_update_);
  drop(setup_);
  drop(live_plot_);
  drop(tools_);
  drop(view_);
  drop(calibration_);
  drop(list_);
  drop(acquisition_);
  drop(devices_);
  drop(state_);
}

void MainWindow::wire_panels() {
  // Drawings of one panel that belong into another's picture.
  connect(acquisition_, &AcquisitionPanel::frame_to_draw, live_plot_,
          [this](const FramePtr& f) { live_plot_->_replot_live_multi(*f); });
  connect(live_plot_, &LivePlot::entries_drawn, tools_, &PlotToolsPanel::_draw_peak_line_for_spectrum);
  connect(live_plot_, &LivePlot::scene_redrawn, &analysis_->overlays(), &AnalysisOverlays::redraw);
  connect(live_plot_, &LivePlot::marks_wanted, tools_, &PlotToolsPanel::redraw_marks);
  connect(state_, &WindowState::notice, this, [this](const QString& text) { ctx_->set_status(text); });
}

void MainWindow::set_prompter(std::unique_ptr<Prompter> prompter) {
  if (prompter) ctx_->prompter = std::move(prompter);
}

void MainWindow::wire_menus() {
  Ui::MainWindow* ui = ui_.get();
  auto on = [this](auto* sender, auto signal, auto fn) { connect(sender, signal, this, fn); };
  auto key = [this](int k, auto fn) {
    auto* sc = new QShortcut(QKeySequence(k), this);
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, fn);
  };
  using A = QAction;
  on(ui->action_raman_window, &A::triggered, [this] { _open_raman_window(); });
  key(Qt::Key_F4, [this] { _open_raman_window(); });
  on(ui->action_net_discover, &A::triggered, [this] { _open_net_discover_dialog(); });
  key(Qt::Key_F9, [this] { _open_net_discover_dialog(); });
  on(ui->action_peak_find, &A::triggered, [this] { analysis_->_open_analysis(); });
  on(ui->action_band_integral, &A::triggered, [this] { analysis_->_open_analysis(); });
  on(ui->action_about, &A::triggered, [this] { analysis_->_show_about(); });
  on(ui->action_spectrum_analysis, &A::triggered, [this] { _open_spectrum_analysis(); });
  on(ui->action_stitch, &A::triggered, [this] { analysis_->_open_stitch(); });
  on(ui->action_multi_acquire, &A::triggered, [this] { _open_multi_acquire(); });
  on(ui->action_plugins, &A::triggered, [this] { _open_plugins(); });

  on(ui->action_exit, &A::triggered, [this] { close(); });
  on(ui->action_export_report, &A::triggered, [this] { export_report(*ctx_, report_results()); });
  on(ui->action_settings, &A::triggered, [this] { _open_settings(); });
  on(ui->action_docs, &A::triggered, [this] {
    ctx_->prompter->information(this, "使用文档",
                                "Brightlane-V1.95 使用手册\n\n技术支持：support@tessmarin.example");
  });
}

SettingsDialog* MainWindow::settings_dialog() const {
  return settings_dialog_;
}

void MainWindow::_open_settings() {
  if (!ctx_->manager) {
    ctx_->prompter->warning(this, "设置", "程序尚未初始化完成，请稍后再试。");
    return;
  }
  if (settings_dialog_) {
    settings_dialog_->raise();
    settings_dialog_->activateWindow();
    return;
  }
  settings_dialog_ =
      new SettingsDialog(ctx_->manager, ctx_->prompter.get(), QCoreApplication::applicationDirPath(), this);
  settings_dialog_->setAttribute(Qt::WA_DeleteOnClose);
  settings_dialog_->open();
}

void MainWindow::_open_spectrum_analysis() {
  AppManager* m = ctx_->manager;
  if (!m) return;
  if (m->is_acquiring()) {
    ctx_->prompter->warning(this, "谱线分析", "请先停止采集，再选择谱线进行绝对辐照度校正与高级分析。");
    return;
  }
  std::vector<SpectrumData> list;
  list.reserve(spectra().size());
  for (const ListEntry& e : spectra()) list.push_back(e.data);
  SpectrumAnalysisWizard wizard(this, std::move(list), spectrum_list().current_row(), m,
                                ctx_->prompter.get());
  wizard.exec();
  // A wizard closed without a result leaves the last one in the report.
  if (auto found = wizard_result_sections(wizard); !found.empty()) wizard_results_ = std::move(found);
}

std::vector<ReportSection> MainWindow::report_results() const {
  QStringList fwhm;
  for (int i = 0; i < tools_->fwhm_region_count(); ++i) fwhm << tools_->fwhm_label_text(i);
  std::vector<ReportSection> r = tool_result_sections(*ctx_, analysis_->overlays(), fwhm);
  r.insert(r.end(), wizard_results_.begin(), wizard_results_.end());
  return r;
}

RamanWindow* MainWindow::raman_window() const {
  return raman_window_.data();
}

void MainWindow::_open_raman_window() {
  if (raman_window_) {
    if (raman_window_->isHidden()) raman_window_->show();
    raman_window_->raise();
    raman_window_->activateWindow();
    return;
  }
  if (!ctx_->manager) return;
  auto* w = new RamanWindow(ctx_->manager, this);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->set_prompter(ctx_->prompter.get());
  connect(w, &RamanWindow::closed, this, [this] { raman_window_ = nullptr; });
  raman_window_ = w;
  w->show();
  w->raise();
  w->activateWindow();
}

MultiAcquireDialog* MainWindow::multi_acquire_dialog() const {
  return multi_acquire_.data();
}

void MainWindow::_open_multi_acquire() {
  if (multi_acquire_) {
    if (multi_acquire_->isHidden()) multi_acquire_->show();
    multi_acquire_->raise();
    multi_acquire_->activateWindow();
    return;
  }
  try {
    auto* dlg = new MultiAcquireDialog(this, ctx_->manager, ctx_->prompter.get());
    // Closing only hides a dialog: it goes once it has ended, and a new one
    // is made the next time.
    connect(dlg, &QDialog::finished, this, [this, dlg] {
      if (multi_acquire_ == dlg) multi_acquire_ = nullptr;
      dlg->deleteLater();
    });
    // The window shows the run and its stop button ends it there, so the
    // run's result is reported where it was started.
    connect(dlg, &MultiAcquireDialog::running_changed, this, [this](bool running, const QString& folder) {
      if (running) {
        MultiRun run;
        run.folder = folder;
        state_->set_acquisition(Acquisition::MultiRun);
        state_->set_multi_run(run);
      } else {
        state_->set_multi_run(std::nullopt);
        if (state_->acquisition() == Acquisition::MultiRun) state_->set_acquisition(Acquisition::Stopped);
      }
    });
    connect(state_, &WindowState::multi_stop_requested, dlg, [dlg] {
      if (dlg->is_running()) dlg->_stop();
    });
    multi_acquire_ = dlg;
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
  } catch (const std::exception& e) {
    ctx_->set_status(QString("[多功能采集] 打开失败：%1").arg(QString::fromUtf8(e.what())));
  }
}

NetDiscoverDialog* MainWindow::net_discover_dialog() const {
  return net_dialog_.data();
}

void MainWindow::_open_net_discover_dialog() {
  if (net_dialog_) {
    if (net_dialog_->isHidden()) net_dialog_->show();
    net_dialog_->raise();
    net_dialog_->activateWindow();
    return;
  }
  try {
    auto* dlg = new NetDiscoverDialog(this, ctx_->manager, ctx_->prompter.get());
    // A closed dialog is not kept: the next F9 asks the driver afresh.
    connect(dlg, &QDialog::finished, this, [this, dlg] {
      if (net_dialog_ == dlg) net_dialog_ = nullptr;
      dlg->deleteLater();
    });
    net_dialog_ = dlg;
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
  } catch (const std::exception& e) {
    ctx_->set_status(QString("[网口查找] 打开失败：%1").arg(QString::fromStdString(error_text(e))));
  }
}

void MainWindow::append_spectrum_from_analysis(const SpectrumData& spectrum) {
  ListEntry entry;
  entry.data = spectrum;
  spectra().push_back(std::move(entry));
  _refresh_spectrum_list();
  ui_->list_spectra->setCurrentRow(static_cast<int>(spectra().size()) - 1);
  _replot_all();
}

void MainWindow::_connect_manager() {
  AppManager* m = ctx_->manager;
  if (!m) return;
  acquisition_->connect_manager();
  devices_->connect_manager();
  view_->connect_manager();
  dark_update_->connect_manager();
  tec_->connect_manager();
  strip_->connect_manager();
  connect(m, &AppManager::error_occurred, this, &MainWindow::_on_error);
  connect(m, &AppManager::plugin_finished, this, &MainWindow::_on_plugin_finished);
  _connect_plugin_runs();
  connect(m, &AppManager::raman_state_changed, this, &MainWindow::_on_raman_state);
}

void MainWindow::attach_manager(AppManager* manager) {
  ctx_->manager = manager;
  state_->set_manager(manager);
  _connect_manager();
  devices_->start_device_polling();
}

// ---------------------------------------------------------------- read-outs

void MainWindow::_on_error(const QString& msg) {
  ctx_->set_status("错误：" + msg);
}

void MainWindow::_on_plugin_finished(const QString& plugin_id, const QVariantMap& output) {
  QString summary;
  if (output.contains("summary")) {
    summary = output.value("summary").toString();
  } else {
    QStringList parts;
    for (auto it = output.begin(); it != output.end(); ++it)
      parts << QString("%1: %2").arg(it.key(), it.value().toString());
    summary = "{" + parts.join(", ") + "}";
  }
  ctx_->set_status(QString("插件「%1」完成：%2").arg(plugin_display_name(plugin_id), summary));
}

void MainWindow::_on_raman_state(const QString& state) {
  ctx_->set_status("拉曼状态：" + raman_window_text::state_name(state));
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  fit_control_pane();
  if (!fitted_to_screen_) {
    fitted_to_screen_ = true;
    if (QScreen* s = screen()) fit_into(s->availableGeometry());
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // A row added to the side panel (a network channel, a longer name) asks
  // for a new layout: the pane widens with it instead of cutting it.
  if (watched == ui_->control_panel && event->type() == QEvent::LayoutRequest)
    QMetaObject::invokeMethod(
        this, [this] { fit_control_pane(); }, Qt::QueuedConnection);
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::fit_control_pane() {
  // The control pane scrolls; it is as wide as its widgets need when the
  // window has room for that (the plot keeps at least half), else it scrolls
  // sideways too instead of cutting them.
  const int need = ui_->control_panel->minimumSizeHint().width() +
                   ui_->control_scroll->verticalScrollBar()->sizeHint().width() +
                   2 * ui_->control_scroll->frameWidth();
  const int room = std::max(300, width() / 2);
  const int pane = std::min(need, room);
  if (ui_->control_scroll->minimumWidth() != pane) ui_->control_scroll->setMinimumWidth(pane);
  ui_->control_scroll->setHorizontalScrollBarPolicy(need > pane ? Qt::ScrollBarAsNeeded
                                                                : Qt::ScrollBarAlwaysOff);
}

void MainWindow::fit_into(const QRect& available) {
  // The title bar and borders the window manager adds count against the screen.
  const QRect frame = frameGeometry(), inner = geometry();
  const QMargins deco(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                      frame.bottom() - inner.bottom());
  const QSize room(available.width() - deco.left() - deco.right(),
                   available.height() - deco.top() - deco.bottom());
  const QSize size = this->size().boundedTo(room).expandedTo(minimumSizeHint().boundedTo(room));
  resize(size);
  const int x = std::clamp(
      frame.left(), available.left(),
      std::max(available.left(), available.right() + 1 - size.width() - deco.left() - deco.right()));
  const int y = std::clamp(
      frame.top(), available.top(),
      std::max(available.top(), available.bottom() + 1 - size.height() - deco.top() - deco.bottom()));
  move(x, y);
}

// ---------------------------------------------------------------- closing

void MainWindow::closeEvent(QCloseEvent* event) {
  // Spectra never saved are lost with the window: asked first.
  if (const int unsaved = state_->unsaved_count(); unsaved > 0) {
    const QString answer = ctx_->prompter->question(
        this, "退出", QString("列表中有 %1 条谱线尚未保存，退出后将丢失。\n确定退出吗？").arg(unsaved),
        {{"退出（不保存）", QMessageBox::DestructiveRole, false}, {"取消", QMessageBox::RejectRole, true}});
    if (answer != "退出（不保存）") {
      event->ignore();
      return;
    }
  }
  // A multi-acquisition or time series still running ends first, while the
  // manager is certainly there, so its buffered frames reach their files.
  if (multi_acquire_) multi_acquire_->reject();
  AppManager* m = ctx_->manager;
  if (m && m->is_acquiring()) m->stop_acquisition();
  if (devices_->polling_thread() && devices_->polling_thread()->isRunning())
    devices_->polling_thread()->stop();
  if (m) {
    try {
      m->save_settings();
    } catch (const std::exception& e) {
      // Closing must not fail because the settings could not be written; the
      // cause goes to the log.
      spdlog::warn("settings not saved on close: {}", e.what());
    }
  }
  event->accept();
}

}  // namespace bl
