// brightlane-cli net: the driver's network requests from a script — the
// computer's IPv4 addresses, the spectrometers reachable from one of them,
// and a test connection to one spectrometer. One JSON object on stdout.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "acquire_options.h"
#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "launched_driver.h"
#include "manager/driver_launcher.h"
#include "manager/pipe_client.h"
#include "stdout_writer.h"

namespace {

using bl::Json;

// Exit code when the driver does not answer in time (as for acquire).
constexpr int kExitNoAnswer = 3;

// The checked command line of one call. local_ip stays empty for ips, and sp_ip for ips and
// discover; run_net uses each only under an action that sets it.
struct NetOptions {
  std::string action;  // ips | discover | connect
  std::string local_ip;
  int local_port = bl::PipeClient::DEFAULT_NET_PORT;
  std::string sp_ip;
  int sp_port = bl::PipeClient::DEFAULT_NET_PORT;
  double timeout_s = 5.0;
  QString pipe;
  bool launch_driver = false;
};

// Problems are thrown, not returned, and run_net does not catch them, so they reach the caller of
// the registered function.
NetOptions parse_net_options(const std::vector<std::string>& args) {
  using blcli::opt_value;
  NetOptions o;
  const auto pos =
      blcli::positionals(args, {"--local", "--local-port", "--sp", "--sp-port", "--timeout", "--pipe"});
  if (pos.size() != 1 || (pos[0] != "ips" && pos[0] != "discover" && pos[0] != "connect"))
    throw bl::InvalidArgument("请给出一个动作：ips、discover 或 connect");
  o.action = pos[0];
  if (o.action != "ips") {
    // An empty value counts as missing, so the user is told which action needs the option instead
    // of getting a complaint about the address format.
    if (opt_value(args, "--local").empty())
      throw bl::InvalidArgument("net " + o.action + " 需要 --local IP（本机网卡地址）");
    o.local_ip = blcli::ipv4_arg(opt_value(args, "--local"), "--local");
    o.local_port = blcli::port_arg(opt_value(args, "--local-port", "21441"), "--local-port");
  }
  if (o.action == "connect") {
    if (opt_value(args, "--sp").empty()) throw bl::InvalidArgument("net connect 需要 --sp IP（光谱仪地址）");
    o.sp_ip = blcli::ipv4_arg(opt_value(args, "--sp"), "--sp");
    o.sp_port = blcli::port_arg(opt_value(args, "--sp-port", "21441"), "--sp-port");
  } else if (!opt_value(args, "--sp").empty() || !opt_value(args, "--sp-port").empty()) {
    // Refused rather than ignored: with discover, a user could otherwise believe the search was
    // limited to that spectrometer.
    throw bl::InvalidArgument("--sp / --sp-port 只用于 net connect");
  }
  o.timeout_s = blcli::number_arg(opt_value(args, "--timeout", "5"), "--timeout");
  // Negated so that NaN is refused along with 0 and negative values.
  if (!(o.timeout_s > 0))
    throw bl::InvalidArgument("参数 --timeout 必须大于 0：" + opt_value(args, "--timeout"));
  // resolve_pipe_name gets the whole argument list, so --pipe is not read in this function.
  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  o.pipe = bl::resolve_pipe_name(qargs);
  o.launch_driver = blcli::has_flag(args, "--launch-driver");
  return o;
}

// A discovery entry with the keys the application reads; absent values are
// empty text and port 0, as the dialog shows them.
Json device_json(const Json& entry) {
  // A missing key and a null both give empty text. A value that is not a string is written as JSON
  // text, so the number 123 becomes "123".
  auto text = [&](const char* key) -> std::string {
    if (!entry.is_object() || !entry.contains(key) || entry[key].is_null()) return {};
    return entry[key].is_string() ? entry[key].get<std::string>() : entry[key].dump();
  };
  // The port may come as a number or as text: 21441 and "21441" give the same result. toInt yields
  // 0 for text that is no number, and the range check also turns -1 and 70000 into 0.
  int port = 0;
  if (entry.is_object() && entry.contains("sp_port")) {
    const Json& p = entry["sp_port"];
    if (p.is_number_integer())
      port = p.get<int>();
    else if (p.is_string())
      port = QString::fromStdString(p.get<std::string>()).toInt();
    if (port < 1 || port > 65535) port = 0;
  }
  return Json{
      {"serial", text("serial")}, {"sp_ip", text("sp_ip")}, {"sp_port", port}, {"status", text("status")}};
}

// What the reader thread hands over; read under the lock.
struct Answers {
  std::mutex mu;
  // An empty optional means no answer yet, which differs from an answer holding an empty list: a
  // discovery that finds nothing must still end the wait.
  std::optional<Json> ips, devices, connected;
  std::optional<std::string> error;
};

int run_net(const std::vector<std::string>& args) {
  const NetOptions o = parse_net_options(args);  // nothing starts before this passed

  // Built before the client, so that a driver launched here is started before the request, and
  // destroyed after it.
  const blcli::LaunchedDriver driver(o.launch_driver, o.pipe);

  // Must be declared before client: the callbacks hold a reference to it and run on the reader
  // thread, so it has to outlive the client.
  Answers a;
  bl::PipeClientCallbacks cb;
  cb.on_net_local_ips = [&a](const Json& list) {
    std::lock_guard lk(a.mu);
    a.ips = list;
  };
  cb.on_net_devices = [&a](const Json& list) {
    std::lock_guard lk(a.mu);
    a.devices = list;
  };
  cb.on_connected = [&a](const Json& ch) {
    // Channels that are not network ones do not answer a connect request and are passed over; a
    // missing channel_id counts as 0.
    if (!bl::is_network_channel(ch.value("channel_id", 0))) return;
    std::lock_guard lk(a.mu);
    a.connected = ch;
  };
  cb.on_error = [&a](const std::string& msg) {
    std::lock_guard lk(a.mu);
    // The first error stays, so a later one cannot hide what started the trouble.
    if (!a.error) a.error = msg;
  };
  bl::PipeClient client(std::move(cb), o.pipe);
  if (o.action == "ips")
    client.request_net_local_ips();
  else if (o.action == "discover")
    client.request_net_discover(o.local_ip, o.local_port);
  else
    client.request_net_connect(o.local_ip, o.local_port, o.sp_ip, o.sp_port);
  // Callbacks and request are in place before the client starts, so no answer can arrive without
  // somewhere to go.
  client.start();

  QElapsedTimer since;
  since.start();
  // Ends in one of three ways: 1 on a driver error, 0 once the answer is printed, kExitNoAnswer
  // when time runs out.
  for (;;) {
    {
      // The lock covers only this block. Held across the sleep below, it would keep the reader
      // thread from delivering.
      std::lock_guard lk(a.mu);
      if (a.error) {
        std::cerr << "驱动错误：" << *a.error << std::endl;
        return 1;
      }
      // Starts as null and becomes an object as soon as the action's own answer is there, even if
      // its list is empty. That makes is_null the test for nothing yet.
      Json out;
      if (o.action == "ips" && a.ips) {
        out["local_ips"] = Json::array();
        if (a.ips->is_array())
          for (const auto& v : *a.ips)
            if (v.is_string()) out["local_ips"].push_back(v);
      } else if (o.action == "discover" && a.devices) {
        out["local_ip"] = o.local_ip;
        out["local_port"] = o.local_port;
        out["devices"] = Json::array();
        if (a.devices->is_array())
          for (const auto& d : *a.devices) out["devices"].push_back(device_json(d));
      } else if (o.action == "connect" && a.connected) {
        const Json& c = *a.connected;
        // The address and port repeat the request; the other values come from the driver, with 0
        // or empty text for an absent key.
        out = Json{{"channel_id", c.value("channel_id", 0)},
                   {"serial", c.value("serial", std::string())},
                   {"model", c.value("model", std::string())},
                   {"pixels", c.value("pixels", 0)},
                   {"sp_ip", o.sp_ip},
                   {"sp_port", o.sp_port}};
      }
      if (!out.is_null()) {
        blcli::write_stdout(out.dump());
        return 0;
      }
    }
    // elapsed() counts milliseconds, so --timeout 5 allows 5000. The test follows the look at the
    // answers, so one that arrived during the last sleep still counts.
    if (since.elapsed() > o.timeout_s * 1000.0) {
      std::cerr << "在 " << o.timeout_s << " 秒内没有收到驱动对 net " << o.action << " 的应答（管道 "
                << o.pipe.toStdString() << "）" << std::endl;
      return kExitNoAnswer;
    }
    QThread::msleep(10);
  }
}

const char* const NET_USAGE =
    "用法：brightlane-cli net ips|discover|connect [--local IP] [--local-port P] [--sp IP] [--sp-port P] "
    "[--timeout S] [--pipe NAME] [--launch-driver]\n"
    "  net ips                          本机 IPv4 地址（由驱动列出）\n"
    "  net discover --local IP          从该本机地址可达的网口光谱仪\n"
    "  net connect --local IP --sp IP   连接一台网口光谱仪并报告其通道；连接只在本命令期间有效，\n"
    "                                   采集时请用 acquire --net-connect IP\n"
    "端口默认 21441；--timeout 为等待驱动应答的秒数（默认 5）。";

const blcli::Registrar reg(
    "net", "network spectrometers: ips | discover --local IP | connect --local IP --sp IP",
    {NET_USAGE, {"--local", "--local-port", "--sp", "--sp-port", "--timeout", "--pipe"}, {"--launch-driver"}},
    run_net);

}  // namespace
