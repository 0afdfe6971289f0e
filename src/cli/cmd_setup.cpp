// brightlane-cli setup MODE: the measurement setup wizard's acquisition
// sequence, headless. Background (optionally averaged over several fresh
// frames), then the silicon frame (raman) or the reference (transmittance,
// reflectance, absorbance); the frames go to CSV files in --out and the
// results to setup.json there and, as one line, to stdout.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "acquire_options.h"
#include "cli_registry.h"
#include "cli_session.h"
#include "common/atomic_file.h"
#include "common/error_text.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/platform_fs.h"
#include "interrupt.h"
#include "manager/fresh_capture.h"
#include "manager/pipe_client.h"
#include "manager/setup_sequence.h"
#include "manager/stream_quiet.h"
#include "raman/raman_ops.h"
#include "spectrum_ops/correction_conditions.h"
#include "spectrum_ops/irradiance_calibration.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace {

using bl::Json;

// The integration spin boxes of the wizard allow this range.
constexpr int MIN_MS = 1;
constexpr int MAX_MS = 60000;
constexpr int MAX_DARK_FRAMES = 1000;

struct SetupOptions {
  const bl::SetupMode* mode = nullptr;
  QString pipe;
  bool launch_driver = false;
  std::map<int, int> integration;  // channel → ms
  int dark_frames = 1;
  std::string reference_out;
  std::optional<double> laser_nm;
  std::vector<std::pair<std::string, bl::IrrEntry>> irr;  // path, table
  std::string out_dir;
};

const std::vector<std::string> VALUE_OPTS = {"--pipe",  "--integration", "--dark-frames", "--reference-out",
                                             "--laser", "--irr",         "--out"};

std::string mode_keys() {
  std::string keys;
  for (const bl::SetupMode& m : bl::setup_modes()) keys += (keys.empty() ? "" : "|") + std::string(m.key);
  return keys;
}

SetupOptions parse_setup_options(const std::vector<std::string>& args) {
  SetupOptions o;
  const auto pos = blcli::positionals(args, VALUE_OPTS);
  if (pos.empty()) throw bl::InvalidArgument("缺少模式（" + mode_keys() + "）");
  if (pos.size() > 1) throw bl::InvalidArgument("只能给一个模式，多余的参数：" + pos[1]);
  o.mode = bl::find_setup_mode(pos[0]);
  if (!o.mode) throw bl::InvalidArgument("未知模式：" + pos[0] + "（可选 " + mode_keys() + "）");
  const std::string key = o.mode->key;

  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  o.pipe = bl::resolve_pipe_name(qargs);
  o.launch_driver = blcli::has_flag(args, "--launch-driver");

  for (const std::string& spec : blcli::opt_values(args, "--integration")) {
    const auto colon = spec.find(':');
    if (colon == std::string::npos) throw bl::InvalidArgument("参数 --integration 须为 CH:MS：" + spec);
    const int ch = blcli::int_arg(spec.substr(0, colon), "--integration");
    const int ms = blcli::int_arg(spec.substr(colon + 1), "--integration");
    if (ch < 0) throw bl::InvalidArgument("参数 --integration 的通道号无效：" + spec);
    if (ms < MIN_MS || ms > MAX_MS)
      throw bl::InvalidArgument("积分时间无效：" + spec + "（允许 1 ~ 60000 ms）");
    if (!o.integration.emplace(ch, ms).second)
      throw bl::InvalidArgument("参数 --integration 重复给出通道 " + std::to_string(ch));
  }
  if (const auto n = blcli::opt_value(args, "--dark-frames"); !n.empty()) {
    o.dark_frames = blcli::int_arg(n, "--dark-frames");
    if (o.dark_frames < 1 || o.dark_frames > MAX_DARK_FRAMES)
      throw bl::InvalidArgument("参数 --dark-frames 须在 1 ~ 1000 之间：" + n);
  }
  o.reference_out = blcli::opt_value(args, "--reference-out");
  if (!o.reference_out.empty() && o.mode->after_background != bl::SetupStep::reference)
    throw bl::InvalidArgument("--reference-out 只用于 transmittance、reflectance、absorbance 模式");
  if (const auto l = blcli::opt_value(args, "--laser"); !l.empty()) {
    if (key != "raman") throw bl::InvalidArgument("--laser 只用于 raman 模式");
    o.laser_nm = blcli::number_arg(l, "--laser");
    if (!(*o.laser_nm > 0)) throw bl::InvalidArgument("参数 --laser 必须大于 0：" + l);
  }
  const auto irr_paths = blcli::opt_values(args, "--irr");
  if (!irr_paths.empty() && key != "irradiance") throw bl::InvalidArgument("--irr 只用于 irradiance 模式");
  if (irr_paths.empty() && key == "irradiance")
    throw bl::InvalidArgument("irradiance 模式需要至少一个 --irr 定标文件");
  for (const std::string& p : irr_paths) {
    try {
      o.irr.emplace_back(p, bl::load_irr(p));
    } catch (const std::exception& e) {
      throw bl::Error("无法加载 IRR 文件：" + p + "\n" + bl::error_text(e));
    }
  }
  o.out_dir = blcli::opt_value(args, "--out");
  if (o.out_dir.empty()) throw bl::InvalidArgument("缺少 --out DIR（结果文件夹）");
  if (!QDir().mkpath(QString::fromStdString(o.out_dir))) throw bl::Error("无法创建结果文件夹：" + o.out_dir);
  return o;
}

