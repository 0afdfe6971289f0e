// The multi-acquire dialog: parameter checks, start and stop through the
// manager, the progress poll, the result, and the time series with its trend.
#include "multi_acquire_dialog.h"

#include <qcustomplot.h>
#include <spdlog/spdlog.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <charconv>
#include <cmath>

#include "common/durable_file.h"
#include "common/errors.h"
#include "manager/app_manager.h"
#include "manager/frame_pipeline.h"
#include "manager/pipe_client.h"
#include "plot_widget.h"
#include "prompter.h"
#include "spectrum_ops/multi_acquire_saver.h"
#include "spectrum_ops/time_series_recorder.h"
#include "ui_multi_acquire_dialog.h"

namespace bl {

namespace {

const QString kTitle = "多功能采集";

// A value of a statistics map as the messages show it: integers as they are,
// other numbers with at least one decimal (12.0, 3.5), a missing value as 0.
QString stat_text(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key)) return "0";
  const Json& v = map.at(key);
  if (v.is_number_integer() || v.is_number_unsigned()) return QString::number(v.get<long long>());
  if (v.is_number_float()) {
    // The free space is unknown when the volume could not be asked.
    if (!std::isfinite(v.get<double>())) return "未知";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v.get<double>());
    QString s = QString::fromLatin1(buf, static_cast<int>(res.ptr - buf));
    if (!s.contains('.') && !s.contains('e')) s += ".0";
    return s;
  }
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return "0";
}

QString text_of(const Json& map, const char* key, const QString& fallback) {
  if (map.is_object() && map.contains(key) && map.at(key).is_string()) {
    const QString s = QString::fromStdString(map.at(key).get<std::string>());
    if (!s.isEmpty()) return s;
  }
  return fallback;
}

QString what(const std::exception& e) {
  return QString::fromUtf8(e.what());
}

}  // namespace

MultiAcquireDialog::MultiAcquireDialog(QWidget* parent, AppManager* manager, Prompter* prompter)
    : QDialog(parent),
      ui_(std::make_unique<Ui::MultiAcquireDialog>()),
      manager_(manager),
      prompter_(prompter) {
  ui_->setupUi(this);
  setModal(false);
  if (!prompter_) {
    own_prompter_ = std::make_unique<Prompter>();
    prompter_ = own_prompter_.get();
  }
  const QDateTime now = QDateTime::currentDateTime();
  ui_->dt_start->setDateTime(now);
  ui_->dt_end->setDateTime(now.addSecs(3600));
  ui_->lbl_progress->setVisible(false);

  trend_ = new QCustomPlot(ui_->trend_holder);
  trend_->setObjectName("plot_trend");
  ui_->trend_holder->layout()->addWidget(trend_);
  trend_->addGraph();
  trend_->graph(0)->setPen(QPen(QColor("#1f77b4"), 1.6));
  trend_->graph(0)->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 5));
  trend_->xAxis->setLabel("时间 (s)");
  const QFont tick_font = plot_style::plot_font(8);
  const QFont label_font = plot_style::plot_font(9);
  for (QCPAxis* axis : {trend_->xAxis, trend_->yAxis}) {
    axis->setTickLabelFont(tick_font);
    axis->setLabelFont(label_font);
  }
  _reset_trend();

  timer_.setInterval(POLL_MS);
  connect(ui_->combo_mode, &QComboBox::currentIndexChanged, this, &MultiAcquireDialog::_on_mode_changed);
  connect(ui_->btn_browse, &QPushButton::clicked, this, &MultiAcquireDialog::_choose_dir);
  connect(ui_->btn_start, &QPushButton::clicked, this, &MultiAcquireDialog::_start);
  connect(ui_->btn_stop, &QPushButton::clicked, this, &MultiAcquireDialog::_stop);
  connect(&timer_, &QTimer::timeout, this, &MultiAcquireDialog::_poll_progress);
  // The limit not chosen is greyed out, so it is clear which one ends the run.
  auto limit_changed = [this](int index) {
    ui_->spin_ts_duration->setEnabled(index == 0);
    ui_->spin_ts_points->setEnabled(index == 1);
  };
  connect(ui_->combo_ts_limit, &QComboBox::currentIndexChanged, this, limit_changed);
  limit_changed(ui_->combo_ts_limit->currentIndex());
  connect(ui_->spin_ts_wavelength, &QDoubleSpinBox::valueChanged, this, [this] {
    if (!running_) _reset_trend();
  });
  connect(ui_->spin_ts_band, &QDoubleSpinBox::valueChanged, this, [this] {
    if (!running_) _reset_trend();
  });
  connect(ui_->combo_ts_trend, &QComboBox::currentIndexChanged, this, [this] {
    if (!running_) _reset_trend();
  });
  _on_mode_changed(ui_->combo_mode->currentIndex());
}

