// The running window's control interface for scripts: newline-delimited JSON
// over a local socket that only the user who runs the window can open.
//
// A request is {"id": <any>, "cmd": "<name>", "args": {...}}; its answer
// carries the same id and either "ok": true with "result", or "ok": false with
// "error": {"code", "message"} (the message in Chinese). Events carry "event"
// instead of "id". The first line a client receives is the "hello" event
// naming the protocol and its version. Shared by the server in the window and
// the command-line client.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"

namespace bl::control {

inline constexpr int PROTOCOL_VERSION = 1;
inline constexpr const char* PROTOCOL_NAME = "brightlane-control";
// A line longer than this is not a request; the connection is closed.
inline constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;
// Frame events are sent at most this often, whatever a client asks for.
inline constexpr double MAX_FRAME_EVENT_HZ = 50.0;
inline constexpr double DEFAULT_FRAME_EVENT_HZ = 10.0;

/// The socket name of the window that talks to the driver pipe `pipe_name`:
/// "BrightlaneApp-<pipe>", beside the pipe when the pipe is a path.
QString server_name(const QString& pipe_name);

struct Request {
  Json id;  // null when the client sent none
  std::string cmd;
  Json args = Json::object();
};

/// A request from one line, or the error answer to send back for it.
std::variant<Request, Json> parse_request(std::string_view line);

Json ok_answer(const Json& id, Json result = Json::object());
Json error_answer(const Json& id, std::string_view code, std::string_view message);
Json event(std::string_view name, Json data = Json::object());
Json hello();

/// One line on the wire (compact JSON, invalid UTF-8 replaced, newline).
std::string to_line(const Json& message);

// Argument readers: a missing optional argument gives `fallback`; a wrong
// type or a value out of range throws bl::InvalidArgument naming the key.
double number_arg(const Json& args, const char* key, double lo, double hi,
                  std::optional<double> fallback = std::nullopt);
int int_arg(const Json& args, const char* key, int lo, int hi, std::optional<int> fallback = std::nullopt);
std::string text_arg(const Json& args, const char* key, std::optional<std::string> fallback = std::nullopt);

/// `relative` resolved inside `root`; throws bl::InvalidArgument for an
/// absolute path, a path that climbs out of `root`, or an empty one.
QString path_inside(const QString& root, const std::string& relative);

}  // namespace bl::control

#include "manager/spec_channel.h"

namespace bl::control {

/// A processed frame as the control interface sends it: the same fields as a
/// line of `brightlane-cli acquire` (seq, channels with their axes).
Json frame_json(long long seq, const Frame& frame);

}  // namespace bl::control
