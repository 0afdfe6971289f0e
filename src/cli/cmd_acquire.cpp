// brightlane-cli acquire: headless acquisition through the real pipe client
// and manager, one JSON line per processed frame.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <memory>

#include "acquire_options.h"
#include "cli_registry.h"
#include "common/json.h"
#include "manager/core_builder.h"
#include "manager/driver_launcher.h"
#include "manager/pipe_client.h"
#include "raman/raman_session.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_continuous_save.h"

namespace {

using bl::Json;

Json frame_json(long long seq, const bl::Frame& frame) {
  Json channels = Json::array();
  for (const auto& ch : frame) {
    Json c = Json::object();
    c["channel_id"] = ch.channel_id;
    c["integration_ms"] = ch.integration_ms;
    c["timestamp"] = ch.timestamp;
    c["wl"] = ch.wl;
    c["intensities"] = ch.intensities;
    channels.push_back(std::move(c));
  }
  Json out = Json::object();
  out["seq"] = seq;
  out["channels"] = std::move(channels);
  return out;
}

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
    if (o.raman_si_frame) session->calibrate_from_si(o.raman_si_frame->wavelengths, o.raman_si_frame->intensities);
    session->confirm_calibration(/*skip=*/!o.raman_si_frame);
    manager.set_raman_active(true);
  }
}

int run_acquire(const std::vector<std::string>& args) {
  // Everything is read and checked before a driver is launched or a device
  // is touched, so a bad option fails here with its own message.
  const blcli::AcquireOptions o = blcli::parse_acquire_options(args);

  // A driver launched here is stopped however the command ends.
  struct LaunchedDriver {
    std::unique_ptr<QProcess> process;
    ~LaunchedDriver() { bl::terminate_driver(process.get()); }
  } driver;
  if (o.launch_driver) driver.process = bl::start_driver({}, o.pipe, QCoreApplication::applicationDirPath());

  bl::CoreBuildOptions build;
  build.pipe_name = o.pipe;
  build.settings_path = o.settings_path;
  std::unique_ptr<bl::AppManager> manager = bl::build_manager(build);
  configure_pipeline(*manager, o);

  std::FILE* out = stdout;
  if (!o.out_path.empty()) {
    out = std::fopen(o.out_path.c_str(), "wb");
    if (!out) throw bl::Error("无法写入文件 " + o.out_path);
  }

  // frame_ready is emitted on the pipe reader thread. Received with a context
  // object of this thread, every frame arrives queued on the event loop, so
  // the counters and the output below are touched by this thread alone.
  QObject gui_thread_context;
  long long seq = 0;
  bool started = false;
  const bool multi = !o.multi_dir.empty();
  QObject::connect(manager.get(), &bl::AppManager::frame_ready, &gui_thread_context, [&](bl::FramePtr frame) {
    if (!started || seq >= o.frames) return;
    ++seq;
    const std::string line = frame_json(seq, *frame).dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    if (seq >= o.frames) QCoreApplication::exit(0);
  });
  QObject::connect(manager.get(), &bl::AppManager::error_occurred,
                   [](const QString& msg) { std::cerr << msg.toStdString() << std::endl; });

  // Wait for the devices, then configure and start.
  auto client = manager->pipe_client();
  QTimer poll;
  poll.setInterval(20);
  QElapsedTimer since;
  since.start();
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!started) {
      if (client->is_connected() && client->connected_channels().size() > 0) {
        started = true;
        // Nothing may leave a slot by an exception: the event loop would
        // swallow it. A start that fails ends the command with its reason.
        try {
          const auto ids = client->connected_channels();
          for (size_t i = 0; i < o.dark_file.size() && i < ids.size(); ++i) {
            manager->set_dark(ids[i], o.dark_file[i].intensities);
          }
          if (o.integration_ms) client->set_integration(*o.integration_ms);
          if (o.auto_integration_s) manager->start_auto_integration(*o.auto_integration_s);
          if (multi) {
            bl::MultiAcquireConfig cfg;
            cfg.output_dir = o.multi_dir;
            if (o.per_file) cfg.per_file = *o.per_file;
            cfg.mode = bl::MultiAcquireMode::COUNT;
            cfg.target_count = o.frames;
            manager->start_multi_acquire(cfg);
          } else {
            manager->start_acquisition();
          }
        } catch (const std::exception& e) {
          std::cerr << e.what() << std::endl;
          QCoreApplication::exit(1);
        }
      } else if (since.elapsed() > o.timeout_s * 1000.0) {
        std::cerr << "在 " << o.timeout_s << " 秒内没有设备连接（管道 " << o.pipe.toStdString() << "）" << std::endl;
        QCoreApplication::exit(3);
      }
    } else if (multi && !manager->is_multi_acquire_active()) {
      QCoreApplication::exit(0);
    }
  });
  poll.start();
  const int rc = QCoreApplication::exec();
  poll.stop();

  if (multi) {
    const Json stats = manager->stop_multi_acquire();
    std::string line = stats.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
  } else {
    manager->stop_acquisition();
  }
  if (out != stdout) std::fclose(out);
  std::fflush(stdout);
  manager.reset();
  return rc;
}

const blcli::Registrar reg("acquire",
                           "acquire frames through the driver: --pipe NAME --frames N --integration MS "
                           "--launch-driver --out FILE --timeout S [--avg N --bg --dark FILE --dark-capture N "
                           "--smooth CH:LEVEL --noise-capture N --noise-sigma-k K --noise-rolling M --drift-ref FILE "
                           "--multi-acquire DIR --per-file N --auto-integration S --irr FILE --irr-on --stitch "
                           "--raman-laser NM --raman-si-frame FILE]",
                           run_acquire);

}  // namespace
