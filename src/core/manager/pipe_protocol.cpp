// The event protocol's value readers and the command serialiser.
#include <QProcessEnvironment>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "manager/pipe_client_impl.h"

namespace bl {

namespace pipe_detail {

// It never returns, so to_int can end in it without a return value. The key name goes into the
// message, and the exception leaves the event handler that was reading the field.
[[noreturn]] void malformed(const char* what) {
  throw InvalidArgument(std::string("驱动消息格式错误：") + what);
}

namespace {

int to_int(const Json& v, const char* key) {
  // Unsigned is tested first because nlohmann also reports unsigned values as integers. Read as
  // int64, 18446744073709551615 would become -1 and pass the range check below.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int>::max())) malformed(key);
    return int(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) malformed(key);
    return int(i);
  }
  // A float is accepted only when it holds a whole number: 3.0 gives 3, while 3.5 throws.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Checked before the cast: converting an out-of-range double is undefined.
    if (!std::isfinite(d) || d != std::trunc(d) || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max()))
      malformed(key);
    return int(d);
  }
  malformed(key);
}

}  // namespace

// Only a missing key gives def. A key that is present with null reaches the end of to_int and
// throws, unlike in text_field.
int int_field(const Json& obj, const char* key, int def) {
  auto it = obj.find(key);
  return it == obj.end() ? def : to_int(*it, key);
}

// Numbers become their JSON text, so a serial sent as 42 reads as "42". Null gives nullopt, which
// leaves the choice of default to the caller; objects and arrays throw.
std::optional<std::string> as_text(const Json& v, const char* key) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_structured()) malformed(key);
  return v.dump();
}

std::string text_field(const Json& obj, const char* key, const std::string& def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  return as_text(*it, key).value_or(def);
}

// JSON has no other way to carry an undefined sample than null.
std::vector<double> number_array(const Json& obj, const char* key) {
  std::vector<double> out;
  auto it = obj.find(key);
  // Missing and null both give an empty vector: handle_spectrum then drops the frame, and
  // handle_connected keeps the axis it already has.
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) malformed(key);
  out.reserve(it->size());
  for (const auto& e : *it) {
    // A null keeps its place as NaN, so [1, null, 3] still has three samples and stays aligned
    // with the wavelength axis.
    if (e.is_number())
      out.push_back(e.get<double>());
    else if (e.is_null())
      out.push_back(std::numeric_limits<double>::quiet_NaN());
    else
      malformed(key);
  }
  return out;
}

// The result refers into obj or to empty, so both must outlive it. Callers therefore pass a named
// local for empty, not a temporary.
const Json& list_field(const Json& obj, const Json& empty) {
  auto it = obj.find("list");
  if (it == obj.end() || it->is_null()) return empty;
  if (!it->is_array()) malformed("list");
  return *it;
}

namespace {

// Recurses through containers to put a space after each comma and colon, which dump(-1) does not
// do: {"a":[1,2]} is written as {"a": [1, 2]}.
void append_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // With the replace handler, invalid UTF-8 in a key becomes U+FFFD; the default handler
        // would throw.
        out += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += ": ";
        append_value(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_value(out, e);
      }
      out += ']';
      break;
    }
    default:
      // Scalars: nlohmann writes floats with a decimal point (100.0) and
      // escapes non-ASCII as \u sequences with ensure_ascii.
      out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

Json command(const char* name) {
  Json j = Json::object();
  j["cmd"] = name;
  return j;
}

}  // namespace pipe_detail

using pipe_detail::append_value;

QString resolve_pipe_name(const QStringList& args) {
  for (qsizetype i = 0; i < args.size(); ++i) {
    // The first match wins. A "--pipe" that is the last argument has no value and is passed over,
    // so the environment and then the default still apply.
    if (args[i] == QLatin1String("--pipe") && i + 1 < args.size()) return args[i + 1];
    if (args[i].startsWith(QLatin1String("--pipe="))) return args[i].mid(7);
  }
  const QString env = qEnvironmentVariable("BRIGHTLANE_PIPE");
  if (!env.isEmpty()) return env;
  return QString::fromLatin1(DEFAULT_PIPE_NAME);
}

// Writes "cmd" ahead of the other keys whatever their order in the object: index 0 with cmd
// "connect" gives {"cmd": "connect", "index": 0}. No newline is added here.
std::string PipeClient::serialize_command(const Json& cmd) {
  if (!cmd.is_object()) {
    std::string out;
    append_value(out, cmd);
    return out;
  }
  std::string out = "{";
  bool first = true;
  auto put = [&](const std::string& key, const Json& value) {
    if (!first) out += ", ";
    first = false;
    out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
    out += ": ";
    append_value(out, value);
  };
  if (auto it = cmd.find("cmd"); it != cmd.end()) put("cmd", *it);
  for (auto it = cmd.begin(); it != cmd.end(); ++it)
    if (it.key() != "cmd") put(it.key(), it.value());
  out += '}';
  return out;
}

}  // namespace bl
