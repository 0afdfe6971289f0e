// The options of `brightlane-cli acquire`, read and checked in full before
// anything starts: a bad number or an unreadable file fails the command
// before a driver is launched or a device is touched.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "manager/app_manager.h"
#include "spectrum_ops/spectrum_io.h"

namespace bl {
struct DriftReference;
}

namespace blcli {

struct AcquireOptions {
  long long frames = 10;
  double timeout_s = 10.0;
  std::string out_path;
  bool axes_once = false;  // a channel's axis only in its first line and when it changes
  std::optional<double> integration_ms;
  QString pipe;
  bool launch_driver = false;
  QString settings_path = "settings.json";

  bool bg = false, irr_on = false, stitch = false;
  bool color = false;  // light-source metrics in every frame line (irradiance mode)
  std::optional<int> avg;
  std::vector<std::pair<int, int>> smooth;                   // channel, level
  std::vector<std::pair<bl::Json, std::string>> irr_tables;  // calibration map, file base name
  std::shared_ptr<const bl::DriftReference> drift_ref;
  bl::NoiseParams noise;
  bool noise_given = false;
  std::optional<int> noise_capture;
  std::optional<int> dark_capture;
  std::vector<bl::SpectrumData> dark_file;

  std::optional<double> raman_laser_nm;
  std::optional<bl::SpectrumData> raman_si_frame;

  std::string multi_dir;  // non-empty: multi-acquire into this folder
  std::optional<int> per_file;
  double disk_min_mb = 200.0;  // multi-acquire stops below this many free MiB
  std::optional<double> auto_integration_s;

  // A network spectrometer to connect before starting (empty: none); the
  // local address is asked of the driver when not given.
  std::string net_sp_ip;
  int net_sp_port = 21441;
  std::string net_local_ip;
};

// An integer written in full in `text`; bl::InvalidArgument naming `what`
// otherwise.
int int_arg(const std::string& text, const std::string& what);
// A dotted IPv4 address ("192.168.1.20"), trimmed; bl::InvalidArgument naming `what` otherwise.
std::string ipv4_arg(const std::string& text, const std::string& what);
// A port number 1–65535; bl::InvalidArgument naming `what` otherwise.
int port_arg(const std::string& text, const std::string& what);

// Reads every option of `acquire` and loads the files they name; throws
// bl::Error (with the reason in Chinese) on the first bad one.
AcquireOptions parse_acquire_options(const std::vector<std::string>& args);

}  // namespace blcli
