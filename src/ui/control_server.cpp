/*
 * Answers line-based JSON requests from local clients and pushes frames and events to them. A new
 * connection gets an entry in clients_ and a greeting; incoming bytes are buffered there, cut into
 * lines and parsed, then answered here if they concern the frame subscription or passed to the
 * handler, whose reply may come later. The entry lives until the socket disconnects, and code that
 * may run after a client has left looks it up first. Nothing is locked, so calls belong on the
 * object's own thread.
 */
#include "control_server.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <algorithm>

#include "common/errors.h"

namespace bl {

namespace {

// Where QLocalServer puts a socket of this name on Unix.
QString socket_path(const QString& name) {
  return QDir::isAbsolutePath(name) ? name : QDir(QDir::tempPath()).filePath(name);
}

// Blocks for up to 300 ms. A socket file with no listener behind it fails to connect and counts as
// not served.
bool someone_serves(const QString& name) {
  QLocalSocket probe;
  probe.connectToServer(name);
  const bool live = probe.waitForConnected(300);
  probe.abort();
  return live;
}

}  // namespace

ControlServer::ControlServer(QObject* parent) : QObject(parent) {
  clock_.start();
  connect(&server_, &QLocalServer::newConnection, this, &ControlServer::on_new_connection);
}

// Members are destroyed in reverse order, so clients_ would be gone before server_ deletes its
// sockets; a disconnect handler running then would touch a dead map.
ControlServer::~ControlServer() {
  // The sockets are children of the server; forget them before they go.
  for (auto& [socket, client] : clients_) socket->disconnect(this);
  clients_.clear();
}

bool ControlServer::listen(const QString& name, QString* error) {
  // Look before listening: with access options set, Qt builds the socket
  // elsewhere and renames it into place, which would silently take the name
  // from a window that still serves it.
  if (someone_serves(name)) {
    if (error) *error = "另一个窗口已在提供控制接口：" + name;
    return false;
  }
  const QFileInfo left(socket_path(name));
  // exists() follows links and is false for a dangling one, hence the separate link test.
  if (left.exists() || left.isSymLink()) {
    if (left.isFile() || left.isDir() || left.isSymLink()) {
      if (error) *error = "控制接口的位置已被一个文件占用，未予删除：" + left.filePath();
      return false;
    }
    QLocalServer::removeServer(name);  // a socket left by a window that ended
  }
  // Has to precede listen(), which applies the options as it creates the socket.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(name)) return true;
  if (error) *error = "无法开启控制接口 " + name + "：" + server_.errorString();
  return false;
}

void ControlServer::on_new_connection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    // Creates the entry before the signals are connected, since on_ready_read ignores sockets it
    // cannot find.
    clients_[socket];
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      clients_.erase(socket);
      // Deferred because this runs inside a signal of the same socket.
      socket->deleteLater();
    });
    send(socket, control::hello());
  }
}

void ControlServer::on_ready_read(QLocalSocket* socket) {
  auto it = clients_.find(socket);
  if (it == clients_.end()) return;
  // One read may hold part of a line or several: "ab\ncd" handles "ab" and keeps "cd" for the next
  // read.
  it->second.buffer += socket->readAll();
  for (;;) {
    it = clients_.find(socket);  // a handler may have closed the client
    if (it == clients_.end()) return;
    QByteArray& buf = it->second.buffer;
    const qsizetype nl = buf.indexOf('\n');
    if (nl < 0) {
      if (static_cast<std::size_t>(buf.size()) > control::MAX_REQUEST_BYTES) {
        send(socket, control::error_answer(nullptr, "too_large", "请求过长（超过 1 MiB），连接已关闭"));
        // Closes only after pending data is written, so the answer above still goes out.
        socket->disconnectFromServer();
      }
      return;
    }
    QByteArray line = buf.left(nl);
    buf.remove(0, nl + 1);
    if (line.endsWith('\r')) line.chop(1);
    if (!line.trimmed().isEmpty()) handle_line(socket, line);
  }
}

