// Window shell: construction, manager attachment, acquisition commands,
// frame coalescing, the live redraws, status read-outs and closing.
#include "main_window.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QLabel>
#include <QShortcut>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "analysis/peak_lines.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "spectrum_row_widget.h"
#include "ui_main.h"

namespace bl {

namespace display {

QString ylabel_for_type(const std::string& t) {
  if (t == "count") return "强度 (Counts)";
  if (t == "irradiance") return "辐照度 (μW/cm²/nm)";
  if (t == "reflectance") return "反射率 (%)";
  if (t == "transmittance") return "透过率 (%)";
  if (t == "absorbance") return "吸收度";
  return "强度 (Counts)";
}

QString type_tag(const std::string& t) {
  if (t == "count") return "Raw";
  if (t == "irradiance") return "Irr";
  if (t == "reflectance") return "R%";
  if (t == "transmittance") return "T%";
  if (t == "absorbance") return "Abs";
  return "?";
}

}  // namespace display

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::MainWindow>()),
      _prompter(std::make_unique<Prompter>()) {
  ui_->setupUi(this);
  _frame_timer = new QTimer(this);
  _frame_timer->setInterval(display::FRAME_COALESCE_MS);
  connect(_frame_timer, &QTimer::timeout, this, &MainWindow::_on_coalesce_tick);
  // Device polling pauses while acquiring; this keeps the device area true to
  // the connection meanwhile (a driver that vanishes turns it grey).
  _acquiring_device_watch = new QTimer(this);
  _acquiring_device_watch->setInterval(2000);
  connect(_acquiring_device_watch, &QTimer::timeout, this, &MainWindow::_watch_devices_while_acquiring);
  setup_plot();
  setup_form();
  wire_signals();
  _connect_manager();
  _start_device_polling();
}

MainWindow::~MainWindow() {
  if (_poll_thread) {
    _poll_thread->stop();
    if (_poll_thread->isRunning()) _poll_thread->wait();
  }
}

PlotWidget* MainWindow::plot() const { return ui_->plot_widget; }

void MainWindow::set_prompter(std::unique_ptr<Prompter> prompter) {
  if (prompter) _prompter = std::move(prompter);
}

void MainWindow::set_status(const QString& text) { statusBar()->showMessage(text); }

void MainWindow::not_available(const QString& what) {
  set_status(QString("「%1」功能尚未提供").arg(what));
}

std::shared_ptr<PipeClient> MainWindow::pipe_client() const {
  if (!_manager) return nullptr;
  try {
    return _manager->pipe_client();
  } catch (...) {
    return nullptr;
  }
}

