// brightlane-cli tec: what the TEC panel does, headless. Probes the cooler,
// sets the target and switches cooling on (or off), then prints one JSON line
// per reading {"supported", "enabled", "target_c", "current_c"}; with
// --watch S a reading every S seconds until Ctrl-C.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <cmath>
#include <deque>
#include <iostream>
#include <optional>

#include "cli_registry.h"
#include "cli_session.h"
#include "common/errors.h"
#include "common/json.h"
#include "interrupt.h"
#include "manager/pipe_client.h"
#include "stdout_writer.h"

namespace {

using bl::Json;

// A TEC request unanswered for this long means the driver is not listening.
constexpr int ANSWER_TIMEOUT_MS = 5000;

struct TecOptions {
  QString pipe;
  bool launch_driver = false;
  std::optional<double> target_c;
  bool off = false;
  std::optional<double> watch_s;
};

TecOptions parse_tec_options(const std::vector<std::string>& args) {
  TecOptions o;
  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  o.pipe = bl::resolve_pipe_name(qargs);
  o.launch_driver = blcli::has_flag(args, "--launch-driver");
  o.off = blcli::has_flag(args, "--off");
  if (const auto t = blcli::opt_value(args, "--target"); !t.empty())
    o.target_c = blcli::number_arg(t, "--target");
  if (const auto w = blcli::opt_value(args, "--watch"); !w.empty()) {
    o.watch_s = blcli::number_arg(w, "--watch");
    if (!(*o.watch_s > 0)) throw bl::InvalidArgument("参数 --watch 必须大于 0：" + w);
  }
  if (!blcli::positionals(args, {"--pipe", "--target", "--watch"}).empty())
    throw bl::InvalidArgument("tec 不接受位置参数：" +
                              blcli::positionals(args, {"--pipe", "--target", "--watch"}).front());
  return o;
}

// The channel the TEC requests reach: the pipe client's primary TEC channel,
// so the command follows whatever rule the client applies.
std::optional<int> tec_target_channel(const bl::PipeClient& client) {
  return client.primary_tec_channel();
}

std::string channel_name(const bl::PipeClient& client, std::optional<int> channel) {
  if (!channel) return "光谱仪";
  const bl::ChannelDeviceInfo info = client.get_device_info(*channel);
  return "通道 " + std::to_string(*channel) + (info.model.empty() ? "" : "（" + info.model + "）");
}

// The answers of the driver as they come, on this thread.
class TecAnswers {
 public:
  explicit TecAnswers(bl::AppManager& manager) {
    QObject::connect(&manager, &bl::AppManager::tec_updated, &context_,
                     [this](const QVariantMap& payload) { answers_.push_back(payload); });
  }
  // Sends with `send` and waits for the answer `event`; nothing after the
  // time-out or on Ctrl-C. Answers of other kinds that arrive meanwhile are
  // dropped: each request waits for its own before the next is sent.
  std::optional<QVariantMap> ask(const std::function<void()>& send, const QString& event) {
    answers_.clear();
    send();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ANSWER_TIMEOUT_MS && !blcli::interrupt_signal()) {
      QCoreApplication::processEvents();
      while (!answers_.empty()) {
        QVariantMap a = answers_.front();
        answers_.pop_front();
        if (a.value("event").toString() == event) return a;
      }
      QThread::msleep(10);
    }
    return std::nullopt;
  }

 private:
  QObject context_;
  std::deque<QVariantMap> answers_;
};

// A number of the answer; nothing when it is absent or not a number (the
// reading then shows null rather than a made-up value).
std::optional<double> celsius_of(const QVariantMap& a) {
  const QVariant v = a.value("celsius");
  if (!v.isValid() ||
      (v.typeId() != QMetaType::Double && v.typeId() != QMetaType::Int && v.typeId() != QMetaType::LongLong &&
       v.typeId() != QMetaType::UInt && v.typeId() != QMetaType::ULongLong))
    return std::nullopt;
  const double c = v.toDouble();
  return std::isfinite(c) ? std::optional<double>(c) : std::nullopt;
}

bool ok_of(const QVariantMap& a) {
  const QVariant v = a.value("ok");
  return v.typeId() == QMetaType::Bool && v.toBool();
}

std::string message_of(const QVariantMap& a) {
  const QString m = a.value("message").toString();
  return m.isEmpty() ? "驱动未说明原因" : m.toStdString();
}

Json number_or_null(std::optional<double> v) {
  return v ? Json(*v) : Json(nullptr);
}

