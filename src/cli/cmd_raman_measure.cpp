// brightlane-cli raman measure: laser → dark (file) → silicon (file or a
// known offset) → measuring on live frames converted by the frame pipeline,
// averaged, then carbon grading and/or library matching.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>

#include "acquisition_watch.h"
#include "cli_registry.h"
#include "common/error_text.h"
#include "common/errors.h"
#include "common/json.h"
#include "device_wait.h"
#include "interrupt.h"
#include "launched_driver.h"
#include "manager/core_builder.h"
#include "manager/driver_launcher.h"
#include "manager/pipe_client.h"
#include "raman/identification/carbon_quality.h"
#include "raman/identification/raman_library.h"
#include "raman/identification/raman_matcher.h"
#include "raman/raman_ops.h"
#include "raman/raman_session.h"
#include "raman_measure.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace blcli {

// Averages live Raman frames into one spectrum and reports it as JSON, with grading, library
// matches and CSV files on request. parse() reads the arguments and input files, and prepare()
// takes a session through laser, background and silicon, first on a scratch session and then on
// the manager's. Inside the event loop the frame_ready handler feeds Average, while a 20 ms timer
// starts the acquisition and watches for interrupts and timeouts. The results are built after the
// loop has ended. The option lists are function-local statics so that the Registrar in another
// file can read them during static initialization, whatever the order.
const std::vector<std::string>& raman_measure_value_opts() {
  static const std::vector<std::string> opts{
      "--pipe",     "--source", "--raman-sample", "--driver-laser", "--seed",      "--devices",
      "--max-rate", "--laser",  "--dark",         "--si",           "--si-offset", "--frames",
      "--timeout",  "--root",   "--top",          "--out",          "--save-raw"};
  return opts;
}

const std::vector<std::string>& raman_measure_flags() {
  static const std::vector<std::string> flags{"--launch-driver", "--analyze", "--match"};
  return flags;
}