bool MainWindow::is_raman_active() const {
  if (!_manager) return false;
  try {
    return _manager->is_raman_active();
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------- set-up

void MainWindow::setup_plot() {
  PlotWidget* p = plot();
  connect(p, &PlotWidget::wheel_zoom, this, &MainWindow::_on_scroll_zoom);
  connect(p, &QWidget::customContextMenuRequested, this, &MainWindow::_show_plot_context_menu);
  connect(p, &PlotWidget::left_clicked, this, [this](QPointF pixel) {
    if (!_cursor_handler_connected) return;
    if (const auto d = plot()->pixel_to_data(pixel)) _on_cursor_click(d->x());
  });
  connect(p, &PlotWidget::span_selected, this, &MainWindow::_on_span_selected);
  connect(p, &PlotWidget::label_pressed, this, [this](QCPItemText* t) {
    for (const auto& r : _fwhm_regions) {
      if (r.label == t) {
        _label_dragging = true;
        plot()->set_span_selector_active(false);
      }
    }
  });
  connect(p, &PlotWidget::label_released, this, [this](QCPItemText*) {
    if (!_label_dragging) return;
    _label_dragging = false;
    if (_span_selector_created && _active_tool == "fwhm") plot()->set_span_selector_active(true);
  });
  // While the zoom tool is active, the view the user reached is kept.
  connect(p, &QCustomPlot::afterReplot, this, [this] {
    if (_active_tool != "zoom") return;
    _user_zoomed = true;
    _locked_xlim = plot()->xlim();
    _locked_ylim = plot()->ylim();
  });
  _draw_empty_plot();
}

void MainWindow::setup_form() {
  ui_->lbl_device_indicator->setStyleSheet("color: #AAAAAA; font-size: 18px;");
  ui_->list_devices->hide();

  _tool_group = new QButtonGroup(this);
  _tool_group->setExclusive(true);
  for (QPushButton* b : {ui_->btn_tool_zoom, ui_->btn_tool_pan, ui_->btn_tool_wavelength,
                         ui_->btn_tool_fwhm}) {
    b->setCheckable(true);
    _tool_group->addButton(b);
  }

  ui_->main_splitter->setSizes({300, 9999});
  ui_->main_splitter->setStretchFactor(0, 0);
  ui_->main_splitter->setStretchFactor(1, 1);

  QTabBar* tabs = ui_->tab_spectrum_view;
  while (tabs->count() > 0) tabs->removeTab(0);
  tabs->setTabsClosable(true);
  {
    const QSignalBlocker block(tabs);
    tabs->addTab("原始谱线");
    tabs->setCurrentIndex(0);
  }
  // Tab 0 can never be closed.
  tabs->setTabButton(0, QTabBar::RightSide, nullptr);
  tabs->setTabButton(0, QTabBar::LeftSide, nullptr);
  _spectrum_tab = 0;

  statusBar()->showMessage("就绪 | 设备未连接");
  _vendor_label = new QLabel("Tessmarin 光谱仪器 · Brightlane-V1.95", this);
  _vendor_label->setObjectName("lbl_vendor_notice");
  _vendor_label->setStyleSheet("color: #888888; font-size: 11px; padding-right: 6px;");
  statusBar()->addPermanentWidget(_vendor_label);

  _set_acquiring(false);
  ui_->btn_tool_pan->setChecked(true);
  plot()->set_nav_mode(PlotWidget::NavMode::Pan);
  ui_->btn_view_raw->setCheckable(true);
  ui_->btn_view_smooth->setCheckable(true);
  ui_->btn_view_raw->setChecked(true);
  _update_view_buttons_state();
}

void MainWindow::wire_signals() {
  auto on = [this](auto* sender, auto signal, auto fn) { connect(sender, signal, this, fn); };
  auto key = [this](int k, auto fn) {
    auto* sc = new QShortcut(QKeySequence(k), this);
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, fn);
  };
  using B = QPushButton;
  using A = QAction;

  // Acquisition.
  on(ui_->btn_single, &B::clicked, [this] { _single_acquire(); });
  on(ui_->action_single, &A::triggered, [this] { _single_acquire(); });
  key(Qt::Key_F5, [this] { _single_acquire(); });
  on(ui_->btn_continuous, &B::clicked, [this] { _continuous_acquire(); });
  on(ui_->action_continuous, &A::triggered, [this] { _continuous_acquire(); });
  key(Qt::Key_F6, [this] { _continuous_acquire(); });
  on(ui_->btn_stop, &B::clicked, [this] { _stop_acquire(); });
  on(ui_->action_stop, &A::triggered, [this] { _stop_acquire(); });
  key(Qt::Key_F7, [this] { _stop_acquire(); });
  on(ui_->btn_snapshot, &B::clicked, [this] { _take_snapshot(); });
  on(ui_->action_snapshot, &A::triggered, [this] { _take_snapshot(); });
  key(Qt::Key_F2, [this] { _take_snapshot(); });

  // Windows and dialogs that are not part of this window yet.
  auto later = [this](const QString& what) { return [this, what] { not_available(what); }; };
  on(ui_->btn_wizard, &B::clicked, later("操作向导"));
  on(ui_->action_wizard, &A::triggered, later("操作向导"));
  key(Qt::Key_F3, later("操作向导"));
  on(ui_->action_raman_window, &A::triggered, later("拉曼窗口"));
  key(Qt::Key_F4, later("拉曼窗口"));
  on(ui_->action_net_discover, &A::triggered, later("网络光谱仪"));
  key(Qt::Key_F9, later("网络光谱仪"));
  on(ui_->action_peak_find, &A::triggered, later("分析面板"));
  on(ui_->action_band_integral, &A::triggered, later("分析面板"));
  on(ui_->action_about, &A::triggered, later("关于"));
  on(ui_->action_library, &A::triggered, [this] { _open_library(); });
  on(ui_->action_spectrum_analysis, &A::triggered, later("光谱分析向导"));
  on(ui_->action_stitch, &A::triggered, later("光谱拼接"));
  on(ui_->action_multi_acquire, &A::triggered, later("多功能采集"));
  on(ui_->action_plugins, &A::triggered, later("插件"));
  on(ui_->btn_cancel_bg, &B::clicked, later("取消背景"));
  on(ui_->btn_restart, &B::clicked, later("重新开始"));
  on(ui_->btn_tool_update_dark, &B::clicked, later("更新暗背景"));
  on(ui_->btn_tec_refresh_current, &B::clicked, later("TEC 温度读取"));
  on(ui_->btn_tec_set_target, &B::clicked, later("TEC 目标设置"));
  on(ui_->btn_tec_read_target, &B::clicked, later("TEC 目标读取"));
  on(ui_->chk_tec_enable, &QCheckBox::clicked, later("TEC 制冷"));

  on(ui_->action_exit, &A::triggered, [this] { close(); });
  on(ui_->action_open_csv, &A::triggered, [this] { _open_csv(); });
  on(ui_->action_save_csv, &A::triggered, [this] { _save_csv(); });
  on(ui_->action_irr_calibrate, &A::triggered, [this] { _load_irr_file(); });
  on(ui_->action_import_drift_ref, &A::triggered, [this] { _import_drift_ref(); });
  on(ui_->action_clear_drift_ref, &A::triggered, [this] { _clear_drift_ref(); });
  on(ui_->action_export_report, &A::triggered,
     [this] { prompter().information(this, "导出报告", "报告导出功能开发中。"); });
  on(ui_->action_settings, &A::triggered,
     [this] { prompter().information(this, "设置", "设置功能开发中。"); });
  on(ui_->action_docs, &A::triggered, [this] {
    prompter().information(this, "使用文档",
                           "Brightlane-V1.95 使用手册\n\n技术支持：support@tessmarin.example");
  });
  on(ui_->combo_trigger, qOverload<int>(&QComboBox::currentIndexChanged),
     [this](int i) { _on_trigger_changed(i); });

  // Plot tools.
  on(ui_->btn_tool_zoom, &B::clicked, [this] { _tool_zoom(); });
  on(ui_->btn_tool_pan, &B::clicked, [this] { _tool_pan(); });
  on(ui_->btn_tool_wavelength, &B::clicked, [this] { _tool_wavelength(); });
  on(ui_->btn_tool_fwhm, &B::clicked, [this] { _tool_fwhm(); });
  on(ui_->btn_tool_reset, &B::clicked, [this] { _tool_reset(); });
  on(ui_->btn_tool_ymax, &B::clicked, [this] { _tool_ymax(); });
  on(ui_->btn_tool_max, &B::clicked, [this] { _tool_max(); });

  // Spectrum list.
  on(ui_->list_spectra, &QListWidget::currentRowChanged, [this](int r) { _on_spectrum_selected(r); });
  on(ui_->list_spectra, &QListWidget::itemDoubleClicked, [this](QListWidgetItem*) { _rename_spectrum(); });
  on(ui_->list_spectra, &QWidget::customContextMenuRequested,
     [this](const QPoint& p) { _show_spectrum_context_menu(p); });
  ui_->list_spectra->setContextMenuPolicy(Qt::CustomContextMenu);
  on(ui_->btn_select_all, &B::clicked, [this] { _select_all(); });
  on(ui_->btn_invert, &B::clicked, [this] { _invert_selection(); });
  on(ui_->btn_delete_selected, &B::clicked, [this] { _delete_selected(); });
  on(ui_->btn_save_selected, &B::clicked, [this] { _save_selected_csv(); });
  on(ui_->btn_live_eye, &B::clicked, [this] { _toggle_live_eye(); });
  style_live_eye();

  // Tabs, view modes and pipeline switches.
  on(ui_->tab_spectrum_view, &QTabBar::currentChanged, [this](int i) { _on_spectrum_tab_changed(i); });
  on(ui_->tab_spectrum_view, &QTabBar::tabCloseRequested, [this](int i) {
    // Closing a mode tab returns to the raw view; its dialogs arrive later.
    if (i <= 0) return;
    ui_->tab_spectrum_view->removeTab(i);
  });
  on(ui_->btn_view_raw, &B::clicked, [this] { _set_signal_mode("direct"); });
  on(ui_->btn_view_smooth, &B::clicked, [this] { _set_signal_mode("background"); });
  on(ui_->chk_irr, &QCheckBox::toggled, [this](bool) { _on_algo_changed(); });
  on(ui_->chk_stitch, &QCheckBox::toggled, [this](bool) { _on_algo_changed(); });
  on(ui_->chk_noise_reduce, &QCheckBox::toggled, [this](bool) { _on_algo_changed(); });
  on(ui_->btn_noise_capture, &B::clicked, [this] { _on_noise_capture(); });
  on(ui_->spin_noise_frames, qOverload<int>(&QSpinBox::valueChanged), [this](int) { _push_noise_params(); });
  on(ui_->chk_noise_sigma, &QCheckBox::toggled, [this](bool) { _push_noise_params(); });
  on(ui_->chk_noise_rolling, &QCheckBox::toggled, [this](bool) { _push_noise_params(); });
  on(ui_->spin_avg, qOverload<int>(&QSpinBox::valueChanged), [this](int n) { _on_avg_changed(n); });
}

void MainWindow::_connect_manager() {
  if (!_manager) return;
  AppManager* m = _manager;
  connect(m, &AppManager::frame_ready, this, &MainWindow::_on_frame_ready);
  connect(m, &AppManager::peak_updated, this, &MainWindow::_on_peak_updated);
  connect(m, &AppManager::acquisition_stopped, this, &MainWindow::_on_acquisition_stopped);
  connect(m, &AppManager::error_occurred, this, &MainWindow::_on_error);
  connect(m, &AppManager::plugin_finished, this, &MainWindow::_on_plugin_finished);
  connect(m, &AppManager::raman_state_changed, this, &MainWindow::_on_raman_state);
  connect(m, &AppManager::noise_status_changed, this, &MainWindow::_on_noise_status);
  // Automatic integration mirrors its choice into the channel's spin box
  // without sending it back to the driver.
  connect(m, &AppManager::auto_integration_changed, this, [this](int cid, double ms) {
    if (QSpinBox* s = channel_spin(cid)) {
      const QSignalBlocker block(s);
      s->setValue(static_cast<int>(std::lround(ms)));
    }
  });
}

void MainWindow::attach_manager(AppManager* manager) {
  _manager = manager;
  _connect_manager();
  stop_device_polling();
  _start_device_polling();
}

void MainWindow::start_device_polling() {
  stop_device_polling();
  _start_device_polling();
}

void MainWindow::_start_device_polling() {
  _poll_thread = new DevicePollingThread(pipe_client(), this);
  connect(_poll_thread, &DevicePollingThread::devices_changed, this,
          [this](const DeviceList& d) { _on_devices_changed(d); });
  _poll_thread->start();
}

void MainWindow::stop_device_polling() {
  if (!_poll_thread) return;
  _poll_thread->stop();
  if (!_poll_thread->isRunning()) {
    _poll_thread->deleteLater();
    _poll_thread = nullptr;
  }
}

bool MainWindow::is_device_polling() const { return _poll_thread && _poll_thread->isRunning(); }

// ---------------------------------------------------------------- acquisition

void MainWindow::_set_acquiring(bool acquiring) {
  ui_->btn_single->setEnabled(!acquiring);
  ui_->btn_continuous->setEnabled(!acquiring);
  ui_->action_single->setEnabled(!acquiring);
  ui_->action_continuous->setEnabled(!acquiring);
  ui_->btn_stop->setEnabled(acquiring);
  ui_->action_stop->setEnabled(acquiring);
  if (acquiring)
    _acquiring_device_watch->start();
  else
    _acquiring_device_watch->stop();
}

void MainWindow::_watch_devices_while_acquiring() {
  // Reads the client's cached channel list only, as the polling thread does.
  const DeviceList now = DevicePollingThread::query(pipe_client().get());
  if (now == _connected_devices) return;
  _on_devices_changed(now);
  if (_poll_thread) _poll_thread->resync();
}

bool MainWindow::_is_acquiring_now() const {
  if (!_manager) return false;
  try {
    return _manager->is_acquiring();
  } catch (...) {
    return false;
  }
}

void MainWindow::_single_acquire() {
  if (!_manager) {
    set_status("AppManager 未初始化");
    return;
  }
  _drop_live_frozen();
  _refresh_spectrum_list();
  if (_poll_thread) _poll_thread->pause();
  _manager->start_acquisition();
  // A failed start is reported through error_occurred and leaves the manager
  // idle; keep the buttons usable then.
  _set_acquiring(_manager->is_acquiring());
  if (!_manager->is_acquiring()) {
    if (_poll_thread) _poll_thread->resume();
    return;
  }
  set_status("单次采集中...");
  _single_mode = true;
}

void MainWindow::_continuous_acquire() {
  if (!_manager) {
    set_status("AppManager 未初始化");
    return;
  }
  _drop_live_frozen();
  _refresh_spectrum_list();
  _single_mode = false;
  if (_poll_thread) _poll_thread->pause();
  _manager->start_acquisition();
  _set_acquiring(_manager->is_acquiring());
  if (!_manager->is_acquiring()) {
    if (_poll_thread) _poll_thread->resume();
    return;
  }
  set_status("连续采集中...");
  if (ui_->chk_auto_it->isChecked()) {
    try {
      _manager->start_auto_integration(ui_->spin_auto_it_interval->value());
    } catch (const std::exception& e) {
      _on_error(QString::fromStdString(e.what()));
    }
  }
}

void MainWindow::_stop_acquire() {
  if (!_manager) return;
  _manager->stop_acquisition();
  if (_poll_thread) _poll_thread->resume();
}

void MainWindow::_on_acquisition_stopped() {
  _set_acquiring(false);
  _frame_timer->stop();
  _pending_channels.reset();
  if (_manager) {
    try {
      if (_manager->is_auto_integration_active()) _manager->stop_auto_integration();
    } catch (...) {
    }
  }
  _freeze_live_into_list();
  set_status("采集已停止");
}

void MainWindow::_on_frame_ready(const FramePtr& frame) {
  if (!frame || frame->empty()) return;
  _live_channels = frame;
  const SpecChannel& first = frame->front();
  _live_wl = first.wl;
  _live_int = first.intensities;
  _live_wl_nm = first.wl_nm;
  if (_single_mode) {
    _single_mode = false;
    _pending_channels.reset();
    _replot_live_multi(*frame);
    if (_manager) _manager->stop_acquisition();
    if (_poll_thread) _poll_thread->resume();
    return;
  }
  _pending_channels = frame;
  if (!_frame_timer->isActive()) _frame_timer->start();
}

void MainWindow::_on_coalesce_tick() {
  if (!_pending_channels) {
    _frame_timer->stop();
    return;
  }
  const FramePtr frame = std::move(_pending_channels);
  _pending_channels.reset();
  _replot_live_multi(*frame);
}

// ---------------------------------------------------------------- drawing

void MainWindow::_apply_plot_style() { plot()->apply_style(_get_xlabel(), _get_ylabel()); }

void MainWindow::_draw_empty_plot() {
  PlotWidget* p = plot();
  p->clear_axes();
  p->apply_style(QString(), QString());
  for (QCPAxis* ax : {p->xAxis, p->yAxis}) {
    ax->setTickLabelColor(QColor("#888888"));
    ax->setTickPen(QPen(QColor("#888888")));
    ax->setSubTickPen(QPen(QColor("#888888")));
  }
  p->set_axis_labels("波长 (nm)", _get_ylabel(), QColor("#888888"));
  auto* t = p->add_centered_text("采集后此处显示谱线图\n\n打开 CSV 文件或开始采集", QColor("#666666"), 13);
  t->setObjectName("empty_plot_text");
  p->draw_now();
  ++_redraw_count;
}

void MainWindow::finish_plot(bool legend) {
  PlotWidget* p = plot();
  if (_user_zoomed && _locked_xlim && _locked_ylim)
    p->set_limits(*_locked_xlim, *_locked_ylim);
  else
    p->autoscale();
  bool has_legend_items = false;
  for (int i = 0; i < p->graphCount(); ++i)
    if (p->legend->hasItemWithPlottable(p->graph(i))) has_legend_items = true;
  p->show_legend(legend && has_legend_items);
  p->draw_now();
  ++_redraw_count;
}

namespace {

bool is_rta(const QString& mode) { return mode == "R" || mode == "T" || mode == "A"; }

// Keeps the points with lo <= x (only when lo > 0) and x <= hi.
void truncate_xy(std::vector<double>& x, std::vector<double>& y, double lo, double hi) {
  std::vector<double> nx, ny;
  const size_t n = std::min(x.size(), y.size());
  nx.reserve(n);
  ny.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (lo > 0 && !(x[i] >= lo)) continue;
    if (!(x[i] <= hi)) continue;
    nx.push_back(x[i]);
    ny.push_back(y[i]);
  }
  x.swap(nx);
  y.swap(ny);
}

}  // namespace

