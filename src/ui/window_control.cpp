/*
 * Answers script requests against the running window and forwards the manager's frames, stops and
 * errors to the control server. Each request enters handle, which picks a branch by command name;
 * queries read the manager and the window state, while actions go through the window's own
 * operations. Most commands reply before handle returns, but single and dark_update keep the reply
 * and answer later, from a manager signal or a timeout, whichever comes first. The helpers that
 * return Json, and set_mode, report bad arguments or a missing precondition by throwing, before
 * reply has been called.
 */
#include "window_control.h"

#include <QDir>
#include <QTimer>
#include <cmath>
#include <set>

#include "common/errors.h"
#include "exchange/spectrum_files.h"
#include "main_window.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "manager/settings_form.h"
#include "photometry/light_metrics.h"
#include "photometry/light_metrics_json.h"
#include "window_state.h"

namespace bl {

namespace {

// How long an answer that waits for the instrument may take.
constexpr int kSingleTimeoutMs = 70000;  // the longest exposure plus a margin
constexpr int kDarkTimeoutMs = 120000;

// The body of a refused request: a fixed code word a script can branch on, and a message for
// people to read.
Json failure(std::string_view code, std::string_view message) {
  return Json{{"code", code}, {"message", message}};
}

// The window's view modes by the names scripts use.
const std::pair<const char*, const char*> kViews[] = {
    {"raw", "raw"}, {"reflectance", "R"}, {"transmittance", "T"}, {"absorbance", "A"}};

// An unknown name gives an empty string, which set_mode takes as the sign to refuse the request.
// "reflectance", for example, gives "R".
QString window_view(const std::string& api) {
  for (const auto& [name, mode] : kViews)
    if (api == name) return mode;
  return {};
}

// The reverse of window_view, used for status. A mode missing from the table is passed on
// unchanged instead of being reported as empty.
std::string api_view(const QString& mode) {
  for (const auto& [name, m] : kViews)
    if (mode == m) return name;
  return mode.toStdString();
}

}  // namespace

WindowControl::WindowControl(MainWindow* window, AppManager* manager, QObject* parent)
    : QObject(parent), window_(window), manager_(manager) {
  // The reply is moved on because a command may have to keep it after this call has returned.
  server_.set_handler(
      [this](const control::Request& r, ControlServer::Reply reply) { handle(r, std::move(reply)); });
  // This object is the context of the connections below, so they end with it and cannot call into
  // a destroyed instance.
  connect(manager_, &AppManager::frame_ready, this, [this](const FramePtr& frame) {
    if (!frame) return;
    // The number goes up for each non-null frame, whether or not it is sent to anyone, so the
    // first frame is 1. last_frame and single report the same counter.
    const long long seq = ++frame_seq_;
    // The callable refers to the local seq and frame, so it has to run before publish_frame
    // returns.
    server_.publish_frame([&] { return control::frame_json(seq, *frame); });
  });
  connect(manager_, &AppManager::acquisition_stopped, this,
          [this] { server_.publish_event("acquisition_stopped", Json::object()); });
  connect(manager_, &AppManager::error_occurred, this, [this](const QString& msg) {
    server_.publish_event("error", Json{{"message", msg.toStdString()}});
  });
}

WindowControl::~WindowControl() = default;

bool WindowControl::listen(const QString& pipe_name, QString* error) {
  // The socket name is derived from the driver pipe's name, so a script that knows the pipe can
  // work out where to connect.
  return server_.listen(control::server_name(pipe_name), error);
}

QString WindowControl::data_folder() const {
  // The settings are read again on every call, so a folder changed while the window runs applies
  // to the next save.
  const SettingsForm f = settings_form_from(manager_->settings());
  return f.save_dir.isEmpty() ? f.work_dir : f.save_dir;
}

// The first matching command returns; what falls through to the end is answered as unknown. Only
// single and dark_update take the reply over by move, because they answer after this function has
// returned.
void WindowControl::handle(const control::Request& r, ControlServer::Reply reply) {
  const std::string& c = r.cmd;
  if (c == "status") return reply(true, status());
  if (c == "devices") return reply(true, devices());
  if (c == "last_frame") {
    // A null frame and a frame without channels are both reported as no_frame, so a script never
    // gets an empty spectrum as a success.
    const FramePtr f = manager_->get_latest_frame();
    if (!f || f->empty()) return reply(false, failure("no_frame", "还没有处理过的光谱"));
    return reply(true, control::frame_json(frame_seq_, *f));
  }
  if (c == "set_integration") {
    // The range check only bounds the number. Whether the channel exists is decided below against
    // the connected channels, and nothing is changed until all checks have passed.
    const int ch = control::int_arg(r.args, "channel", 0, 10000);
    const double ms =
        control::number_arg(r.args, "ms", PipeClient::MIN_INTEGRATION_MS, PipeClient::MAX_INTEGRATION_MS);
    const auto client = manager_->pipe_client();
    if (!client) return reply(false, failure("not_ready", "驱动连接尚未建立"));
    const auto ids = client->connected_channels();
    if (std::find(ids.begin(), ids.end(), ch) == ids.end())
      return reply(false, failure("bad_args", "通道 " + std::to_string(ch) + " 没有连接"));
    // Through the window, so its spin box shows what the driver was told.
    window_->state().request_integration(ch, static_cast<int>(std::lround(ms)));
    // The time is read back from the client and not echoed from the request. The request was
    // rounded to whole milliseconds on the way, 12.5 becoming 13, so the two can differ.
    return reply(true, Json{{"channel", ch}, {"integration_ms", client->commanded_integration_ms(ch)}});
  }
  if (c == "start") {
    // Starting twice is not an error: a running acquisition is left alone and reported as started.
    // The state is asked again afterwards because the window operation gives no result to test
    // here.
    if (!manager_->is_acquiring()) window_->_continuous_acquire();
    if (!manager_->is_acquiring()) return reply(false, failure("failed", "无法开始连续采集"));
    return reply(true, Json{{"acquiring", true}});
  }
  if (c == "stop") {
    // A multi-function run has its own window and is stopped there, so the request is refused
    // before the ordinary stop is tried.
    if (manager_->is_multi_acquire_active())
      return reply(false, failure("busy", "多功能采集正在运行，请在多功能采集窗口中停止"));
    window_->_stop_acquire();
    // Reports what the manager says after the stop, not an assumed false.
    return reply(true, Json{{"acquiring", manager_->is_acquiring()}});
  }
  if (c == "single") return single(std::move(reply));
  if (c == "snapshot") return reply(true, snapshot());
  if (c == "save") return reply(true, save(r.args));
  if (c == "set_mode") {
    set_mode(r.args);
    return reply(true, status());
  }
  if (c == "dark_update") return dark_update(r.args, std::move(reply));
  if (c == "color") return reply(true, color(r.args));
  reply(false, failure("unknown_command", "未知命令：" + c));
}

// Stopped leaves the switch by break and shares the final return. The words are part of what
// scripts receive in status.
const char* acquisition_name(Acquisition a) {
  switch (a) {
    case Acquisition::Single:
      return "single";
    case Acquisition::Continuous:
      return "continuous";
    case Acquisition::MultiRun:
      return "multi_run";
    case Acquisition::Stopped:
      break;
  }
  return "stopped";
}

Json WindowControl::color(const Json& args) const {
  // The range check alone would let 3 to 9 through, so the two allowed observers are tested
  // separately. Without the argument the observer is 2.
  const int observer = control::int_arg(args, "observer", 2, 10, 2);
  if (observer != 2 && observer != 10) throw InvalidArgument("参数 observer 只能是 2 或 10");
  const FramePtr frame = manager_->get_latest_frame();
  if (!frame || frame->empty()) throw StateError("还没有处理过的光谱");
  if (manager_->is_raman_active()) throw StateError("拉曼谱的横轴是拉曼位移，不是波长，无法计算光源参数");
  // The channel that spans most of the visible range: the stitched spectrum
  // when stitching is on.
  const SpecChannel* best = nullptr;
  // Starting at zero with a strict comparison leaves out channels without any visible range and
  // keeps the first of equals: spans of 0, 300 and 300 nm select the second channel.
  double span = 0.0;
  for (const SpecChannel& ch : *frame) {
    if (const double v = visible_span_nm(ch.wl); v > span) {
      span = v;
      best = &ch;
    }
  }
  if (!best) throw StateError("帧中没有覆盖可见光（380–780 nm）的通道，无法计算光源参数");
  // Absolute figures only from calibrated irradiance; counts give chromaticity.
  const bool absolute = window_->state().irradiance_shown();
  const LightMetrics m = light_metrics(
      best->wl, best->intensities, light_metrics_options_for(absolute ? "irradiance" : "count", observer));
  Json out = light_metrics_json(m);
  // Tells the script which channel was chosen, since the request does not name one.
  out["channel_id"] = best->channel_id;
  out["absolute"] = absolute;
  return out;
}

Json WindowControl::status() const {
  // What the window shows, as its own state reports it.
  const WindowState& st = window_->state();
  Json s = Json::object();
  s["protocol_version"] = control::PROTOCOL_VERSION;
  // This flag comes from the manager while the acquisition word comes from the window state, so
  // the two have separate sources.
  s["acquiring"] = manager_->is_acquiring();
  s["acquisition"] = acquisition_name(st.acquisition());
  s["multi_acquire"] = manager_->is_multi_acquire_active();
  s["raman"] = manager_->is_raman_active();
  s["signal_mode"] = st.signal_mode().toStdString();
  s["view_mode"] = api_view(st.view_mode());
  s["has_dark"] = st.has_dark();
  s["has_reference"] = st.has_reference();
  Json cal = Json::array();
  for (const auto& [name, entry] : st.calibration_files()) cal.push_back(name);
  s["calibration_files"] = std::move(cal);
  Json names = Json::array();
  for (const ListEntry& e : st.spectra()) names.push_back(e.data.label);
  s["list_entries"] = std::move(names);
  const auto client = manager_->pipe_client();
  // Without a client the field is an empty list, not null, so scripts can loop over it either way.
  s["connected_channels"] = client ? Json(client->connected_channels()) : Json::array();
  s["data_folder"] = data_folder().toStdString();
  return s;
}

Json WindowControl::devices() const {
  Json out = Json::array();
  const auto client = manager_->pipe_client();
  // No driver connection means no devices, which is a valid answer and not a failure.
  if (!client) return out;
  for (int ch : client->connected_channels()) {
    const ChannelDeviceInfo info = client->get_device_info(ch);
    out.push_back(Json{{"channel_id", ch},
                       {"serial", info.serial},
                       {"model", info.model},
                       {"pixels", info.pixels},
                       {"network", is_network_channel(ch)},
                       {"integration_ms", client->commanded_integration_ms(ch)}});
  }
  return out;
}

Json WindowControl::snapshot() {
  const auto& list = window_->state().spectra();
  // The length before the snapshot marks where new entries begin. With 3 entries before and 5
  // after, the names at positions 3 and 4 are returned. This relies on _take_snapshot appending to
  // the end of the list.
  const size_t before = list.size();
  if (!manager_->get_latest_frame() || manager_->get_latest_frame()->empty())
    throw StateError("还没有可拍快照的实时光谱");
  window_->_take_snapshot();
  Json names = Json::array();
  for (size_t i = before; i < list.size(); ++i) names.push_back(list[i].data.label);
  if (names.empty()) throw StateError("快照没有生成新条目");
  return Json{{"entries", std::move(names)}};
}

Json WindowControl::save(const Json& args) {
  const QString path = control::path_inside(data_folder(), control::text_arg(args, "path"));
  // The format follows from the path alone, and an unknown one is refused before a folder or file
  // is created.
  const auto format = format_of_path(path.toStdString());
  if (!format)
    throw InvalidArgument("无法识别的文件类型（可用 .csv .jdx .spc .json .xlsx）：" + path.toStdString());
  // An empty set means the whole list, which covers a missing, null or empty entries argument. A
  // name given twice counts once, and each entry whose label is in the set is written.
  std::set<std::string> wanted;
  if (auto it = args.find("entries"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) throw InvalidArgument("参数 entries 必须是名称列表");
    for (const auto& n : *it) {
      if (!n.is_string()) throw InvalidArgument("参数 entries 必须是名称列表");
      wanted.insert(n.get<std::string>());
    }
  }
  std::vector<SpectrumData> out;
  for (const ListEntry& e : window_->state().spectra())
    if (wanted.empty() || wanted.count(e.data.label)) out.push_back(e.data);
  if (out.empty()) throw InvalidArgument("没有要保存的条目");
  if (out.size() < wanted.size()) throw InvalidArgument("列表中没有其中一些条目");
  // Folders missing along the path are created before the file is written.
  QDir().mkpath(QFileInfo(path).absolutePath());
  save_spectrum_file(path.toStdString(), out, *format);
  return Json{{"path", path.toStdString()}, {"entries", out.size()}};
}

// Both arguments are optional but at least one is needed. The signal mode is handled first, then
// the view.
void WindowControl::set_mode(const Json& args) {
  const std::string signal = control::text_arg(args, "signal", std::string());
  const std::string view = control::text_arg(args, "view", std::string());
  if (signal.empty() && view.empty())
    throw InvalidArgument(
        "请给出 signal（direct/background）或 view（raw/reflectance/transmittance/absorbance）");
  if (!signal.empty()) {
    if (signal != "direct" && signal != "background") throw InvalidArgument("未知的信号模式：" + signal);
    if (signal == "background" && !window_->state().has_dark())
      throw StateError("尚未采集暗背景，无法进入扣背景模式");
    window_->_set_signal_mode(QString::fromStdString(signal));
  }
  if (!view.empty()) {
    const QString mode = window_view(view);
    if (mode.isEmpty()) throw InvalidArgument("未知的显示模式：" + view);
    window_->_set_view_mode(mode);
    // The window state falls back to raw when an R, T or A view lacks its dark or reference.
    // Reading the mode back turns that silent fallback into an error: asking for "R" and finding
    // "raw" fails here.
    if (window_->state().view_mode() != mode) throw StateError("该模式需要先采集暗背景和参考光谱：" + view);
  }
}

void WindowControl::single(ControlServer::Reply reply) {
  if (manager_->is_acquiring()) return reply(false, failure("busy", "正在采集，单次采集需先停止"));
  // The signal handler and the timeout both need the one reply, so it is shared between them. The
  // connection is shared too, because its handler has to disconnect it and is created before the
  // connection exists.
  auto shared = std::make_shared<ControlServer::Reply>(std::move(reply));
  auto conn = std::make_shared<QMetaObject::Connection>();
  *conn = connect(manager_, &AppManager::acquisition_stopped, this, [this, shared, conn] {
    // Disconnecting first makes this a one-shot handler, and it also tells the timeout below that
    // the request has been answered.
    disconnect(*conn);
    const FramePtr f = manager_->get_latest_frame();
    (*shared)(true, Json{{"frame", f ? control::frame_json(frame_seq_, *f) : Json()}});
  });
  // Started only after the handler is connected, so that a stop signalled during this call is not
  // missed.
  window_->_single_acquire();
  QTimer::singleShot(kSingleTimeoutMs, this, [shared, conn] {
    // A disconnected handle tests false, meaning the answer has gone out already. This check keeps
    // the reply from being sent twice.
    if (!*conn) return;
    QObject::disconnect(*conn);
    (*shared)(false, failure("timeout", "单次采集超时，未收到光谱"));
  });
}

void WindowControl::dark_update(const Json& args, ControlServer::Reply reply) {
  const int frames = control::int_arg(args, "frames", 1, 1000, 10);
  // The dark is taken from frames of an acquisition that is already running, so without one there
  // would be nothing to average or wait for.
  if (!manager_->is_acquiring())
    return reply(false, failure("busy", "暗背景更新需要正在连续采集（请遮住光路后再请求）"));
  // Same arrangement as in single: the signal or the timer answers, and the disconnected handle
  // stops the other.
  auto shared = std::make_shared<ControlServer::Reply>(std::move(reply));
  auto conn = std::make_shared<QMetaObject::Connection>();
  *conn = connect(manager_, &AppManager::dark_updated, this, [shared, conn](int channels) {
    disconnect(*conn);
    (*shared)(true, Json{{"channels", channels}});
  });
  // The handler is already connected here, so a capture that completes at once still gets its
  // answer.
  manager_->start_dark_capture(frames);
  QTimer::singleShot(kDarkTimeoutMs, this, [this, shared, conn] {
    if (!*conn) return;
    QObject::disconnect(*conn);
    // The capture is called off before the failure is sent, so it does not stay pending after the
    // script has been told that it failed.
    manager_->cancel_dark_capture();
    (*shared)(false, failure("timeout", "暗背景更新超时"));
  });
}

}  // namespace bl