// The pause between two steps, while the operator changes the sample: a line
// on stdin continues (at the end of stdin it goes on at once, so a script
// feeds it the lines or closes it). Ctrl-C ends the wait.
bool wait_for_operator(const std::string& prompt) {
  std::cerr << prompt << "，然后按回车继续" << std::endl;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread reader([done] {
    std::string line;
    std::getline(std::cin, line);
    done->store(true);
  });
  while (!done->load()) {
    if (blcli::interrupt_signal()) {
      // The reader stays blocked on stdin until the process ends.
      reader.detach();
      return false;
    }
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
  reader.join();
  return true;
}

class SetupRun {
 public:
  SetupRun(const SetupOptions& o, blcli::CliSession& s) : o_(o), s_(s) {}
  // A run that did not reach its end leaves the old set as it was.
  ~SetupRun() {
    for (const auto& [staged, target] : staged_) QFile::remove(QString::fromStdString(staged));
  }
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;

  int run() {
    switch (s_.wait_for_devices(blcli::DEVICE_TIMEOUT_S)) {
      case blcli::DeviceWait::none:
        return blcli::EXIT_NO_DATA;
      case blcli::DeviceWait::interrupted:
        return interrupted();
      case blcli::DeviceWait::all:
      case blcli::DeviceWait::some:
        break;
    }
    bl::PipeClient& pc = s_.client();
    channels_ = pc.connected_channels();
    infos_ = pc.device_infos();
    check_irr_models();
    for (const auto& [ch, ms] : o_.integration) {
      if (std::find(channels_.begin(), channels_.end(), ch) == channels_.end())
        throw bl::InvalidArgument("通道 " + std::to_string(ch) + " 未连接（已连接：" + channel_list() + "）");
    }
    prepare_raw_frames();
    for (int ch : channels_) {
      const auto it = o_.integration.find(ch);
      const int ms =
          it != o_.integration.end() ? it->second : int(std::lround(pc.commanded_integration_ms(ch)));
      integration_[ch] = ms;
      pc.set_integration(double(ms), ch);
    }

    Json result = Json::object();
    result["mode"] = o_.mode->key;
    result["mode_label"] = o_.mode->label;
    result["devices"] = devices_json();
    if (const auto missing = blcli::missing_devices(pc); !missing.empty())
      result["missing_devices"] = missing;
    Json ms = Json::object();
    for (const auto& [ch, v] : integration_) ms[std::to_string(ch)] = v;
    result["integration_ms"] = ms;

    // Background: every connected channel, the mean of fresh raw exposures
    // begun after the request (the light covered by then).
    const auto dark = fresh("背景", o_.dark_frames, true);
    if (!dark) return no_frame_code();
    result["background"] = write_capture("background.csv", *dark);
    result["background"]["frames"] = o_.dark_frames;

    if (o_.mode->after_background == bl::SetupStep::silicon) {
      const double laser = o_.laser_nm.value_or(bl::DEFAULT_LASER_NM);
      if (!wait_for_operator("请放上硅片并打开激光")) return interrupted();
      const auto si = fresh("硅片", o_.dark_frames, false);
      if (!si) return no_frame_code();
      result["silicon"] = silicon_json(*si, laser);
      result["laser_nm"] = laser;
    } else if (o_.mode->after_background == bl::SetupStep::reference) {
      if (!wait_for_operator("请放好参考（空白样品或标准白板）")) return interrupted();
      const auto ref = fresh("参考", o_.dark_frames, false);
      if (!ref) return no_frame_code();
      const std::string path =
          o_.reference_out.empty()
              ? QDir(QString::fromStdString(o_.out_dir)).filePath("reference.csv").toStdString()
              : o_.reference_out;
      result["reference"] = write_capture_to(path, *ref, bl::CorrectionKind::reference);
    }
    if (!o_.irr.empty()) {
      Json files = Json::array();
      for (const auto& [path, entry] : o_.irr) {
        Json e = Json::object();
        e["name"] = QFileInfo(QString::fromStdString(path)).fileName().toStdString();
        e["path"] = QFileInfo(QString::fromStdString(path)).absoluteFilePath().toStdString();
        if (entry.extra.is_object() && entry.extra.contains("Model")) e["model"] = entry.extra["Model"];
        files.push_back(std::move(e));
      }
      result["irr_files"] = std::move(files);
    }

    const std::string json_path =
        QDir(QString::fromStdString(o_.out_dir)).filePath("setup.json").toStdString();
    bl::write_file_atomic(stage(json_path), result.dump(2) + "\n");
    commit_staged();
    blcli::write_stdout(result.dump());
    return 0;
  }

 private:
  int interrupted() const { return blcli::interrupt_exit_code(blcli::interrupt_signal()); }
  // The files of a set (background, reference, setup.json) belong together:
  // each is written complete beside its target first, and only when all are
  // written do they take the targets' places, so a failed write (a full
  // disk) never leaves a new background beside an old reference.
  std::string stage(const std::string& target) {
    const std::string staged = target + ".setup-new";
    staged_.emplace_back(staged, target);
    return staged;
  }
  void commit_staged() {
    for (const auto& [staged, target] : staged_) {
      if (const int code = bl::replace_file(staged, target))
        throw bl::Error("无法把 " + staged + " 改名为 " + target + "：" + bl::os_error_reason(code));
    }
    staged_.clear();
  }

  int no_frame_code() const { return blcli::interrupt_signal() ? interrupted() : blcli::EXIT_NO_DATA; }

  std::string channel_list() const {
    std::string out;
    for (int ch : channels_) out += (out.empty() ? "" : "、") + std::to_string(ch);
    return out;
  }

  // A calibration file made for another instrument would calibrate every
  // frame with the wrong response.
  void check_irr_models() const {
    std::set<std::string> models;
    for (const auto& [ch, info] : infos_) models.insert(info.model);
    for (const auto& [path, entry] : o_.irr) {
      if (!entry.extra.is_object() || !entry.extra.contains("Model") || !entry.extra["Model"].is_string())
        continue;
      const std::string model = entry.extra["Model"].get<std::string>();
      if (models.count(model)) continue;
      std::vector<std::string> names(models.begin(), models.end());
      throw bl::Error("定标文件 " + path + " 的型号 " + model + " 与已连接的光谱仪（" +
                      blcli::join_names(names) + "）不符");
    }
  }

  // The frames of a setup are raw counts: no dark subtraction, smoothing,
  // calibration, stitching or Raman conversion. A stream still running from
  // before is stopped and waited out, so no frame of it is taken for fresh.
  void prepare_raw_frames() {
    bl::AppManager& m = s_.manager();
    bl::AlgoFlags off;
    off.bg = off.smooth = off.irr = off.stitch = off.rta = false;
    m.set_algo_flags(off);
    m.clear_dark();
    m.clear_channel_smooth();
    m.set_raman_active(false);
    bl::PipeClient& pc = s_.client();
    if (std::isfinite(pc.ms_since_last_spectrum())) {
      pc.stop_acquisition();
      if (!bl::wait_until_stopped(pc, [] { QCoreApplication::processEvents(); }))
        std::cerr << "驱动在停止采集后仍在发送光谱帧，继续" << std::endl;
    }
  }

  // The mean of `frames` raw exposures of every connected channel, each
  // begun after the request; nothing (after saying why) when they did not
  // all come in time.
  std::optional<bl::RawCapture> fresh(const char* step, int frames, bool as_dark) {
    bl::FreshCaptureOptions fo;
    fo.frames = frames;
    fo.as_dark = as_dark;
    fo.what = step;
    fo.pump = [] { QCoreApplication::processEvents(); };
    fo.cancelled = [] { return blcli::interrupt_signal() != 0; };
    try {
      bl::RawCapture c = bl::capture_fresh(s_.manager(), fo);
      if (frames > 1)
        std::cerr << step << "：" << frames << " 帧平均，" << c.channels.size() << " 个通道" << std::endl;
      return c;
    } catch (const std::exception& e) {
      if (!blcli::interrupt_signal()) std::cerr << bl::error_text(e) << std::endl;
      return std::nullopt;
    }
  }

  // The conditions a capture of a channel was taken under.
  bl::CorrectionConditions conditions_of(const bl::RawCaptureChannel& c, const std::string& taken_at) const {
    bl::CorrectionConditions k;
    k.channel_id = c.channel_id;
    if (const auto it = infos_.find(c.channel_id); it != infos_.end()) k.serial = it->second.serial;
    k.integration_ms = c.integration_ms;
    k.frames = c.frames;
    k.averaging = s_.manager().avg_count();
    const auto levels = s_.manager().channel_smooth_levels();
    if (const auto it = levels.find(c.channel_id); it != levels.end()) k.smooth_level = it->second;
    // The cooler as the pipeline saw it when the capture completed.
    k.tec_target_c = c.conditions.tec_target_c;
    k.tec_temp_c = c.conditions.tec_temp_c;
    k.taken_at = taken_at;
    return k;
  }

  Json devices_json() const {
    Json list = Json::array();
    for (int ch : channels_) {
      const auto it = infos_.find(ch);
      Json d = Json::object();
      d["channel_id"] = ch;
      d["serial"] = it != infos_.end() ? it->second.serial : std::string();
      d["model"] = it != infos_.end() ? it->second.model : std::string();
      list.push_back(std::move(d));
    }
    return list;
  }

  Json write_capture(const char* name, const bl::RawCapture& capture,
                     bl::CorrectionKind kind = bl::CorrectionKind::dark) {
    return write_capture_to(QDir(QString::fromStdString(o_.out_dir)).filePath(name).toStdString(), capture,
                            kind);
  }

  // One spectrum per channel, labelled CH{id}, with the device block and the
  // conditions it was taken under; the same conditions go into the JSON.
  Json write_capture_to(const std::string& path, const bl::RawCapture& capture, bl::CorrectionKind kind) {
    std::vector<bl::SpectrumData> spectra;
    Json ids = Json::array();
    Json conditions = Json::array();
    const std::string stamp = bl::local_time_text();
    for (const bl::RawCaptureChannel& c : capture.channels) {
      bl::SpectrumData s;
      s.wavelengths = c.wl;
      s.intensities = c.mean;
      s.label = "CH" + std::to_string(c.channel_id);
      bl::FileDeviceInfo d;
      d.name = s.label;
      if (const auto it = infos_.find(c.channel_id); it != infos_.end()) {
        d.serial_number = it->second.serial;
        d.type_name = it->second.model;
        d.pixel_number = it->second.pixels;
      }
      d.integration_time = c.integration_ms;
      d.average = c.frames;
      d.stamp_time = stamp;
      const bl::CorrectionConditions k = conditions_of(c, stamp);
      (kind == bl::CorrectionKind::dark ? d.dark_conditions : d.reference_conditions) =
          bl::format_conditions(k);
      s.device_info = d;
      spectra.push_back(std::move(s));
      ids.push_back(c.channel_id);
      Json cj = bl::conditions_json(k);
      cj["kind"] = bl::correction_name(kind);
      conditions.push_back(std::move(cj));
    }
    bl::save_csv(stage(path), spectra);
    Json j = Json::object();
    j["file"] = path;
    j["channels"] = std::move(ids);
    j["conditions"] = std::move(conditions);
    return j;
  }

  // The silicon frame and the line found in its first channel, as the
  // wizard's Raman page does it; the shift-space offset is the one the
  // Raman calibration then applies.
  Json silicon_json(const bl::RawCapture& capture, double laser) {
    Json j = write_capture("silicon.csv", capture, bl::CorrectionKind::silicon);
    const bl::RawCaptureChannel& c0 = capture.channels.front();
    const double theory = bl::si_theory_nm(laser);
    j["theory_nm"] = theory;
    const auto found = bl::suspected_si_peak_nm(c0.wl, c0.mean, laser);
    if (!found) {
      const auto [lo, hi] = bl::si_search_window_nm(laser);
      std::cerr << "硅片谱线不包含 " << lo << "–" << hi << " nm 范围，无法检测硅峰；偏移量按 0 记录"
                << std::endl;
      j["peak_nm"] = nullptr;
      j["offset_nm"] = 0.0;
      j["calibration_offset_cm"] = nullptr;
      return j;
    }
    j["peak_nm"] = *found;
    j["offset_nm"] = *found - theory;
    std::optional<double> peak_cm;
    try {
      const auto shift = bl::wl_to_raman_shift(c0.wl, laser);
      peak_cm = bl::find_si_peak(shift, c0.mean);
    } catch (const std::exception& e) {
      std::cerr << "拉曼位移换算失败：" << bl::error_text(e) << std::endl;
    }
    j["calibration_offset_cm"] = peak_cm ? Json(bl::compute_calibration_offset(*peak_cm)) : Json(nullptr);
    return j;
  }

  const SetupOptions& o_;
  std::vector<std::pair<std::string, std::string>> staged_;  // written file, its target
  blcli::CliSession& s_;
  std::vector<int> channels_;
  std::map<int, bl::ChannelDeviceInfo> infos_;
  std::map<int, int> integration_;
};

int run_setup(const std::vector<std::string>& args) {
  // Everything is read and checked before a driver is launched.
  const SetupOptions o = parse_setup_options(args);
  blcli::catch_interrupts();
  blcli::CliSession session(o.pipe, o.launch_driver);
  return SetupRun(o, session).run();
}

const std::string SETUP_USAGE =
    "用法：brightlane-cli setup MODE [--pipe NAME | --launch-driver] [--integration CH:MS ...] "
    "[--dark-frames N]\n"
    "       [--reference-out FILE.csv] [--laser NM] [--irr FILE ...] --out DIR\n"
    "MODE：background|transmittance|reflectance|absorbance|irradiance|raman。\n"
    "先采集背景，再按模式采集硅片（raman，--laser 默认 532）或参考（透过率/反射率/吸收度）；每一步\n"
    "取每个已连接通道在请求之后开始曝光的 --dark-frames 帧（默认 1）原始计数的平均，两步之间在 stderr\n"
    "提示并等待 stdin 的一行（stdin 结束则直接继续）。JSON 中每一步带有采集条件（conditions）。\n"
    "谱线写入 DIR 的 background.csv、silicon.csv、reference.csv（或 --reference-out），结果写入\n"
    "DIR/setup.json，并在 stdout 输出同样内容的一行 JSON。积分时间默认为驱动当前的积分时间。";

const blcli::Registrar reg("setup",
                           "the setup wizard's acquisitions: MODE [--integration CH:MS] [--dark-frames N] "
                           "[--reference-out FILE] [--laser NM] [--irr FILE] --out DIR",
                           {SETUP_USAGE, VALUE_OPTS, {"--launch-driver"}}, run_setup);

}  // namespace