void MainWindow::_replot_live_multi(const Frame& channels) {
  PlotWidget* p = plot();
  p->clear_axes();
  _apply_plot_style();
  const bool irr_trunc = _irr_xmax > 0 && current_tab_text() == "辐照谱";
  const bool acquiring = _is_acquiring_now();
  if (_live_visible && acquiring) {
    for (size_t i = 0; i < channels.size(); ++i) {
      const SpecChannel& ch = channels[i];
      std::vector<double> y = _transform_live_channel(ch.channel_id, ch.wl, ch.intensities);
      const auto xs = _x_arr(ch.wl, ch.wl_nm);
      std::vector<double> x(xs.begin(), xs.end());
      if (irr_trunc) truncate_xy(x, y, _irr_xmin, _irr_xmax);
      p->add_curve(x, y, QColor(display::LIVE_COLORS[i % 4]), 0.9,
                   QString("通道%1").arg(ch.channel_id));
    }
  }
  if (!is_rta(_view_mode)) {
    _plot_visible_snapshots();
    if (_peak_line_pct > 0 && !acquiring) {
      std::vector<int> vis;
      for (size_t i = 0; i < _spectra.size(); ++i)
        if (_spectra[i].data.visible) vis.push_back(static_cast<int>(i));
      _draw_peak_line_for_spectrum(vis);
    }
    if (_live_visible && acquiring) draw_live_peak_extras();
  }
  finish_plot(true);
}