namespace {

using bl::Json;

// Exit code when no device or no frames came within --timeout (as acquire).
constexpr int kExitNoData = 3;
// A measurement averaged across a lost connection is not one series.
constexpr int kExitIncomplete = 4;

// The substitute driver's bench options, passed on when the driver is
// launched here (the driver's --laser is --driver-laser, --laser being ours).
const std::vector<std::pair<std::string, std::string>> DRIVER_OPTS{
    {"--source", "--source"}, {"--raman-sample", "--raman-sample"}, {"--driver-laser", "--laser"},
    {"--seed", "--seed"},     {"--devices", "--devices"},           {"--max-rate", "--max-rate"}};

// Filled by parse(), which reads the dark and silicon files itself. At most one of si and
// si_offset is set, and driver_args stays empty unless launch is true.
struct MeasureOptions {
  double laser_nm = 0.0;
  std::optional<bl::SpectrumData> dark;
  std::optional<bl::SpectrumData> si;
  std::optional<double> si_offset;
  long long frames = 10;
  double timeout_s = 10.0;
  bool analyze = false;
  bool match = false;
  std::string root;
  int top = 10;
  std::string out, save_raw;
  QString pipe;
  bool launch = false;
  QStringList driver_args;
};

// Throws on the first bad argument or unreadable file, so the caller gets either a complete set of
// options or none.
MeasureOptions parse(const std::vector<std::string>& args) {
  MeasureOptions o;
  const auto pos = positionals(args, raman_measure_value_opts());
  if (!pos.empty())
    throw bl::InvalidArgument("多余的参数：" + pos.front() + "\n用法：\n" BL_RAMAN_MEASURE_USAGE);
  const std::string laser = opt_value(args, "--laser");
  if (laser.empty()) throw bl::InvalidArgument("缺少选项 --laser");
  o.laser_nm = number_arg(laser, "--laser");
  if (const auto p = opt_value(args, "--dark"); !p.empty()) o.dark = first_spectrum(p);
  const std::string si = opt_value(args, "--si"), si_off = opt_value(args, "--si-offset");
  // Both would set the shift offset, and there is no rule for which of them wins.
  if (!si.empty() && !si_off.empty()) throw bl::InvalidArgument("--si 与 --si-offset 只能选其一");
  if (!si.empty()) o.si = first_spectrum(si);
  if (!si_off.empty()) o.si_offset = number_arg(si_off, "--si-offset");
  const std::string frames = opt_value(args, "--frames", "10");
  // The number arrives as a double, so 2.5 is refused because truncation changes it, and NaN
  // because it never equals itself. The range is checked before the cast, as converting an
  // out-of-range double to an integer is undefined.
  const double n = number_arg(frames, "--frames");
  if (n != std::trunc(n) || n < 1 || n > 1e6)
    throw bl::InvalidArgument("参数 --frames 必须是正整数：" + frames);
  o.frames = static_cast<long long>(n);
  o.timeout_s = number_arg(opt_value(args, "--timeout", "10"), "--timeout");
  // Written as a negation so that NaN is refused along with zero and negative values.
  if (!(o.timeout_s > 0))
    throw bl::InvalidArgument("参数 --timeout 必须大于 0：" + opt_value(args, "--timeout"));
  o.analyze = has_flag(args, "--analyze");
  o.match = has_flag(args, "--match");
  o.root = opt_value(args, "--root", bl::RamanLibrary::default_root());
  if (const auto t = opt_value(args, "--top"); !t.empty()) {
    const double v = number_arg(t, "--top");
    if (v != std::trunc(v) || v < 1 || v > 100000) throw bl::InvalidArgument("参数 --top 必须是正整数：" + t);
    o.top = static_cast<int>(v);
  }
  o.out = opt_value(args, "--out");
  o.save_raw = opt_value(args, "--save-raw");
  // Raw counts are what the pipeline converts; with a background subtracted
  // they are no longer in the frames.
  if (!o.save_raw.empty() && o.dark)
    throw bl::InvalidArgument("--save-raw 不能与 --dark 同用（保存的是未扣背景的原始计数）");
  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  o.pipe = bl::resolve_pipe_name(qargs);
  o.launch = has_flag(args, "--launch-driver");
  // Each pair is our option name and the driver's. With --driver-laser 633 the driver receives
  // --laser 633, while our own --laser only goes to the session. Without --launch-driver these
  // options would reach nobody, so they are refused.
  for (const auto& [ours, theirs] : DRIVER_OPTS) {
    const std::string v = opt_value(args, ours);
    if (v.empty()) continue;
    if (!o.launch) throw bl::InvalidArgument(ours + " 只用于 --launch-driver 启动的驱动");
    o.driver_args << QString::fromStdString(theirs) << QString::fromStdString(v);
  }
  return o;
}

// The session's first three steps; the same calls the Raman window makes.
// Returns the silicon line found in the --si frame.
std::optional<double> prepare(bl::RamanSession& s, const MeasureOptions& o) {
  // The order matters: each later step builds on the one before. The caller may run this on any
  // session, hence the reset first.
  s.reset();
  s.set_laser(o.laser_nm, 100.0);
  if (o.dark) {
    s.set_background(o.dark->wavelengths, o.dark->intensities);
    s.confirm_background();
  } else {
    s.skip_background();
  }
  std::optional<double> found;
  if (o.si) found = s.calibrate_from_si(o.si->wavelengths, o.si->intensities);
  // The silicon step is skipped both when no --si file was given and when no line was found in it.
  // With --si-offset it is skipped too, and the offset is applied to the averaged axis at the end.
  s.confirm_calibration(/*skip=*/!found);
  return found;
}

Json opt_json(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Has the same keys as the output of raman analyze, which builds its own copy; a key added to one
// belongs in the other too.
Json carbon_json(const bl::CarbonQuality& q) {
  Json peaks = Json::array();
  for (const auto& p : q.peaks)
    peaks.push_back(Json{{"name", p.name},
                         {"center_cm", p.center_cm},
                         {"intensity", p.intensity},
                         {"fwhm_cm", p.fwhm_cm},
                         {"found", p.found}});
  return Json{{"material", q.material},
              {"peaks", peaks},
              {"id_over_ig", opt_json(q.id_over_ig)},
              {"i2d_over_ig", opt_json(q.i2d_over_ig)},
              {"g_fwhm", opt_json(q.g_fwhm)},
              {"layers_estimate", q.layers_estimate ? Json(*q.layers_estimate) : Json(nullptr)},
              {"cnt_diameter_nm", opt_json(q.cnt_diameter_nm)},
              {"grade", q.grade},
              {"grade_reason", q.grade_reason}};
}

// Net counts of converted frames, summed point by point.
struct Average {
  // Both axes come from the first accepted frame and are kept for the whole run; sum has one
  // element per point of them.
  std::vector<double> shift, sum, wl_nm;
  long long taken = 0, ignored = 0;

  // Accepts a frame only if it has a shift axis, intensities and a wavelength axis of equal,
  // nonzero length. A frame without wl_nm was not converted. Refused frames add to ignored and not
  // to taken, so they do not count towards --frames.
  void add(const bl::SpecChannel& ch) {
    if (ch.wl.empty() || ch.wl.size() != ch.intensities.size() || !ch.wl_nm ||
        ch.wl_nm->size() != ch.wl.size()) {
      ++ignored;
      return;
    }
    // Tests taken and not the first call, so that a refused frame cannot fix the axes.
    if (taken == 0) {
      shift = ch.wl;
      wl_nm = *ch.wl_nm;
      sum.assign(ch.intensities.size(), 0.0);
    } else if (ch.wl.size() != shift.size()) {
      ++ignored;  // another axis: not the same spectrum
      return;
    }
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += ch.intensities[i];
    ++taken;
  }
  // Needs at least one accepted frame, which the caller checks first. A point summing to 30 over 3
  // frames gives 10.
  std::vector<double> mean() const {
    std::vector<double> m(sum.size());
    for (size_t i = 0; i < m.size(); ++i) m[i] = sum[i] / double(taken);
    return m;
  }
};

}  // namespace

// Returns 0, kExitNoData, kExitIncomplete or the interrupt exit code. Exceptions are left to
// run_raman().
int run_raman_measure(const std::vector<std::string>& args) {
  const MeasureOptions o = parse(args);
  // Every step is tried on a scratch session first: a bad laser or dark file
  // fails here, before a driver is launched or a device touched.
  {
    bl::RamanSession scratch;
    prepare(scratch, o);
  }
  std::unique_ptr<bl::RamanLibrary> library;
  // Opened before the driver is launched, so that a bad --root fails early too. Stays null without
  // --match.
  if (o.match) library = std::make_unique<bl::RamanLibrary>(o.root);
  catch_interrupts();

  // Declared before the manager, so it is destroyed after it and outlives the manager's use of the
  // connection.
  const blcli::LaunchedDriver driver(o.launch, o.pipe, o.driver_args);

  bl::CoreBuildOptions build;
  build.pipe_name = o.pipe;
  // The user's settings do not shape a headless measurement; nothing is saved.
  build.settings_path = QString();
  std::unique_ptr<bl::AppManager> manager = bl::build_manager(build);
  auto session = manager->module_as<bl::RamanSession>("raman_session");
  if (!session) return fail("拉曼会话未注册");
  // Repeats the steps tried above, now on the manager's own session, before Raman conversion is
  // switched on.
  const std::optional<double> si_found = prepare(*session, o);
  if (o.si && !si_found) std::cerr << "未检测到 Si 峰；可选择「跳过(零偏移)」或重新采集。" << std::endl;
  manager->set_raman_active(true);

  // Frames are emitted on the pipe thread and arrive queued on this thread.
  QObject context;
  Average avg;
  bool started = false;
  QObject::connect(manager.get(), &bl::AppManager::frame_ready, &context, [&](bl::FramePtr frame) {
    // Drops frames that arrive before the acquisition was started here, and those still queued
    // after the last one needed, so avg.taken never passes --frames.
    if (!started || avg.taken >= o.frames || !frame || frame->empty()) return;
    avg.add(frame->front());
    if (avg.taken >= o.frames) QCoreApplication::exit(0);
  });
  QObject::connect(manager.get(), &bl::AppManager::error_occurred, &context,
                   [](const QString& msg) { std::cerr << msg.toStdString() << std::endl; });

  // May be null; the uses below check for it.
  auto client = manager->pipe_client();
  QTimer poll;
  poll.setInterval(20);
  QElapsedTimer since;
  since.start();
  QElapsedTimer silence;
  long long last_taken = 0;
  int interrupted = 0;
  blcli::AcquisitionWatch watch(o.timeout_s);
  // Has two phases: until started it waits for a connected channel, afterwards it watches for
  // silence. The interrupt is tested first so that its exit code applies in both.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (const int sig = interrupt_signal()) {
      interrupted = sig;
      QCoreApplication::exit(interrupt_exit_code(sig));
      return;
    }
    if (!started) {
      if (client && client->is_connected() && !client->connected_channels().empty()) {
        started = true;
        manager->start_acquisition();
        // The silence clock starts only now, so waiting for the device does not use up the time
        // for frames. With --timeout 10, a device found after 9 s still has 10 s to deliver the
        // first frame.
        silence.start();
      } else if (since.elapsed() > o.timeout_s * 1000.0) {
        std::cerr << (client ? blcli::no_device_message(*client, o.timeout_s) : std::string("没有驱动连接"))
                  << std::endl;
        QCoreApplication::exit(kExitNoData);
      }
      return;
    }
    if (client) watch.on_connection(client->is_connected());
    // Compares accepted frames only. A stream of nothing but refused frames therefore counts as
    // silence and ends in a timeout instead of running forever.
    if (avg.taken != last_taken) {
      last_taken = avg.taken;
      silence.restart();
    } else if (silence.elapsed() > o.timeout_s * 1000.0) {
      std::cerr << "已 " << o.timeout_s << " 秒没有收到拉曼帧，测量中止" << std::endl;
      QCoreApplication::exit(kExitNoData);
    }
  });
  poll.start();
  int rc = QCoreApplication::exec();
  poll.stop();
  // Runs for every outcome of the loop, before any return, so an interrupt or a timeout also stops
  // the acquisition.
  manager->stop_acquisition();
  manager->set_raman_active(false);
  if (interrupted) std::cerr << "收到中断信号，测量中止" << std::endl;
  if (rc != 0) return rc;
  // Guards the division in mean() and the front() and back() calls on the axis below.
  if (avg.taken == 0) {
    std::cerr << "没有收到可用的拉曼帧" << std::endl;
    return kExitNoData;
  }
  if (avg.ignored > 0) std::cerr << "忽略了 " << avg.ignored << " 帧（未换算或长度不一致）" << std::endl;

  std::vector<double> shift = avg.shift;
  // The session's silicon step was skipped in this case, since parse() refuses --si together with
  // --si-offset, so only this one offset applies.
  if (o.si_offset) shift = bl::apply_offset(shift, *o.si_offset);
  const std::vector<double> net = avg.mean();
  const bl::RamanConfig cfg = session->get_config();
  const double offset = o.si_offset ? *o.si_offset : cfg.calibration_offset;

  Json result = Json::object();
  result["state"] = session->state_value();
  result["laser_nm"] = cfg.laser_nm;
  result["has_background"] = cfg.background_int.has_value();
  result["si_peak_cm"] = opt_json(si_found);
  result["offset_cm"] = offset;
  result["offset_source"] = o.si_offset ? "given" : si_found ? "silicon" : "none";
  result["frames"] = avg.taken;
  result["ignored_frames"] = avg.ignored;
  result["connection_losses"] = watch.connection_losses();
  result["points"] = shift.size();
  result["shift_min_cm"] = shift.front();
  result["shift_max_cm"] = shift.back();
  // Preprocessing is always on here; measure has no --no-preprocess of its own.
  if (o.analyze) result["carbon"] = carbon_json(bl::analyze_carbon(shift, net, true));
  if (o.match) {
    Json matches = Json::array();
    for (const auto& m : bl::match_spectrum(shift, net, *library, o.top, cfg.laser_nm, 1.0))
      matches.push_back(Json{{"entry_id", m.entry_id},
                             {"name", m.name},
                             {"score", m.score},
                             {"weight", m.weight},
                             {"weighted", m.weighted},
                             {"laser_nm", m.laser_nm}});
    result["matches"] = matches;
  }
  const auto info = client ? client->get_device_info(0) : bl::ChannelDeviceInfo{};
  // The device block of a saved file. The average field holds the number of frames actually
  // averaged, and the time is that of saving, not of the first frame.
  auto device = [&](const char* name) {
    bl::FileDeviceInfo d;
    d.name = name;
    d.serial_number = info.serial;
    d.type_name = info.model;
    d.pixel_number = static_cast<int>(net.size());
    d.average = static_cast<int>(avg.taken);
    d.stamp_time = QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
    return d;
  };
  if (!o.out.empty()) {
    bl::SpectrumData s;
    s.wavelengths = shift;
    s.intensities = net;
    s.label = "Raman";
    s.device_info = device("Raman");
    bl::save_csv(o.out, {s}, info.model, info.serial);
    result["out"] = o.out;
  }
  if (!o.save_raw.empty()) {
    // No background was subtracted (checked above): the net counts are raw.
    bl::SpectrumData s;
    // The raw file has wavelengths in nm as its axis, where --out has the Raman shift.
    s.wavelengths = avg.wl_nm;
    s.intensities = net;
    s.label = "Raw";
    s.device_info = device("Raw");
    bl::save_csv(o.save_raw, {s}, info.model, info.serial);
    result["raw_out"] = o.save_raw;
  }
  blcli::write_stdout(result.dump(2, ' ', false, Json::error_handler_t::replace));
  // The JSON and the files are written even after a lost connection; only the exit code and this
  // message tell that the series was broken.
  if (watch.connection_losses() > 0) {
    std::cerr << "采集期间与驱动的连接中断了 " << watch.connection_losses() << " 次，数据不连续" << std::endl;
    return kExitIncomplete;
  }
  return 0;
}

}  // namespace blcli
