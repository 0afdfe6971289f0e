/*
 * Turns protocol lines into requests and builds the JSON that goes back. A line goes through
 * parse_request, which yields a request or a finished error answer ready to send. The argument
 * readers then take typed values from the request's args and throw InvalidArgument on a bad one,
 * which the caller has to turn into an answer. Answers, events and frames stay JSON values until
 * to_line gives them their wire form. The functions share no state.
 */
#include "manager/control_protocol.h"

#include <QDir>
#include <QFileInfo>
#include <cmath>

#include "common/errors.h"

namespace bl::control {

// "drv" gives "BrightlaneApp-drv" and "/tmp/drv" gives "/tmp/BrightlaneApp-drv".
QString server_name(const QString& pipe_name) {
  const QFileInfo info(pipe_name);
  if (pipe_name.contains('/') || pipe_name.contains('\\'))
    return info.dir().filePath("BrightlaneApp-" + info.fileName());
  return "BrightlaneApp-" + pipe_name;
}

std::variant<Request, Json> parse_request(std::string_view line) {
  // With exceptions off, malformed text comes back as a discarded value, which must be tested
  // before any other use.
  Json doc = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return error_answer(nullptr, "bad_json", "请求不是有效的 JSON");
  if (!doc.is_object()) return error_answer(nullptr, "bad_request", "请求必须是 JSON 对象");
  Request r;
  if (auto it = doc.find("id"); it != doc.end()) {
    if (it->is_object() || it->is_array())
      return error_answer(nullptr, "bad_request", "请求的 id 必须是数字或文本");
    // Stored before the command is checked, so the errors below can carry the client's id; the
    // earlier ones answer with null.
    r.id = *it;
  }
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return error_answer(r.id, "bad_request", "请求缺少命令名（cmd）");
  r.cmd = cmd->get<std::string>();
  // A null args counts as absent and leaves the empty object in place.
  if (auto it = doc.find("args"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return error_answer(r.id, "bad_args", "参数（args）必须是 JSON 对象");
    r.args = *it;
  }
  return r;
}

Json ok_answer(const Json& id, Json result) {
  Json a;
  a["id"] = id;
  a["ok"] = true;
  a["result"] = std::move(result);
  return a;
}

Json error_answer(const Json& id, std::string_view code, std::string_view message) {
  Json a;
  a["id"] = id;
  a["ok"] = false;
  a["error"] = Json{{"code", code}, {"message", message}};
  return a;
}

Json event(std::string_view name, Json data) {
  Json e;
  e["event"] = name;
  e["data"] = std::move(data);
  return e;
}

Json hello() {
  return event("hello", Json{{"protocol", PROTOCOL_NAME}, {"version", PROTOCOL_VERSION}});
}

std::string to_line(const Json& message) {
  // The replace handler keeps dump from throwing on invalid UTF-8. Without indentation the text
  // holds no raw line break, so the added newline marks the end of the message.
  std::string s = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  s += '\n';
  return s;
}

namespace {

const Json* find_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  // An explicit null is treated like a missing argument, so the fallback applies to both.
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

std::string range_text(double lo, double hi) {
  auto t = [](double v) {
    std::string s = std::to_string(v);
    // Six decimals are cut back: "0.500000" becomes "0.5", and "10.000000" becomes "10." and then
    // "10".
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  return t(lo) + " ~ " + t(hi);
}

}  // namespace

double number_arg(const Json& args, const char* key, double lo, double hi, std::optional<double> fallback) {
  const Json* v = find_arg(args, key);
  if (!v) {
    if (fallback) return *fallback;
    throw InvalidArgument(std::string("缺少参数 ") + key);
  }
  if (!v->is_number()) throw InvalidArgument(std::string("参数 ") + key + " 必须是数值");
  const double d = v->get<double>();
  // NaN passes both comparisons, hence the separate test. A fallback is returned earlier and is
  // not checked against the range.
  if (!std::isfinite(d) || d < lo || d > hi)
    throw InvalidArgument(std::string("参数 ") + key + " 超出范围（允许 " + range_text(lo, hi) + "）");
  return d;
}

int int_arg(const Json& args, const char* key, int lo, int hi, std::optional<int> fallback) {
  const Json* v = find_arg(args, key);
  if (!v) {
    if (fallback) return *fallback;
    throw InvalidArgument(std::string("缺少参数 ") + key);
  }
  // Goes by the JSON type, so 5.0 is refused although its value is whole.
  if (!v->is_number_integer()) throw InvalidArgument(std::string("参数 ") + key + " 必须是整数");
  // The range is checked in the wide type; narrowed first, 4294967297 would turn into 1 and could
  // pass.
  const auto i = v->get<long long>();
  if (i < lo || i > hi)
    throw InvalidArgument(std::string("参数 ") + key + " 超出范围（允许 " + std::to_string(lo) + " ~ " +
                          std::to_string(hi) + "）");
  return static_cast<int>(i);
}

std::string text_arg(const Json& args, const char* key, std::optional<std::string> fallback) {
  const Json* v = find_arg(args, key);
  if (!v) {
    if (fallback) return *fallback;
    throw InvalidArgument(std::string("缺少参数 ") + key);
  }
  if (!v->is_string()) throw InvalidArgument(std::string("参数 ") + key + " 必须是文本");
  return v->get<std::string>();
}

QString path_inside(const QString& root, const std::string& relative) {
  const QString rel = QString::fromStdString(relative);
  if (rel.trimmed().isEmpty()) throw InvalidArgument("文件名为空");
  if (QDir::isAbsolutePath(rel) || rel.startsWith('/') || rel.startsWith('\\') || rel.contains(':'))
    throw InvalidArgument("只接受数据文件夹内的相对路径：" + relative);
  const QString base = QDir::cleanPath(QDir(root).absolutePath());
  const QString full = QDir::cleanPath(QDir(base).filePath(rel));
  // Compared after cleanPath has resolved the dots. The slash matters: under "/data",
  // "../database/x" becomes "/database/x", which starts with "/data" but not with "/data/". A path
  // that resolves to the root itself is refused too.
  if (!full.startsWith(base + '/')) throw InvalidArgument("路径不在数据文件夹内：" + relative);
  return full;
}

}  // namespace bl::control

namespace bl::control {

Json frame_json(long long seq, const Frame& frame) {
  Json channels = Json::array();
  for (const auto& ch : frame) {
    Json c = Json::object();
    c["channel_id"] = ch.channel_id;
    c["integration_ms"] = ch.integration_ms;
    c["timestamp"] = ch.timestamp;
    c["wl"] = ch.wl;
    c["intensities"] = ch.intensities;
    // The key is left out when the channel has no such axis, so readers must not expect it.
    if (ch.wl_nm) c["wl_nm"] = *ch.wl_nm;
    channels.push_back(std::move(c));
  }
  Json out = Json::object();
  out["seq"] = seq;
  out["channels"] = std::move(channels);
  return out;
}

}  // namespace bl::control
