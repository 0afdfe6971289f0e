/*
 * Exchanges JSON messages, one per line, over a local socket, blocking the caller up to a time
 * limit. The constructor accepts the other side only after a hello with the matching protocol
 * version. read_message() cuts the byte stream into messages for both call() and next_event().
 * While call() waits for its answer it queues events, and next_event() empties that queue before
 * it reads the socket.
 */
#include "app_link.h"

#include <QElapsedTimer>

#include "common/errors.h"
#include "manager/control_protocol.h"
#include "manager/pipe_client.h"

namespace blcli {

using bl::Json;

AppLink::AppLink(const QString& pipe, int timeout_ms) : name_(bl::control::server_name(pipe)) {
  socket_.connectToServer(name_);
  if (!socket_.waitForConnected(timeout_ms))
    throw bl::Error("没有运行中的 Brightlane 窗口可连接（" + name_.toStdString() +
                    "）：请先打开程序窗口，或去掉 --app");
  // The hello gets a time limit of its own, so construction may take up to twice timeout_ms.
  const auto hello = read_message(timeout_ms);
  if (!hello || hello->value("event", "") != "hello")
    throw bl::Error("窗口的控制接口没有应答：" + name_.toStdString());
  const int version = (*hello)["data"].value("version", 0);
  if (version != bl::control::PROTOCOL_VERSION)
    throw bl::Error("窗口的控制接口版本 " + std::to_string(version) + " 与本程序（" +
                    std::to_string(bl::control::PROTOCOL_VERSION) + "）不符");
}

QString AppLink::pipe_of(const std::vector<std::string>& args) {
  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  return bl::resolve_pipe_name(qargs);
}

std::optional<Json> AppLink::read_message(int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    // Looked for before the link and the clock are checked, so a complete line already received is
    // delivered even after a disconnect. Bytes after the newline stay for the next call.
    const qsizetype nl = buffer_.indexOf('\n');
    if (nl >= 0) {
      const QByteArray line = buffer_.left(nl);
      buffer_.remove(0, nl + 1);
      Json msg = Json::parse(line.begin(), line.end(), nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) throw bl::Error("窗口发来无法解析的应答");
      return msg;
    }
    if (socket_.state() != QLocalSocket::ConnectedState && socket_.bytesAvailable() == 0)
      throw bl::Error("与窗口的连接已断开");
    const qint64 left = timeout_ms - clock.elapsed();
    if (left <= 0) return std::nullopt;
    // Waits at most 200 ms at a time, so the connection state and the time left are checked again
    // between waits.
    if (socket_.waitForReadyRead(static_cast<int>(std::min<qint64>(left, 200))) ||
        socket_.bytesAvailable() > 0)
      buffer_ += socket_.readAll();
  }
}

Json AppLink::call(const std::string& cmd, Json args, int timeout_ms) {
  const long long id = next_id_++;
  Json req = Json::object();
  req["id"] = id;
  req["cmd"] = cmd;
  req["args"] = std::move(args);
  const std::string line = bl::control::to_line(req);
  socket_.write(line.data(), static_cast<qint64>(line.size()));
  // The wait also returns false when nothing is left to send, so only bytes still pending mean a
  // failure.
  if (!socket_.waitForBytesWritten(timeout_ms) && socket_.bytesToWrite() > 0)
    throw bl::Error("无法向窗口发送请求");
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    // The limit covers the whole wait: events and stray answers do not extend it.
    const qint64 left = timeout_ms - clock.elapsed();
    auto msg = left > 0 ? read_message(static_cast<int>(left)) : std::nullopt;
    if (!msg) throw bl::Error("窗口在 " + std::to_string(timeout_ms / 1000) + " 秒内没有回答 " + cmd);
    if (msg->contains("event")) {
      events_.push_back(std::move(*msg));
      continue;
    }
    // Ids are not reused, so a late answer to a call that timed out is skipped here.
    if (!msg->contains("id") || (*msg)["id"] != Json(id)) continue;  // an answer to nothing we asked
    if (msg->value("ok", false)) return (*msg)["result"];
    const Json& err = (*msg)["error"];
    throw bl::Error(err.is_object() ? err.value("message", "窗口拒绝了请求") : "窗口拒绝了请求");
  }
}

std::optional<Json> AppLink::next_event(int timeout_ms) {
  if (!events_.empty()) {
    Json e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    const qint64 left = timeout_ms - clock.elapsed();
    if (left <= 0) return std::nullopt;
    auto msg = read_message(static_cast<int>(left));
    if (!msg) return std::nullopt;
    // Anything that is not an event is dropped and the wait goes on with the time left.
    if (msg->contains("event")) return msg;
  }
}

}  // namespace blcli