void ControlServer::handle_line(QLocalSocket* socket, const QByteArray& line) {
  auto parsed =
      control::parse_request(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
  if (auto* answer = std::get_if<Json>(&parsed)) {
    send(socket, *answer);
    return;
  }
  const control::Request& r = std::get<control::Request>(parsed);
  try {
    if (handle_subscription(socket, r)) return;
    if (!handler_) {
      send(socket, control::error_answer(r.id, "not_ready", "窗口尚未初始化完成"));
      return;
    }
    QPointer<QLocalSocket> target(socket);
    // Shared by all copies of the reply function, so only the first call answers. The clients_
    // lookup also catches a socket that has disconnected but is not yet deleted.
    auto done = std::make_shared<bool>(false);
    handler_(r, [this, target, id = r.id, done](bool ok, Json payload) {
      if (*done || !target || !clients_.count(target.data())) return;
      *done = true;
      if (ok) {
        send(target, control::ok_answer(id, std::move(payload)));
      } else {
        const std::string code = payload.value("code", "failed");
        const std::string message = payload.value("message", "操作失败");
        send(target, control::error_answer(id, code, message));
      }
    });
  } catch (const InvalidArgument& e) {
    send(socket, control::error_answer(r.id, "bad_args", e.what()));
  } catch (const std::exception& e) {
    send(socket, control::error_answer(r.id, "failed", e.what()));
  }
}

bool ControlServer::handle_subscription(QLocalSocket* socket, const control::Request& r) {
  Client& c = clients_[socket];
  if (r.cmd == "subscribe") {
    const std::string what = control::text_arg(r.args, "event", std::string("frame"));
    // Thrown before c is changed, so a refused request leaves an earlier subscription running.
    if (what != "frame") throw InvalidArgument("只能订阅 frame 事件（其余事件总会发送）：" + what);
    c.rate_hz = control::number_arg(r.args, "rate_hz", 0.1, control::MAX_FRAME_EVENT_HZ,
                                    control::DEFAULT_FRAME_EVENT_HZ);
    c.frames = true;
    // Zero makes the next frame due at once and drops the old time grid.
    c.next_frame_ms = 0.0;
    send(socket, control::ok_answer(r.id, Json{{"event", "frame"}, {"rate_hz", c.rate_hz}}));
    return true;
  }
  if (r.cmd == "unsubscribe") {
    c.frames = false;
    // Counted over the whole connection; subscribing again does not reset it.
    send(socket, control::ok_answer(r.id, Json{{"skipped_frames", c.skipped}}));
    return true;
  }
  return false;
}

void ControlServer::publish_frame(const std::function<Json()>& make) {
  std::optional<std::string> line;
  const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
  for (auto& [socket, c] : clients_) {
    if (!c.frames || now < c.next_frame_ms) continue;
    if (socket->bytesToWrite() > MAX_QUEUED_BYTES) {
      // The due time stays put, so the client is tried again with the very next frame.
      ++c.skipped;
      continue;
    }
    // Built for the first client that is due and reused for the others.
    if (!line) line = control::to_line(control::event("frame", make()));
    // Due times on a fixed grid keep the asked rate; after a pause the grid
    // restarts instead of sending a burst to catch up.
    const double interval = 1000.0 / c.rate_hz;
    // At 10 Hz the interval is 100 ms. Due at 1000 and sent at 1030, the next is max(1100, 1080) =
    // 1100; after a pause until 5000 it is max(1100, 5050) = 5050.
    c.next_frame_ms = std::max(c.next_frame_ms + interval, now + interval * 0.5);
    socket->write(line->data(), static_cast<qint64>(line->size()));
  }
}

void ControlServer::publish_event(std::string_view name, const Json& data) {
  const std::string line = control::to_line(control::event(name, data));
  // Goes out regardless of frame subscription and rate.
  for (auto& [socket, c] : clients_) socket->write(line.data(), static_cast<qint64>(line.size()));
}

void ControlServer::send(QLocalSocket* socket, const Json& message) {
  const std::string line = control::to_line(message);
  socket->write(line.data(), static_cast<qint64>(line.size()));
}

}  // namespace bl
