// brightlane-cli acquire: headless acquisition through the real pipe client
// and manager, one JSON line per processed frame.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "acquire_app.h"
#include "acquire_options.h"
#include "acquisition_watch.h"
#include "cli_registry.h"
#include "common/error_text.h"
#include "common/json.h"
#include "device_wait.h"
#include "frame_sink.h"
#include "frame_writer.h"
#include "interrupt.h"
#include "launched_driver.h"
#include "manager/applied_corrections.h"
#include "manager/core_builder.h"
#include "manager/driver_launcher.h"
#include "manager/pipe_client.h"
#include "raman/raman_session.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_continuous_save.h"

namespace {

using bl::Json;

// The pipeline configuration the options ask for; the manager has not started
// acquiring yet.
void configure_pipeline(bl::AppManager& manager, const blcli::AcquireOptions& o) {
  bl::AlgoFlags flags;
  if (o.bg) flags.bg = true;
  if (o.irr_on) flags.irr = true;
  if (o.stitch) {
    flags.stitch = true;
    manager.set_stitch_config(bl::StitchConfig{});
  }
  manager.set_algo_flags(flags);
  if (o.avg) manager.set_avg_count(*o.avg);
  for (const auto& [channel, level] : o.smooth) manager.set_channel_smooth_level(channel, level);
  for (const auto& [table, name] : o.irr_tables) manager.set_irr_data(table, name);
  if (o.drift_ref) manager.set_drift_reference(o.drift_ref);
  if (o.noise_given || o.noise_capture) manager.set_noise_params(o.noise);
  if (o.noise_capture) manager.start_noise_capture();
  if (o.dark_capture) manager.start_dark_capture(*o.dark_capture);
  if (o.raman_laser_nm) {
    auto session = manager.module_as<bl::RamanSession>("raman_session");
    session->set_laser(*o.raman_laser_nm, 100.0);
    session->skip_background();
    if (o.raman_si_frame)
      session->calibrate_from_si(o.raman_si_frame->wavelengths, o.raman_si_frame->intensities);
    session->confirm_calibration(/*skip=*/!o.raman_si_frame);
    manager.set_raman_active(true);
  }
}

std::vector<int> client_ids(const bl::AppManager& manager) {
  const auto client = manager.pipe_client();
  return client ? client->connected_channels() : std::vector<int>{};
}

// Exit codes besides 0 and 1: no device or no frames for --timeout seconds;
// a run that ended without all its data safely written or with a hole in
// the series; and 128 + the signal for Ctrl-C / SIGTERM.
constexpr int kExitNoData = 3;
constexpr int kExitIncomplete = 4;

// Samples waiting for the writer at most: about 0.3 s of two 2048 + 512
// pixel channels at 5 kHz, so a short stall of the disk costs nothing and a
// disk that cannot keep up costs frames, counted, not all the memory.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;

// The channels' wavelength axes must fit the dark spectra of --dark, or the
// pipeline would skip the subtraction without a word.
void check_dark_fits(const blcli::AcquireOptions& o, bl::PipeClient& client) {
  const auto ids = client.connected_channels();
  const auto axes = client.channel_axes();
  for (size_t i = 0; i < o.dark_file.size() && i < ids.size(); ++i) {
    const auto it = axes.find(ids[i]);
    const size_t pixels = it != axes.end() ? it->second.size() : 0;
    if (o.dark_file[i].intensities.size() != pixels) {
      throw bl::InvalidArgument("暗背景第 " + std::to_string(i + 1) + " 条谱线有 " +
                                std::to_string(o.dark_file[i].intensities.size()) + " 点，通道 " +
                                std::to_string(ids[i]) + " 有 " + std::to_string(pixels) + " 点，无法扣除");
    }
  }
}

int run_acquire(const std::vector<std::string>& args) {
  if (blcli::has_flag(args, "--app")) return blcli::run_acquire_from_app(args);
  // Everything is read and checked before a driver is launched or a device
  // is touched, so a bad option fails here with its own message.
  const blcli::AcquireOptions o = blcli::parse_acquire_options(args);
  blcli::catch_interrupts();
  // Lines go to NAME.partial beside --out; NAME itself is replaced only by
  // a run that ends in order with frames to put in its place.
  blcli::FrameSink sink(o.out_path);

  const blcli::LaunchedDriver driver(o.launch_driver, o.pipe);

  bl::CoreBuildOptions build;
  build.pipe_name = o.pipe;
  build.settings_path = o.settings_path;
  std::unique_ptr<bl::AppManager> manager = bl::build_manager(build);
  configure_pipeline(*manager, o);

  // frame_ready is emitted on the pipe reader thread and handled right there:
  // the frame goes into the writer's bounded queue, so this thread's event
  // loop never fills with frames and a signal is seen within one poll
  // whatever the rate.
  const bool multi = !o.multi_dir.empty();
  std::unique_ptr<blcli::FrameWriter> writer;
  // The corrections the frames went through (and what each dark was taken
  // under) go with the first line; the manager's getters are safe from the
  // writer's thread.
  blcli::FrameLineWriter line_writer(o.axes_once, o.color);
  line_writer.with_provenance(
      [m = manager.get()] { return bl::corrections_json(bl::applied_corrections(*m)); });
  if (!multi)
    writer = std::make_unique<blcli::FrameWriter>(sink, std::move(line_writer), o.frames, kMaxQueuedBytes);
  QObject gui_thread_context;
  std::atomic<bool> started{false};
  std::mutex watch_mu;  // the watch sees frames on the reader thread, the rest here
  blcli::AcquisitionWatch watch(o.timeout_s);
  if (writer) {
    QObject::connect(
        manager.get(), &bl::AppManager::frame_ready, &gui_thread_context,
        [&](bl::FramePtr frame) {
          if (!started.load() || !frame) return;
          if (!writer->offer(frame)) return;
          std::lock_guard lk(watch_mu);
          watch.on_frame(frame->empty() ? 0.0 : frame->front().integration_ms);
        },
        Qt::DirectConnection);
  }
  // A driver error before the requested network spectrometer joined is the
  // answer to its connect: the run does not start without it.
  const bool want_net = !o.net_sp_ip.empty();
  std::string net_refusal;
  QObject::connect(manager.get(), &bl::AppManager::error_occurred, [](const QString& msg) {
    std::cerr << blcli::AcquisitionWatch::time_prefix() << msg.toStdString() << std::endl;
  });
  QObject::connect(manager.get(), &bl::AppManager::error_occurred, &gui_thread_context,
                   [&](const QString& msg) {
                     if (want_net && !started && net_refusal.empty()) net_refusal = msg.toStdString();
                   });
  auto net_connect = [&](const std::string& local_ip) {
    manager->request_net_connect(local_ip, bl::PipeClient::DEFAULT_NET_PORT, o.net_sp_ip, o.net_sp_port);
  };
  if (want_net && !o.net_local_ip.empty()) net_connect(o.net_local_ip);
  if (want_net && o.net_local_ip.empty()) {
    // The first address the driver lists is the local side of the link.
    QObject::connect(manager.get(), &bl::AppManager::net_local_ips_found, &gui_thread_context,
                     [&, asked = false](const QStringList& ips) mutable {
                       if (asked) return;
                       asked = true;
                       for (const QString& ip : ips)
                         if (!ip.trimmed().isEmpty()) return net_connect(ip.trimmed().toStdString());
                       net_refusal = "驱动没有列出本机 IP，请用 --net-local 指定";
                     });
    manager->request_net_local_ips();
  }
  auto net_joined = [&] {
    for (int id : client_ids(*manager))
      if (bl::is_network_channel(id)) return true;
    return false;
  };

  // Wait for the devices, then configure and start; then watch the run.
  auto client = manager->pipe_client();
  QTimer poll;
  poll.setInterval(20);
  QElapsedTimer since;
  since.start();
  int interrupted = 0;
  long long multi_taken = -1;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (const int sig = blcli::interrupt_signal()) {
      interrupted = sig;
      QCoreApplication::exit(blcli::interrupt_exit_code(sig));
      return;
    }
    if (writer && !writer->failure().empty()) {
      QCoreApplication::exit(1);
      return;
    }
    if (writer && writer->done()) {
      QCoreApplication::exit(0);
      return;
    }
    if (!started) {
      if (!net_refusal.empty()) {
        std::cerr << "网口光谱仪 " << o.net_sp_ip << ":" << o.net_sp_port << " 未连接：" << net_refusal
                  << std::endl;
        QCoreApplication::exit(1);
        return;
      }
      // Started once, when every device of the driver's list has connected
      // (and the network spectrometer asked for has joined): a start after
      // the first answer gives frames of that channel alone, and the client
      // starts the stream a second time when the others come. After the
      // time-out the run goes on with the USB channels it has.
      const bool any = client->is_connected() && !client->connected_channels().empty();
      const bool waited_out = since.elapsed() > o.timeout_s * 1000.0;
      const bool net_ready = !want_net || net_joined();
      if (any && net_ready && (client->all_devices_connected() || waited_out)) {
        if (!client->all_devices_connected())
          std::cerr << blcli::missing_devices_message(*client, o.timeout_s) << std::endl;
        started.store(true);
        // Nothing may leave a slot by an exception: the event loop would
        // swallow it. A start that fails ends the command with its reason.
        try {
          check_dark_fits(o, *client);
          const auto ids = client->connected_channels();
          for (size_t i = 0; i < o.dark_file.size() && i < ids.size(); ++i) {
            // A dark file written with its conditions keeps them.
            std::optional<bl::CorrectionConditions> cond;
            if (const auto& d = o.dark_file[i].device_info; d && !d->dark_conditions.empty())
              cond = bl::parse_conditions(d->dark_conditions);
            manager->set_dark(ids[i], o.dark_file[i].intensities, cond);
          }
          if (o.integration_ms) client->set_integration(*o.integration_ms);
          if (o.auto_integration_s) manager->start_auto_integration(*o.auto_integration_s);
          if (multi) {
            bl::MultiAcquireConfig cfg;
            cfg.output_dir = o.multi_dir;
            if (o.per_file) cfg.per_file = *o.per_file;
            cfg.disk_min_mb = o.disk_min_mb;
            cfg.mode = bl::MultiAcquireMode::COUNT;
            cfg.target_count = o.frames;
            manager->start_multi_acquire(cfg);
          } else {
            manager->start_acquisition();
          }
          std::lock_guard lk(watch_mu);
          watch.start();
        } catch (const std::exception& e) {
          std::cerr << bl::error_text(e) << std::endl;
          QCoreApplication::exit(1);
        }
      } else if (waited_out) {
        if (want_net && client->is_connected())
          std::cerr << "在 " << o.timeout_s << " 秒内网口光谱仪 " << o.net_sp_ip << ":" << o.net_sp_port
                    << " 没有连接上" << std::endl;
        else
          std::cerr << blcli::no_device_message(*client, o.timeout_s) << std::endl;
        QCoreApplication::exit(kExitNoData);
      }
      return;
    }
    std::lock_guard lk(watch_mu);
    watch.on_connection(client->is_connected());
    if (multi) {
      // Multi-acquisition publishes no frame_ready; the saver's count shows
      // whether frames still come.
      const long long taken = manager->multi_acquire_progress().value("acquired", 0LL);
      if (taken != multi_taken) {
        multi_taken = taken;
        watch.on_activity();
      }
      if (!manager->is_multi_acquire_active()) {
        QCoreApplication::exit(0);
        return;
      }
    }
    if (watch.silent_too_long()) {
      std::cerr << blcli::AcquisitionWatch::time_prefix() << "已 " << o.timeout_s
                << " 秒没有收到光谱帧，采集中止" << std::endl;
      QCoreApplication::exit(kExitNoData);
    }
  });
  poll.start();
  int rc = QCoreApplication::exec();
  poll.stop();
  if (interrupted)
    std::cerr << blcli::AcquisitionWatch::time_prefix() << "收到中断信号，停止采集并保存已采集的数据"
              << std::endl;

  // Stop first, so nothing more arrives; then everything taken is written.
  std::string write_failure;
  const bool ran = started.load();
  if (multi) {
    bl::Json stats = manager->stop_multi_acquire();
    stats["connection_losses"] = watch.connection_losses();
    try {
      if (ran) sink.write_line(stats.dump() + "\n");
    } catch (const std::exception& e) {
      write_failure = bl::error_text(e);
    }
    const std::string error = stats.value("error", std::string());
    if (!error.empty()) std::cerr << error << std::endl;
    const bool complete = stats.value("stop_reason", std::string()) == "次数达到" &&
                          stats.value("lost", 0LL) == 0 && stats.value("write_failures", 0LL) == 0;
    if (rc == 0 && ran && !complete) {
      std::cerr << "采集未完整保存：" << stats.value("stop_reason", std::string()) << "，已保存 "
                << stats.value("saved", 0LL) << " 帧，丢失 " << stats.value("lost", 0LL) << " 帧"
                << std::endl;
      rc = kExitIncomplete;
    }
  } else {
    manager->stop_acquisition();
    started.store(false);
    writer->finish();
    write_failure = writer->failure();
    if (ran) {
      bl::Json stats = watch.statistics();
      stats["written"] = writer->written();
      stats["dropped"] = writer->dropped();
      stats["driver_skipped"] = writer->driver_skipped();
      std::cerr << "统计：" << stats.dump() << std::endl;
    }
    if (writer->dropped() > 0) {
      std::cerr << "输出跟不上采集速度，丢弃了 " << writer->dropped() << " 帧" << std::endl;
      if (rc == 0) rc = kExitIncomplete;
    }
  }
  if (rc == 0 && watch.connection_losses() > 0) {
    std::cerr << "采集期间与驱动的连接中断了 " << watch.connection_losses() << " 次，数据不连续" << std::endl;
    rc = kExitIncomplete;
  }
  if (!write_failure.empty()) {
    std::cerr << write_failure << std::endl;
    if (rc == 0 || rc == kExitIncomplete) rc = 1;
    const std::string kept = sink.keep_partial();
    if (!kept.empty())
      std::cerr << "采集未正常结束，已写入的 " << sink.lines() << " 帧保存在 " << kept << std::endl;
  } else {
    try {
      sink.finish();
    } catch (const std::exception& e) {
      std::cerr << bl::error_text(e) << std::endl;
      const std::string kept = sink.keep_partial();
      if (!kept.empty())
        std::cerr << "采集未正常结束，已写入的 " << sink.lines() << " 帧保存在 " << kept << std::endl;
      rc = 1;
    }
  }
  manager.reset();
  return rc;
}

