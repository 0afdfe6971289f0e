// The command-line side of the running window's control interface: one
// connection, requests answered in order, events kept until asked for.
#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace blcli {

class AppLink {
 public:
  /// Connects to the window that serves the driver pipe `pipe`. Throws
  /// bl::Error naming the socket when no window answers.
  explicit AppLink(const QString& pipe, int timeout_ms = 3000);
  /// The same for the pipe a command's arguments name (--pipe, BRIGHTLANE_PIPE, default).
  static QString pipe_of(const std::vector<std::string>& args);

  /// Sends one request and waits for its answer; events that arrive first
  /// are kept for next_event(). Throws bl::Error with the window's message on
  /// an error answer, a lost connection or a time-out.
  bl::Json call(const std::string& cmd, bl::Json args = bl::Json::object(), int timeout_ms = 15000);
  /// The next event, waiting up to `timeout_ms`; none on time-out. Throws
  /// bl::Error when the window closed the connection.
  std::optional<bl::Json> next_event(int timeout_ms);

 private:
  std::optional<bl::Json> read_message(int timeout_ms);

  QLocalSocket socket_;
  QByteArray buffer_;
  std::deque<bl::Json> events_;
  long long next_id_ = 1;
  QString name_;
};

}  // namespace blcli
