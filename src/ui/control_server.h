// Serves the control interface of the running window on a local socket that
// only the current user can open (see manager/control_protocol.h for the
// wire format). The server frames lines, answers malformed requests, keeps
// each client's frame subscription and its rate, and hands every other
// request to one handler together with a reply function that may be called
// later (a single acquisition answers when its frame has arrived).
#pragma once

#include <QElapsedTimer>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>

#include "manager/control_protocol.h"

class QLocalSocket;

namespace bl {

class ControlServer : public QObject {
  Q_OBJECT

 public:
  // Called once per request with the outcome: `ok` with the result object,
  // or not ok with {"code", "message"}. Calls after the client left are dropped.
  using Reply = std::function<void(bool ok, Json payload)>;
  using Handler = std::function<void(const control::Request&, Reply)>;

  explicit ControlServer(QObject* parent = nullptr);
  ~ControlServer() override;

  /// Listens on `name`. A socket left behind by a window that ended is
  /// replaced; a live server or anything that is not a socket is not touched.
  /// On failure returns false with the reason in `error`.
  bool listen(const QString& name, QString* error);
  QString full_name() const { return server_.fullServerName(); }
  void set_handler(Handler handler) { handler_ = std::move(handler); }

  /// Offers a frame to the subscribed clients; `make` builds the event's data
  /// only when at least one client is due at its rate.
  void publish_frame(const std::function<Json()>& make);
  /// Sends an event to every connected client.
  void publish_event(std::string_view name, const Json& data);

  int client_count() const { return static_cast<int>(clients_.size()); }
  // Bytes queued for one client above which its frame events are skipped
  // (counted in its "skipped" figure) until it reads again.
  static constexpr qint64 MAX_QUEUED_BYTES = 8 << 20;

 private:
  struct Client {
    QByteArray buffer;
    bool frames = false;
    double rate_hz = control::DEFAULT_FRAME_EVENT_HZ;
    double next_frame_ms = 0.0;  // on clock_: when the next frame is due
    long long skipped = 0;
  };

  void on_new_connection();
  void on_ready_read(QLocalSocket* socket);
  void handle_line(QLocalSocket* socket, const QByteArray& line);
  bool handle_subscription(QLocalSocket* socket, const control::Request& r);
  void send(QLocalSocket* socket, const Json& message);

  QLocalServer server_;
  Handler handler_;
  std::map<QLocalSocket*, Client> clients_;
  QElapsedTimer clock_;
};

}  // namespace bl