MultiAcquireDialog::~MultiAcquireDialog() {
  // A dialog destroyed with its parent while a run is active still ends the
  // run properly, so the buffered frames reach their files.
  _stop_silently();
}

void MultiAcquireDialog::_on_mode_changed(int index) {
  // The parameter box takes the height of the page shown, not of the largest.
  for (int i = 0; i < ui_->stack_params->count(); ++i)
    ui_->stack_params->widget(i)->setSizePolicy(QSizePolicy::Preferred,
                                                i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
  ui_->stack_params->setCurrentIndex(index);
  ui_->trend_holder->setVisible(index == SEQUENCE);
  adjustSize();
}

void MultiAcquireDialog::_reset_trend() {
  trend_->graph(0)->data()->clear();
  const double wl = ui_->spin_ts_wavelength->value();
  const double band = ui_->spin_ts_band->value();
  const int shown = ui_->combo_ts_trend->currentIndex();
  trend_->yAxis->setLabel(
      shown == TREND_LUX   ? QString("照度 Eᵥ (lx)")
      : shown == TREND_CCT ? QString("相关色温 CCT (K)")
      : band > 0 ? QString("积分 %1–%2 nm").arg(wl - band / 2, 0, 'f', 1).arg(wl + band / 2, 0, 'f', 1)
                 : QString("强度 @ %1 nm").arg(wl, 0, 'f', 1));
  trend_->xAxis->setRange(0, 10);
  trend_->yAxis->setRange(0, 1);
  trend_->replot();
  trend_last_ = 0;
}

void MultiAcquireDialog::_choose_dir() {
  const QString dir = prompter_->existing_directory(this, "选择谱线保存目录", ui_->edit_dir->text());
  if (!dir.isEmpty()) ui_->edit_dir->setText(dir);
}

void MultiAcquireDialog::_set_running(bool running) {
  last_acquired_ = -1;
  acquired_since_.invalidate();
  if (!running) ui_->lbl_progress->setStyleSheet(QString());
  running_ = running;
  ui_->btn_start->setEnabled(!running);
  ui_->combo_mode->setEnabled(!running);
  ui_->btn_browse->setEnabled(!running);
  ui_->stack_params->setEnabled(!running);
  ui_->btn_stop->setEnabled(running);
  emit running_changed(running, ui_->edit_dir->text().trimmed());
}

TimeSeriesConfig MultiAcquireDialog::sequence_config(const QString& dir) const {
  TimeSeriesConfig c;
  c.output_dir = dir.toStdString();
  c.interval_s = ui_->spin_ts_interval->value();
  c.frames_per_point = ui_->spin_ts_average->value();
  if (ui_->combo_ts_limit->currentIndex() == 0)
    c.duration_s = ui_->spin_ts_duration->value();
  else
    c.point_count = ui_->spin_ts_points->value();
  c.trend_wavelength_nm = ui_->spin_ts_wavelength->value();
  c.trend_band_nm = ui_->spin_ts_band->value();
  // Calibrated irradiance: every point also gets its illuminance and CCT.
  if (manager_) {
    const AlgoFlags flags = manager_->algo_flags();
    c.light_metrics = flags.irr.value_or(false) && manager_->has_irr_data();
  }
  // A point may take a long exposure to arrive: the silence that ends the run
  // is never shorter than a few intervals.
  c.frame_timeout_s = std::max(10.0, 3.0 * c.interval_s);
  return c;
}

void MultiAcquireDialog::_start() {
  const int mode = ui_->combo_mode->currentIndex();
  if (!manager_) {
    prompter_->warning(this, kTitle, "AppManager 未初始化。");
    return;
  }
  const QString dir = ui_->edit_dir->text().trimmed();
  if (dir.isEmpty()) {
    prompter_->warning(this, kTitle, "请先选择保存位置。");
    return;
  }
  try {
    // Created with its parents, and proven writable before anything starts.
    ensure_writable_dir(dir.toStdString());
  } catch (const std::exception& e) {
    prompter_->warning(this, kTitle, "保存目录不可用：\n" + what(e));
    return;
  }
  if (mode == SEQUENCE) {
    _start_sequence(dir);
    return;
  }

  MultiAcquireConfig cfg;
  try {
    cfg.output_dir = dir.toStdString();
    if (mode == STREAM) {
      cfg.mode = MultiAcquireMode::SAVE_STREAM;
    } else if (mode == COUNT) {
      const int n = ui_->spin_count->value();
      if (n < 1) {
        prompter_->warning(this, kTitle, "采集次数须 ≥ 1。");
        return;
      }
      cfg.mode = MultiAcquireMode::COUNT;
      cfg.target_count = n;
      cfg.interval_ms = ui_->spin_interval_count->value();
    } else {
      const QDateTime start = ui_->dt_start->dateTime();
      const QDateTime end = ui_->dt_end->dateTime();
      if (!(end > start)) {
        prompter_->warning(this, kTitle, "结束时间须晚于开始时间。");
        return;
      }
      cfg.mode = MultiAcquireMode::TIME_WINDOW;
      cfg.start_time = start;
      cfg.end_time = end;
      cfg.interval_ms = ui_->spin_interval_time->value();
    }
  } catch (const std::exception& e) {
    prompter_->critical(this, kTitle, "配置构建失败：\n" + what(e));
    return;
  }
  try {
    manager_->start_multi_acquire(cfg);
  } catch (const std::exception& e) {
    prompter_->critical(this, kTitle, "启动失败：\n" + what(e));
    return;
  }
  _set_running(true);
  ui_->lbl_progress->setVisible(true);
  ui_->lbl_progress->setText("采集已开始，正在边采边存...");
  timer_.start();
}

void MultiAcquireDialog::_start_sequence(const QString& dir) {
  const TimeSeriesConfig cfg = sequence_config(dir);
  if (ui_->combo_ts_trend->currentIndex() != TREND_SPECTRUM && !cfg.light_metrics) {
    prompter_->warning(this, kTitle,
                       "照度和相关色温只在辐照度模式下记录：请先加载辐照度定标文件并打开辐照度校正。");
    return;
  }
  try {
    validate_time_series_config(cfg);
  } catch (const std::exception& e) {
    prompter_->warning(this, kTitle, what(e));
    return;
  }
  if (manager_->is_multi_acquire_active()) {
    prompter_->critical(this, kTitle, "启动失败：\n多功能采集已在运行");
    return;
  }
  auto recorder = std::make_shared<TimeSeriesRecorder>(cfg);
  // The recorder's writer may outlive the manager after its stop time-out.
  recorder->set_failure_handler(manager_->gated_failure_reporter());
  try {
    recorder->start();
  } catch (const std::exception& e) {
    prompter_->critical(this, kTitle, "启动失败：\n" + what(e));
    return;
  }
  series_ = recorder;
  // Frames are offered on the pipe reader thread, where they are made: the
  // points keep to their interval whatever the window is busy with. Only
  // frames a point needs are converted.
  std::shared_ptr<PipeClient> client = manager_->pipe_client();
  series_frames_ =
      QObject::connect(manager_, &AppManager::frame_ready, [recorder, client](const FramePtr& frame) {
        if (!frame || !recorder->wants_frame()) return;
        TimeSeriesFrame f;
        f.reserve(frame->size());
        for (const SpecChannel& ch : *frame) {
          f.push_back(saved_channel(
              ch, client ? std::optional(client->get_device_info(ch.channel_id)) : std::nullopt));
        }
        recorder->offer(f);
      });
  series_started_acquisition_ = !manager_->is_acquiring();
  series_link_seen_ = client && client->is_connected();
  if (series_started_acquisition_) manager_->start_acquisition();
  _reset_trend();
  _set_running(true);
  ui_->lbl_progress->setVisible(true);
  ui_->lbl_progress->setText(QString("时序采集已开始：每 %1 s 记录一点...").arg(cfg.interval_s));
  timer_.start();
}

void MultiAcquireDialog::_poll_progress() {
  if (!manager_) return;
  if (series_) {
    _poll_sequence();
    return;
  }
  if (!manager_->is_multi_acquire_active()) {
    _stop();
    return;
  }
  const Json p = manager_->multi_acquire_progress();
  QString text = QString("已存 %1 条 / %2 文件 ｜ 用时 %3s ｜ 剩余磁盘 %4 MB")
                     .arg(stat_text(p, "saved"), stat_text(p, "files"), stat_text(p, "elapsed_s"),
                          stat_text(p, "disk_free_mb"));
  // Frames reach the disk a file at a time (1000 columns): without the frames
  // still in memory the count would sit at 0 for the first file's worth.
  const long long waiting = p.value("acquired", 0LL) - p.value("saved", 0LL) - p.value("lost", 0LL);
  if (waiting > 0) text += QString(" ｜ 待写入 %1 条").arg(waiting);
  const QString stalled = _stall_text(p.value("acquired", 0LL));
  if (!stalled.isEmpty()) text += "\n" + stalled;
  ui_->lbl_progress->setStyleSheet(stalled.isEmpty() ? QString() : QString("color: #E84040;"));
  ui_->lbl_progress->setText(text);
}

QString MultiAcquireDialog::_stall_text(long long acquired) {
  if (acquired != last_acquired_ || !acquired_since_.isValid()) {
    last_acquired_ = acquired;
    acquired_since_.start();
  }
  // Acquisition stopped elsewhere (the main window) leaves the run without
  // frames: nothing is recorded from then on.
  if (!manager_->is_acquiring()) return "⚠ 采集已停止：本次运行不再记录任何光谱，请停止后重新开始。";
  double longest = 0.0;
  if (const auto pc = manager_->pipe_client())
    for (int ch : pc->connected_channels()) longest = std::max(longest, pc->commanded_integration_ms(ch));
  const double limit_ms = std::max(stall_floor_ms_, 3.0 * longest + stall_margin_ms_);
  const double quiet = double(acquired_since_.elapsed());
  if (quiet < limit_ms) return {};
  return QString("⚠ 已 %1 秒没有收到新的光谱帧，本次运行没有在记录（请确认光谱仪已连接、采集未被停止）。")
      .arg(quiet / 1000.0, 0, 'f', 0);
}

void MultiAcquireDialog::_poll_sequence() {
  // A lost driver link ends the run at once with that reason, instead of
  // after the silence limit; the points so far are already on disk.
  if (const auto client = manager_->pipe_client()) {
    const bool linked = client->is_connected();
    if (linked) series_link_seen_ = true;
    if (!linked && series_link_seen_) series_->fail("与驱动的连接已断开");
  }
  const std::vector<TrendPoint> fresh = series_->trend_since(trend_last_);
  if (!fresh.empty()) {
    auto data = trend_->graph(0)->data();
    const int shown = ui_->combo_ts_trend->currentIndex();
    for (const TrendPoint& p : fresh) {
      const double v = shown == TREND_LUX ? p.illuminance_lux : shown == TREND_CCT ? p.cct_k : p.value;
      if (std::isfinite(v)) trend_->graph(0)->addData(p.t_s, v);
      trend_last_ = p.index;
    }
    bool found = false;
    const QCPRange x = data->keyRange(found);
    if (found) trend_->xAxis->setRange(0, std::max(x.upper * 1.05, 1.0));
    const QCPRange y = data->valueRange(found);
    if (found) {
      const double pad =
          std::max(std::abs(y.upper - y.lower) * 0.1, std::max(std::abs(y.upper) * 0.01, 1e-9));
      trend_->yAxis->setRange(y.lower - pad, y.upper + pad);
    }
    trend_->replot();
  }
  if (!series_->is_running()) {
    _stop();
    return;
  }
  const Json p = series_->progress();
  QString text = QString("已记录 %1 点 / %2 文件 ｜ 用时 %3s ｜ 剩余磁盘 %4 MB")
                     .arg(stat_text(p, "points"), stat_text(p, "files"), stat_text(p, "elapsed_s"),
                          stat_text(p, "disk_free_mb"));
  if (!fresh.empty() && std::isfinite(fresh.back().value))
    text += QString(" ｜ 最新值 %1").arg(fresh.back().value, 0, 'g', 6);
  ui_->lbl_progress->setText(text);
}

void MultiAcquireDialog::_stop() {
  timer_.stop();
  if (series_) {
    _stop_sequence(true);
    return;
  }
  const Json stats = manager_ ? manager_->stop_multi_acquire() : Json::object();
  _set_running(false);
  const QString reason = text_of(stats, "stop_reason", "用户停止");
  const QString saved = stat_text(stats, "saved"), files = stat_text(stats, "files"),
                elapsed = stat_text(stats, "elapsed_s");
  ui_->lbl_progress->setVisible(true);
  QString label =
      QString("已停止（%1）：共存 %2 条谱线，%3 个文件，用时 %4s。").arg(reason, saved, files, elapsed);
  QString box = QString("停止原因：%1\n已存谱线：%2 条\n生成文件：%3 个\n用时：%4 秒")
                    .arg(reason, saved, files, elapsed);
  // A file that could not be written is said here too: the frames of that
  // file are not in the count above.
  const QString error = text_of(stats, "error", {});
  if (!error.isEmpty()) {
    label += "\n" + error;
    box += "\n错误：" + error;
  }
  ui_->lbl_progress->setText(label);
  prompter_->information(this, "多功能采集完成", box);
}

void MultiAcquireDialog::_stop_sequence(bool show_result) {
  timer_.stop();
  disconnect(series_frames_);
  std::shared_ptr<TimeSeriesRecorder> recorder = std::move(series_);
  series_.reset();
  const Json stats = recorder->stop();
  if (series_started_acquisition_ && manager_ && manager_->is_acquiring()) manager_->stop_acquisition();
  series_started_acquisition_ = false;
  // The last points written before the end still belong on the trend.
  for (const TrendPoint& p : recorder->trend_since(trend_last_)) {
    if (std::isfinite(p.value)) trend_->graph(0)->addData(p.t_s, p.value);
    trend_last_ = p.index;
  }
  trend_->replot();
  _set_running(false);
  if (!show_result) return;
  const QString reason = text_of(stats, "stop_reason", "用户停止");
  const QString points = stat_text(stats, "points"), files = stat_text(stats, "files"),
                elapsed = stat_text(stats, "elapsed_s");
  QString label =
      QString("已停止（%1）：共记录 %2 点，%3 个文件，用时 %4s。").arg(reason, points, files, elapsed);
  QString box = QString("停止原因：%1\n记录点数：%2 点\n生成文件：%3 个\n用时：%4 秒")
                    .arg(reason, points, files, elapsed);
  const QString error = text_of(stats, "error", {});
  if (!error.isEmpty()) {
    label += "\n" + error;
    box += "\n错误：" + error;
  }
  ui_->lbl_progress->setVisible(true);
  ui_->lbl_progress->setText(label);
  prompter_->information(this, "时序采集完成", box);
}

void MultiAcquireDialog::_stop_silently() {
  timer_.stop();
  if (series_) {
    _stop_sequence(false);
    return;
  }
  if (!running_ || !manager_) return;
  // The user closed the window: the run ends and its buffered columns are
  // written; only the box is left out. stop_multi_acquire reports its own
  // failures through error_occurred.
  const Json stats = manager_->stop_multi_acquire();
  spdlog::info("[多功能采集] 窗口关闭，采集已停止：{}", stats.dump());
  _set_running(false);
}

void MultiAcquireDialog::reject() {
  _stop_silently();
  QDialog::reject();
}

}  // namespace bl
