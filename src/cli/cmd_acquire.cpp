// brightlane-cli acquire: headless acquisition through the real pipe client
// and manager, one JSON line per processed frame.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "cli_registry.h"
#include "common/json.h"
#include "manager/core_builder.h"
#include "manager/driver_launcher.h"
#include "manager/pipe_client.h"
#include "raman/raman_session.h"
#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_continuous_save.h"
#include "spectrum_ops/spectrum_drift_comp.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::Json;

double to_double(const std::string& s, const std::string& what) {
  try {
    size_t used = 0;
    const double v = std::stod(s, &used);
    if (used != s.size()) throw std::invalid_argument(s);
    return v;
  } catch (...) {
    throw bl::Error("参数 " + what + " 不是数字：" + s);
  }
}

int to_int(const std::string& s, const std::string& what) {
  const double v = to_double(s, what);
  if (v != static_cast<int>(v)) throw bl::Error("参数 " + what + " 不是整数：" + s);
  return static_cast<int>(v);
}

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

int run_acquire(const std::vector<std::string>& args) {
  const long long frames = to_int(blcli::opt_value(args, "--frames", "10"), "--frames");
  const double timeout_s = to_double(blcli::opt_value(args, "--timeout", "10"), "--timeout");
  const std::string out_path = blcli::opt_value(args, "--out");
  const std::string integration = blcli::opt_value(args, "--integration");
  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  const QString pipe = bl::resolve_pipe_name(qargs);

  std::unique_ptr<QProcess> driver;
  if (blcli::has_flag(args, "--launch-driver")) {
    driver = bl::start_driver({}, pipe, QCoreApplication::applicationDirPath());
  }

  bl::CoreBuildOptions options;
  options.pipe_name = pipe;
  options.settings_path = QString::fromStdString(blcli::opt_value(args, "--settings", "settings.json"));
  std::unique_ptr<bl::AppManager> manager = bl::build_manager(options);

  // Pipeline configuration from the options.
  bl::AlgoFlags flags;
  if (blcli::has_flag(args, "--bg")) flags.bg = true;
  if (blcli::has_flag(args, "--irr-on")) flags.irr = true;
  if (blcli::has_flag(args, "--stitch")) {
    flags.stitch = true;
    manager->set_stitch_config(bl::StitchConfig{});
  }
  manager->set_algo_flags(flags);
  if (const auto avg = blcli::opt_value(args, "--avg"); !avg.empty()) manager->set_avg_count(to_int(avg, "--avg"));
  for (const auto& spec : blcli::opt_values(args, "--smooth")) {
    const auto colon = spec.find(':');
    if (colon == std::string::npos) throw bl::Error("参数 --smooth 须为 CH:LEVEL：" + spec);
    manager->set_channel_smooth_level(to_int(spec.substr(0, colon), "--smooth"),
                                      to_int(spec.substr(colon + 1), "--smooth"));
  }
  for (const auto& path : blcli::opt_values(args, "--irr")) {
    const bl::IrrEntry entry = bl::load_irr(path);
    manager->set_irr_data(bl::irr_to_json(entry), QFileInfo(QString::fromStdString(path)).completeBaseName().toStdString());
  }
  if (const auto drift = blcli::opt_value(args, "--drift-ref"); !drift.empty()) {
    manager->set_drift_reference(std::make_shared<const bl::DriftReference>(bl::load_drift_reference(drift)));
  }
  bl::NoiseParams np;
  if (const auto k = blcli::opt_value(args, "--noise-sigma-k"); !k.empty()) np.sigma_k = to_double(k, "--noise-sigma-k");
  if (const auto m = blcli::opt_value(args, "--noise-rolling"); !m.empty()) {
    np.use_rolling_avg = true;
    np.rolling_m = to_int(m, "--noise-rolling");
  }
  if (const auto n = blcli::opt_value(args, "--noise-capture"); !n.empty()) {
    np.capture_frames = to_int(n, "--noise-capture");
    manager->set_noise_params(np);
    manager->start_noise_capture();
  } else if (np.sigma_k || np.rolling_m) {
    manager->set_noise_params(np);
  }
  if (const auto n = blcli::opt_value(args, "--dark-capture"); !n.empty()) {
    manager->start_dark_capture(to_int(n, "--dark-capture"));
  }
  std::vector<bl::SpectrumData> dark_file;
  if (const auto path = blcli::opt_value(args, "--dark"); !path.empty()) dark_file = bl::load_csv(path);
  if (const auto laser = blcli::opt_value(args, "--raman-laser"); !laser.empty()) {
    auto session = manager->module_as<bl::RamanSession>("raman_session");
    session->set_laser(to_double(laser, "--raman-laser"), 100.0);
    session->skip_background();
    if (const auto si = blcli::opt_value(args, "--raman-si-frame"); !si.empty()) {
      const auto spectra = bl::load_csv(si);
      if (spectra.empty()) throw bl::Error("文件中没有光谱：" + si);
      session->calibrate_from_si(spectra.front().wavelengths, spectra.front().intensities);
    }
    session->confirm_calibration(/*skip=*/blcli::opt_value(args, "--raman-si-frame").empty());
    manager->set_raman_active(true);
  }

  std::FILE* out = stdout;
  if (!out_path.empty()) {
    out = std::fopen(out_path.c_str(), "wb");
    if (!out) throw bl::Error("无法写入文件 " + out_path);
  }

  int rc = 0;
  long long seq = 0;
  bool started = false;
  const bool multi = !blcli::opt_value(args, "--multi-acquire").empty();
  QObject::connect(manager.get(), &bl::AppManager::frame_ready, [&](bl::FramePtr frame) {
    if (!started || seq >= frames) return;
    ++seq;
    const std::string line = frame_json(seq, *frame).dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    if (seq >= frames) QCoreApplication::exit(0);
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
        const auto ids = client->connected_channels();
        for (size_t i = 0; i < dark_file.size() && i < ids.size(); ++i) {
          manager->set_dark(ids[i], dark_file[i].intensities);
        }
        if (!integration.empty()) client->set_integration(to_double(integration, "--integration"));
        if (const auto s = blcli::opt_value(args, "--auto-integration"); !s.empty()) {
          manager->start_auto_integration(to_double(s, "--auto-integration"));
        }
        if (multi) {
          bl::MultiAcquireConfig cfg;
          cfg.output_dir = blcli::opt_value(args, "--multi-acquire");
          if (const auto n = blcli::opt_value(args, "--per-file"); !n.empty()) cfg.per_file = to_int(n, "--per-file");
          cfg.mode = bl::MultiAcquireMode::COUNT;
          cfg.target_count = frames;
          manager->start_multi_acquire(cfg);
        } else {
          manager->start_acquisition();
        }
      } else if (since.elapsed() > timeout_s * 1000.0) {
        std::cerr << "在 " << timeout_s << " 秒内没有设备连接（管道 " << pipe.toStdString() << "）" << std::endl;
        QCoreApplication::exit(3);
      }
    } else if (multi && !manager->is_multi_acquire_active()) {
      QCoreApplication::exit(0);
    }
  });
  poll.start();
  rc = QCoreApplication::exec();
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
  bl::terminate_driver(driver.get());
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
