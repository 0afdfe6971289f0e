/*
 * Turns the acquire command's arguments into one AcquireOptions value, throwing on the first
 * option that is malformed or conflicts with another. Small helpers convert text to checked
 * numbers, addresses and ports, and keep an absent option distinct from one set to zero.
 * Calibration, drift, dark and Raman reference files are loaded here as well, so an unreadable one
 * fails during parsing. Checks that combine options come after the fields they read have been
 * filled, so the order of the steps matters.
 */
#include "acquire_options.h"

#include <QFileInfo>
#include <QStringList>
#include <cmath>
#include <limits>

#include "cli_registry.h"
#include "common/app_paths.h"
#include "common/durable_file.h"
#include "common/errors.h"
#include "manager/driver_launcher.h"
#include "manager/pipe_client.h"
#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_ops/spectrum_drift_comp.h"

namespace blcli {

// Parses as a double first, so 3.0 is accepted and 2.5 is refused. NaN fails the comparison with
// its own truncation, and infinity fails the range test. The range must be tested before the cast,
// because converting an out-of-range double to int is undefined.
int int_arg(const std::string& text, const std::string& what) {
  const double v = number_arg(text, what);
  if (v != std::trunc(v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw bl::InvalidArgument("参数 " + what + " 不是整数：" + text);
  return static_cast<int>(v);
}

namespace {

// An empty value counts as not given, so callers can tell a missing option from an explicit 0.
std::optional<int> optional_int(const std::vector<std::string>& args, const std::string& name) {
  const std::string v = opt_value(args, name);
  if (v.empty()) return std::nullopt;
  return int_arg(v, name);
}

std::optional<double> optional_number(const std::vector<std::string>& args, const std::string& name) {
  const std::string v = opt_value(args, name);
  if (v.empty()) return std::nullopt;
  return number_arg(v, name);
}

}  // namespace

std::string ipv4_arg(const std::string& text, const std::string& what) {
  const QString t = QString::fromStdString(text).trimmed();
  const QStringList parts = t.split('.');
  bool good = parts.size() == 4;
  for (const QString& p : parts) {
    bool ok = false;
    const int v = p.toInt(&ok);
    good = good && ok && !p.isEmpty() && p.size() <= 3 && v >= 0 && v <= 255 && p[0].isDigit();
  }
  if (!good) throw bl::InvalidArgument("参数 " + what + " 不是 IPv4 地址：" + text);
  // Returns the trimmed text, so surrounding blanks never reach the options.
  return t.toStdString();
}

int port_arg(const std::string& text, const std::string& what) {
  const int port = int_arg(text, what);
  if (port < 1 || port > 65535) throw bl::InvalidArgument("参数 " + what + " 须为 1 ~ 65535 的端口：" + text);
  return port;
}

AcquireOptions parse_acquire_options(const std::vector<std::string>& args) {
  AcquireOptions o;
  const std::string frames = opt_value(args, "--frames", "10");
  o.frames = int_arg(frames, "--frames");
  // Zero or a negative count used to run forever.
  if (o.frames < 1) throw bl::InvalidArgument("参数 --frames 必须是正整数：" + frames);
  o.timeout_s = number_arg(opt_value(args, "--timeout", "10"), "--timeout");
  // The negated comparison refuses NaN too.
  if (!(o.timeout_s > 0))
    throw bl::InvalidArgument("参数 --timeout 必须大于 0：" + opt_value(args, "--timeout"));
  o.out_path = opt_value(args, "--out");
  const std::string axes = opt_value(args, "--axes", "every");
  if (axes != "every" && axes != "once") throw bl::InvalidArgument("参数 --axes 须为 every 或 once：" + axes);
  o.axes_once = axes == "once";
  o.integration_ms = optional_number(args, "--integration");
  // Checked here, before a driver is launched; the driver would refuse the
  // value and keep exposing with the old time.
  if (o.integration_ms && (*o.integration_ms < bl::PipeClient::MIN_INTEGRATION_MS ||
                           *o.integration_ms > bl::PipeClient::MAX_INTEGRATION_MS)) {
    throw bl::InvalidArgument("积分时间无效：" + opt_value(args, "--integration") +
                              " ms（允许 1 ~ 65535 ms）");
  }
  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  o.pipe = bl::resolve_pipe_name(qargs);
  o.launch_driver = has_flag(args, "--launch-driver");
  const std::string settings = opt_value(args, "--settings");
  o.settings_path = settings.empty() ? bl::default_settings_path() : QString::fromStdString(settings);
  // The flag is tested as well as the value, so a bare --net-connect reaches ipv4_arg with empty
  // text and is refused instead of being ignored.
  if (!opt_value(args, "--net-connect").empty() || has_flag(args, "--net-connect")) {
    o.net_sp_ip = ipv4_arg(opt_value(args, "--net-connect"), "--net-connect");
    o.net_sp_port = port_arg(opt_value(args, "--net-port", "21441"), "--net-port");
    if (!opt_value(args, "--net-local").empty())
      o.net_local_ip = ipv4_arg(opt_value(args, "--net-local"), "--net-local");
  } else if (!opt_value(args, "--net-port").empty() || !opt_value(args, "--net-local").empty()) {
    // Without --net-connect these two would have no effect, so they are refused rather than
    // dropped silently.
    throw bl::InvalidArgument("参数 --net-port / --net-local 需与 --net-connect 一起使用");
  }

  o.bg = has_flag(args, "--bg");
  o.irr_on = has_flag(args, "--irr-on");
  o.stitch = has_flag(args, "--stitch");
  o.avg = optional_int(args, "--avg");
  // May be given several times. Each value splits at its first colon: "0:3" becomes the pair 0 and
  // 3, in the order given.
  for (const auto& spec : opt_values(args, "--smooth")) {
    const auto colon = spec.find(':');
    if (colon == std::string::npos) throw bl::InvalidArgument("参数 --smooth 须为 CH:LEVEL：" + spec);
    o.smooth.emplace_back(int_arg(spec.substr(0, colon), "--smooth"),
                          int_arg(spec.substr(colon + 1), "--smooth"));
  }
  for (const auto& path : opt_values(args, "--irr")) {
    const bl::IrrEntry entry = bl::load_irr(path);
    // The table is labelled with the file name up to its last dot, so lamp.v2.irr gives lamp.v2.
    o.irr_tables.emplace_back(bl::irr_to_json(entry),
                              QFileInfo(QString::fromStdString(path)).completeBaseName().toStdString());
  }

  if (const auto drift = opt_value(args, "--drift-ref"); !drift.empty()) {
    o.drift_ref = std::make_shared<const bl::DriftReference>(bl::load_drift_reference(drift));
  }

  // noise_given records that a sigma or rolling setting was given explicitly, apart from the
  // defaults in o.noise. --noise-capture further down sets the frame count without raising it.
  if (const auto k = optional_number(args, "--noise-sigma-k")) {
    o.noise.sigma_k = *k;
    o.noise_given = true;
  }
  if (const auto m = optional_int(args, "--noise-rolling")) {
    o.noise.use_rolling_avg = true;
    o.noise.rolling_m = *m;
    o.noise_given = true;
  }
  o.noise_capture = optional_int(args, "--noise-capture");
  if (o.noise_capture) o.noise.capture_frames = *o.noise_capture;
  o.dark_capture = optional_int(args, "--dark-capture");
  if (const auto path = opt_value(args, "--dark"); !path.empty()) {
    // Keeps every spectrum in the file, whereas the Raman silicon frame below takes only the
    // first. Both refuse a file without spectra, which for the silicon frame also protects the
    // call to front().
    o.dark_file = bl::load_csv(path);
    if (o.dark_file.empty()) throw bl::Error("文件中没有光谱：" + path);
  }

  o.raman_laser_nm = optional_number(args, "--raman-laser");
  if (const auto si = opt_value(args, "--raman-si-frame"); !si.empty()) {
    const auto spectra = bl::load_csv(si);
    if (spectra.empty()) throw bl::Error("文件中没有光谱：" + si);
    o.raman_si_frame = spectra.front();
  }

  o.multi_dir = opt_value(args, "--multi-acquire");
  o.color = has_flag(args, "--color");
  // Needs the tables loaded above: --irr-on without a single --irr file is refused here, as is
  // --irr without --irr-on.
  if (o.color && (!o.irr_on || o.irr_tables.empty()))
    throw bl::InvalidArgument("参数 --color 只在辐照度模式下可用：需要 --irr 定标文件和 --irr-on");
  if (o.color && !o.multi_dir.empty())
    throw bl::InvalidArgument("参数 --color 不能与 --multi-acquire 一起使用");
  o.per_file = optional_int(args, "--per-file");
  // Only a given value is checked; without --per-file the field stays empty instead of taking a
  // number.
  if (o.per_file && *o.per_file < 1) throw bl::InvalidArgument("参数 --per-file 必须是正整数");
  if (const auto mb = optional_number(args, "--disk-min-mb")) {
    // Zero is allowed here, and without the option disk_min_mb keeps its default.
    if (*mb < 0) throw bl::InvalidArgument("参数 --disk-min-mb 不能为负数");
    o.disk_min_mb = *mb;
  }
  // A folder that cannot be written fails now, not after the first file.
  if (!o.multi_dir.empty()) bl::ensure_writable_dir(o.multi_dir);
  o.auto_integration_s = optional_number(args, "--auto-integration");
  return o;
}

}  // namespace blcli