void MainWindow::draw_live_peak_extras() {
  if (!_latest_peak || !(_latest_peak->intensity > 0)) return;
  PlotWidget* p = plot();
  const PeakResult& pk = *_latest_peak;
  const QColor red("#FF6B6B");
  p->add_marker(pk.wl_nm, pk.intensity, QCPScatterStyle::ssTriangleInverted, 8, red, Qt::white, 0.8);
  AnnotationStyle st;
  st.color = red;
  st.edge = red;
  st.size_pt = 8;
  p->add_annotation(pk.wl_nm, pk.intensity, 10, 12,
                    QString("Peak=%1nm (%2)").arg(pk.wl_nm, 0, 'f', 2).arg(pk.intensity, 0, 'f', 2), st);
  if (!(_peak_line_pct > 0) || !_live_wl || !_live_int) return;
  try {
    const double pct = _peak_line_pct;
    const std::vector<double> pcts{pct};
    const auto lines = calc_peak_lines(*_live_wl, *_live_int, pk, pcts);
    if (lines.empty() || lines.front().wl_intersects.empty()) return;
    const auto& line = lines.front();
    const QColor orange("#FFA500");
    p->add_hline(line.intensity_value, orange, 0.8, 0.8, Qt::DashLine);
    for (double wx : line.wl_intersects) p->add_vline(wx, orange, 0.6, 0.6, Qt::DotLine);
    QString text = QString("%1%线 (%2)").arg(pct, 0, 'f', 0).arg(line.intensity_value, 0, 'f', 2);
    if (line.wl_intersects.size() >= 2) {
      const auto bw = calc_band_width_at_percentage(*_live_wl, *_live_int, pk, pct);
      text += QString("\nΔλ=%1nm [%2~%3]")
                  .arg(bw.delta_wl, 0, 'f', 2)
                  .arg(bw.wl_lower, 0, 'f', 1)
                  .arg(bw.wl_upper, 0, 'f', 1);
    }
    AnnotationStyle ls;
    ls.color = orange;
    ls.edge = orange;
    ls.align = Qt::AlignLeft | Qt::AlignTop;
    p->add_annotation(line.wl_intersects.front(), line.intensity_value, 10, -18, text, ls);
  } catch (...) {
    // The peak line is an aid; a failure only skips it.
  }
}