const char* const ACQUIRE_OPTIONS =
    "--pipe NAME --frames N --integration MS --launch-driver --out FILE --axes every|once --timeout S [--avg "
    "N --bg --dark FILE "
    "--dark-capture N --smooth CH:LEVEL --noise-capture N --noise-sigma-k K --noise-rolling M --drift-ref "
    "FILE "
    "--multi-acquire DIR --per-file N --disk-min-mb MB --auto-integration S --irr FILE --irr-on --stitch "
    "--color "
    "--raman-laser NM --raman-si-frame FILE --settings FILE --net-connect IP --net-port P --net-local IP]";
const char* const ACQUIRE_APP_USAGE =
    "\n  或：brightlane-cli acquire --app [--frames N] [--rate HZ] [--out FILE] [--timeout S] [--pipe NAME]\n"
    "  从运行中的窗口取帧（由窗口决定处理设置，不占用光谱仪）";

// Every option run_acquire reads must be listed here: anything else is refused before the driver starts.
const blcli::Registrar reg("acquire", std::string("acquire frames through the driver: ") + ACQUIRE_OPTIONS,
                           {std::string("用法：brightlane-cli acquire ") + ACQUIRE_OPTIONS +
                                ACQUIRE_APP_USAGE,
                            {"--pipe",          "--frames",        "--integration",
                             "--out",           "--axes",          "--timeout",
                             "--avg",           "--dark",          "--dark-capture",
                             "--smooth",        "--noise-capture", "--noise-sigma-k",
                             "--noise-rolling", "--drift-ref",     "--multi-acquire",
                             "--per-file",      "--disk-min-mb",   "--auto-integration",
                             "--irr",           "--raman-laser",   "--raman-si-frame",
                             "--settings",      "--net-connect",   "--net-port",
                             "--net-local",     "--rate"},
                            {"--launch-driver", "--bg", "--irr-on", "--stitch", "--color", "--app"}},
                           run_acquire);

}  // namespace