int run_tec(const std::vector<std::string>& args) {
  const TecOptions o = parse_tec_options(args);
  blcli::catch_interrupts();
  blcli::CliSession session(o.pipe, o.launch_driver);
  switch (session.wait_for_devices(blcli::DEVICE_TIMEOUT_S)) {
    case blcli::DeviceWait::none:
      return blcli::EXIT_NO_DATA;
    case blcli::DeviceWait::interrupted:
      return blcli::interrupt_exit_code(blcli::interrupt_signal());
    case blcli::DeviceWait::all:
    case blcli::DeviceWait::some:
      break;
  }
  bl::AppManager& m = session.manager();
  // The client asks every channel whether it has a cooler; the requests go
  // to the one that has, so its answers are awaited (bounded: a driver that
  // never answers leaves the rule by channel number).
  {
    QElapsedTimer clock;
    clock.start();
    while (!session.client().tec_channels_known() && clock.elapsed() < ANSWER_TIMEOUT_MS &&
           !blcli::interrupt_signal()) {
      QCoreApplication::processEvents();
      QThread::msleep(10);
    }
  }
  const std::string who = channel_name(session.client(), tec_target_channel(session.client()));
  TecAnswers answers(m);
  bool printed = false;
  const auto no_answer = [&](const char* request) {
    // Ctrl-C is how watching ends; before the first reading it is an abort.
    if (const int sig = blcli::interrupt_signal()) return printed ? 0 : blcli::interrupt_exit_code(sig);
    return blcli::fail(who + "的 TEC 没有应答（" + request + "）");
  };

  const auto info = answers.ask([&] { m.tec_probe(); }, "tec_info");
  if (!info) return no_answer("tec_probe");
  // A missing or non-boolean "supported" is no proof of a cooler.
  const QVariant supported = info->value("supported");
  if (supported.typeId() != QMetaType::Bool || !supported.toBool()) {
    const QString why = info->value("message").toString();
    return blcli::fail(who + "没有 TEC 制冷器，无法控制温度" +
                       (why.isEmpty() ? "" : "（" + why.toStdString() + "）"));
  }

  if (o.target_c) {
    const auto set = answers.ask([&] { m.tec_set_target(*o.target_c); }, "tec_target_set");
    if (!set) return no_answer("tec_set_target");
    if (!ok_of(*set)) return blcli::fail("TEC 设置目标失败：" + message_of(*set));
  }
  std::optional<bool> enabled;
  if (o.off) {
    const auto off = answers.ask([&] { m.tec_disable(); }, "tec_disabled");
    if (!off) return no_answer("tec_disable");
    if (!ok_of(*off)) return blcli::fail("TEC 关闭失败：" + message_of(*off));
    enabled = false;
  } else {
    const auto on = answers.ask([&] { m.tec_enable(); }, "tec_enabled");
    if (!on) return no_answer("tec_enable");
    if (!ok_of(*on)) return blcli::fail("TEC 开启失败：" + message_of(*on));
    enabled = true;
  }

  std::optional<double> target = o.target_c;
  QElapsedTimer since_reading;
  while (true) {
    since_reading.start();
    const auto t = answers.ask([&] { m.tec_get_target(); }, "tec_target");
    if (!t) return no_answer("tec_get_target");
    if (ok_of(*t)) {
      if (const auto c = celsius_of(*t)) target = c;
    } else {
      std::cerr << "TEC 读取目标温度失败：" << message_of(*t) << std::endl;
    }
    const auto cur = answers.ask([&] { m.tec_get_current(); }, "tec_current");
    if (!cur) return no_answer("tec_get_current");
    std::optional<double> current;
    if (ok_of(*cur))
      current = celsius_of(*cur);
    else
      std::cerr << "TEC 读取当前温度失败：" << message_of(*cur) << std::endl;
    // The driver's own word on the switch wins when it gives one.
    if (const QVariant e = cur->value("enabled"); e.typeId() == QMetaType::Bool) enabled = e.toBool();

    Json line = Json::object();
    line["supported"] = true;
    line["enabled"] = *enabled;
    line["target_c"] = number_or_null(target);
    line["current_c"] = number_or_null(current);
    blcli::write_stdout(line.dump());
    printed = true;
    if (!o.watch_s) return 0;
    // Watching ends with Ctrl-C, its normal end.
    while (double(since_reading.elapsed()) < *o.watch_s * 1000.0) {
      if (blcli::interrupt_signal()) return 0;
      QCoreApplication::processEvents();
      QThread::msleep(20);
    }
  }
}

const char* const TEC_USAGE =
    "用法：brightlane-cli tec [--pipe NAME | --launch-driver] [--target C] [--off] [--watch S]\n"
    "探测 TEC 制冷器，设置目标温度（--target，不给时保持设备当前目标），开启制冷（--off 则关闭），\n"
    "然后在 stdout 输出一行 JSON：{\"supported\", \"enabled\", \"target_c\", \"current_c\"}；\n"
    "--watch S 每 S 秒输出一次读数，直到 Ctrl-C。没有制冷器的设备：stderr 说明，退出码 1。";

const blcli::Registrar reg("tec",
                           "probe, set and read the detector cooler: [--pipe NAME | --launch-driver] "
                           "[--target C] [--off] [--watch S]",
                           {TEC_USAGE, {"--pipe", "--target", "--watch"}, {"--launch-driver", "--off"}},
                           run_tec);

}  // namespace