void MainWindow::_replot_live(std::span<const double> wl, std::span<const double> y) {
  PlotWidget* p = plot();
  p->clear_axes();
  _apply_plot_style();
  const std::vector<double> ty = _transform_live_channel(0, wl, y);
  p->add_curve(_x_arr(wl, _live_wl_nm), ty, QColor("#4A90D9"), 0.9, "实时");
  if (!is_rta(_view_mode)) _plot_visible_snapshots();
  finish_plot(true);
}

void MainWindow::_replot_current_view() {
  if (_live_channels && !_live_channels->empty())
    _replot_live_multi(*_live_channels);
  else if (_live_wl && _live_int)
    _replot_live(*_live_wl, *_live_int);
  else
    _replot_all();
}

// ---------------------------------------------------------------- read-outs

void MainWindow::_on_peak_updated(const PeakResult& peak) {
  _latest_peak = peak;
  set_status(QString("实时峰：%1 nm  强度：%2").arg(peak.wl_nm, 0, 'f', 2).arg(peak.intensity, 0, 'f', 0));
}

void MainWindow::_on_error(const QString& msg) { set_status("错误：" + msg); }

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
  set_status(QString("插件 [%1] 完成：%2").arg(plugin_id, summary));
}

void MainWindow::_on_raman_state(const QString& state) { set_status("拉曼状态：" + state); }

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The control pane scrolls vertically only, so it must be as wide as its
  // widgets need; their sizes are known once the style has been applied.
  const int need = ui_->control_panel->minimumSizeHint().width() +
                   ui_->control_scroll->verticalScrollBar()->sizeHint().width() +
                   2 * ui_->control_scroll->frameWidth();
  if (ui_->control_scroll->minimumWidth() < need) ui_->control_scroll->setMinimumWidth(need);
}

// ---------------------------------------------------------------- closing

void MainWindow::closeEvent(QCloseEvent* event) {
  if (_manager && _is_acquiring_now()) _manager->stop_acquisition();
  if (_poll_thread && _poll_thread->isRunning()) _poll_thread->stop();
  if (_manager) {
    try {
      _manager->save_settings();
    } catch (...) {
      // Closing must not fail because the settings could not be written.
    }
  }
  event->accept();
}

}  // namespace bl
