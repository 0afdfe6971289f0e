// Driver link: framing and events through feed_bytes, the command path and
// connection handling against an in-process fake driver.
#include "manager/pipe_client.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/errors.h"
#include "pipe_client_test_helpers.h"

namespace bl {
namespace {

using test::FakeDriver;
using test::wait_until;
using namespace std::chrono_literals;

// Collects what the client reports; callbacks run on the reader thread.
struct Recorder {
  // Guards the vectors below. It is mutable so that the const readers can lock it too. Tests that
  // drive the client through feed read some vectors without it, because the callbacks have
  // finished when feed returns; tests with a started client must take it or use the locking
  // readers.
  mutable std::mutex mu;
  std::vector<Frame> frames;
  std::vector<std::vector<DeviceInfo>> devices;
  // Counts device-list events, not devices. An empty list still adds an entry, so a test can wait
  // for the answer to a query that found nothing.
  size_t device_list_count() const {
    std::lock_guard lk(mu);
    return devices.size();
  }
  std::vector<Json> connected;
  std::vector<std::string> errors;
  std::vector<Json> tec;
  std::vector<Json> net_devices;
  std::vector<Json> net_ips;

  // The lambdas capture this, so the Recorder has to outlive the client that holds them. That is
  // why tests declare the recorder before the client: locals and members are destroyed in reverse
  // order.
  PipeClientCallbacks callbacks() {
    PipeClientCallbacks cb;
    cb.on_frame = [this](Frame f) {
      std::lock_guard lk(mu);
      frames.push_back(std::move(f));
    };
    cb.on_devices = [this](const std::vector<DeviceInfo>& d) {
      std::lock_guard lk(mu);
      devices.push_back(d);
    };
    cb.on_connected = [this](const Json& j) {
      std::lock_guard lk(mu);
      connected.push_back(j);
    };
    cb.on_error = [this](const std::string& e) {
      std::lock_guard lk(mu);
      errors.push_back(e);
    };
    cb.on_tec = [this](const Json& j) {
      std::lock_guard lk(mu);
      tec.push_back(j);
    };
    cb.on_net_devices = [this](const Json& j) {
      std::lock_guard lk(mu);
      net_devices.push_back(j);
    };
    cb.on_net_local_ips = [this](const Json& j) {
      std::lock_guard lk(mu);
      net_ips.push_back(j);
    };
    return cb;
  }
  size_t frame_count() const {
    std::lock_guard lk(mu);
    return frames.size();
  }
  // Hands out a copy, so the caller can inspect the frame after the lock is released while the
  // reader thread appends more. An index past the end throws from at() instead of reading stray
  // memory.
  Frame frame(size_t i) const {
    std::lock_guard lk(mu);
    return frames.at(i);
  }
  std::vector<std::string> error_list() const {
    std::lock_guard lk(mu);
    return errors;
  }
};

// Passes the length explicitly and adds nothing, so a string may hold half a line, several lines
// or bytes that are not valid text.
void feed(PipeClient& c, const std::string& s) {
  c.feed_bytes(s.data(), s.size());
}

// The pixel count stays 3 whatever axis is passed in. A two-point axis therefore arrives with
// "pixels": 3, and the client reports both values as they came. The closing line feed matters,
// since the client acts on a line only once it is complete.
std::string connected_line(int ch, const std::string& wl = "[500.0, 501.0, 502.0]") {
  return R"({"event": "connected", "channel_id": )" + std::to_string(ch) + R"(, "wavelengths": )" + wl +
         R"(, "serial": "SN)" + std::to_string(ch) + R"(", "model": "M", "pixels": 3})" + "\n";
}

// extra is pasted in unchanged behind the data array, so it has to start with its own comma, as in
// `, "timestamp_ms": 5000`. data is pasted raw as well, which lets tests send strings, objects or
// oversized numbers in its place.
std::string spectrum_line(int ch, const std::string& data = "[1.0, 2.0, 3.0]",
                          const std::string& extra = "") {
  return R"({"event": "spectrum", "channel_id": )" + std::to_string(ch) + R"(, "data": )" + data + extra +
         "}\n";
}

// Seconds since the epoch, the unit of a frame's timestamp, so two readings can bracket a stamp
// the client takes itself.
double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------ serialisation

TEST(PipeClientSerialize, ExactBytes) {
  struct Case {
    Json cmd;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Json{{"cmd", "get_devices"}}, R"({"cmd": "get_devices"})"},
      {Json{{"cmd", "set_integration"}, {"ms", 100.0}}, R"({"cmd": "set_integration", "ms": 100.0})"},
      {Json{{"cmd", "set_integration"}, {"ms", 12.5}, {"channel_id", 3}},
       R"({"cmd": "set_integration", "ms": 12.5, "channel_id": 3})"},
      // `cmd` leads even when the object was built with it later.
      {Json{{"ms", 0.1}, {"channel_id", 101}, {"cmd", "net_set_integration"}},
       R"({"cmd": "net_set_integration", "ms": 0.1, "channel_id": 101})"},
      {Json{{"cmd", "tec_set_target"}, {"celsius", -10.0}, {"channel_id", 100}},
       R"({"cmd": "tec_set_target", "celsius": -10.0, "channel_id": 100})"},
      {Json{{"cmd", "x"}, {"name", "光谱é😀"}}, R"({"cmd": "x", "name": "\u5149\u8c31\u00e9\ud83d\ude00"})"},
      {Json{{"cmd", "x"}, {"s", "a\"b\\c\n\x7f"}}, R"({"cmd": "x", "s": "a\"b\\c\n\u007f"})"},
      {Json{{"cmd", "x"}, {"list", {1, 2.0, "z"}}, {"o", {{"k", true}}}},
       R"({"cmd": "x", "list": [1, 2.0, "z"], "o": {"k": true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(PipeClient::serialize_command(c.cmd), c.expected) << c.expected;
}

TEST(PipeClientSerialize, ResolvePipeName) {
  // A value inherited from the developer's shell would break the first two expectations. The cases
  // then climb the precedence: the default name, the --pipe argument, the environment variable,
  // and the argument again winning over the variable.
  qunsetenv("BRIGHTLANE_PIPE");
  EXPECT_EQ(resolve_pipe_name({"app"}), QString(DEFAULT_PIPE_NAME));
  EXPECT_EQ(resolve_pipe_name({"app", "--pipe", "/tmp/x.sock"}), "/tmp/x.sock");
  qputenv("BRIGHTLANE_PIPE", "FromEnv");
  EXPECT_EQ(resolve_pipe_name({"app"}), "FromEnv");
  EXPECT_EQ(resolve_pipe_name({"app", "--pipe", "Arg"}), "Arg");
  // The environment belongs to the whole process, so the variable is taken out again before other
  // tests run.
  qunsetenv("BRIGHTLANE_PIPE");
}

// ------------------------------------------------------------------ framing

TEST(PipeClientFraming, LinesAreCutTrimmedAndFiltered) {
  const std::string a = R"({"event": "error", "message": "A"})";
  const std::string b = R"({"event": "error", "message": "B"})";
  // Each chunk goes in with its own feed call, so a case can place the cut anywhere in a line.
  // Error events serve as the probe because each accepted one leaves exactly one string in the
  // recorder.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  // A line that is not JSON, is not an object or has no string under "event" is skipped, and the
  // lines after it still count. This is milder than invalid UTF-8 or a wrongly typed value, which
  // end the connection.
  const std::vector<Case> cases = {
      {"plain", {a + "\n"}, {"A"}},
      {"byte order mark", {"\xEF\xBB\xBF" + a + "\n"}, {"A"}},
      {"carriage return", {a + "\r\n" + b + "\r\n"}, {"A", "B"}},
      {"white space and empty lines", {"\n\n  \t" + a + " \t\r\n\r\n\n"}, {"A"}},
      {"garbage between", {"hello\n" + a + "\n{\"event\": \n" + b + "\n"}, {"A", "B"}},
      {"non-object JSON", {"[1, 2]\n42\n\"s\"\nnull\n" + a + "\n"}, {"A"}},
      {"event not a string", {"{\"event\": 5}\n{\"message\": \"x\"}\n" + a + "\n"}, {"A"}},
      {"no line feed yet", {a}, {}},
      {"split into pieces",
       {a.substr(0, 5), a.substr(5) + "\n" + b.substr(0, 10), b.substr(10) + "\n"},
       {"A", "B"}},
      {"bom only", {"\xEF\xBB\xBF\n" + a + "\n"}, {"A"}},
      {"escaped text",
       {R"({"event": "error", "message": "\u6e29\u5ea6"})"
        "\n"},
       {"温度"}},
      {"error without message",
       {R"({"event": "error"})"
        "\n"},
       {"未知错误"}},
      {"NaN literal is not JSON",
       {R"({"event": "error", "message": NaN})"
        "\n" +
        a + "\n"},
       {"A"}},
  };
  for (const auto& c : cases) {
    // A new client for each case, since the one without a line feed leaves its text waiting in the
    // buffer, where it would join the first line of the next case.
    Recorder rec;
    PipeClient client(rec.callbacks());
    for (const auto& chunk : c.chunks) feed(client, chunk);
    EXPECT_EQ(rec.error_list(), c.expected) << c.name;
  }
}

TEST(PipeClientFraming, ByteByByteFeedAssemblesEveryLine) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  const std::string all = connected_line(0) + spectrum_line(0, "[4.5, 5.5, 6.5]");
  // Cuts inside numbers, keys and quotes as well as between lines. The samples 4.5, 5.5 and 6.5
  // are exact in binary, so they can be compared without a tolerance.
  for (char ch : all) client.feed_bytes(&ch, 1);
  ASSERT_EQ(rec.frame_count(), 1u);
  EXPECT_EQ(rec.frame(0)[0].intensities, (std::vector<double>{4.5, 5.5, 6.5}));
}

TEST(PipeClientFraming, InvalidUtf8EndsTheConnection) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  // No socket is open in this test, so the connected channel is what makes the end of a connection
  // visible: the list goes from {0} to empty.
  feed(client, connected_line(0));
  ASSERT_EQ(client.connected_channels(), std::vector<int>{0});
  // The rest of the chunk belongs to the ended connection and is dropped.
  feed(client,
       "{\"event\": \"error\", \"message\": \"\xff\xfe\"}\n{\"event\": \"error\", \"message\": \"B\"}\n");
  EXPECT_TRUE(rec.error_list().empty());
  EXPECT_TRUE(client.connected_channels().empty());
  EXPECT_TRUE(client.wavelengths().empty());
  // Device information outlives the connection.
  EXPECT_EQ(client.get_device_info(0).serial, "SN0");
  // The next call counts as the start of a fresh connection. C arrives alone: neither the broken
  // bytes nor message B, which followed them in the same chunk, are still buffered.
  feed(client, "{\"event\": \"error\", \"message\": \"C\"}\n");
  EXPECT_EQ(rec.error_list(), std::vector<std::string>{"C"});
}

TEST(PipeClientFraming, OversizedLineEndsTheConnectionAndLaterLinesWork) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(0));
  const std::string chunk(1 << 20, 'x');
  // Feeds 1 MiB pieces without a line feed until the client gives up, 65 MiB at the most. The test
  // therefore pins down that a limit exists within that range, not its exact value.
  for (int i = 0; i < 65 && !client.connected_channels().empty(); ++i) feed(client, chunk);
  EXPECT_TRUE(client.connected_channels().empty());
  // The leading line feed closes off anything that might remain of the long run of x, so the error
  // event begins on a line of its own.
  feed(client, "\n{\"event\": \"error\", \"message\": \"after\"}\n");
  EXPECT_EQ(rec.error_list(), std::vector<std::string>{"after"});
}

TEST(PipeClientFraming, MultiMegabyteSpectrumAssembledFromReadSizedPieces) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  // With this count the data text comes to about 3.19 million bytes, just above the 3 MiB
  // (3145728) asserted below. Lowering it much would fail that assertion. Sample i is written as
  // i.25, which a double holds exactly, so the last one can be compared with 299999.25 directly.
  const int n = 300000;
  std::string wl = "[", data = "[";
  for (int i = 0; i < n; ++i) {
    wl += (i ? ", " : "") + std::to_string(400 + i * 0.001);
    data += (i ? ", " : "") + std::to_string(i) + ".25";
  }
  wl += "]";
  data += "]";
  feed(client, connected_line(0, wl));
  const std::string line = spectrum_line(0, data);
  ASSERT_GT(line.size(), size_t(3) << 20);
  // Cuts the line into pieces of the client's own read size, the last one shorter, without regard
  // to where a number begins or ends.
  for (size_t off = 0; off < line.size(); off += PipeClient::READ_SIZE)
    client.feed_bytes(line.data() + off, std::min<size_t>(PipeClient::READ_SIZE, line.size() - off));
  ASSERT_EQ(rec.frame_count(), 1u);
  const auto f = rec.frame(0);
  ASSERT_EQ(f[0].intensities.size(), size_t(n));
  EXPECT_EQ(f[0].intensities[n - 1], (n - 1) + 0.25);
  EXPECT_EQ(f[0].wl.size(), size_t(n));
}

// ------------------------------------------------------------------- events

TEST(PipeClientEvents, ConnectedStoresAxisAndReportsFirstAxisForChannelsWithout) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(0, "[400.0, 401.5]"));
  // Channel 100 sends no wavelengths. Its report borrows the first known axis, [400.0, 401.5], but
  // the loan is not stored: channel_axes still holds one entry. The numeric serial 7 turns into
  // the text "7" and the missing model into an empty string.
  feed(client, R"({"event": "connected", "channel_id": 100, "serial": 7, "pixels": 2})"
               "\n");
  ASSERT_EQ(rec.connected.size(), 2u);
  // Comparing the dumped text checks the key order and the number format together with the values.
  EXPECT_EQ(rec.connected[0].dump(),
            R"({"channel_id":0,"serial":"SN0","model":"M","pixels":3,"wavelengths":[400.0,401.5]})");
  EXPECT_EQ(rec.connected[1].dump(),
            R"({"channel_id":100,"serial":"7","model":"","pixels":2,"wavelengths":[400.0,401.5]})");
  EXPECT_EQ(client.connected_channels(), (std::vector<int>{0, 100}));
  EXPECT_EQ(client.channel_axes().size(), 1u);
  EXPECT_EQ(client.wavelengths(), (std::vector<double>{400.0, 401.5}));
  EXPECT_EQ(client.get_device_info(100).serial, "7");
  EXPECT_EQ(client.get_device_info(100).pixels, 2);
  // Asking about a channel that was not announced gives blank information with zero pixels; it
  // does not throw.
  EXPECT_EQ(client.get_device_info(5).serial, "");
  EXPECT_EQ(client.get_device_info(5).pixels, 0);
  // No socket is open, so is_connected stays false even with axes known.
  EXPECT_FALSE(client.is_connected());
}

// A network spectrometer's join names its address, so a window can say who joined.
TEST(PipeClientEvents, NetworkJoinReportsTheSpectrometerAddress) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client,
       R"({"event": "connected", "channel_id": 100, "serial": "N1", "pixels": 2, "wavelengths": [1, 2],)"
       R"( "sp_ip": "127.0.0.2", "sp_port": 21441})"
       "\n");
  // This line does carry an sp_ip, but channel 0 is a USB id, so the client has to decide by
  // channel number and leave the address out. Network spectrometers use ids from 100 upwards.
  feed(client,
       R"({"event": "connected", "channel_id": 0, "serial": "U1", "pixels": 2, "wavelengths": [1, 2],)"
       R"( "sp_ip": "10.0.0.1"})"
       "\n");
  ASSERT_EQ(rec.connected.size(), 2u);
  EXPECT_EQ(rec.connected[0].value("sp_ip", ""), "127.0.0.2");
  EXPECT_EQ(rec.connected[0].value("sp_port", 0), 21441);
  EXPECT_FALSE(rec.connected[1].contains("sp_ip"));  // a USB device has no address
}

TEST(PipeClientEvents, DevicesListTakesSerialAndModelFromEitherKey) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  // The first entry has both spellings of the serial key, and SerialNumber wins over serial.
  // Numbers become text. The empty third entry still takes its place in the list, because the
  // index is the position and is what a connect command later refers to.
  feed(client, R"({"event": "devices", "list": [{"SerialNumber": "S1", "ModelName": "VIS", "serial": "no"},)"
               R"( {"serial": 42, "model": "NIR-512"}, {}]})"
               "\n");
  ASSERT_EQ(rec.devices.size(), 1u);
  const auto& d = rec.devices[0];
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].index, 0);
  EXPECT_EQ(d[0].serial, "S1");
  EXPECT_EQ(d[0].model, "VIS");
  EXPECT_EQ(d[1].index, 1);
  EXPECT_EQ(d[1].serial, "42");
  EXPECT_EQ(d[1].model, "NIR-512");
  EXPECT_EQ(d[2].serial, "");
  EXPECT_EQ(d[2].model, "");
}

TEST(PipeClientEvents, PassedOnEvents) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client,
       R"({"event": "tec_current", "ok": true, "celsius": -9.5})"
       "\n"
       R"({"event": "tec_info", "supported": false})"
       "\n"
       R"({"event": "net_devices", "list": [{"serial": "N1", "sp_ip": "127.0.0.2", "sp_port": 21441}]})"
       "\n"
       R"({"event": "net_devices"})"
       "\n"
       R"({"event": "net_local_ips", "list": ["127.0.0.1"]})"
       "\n"
       R"({"event": "stopped"})"
       "\n"
       R"({"event": "ok"})"
       "\n");
  // Both kinds of cooler event reach the same callback as whole objects, with their name still
  // inside, so the receiver can tell them apart. The two net callbacks get only the list, and a
  // net_devices event without one yields an empty array, not null.
  ASSERT_EQ(rec.tec.size(), 2u);
  EXPECT_EQ(rec.tec[0].dump(), R"({"event":"tec_current","ok":true,"celsius":-9.5})");
  EXPECT_EQ(rec.tec[1]["supported"], false);
  ASSERT_EQ(rec.net_devices.size(), 2u);
  EXPECT_EQ(rec.net_devices[0][0]["sp_ip"], "127.0.0.2");
  EXPECT_EQ(rec.net_devices[1], Json::array());
  ASSERT_EQ(rec.net_ips.size(), 1u);
  EXPECT_EQ(rec.net_ips[0], Json::array({"127.0.0.1"}));
}

// What the cooler answers said is kept per channel; refusals and answers
// without a channel change nothing.
TEST(PipeClientEvents, CoolerAnswersAreKeptPerChannel) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  // The fields are optional, so a channel has three states: on, off and not yet heard from. Before
  // the first answer enabled is empty, which differs from false.
  EXPECT_FALSE(client.cooler_reading(1).enabled);
  feed(client, R"({"event": "tec_enabled", "ok": true, "channel_id": 1})"
               "\n"
               R"({"event": "tec_target_set", "ok": true, "channel_id": 1, "celsius": -20.0})"
               "\n"
               R"({"event": "tec_current", "ok": true, "channel_id": 1, "celsius": -18.5})"
               "\n"
               R"({"event": "tec_target_set", "ok": false, "channel_id": 1, "message": "x"})"
               "\n"
               R"({"event": "tec_current", "ok": true, "celsius": 30.0})"
               "\n"
               R"({"event": "tec_target", "ok": true, "channel_id": 0, "celsius": 5})"
               "\n");
  // Traced for channel 1: the refusal leaves the target at -20.0, and the 30.0 sent without a
  // channel leaves the temperature at -18.5. For channel 0, the integer 5 is read as 5.0 although
  // the event is named tec_target and not tec_target_set.
  const CoolerReading one = client.cooler_reading(1);
  EXPECT_EQ(one.enabled, std::optional<bool>(true));
  EXPECT_EQ(one.target_c, std::optional<double>(-20.0));
  EXPECT_EQ(one.temperature_c, std::optional<double>(-18.5));
  EXPECT_EQ(client.cooler_reading(0).target_c, std::optional<double>(5.0));
  EXPECT_FALSE(client.cooler_reading(0).enabled);
  feed(client, R"({"event": "tec_disabled", "ok": true, "channel_id": 1})"
               "\n");
  EXPECT_EQ(client.cooler_reading(1).enabled, std::optional<bool>(false));
  // Six answers in the first batch plus tec_disabled make seven, including the refusal and the
  // answer without a channel that changed no stored reading.
  EXPECT_EQ(rec.tec.size(), 7u);  // every answer still reaches the window
}

TEST(PipeClientEvents, SpectrumStampsAndAxisChoice) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  // No axis at all: dropped.
  feed(client, spectrum_line(0, "[1.0, 2.0, 3.0]", R"(, "timestamp_ms": 5000)"));
  EXPECT_EQ(rec.frame_count(), 0u);

  feed(client, connected_line(0));
  // Driver stamps are in milliseconds and frame stamps in seconds: 1500.5 becomes 1.5005.
  feed(client, spectrum_line(0, "[1.0, 2.0, 3.0]", R"(, "timestamp_ms": 1500.5)"));
  ASSERT_EQ(rec.frame_count(), 1u);
  auto f = rec.frame(0);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].channel_id, 0);
  EXPECT_EQ(f[0].wl, (std::vector<double>{500.0, 501.0, 502.0}));
  EXPECT_EQ(f[0].intensities, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_DOUBLE_EQ(f[0].timestamp, 1.5005);
  EXPECT_DOUBLE_EQ(f[0].integration_ms, 100.0);
  EXPECT_FALSE(f[0].wl_nm.has_value());

  // Without timestamp_ms: the local wall clock.
  const double before = wall_seconds();
  feed(client, spectrum_line(0));
  const double after = wall_seconds();
  ASSERT_EQ(rec.frame_count(), 2u);
  // One millisecond of slack on either side keeps rounding of the stamp from failing the test.
  EXPECT_GE(rec.frame(1)[0].timestamp, before - 0.001);
  EXPECT_LE(rec.frame(1)[0].timestamp, after + 0.001);

  // Empty data: dropped. A channel without an axis of its own uses the first axis.
  feed(client, spectrum_line(0, "[]"));
  EXPECT_EQ(rec.frame_count(), 2u);
  client.feed_bytes("\n", 1);
  feed(client, spectrum_line(7, "[7.0, 8.0, 9.0]"));
  ASSERT_EQ(rec.frame_count(), 3u);
  EXPECT_EQ(rec.frame(2)[0].channel_id, 7);
  EXPECT_EQ(rec.frame(2)[0].wl, (std::vector<double>{500.0, 501.0, 502.0}));
}

TEST(PipeClientEvents, SpectrumLengthDifferentFromAxisIsDroppedAndReportedOnce) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(0));
  feed(client, spectrum_line(0, "[1.0, 2.0]"));
  // The axis has three points, so two samples are too few and four too many. Both spectra are
  // dropped but only the first mismatch is reported; at several spectra a second the same message
  // would otherwise flood the user.
  feed(client, spectrum_line(0, "[1.0, 2.0, 3.0, 4.0]"));
  EXPECT_EQ(rec.frame_count(), 0u);
  ASSERT_EQ(rec.error_list().size(), 1u);
  EXPECT_NE(rec.error_list()[0].find("通道 0"), std::string::npos);
  // A mismatch costs only that spectrum. The connection stays up, and the next one with three
  // samples is delivered.
  feed(client, spectrum_line(0));
  EXPECT_EQ(rec.frame_count(), 1u);
}

TEST(PipeClientEvents, OddNumbersInData) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(0));
  // null marks an undefined sample; huge values pass through unchanged.
  feed(client, spectrum_line(0, "[null, 1e300, -1.7976931348623157e308]"));
  // Integers are accepted as samples. The largest unsigned 64-bit value has no exact double, and
  // the expected literal below rounds the same way, so the two compare equal.
  feed(client, spectrum_line(0, "[1, 18446744073709551615, -5]"));
  // Beyond the range of a double the line is not readable JSON: skipped.
  feed(client, spectrum_line(0, "[1.0, 1e400, 3.0]"));
  ASSERT_EQ(rec.frame_count(), 2u);
  const auto a = rec.frame(0)[0].intensities;
  EXPECT_TRUE(std::isnan(a[0]));
  EXPECT_EQ(a[1], 1e300);
  EXPECT_EQ(a[2], -1.7976931348623157e308);
  EXPECT_EQ(rec.frame(1)[0].intensities, (std::vector<double>{1.0, 18446744073709551615.0, -5.0}));
  // The line with 1e400 was skipped like any unreadable line, so channel 0 is still connected. Had
  // it been treated as a malformed value, the list would be empty.
  EXPECT_EQ(client.connected_channels(), std::vector<int>{0});
}

TEST(PipeClientEvents, MalformedValuesEndTheConnectionWithoutCrashing) {
  // Each of these lines is readable JSON with a value of the wrong type or range. Nothing is
  // coerced: the channel "0" is not parsed from text, 1.5 is not cut to 1, and 99999999999 does
  // not wrap although it exceeds the 32-bit maximum of 2147483647. A serial may be a number, as
  // other tests show, but not an object.
  const std::vector<std::string> bad = {
      spectrum_line(0, "[1.0, \"x\", 3.0]"),
      spectrum_line(0, "\"abc\""),
      spectrum_line(0, "{\"a\": 1}"),
      R"({"event": "spectrum", "channel_id": "0", "data": [1.0, 2.0, 3.0]})"
      "\n",
      R"({"event": "spectrum", "channel_id": 1.5, "data": [1.0, 2.0, 3.0]})"
      "\n",
      spectrum_line(0, "[1.0, 2.0, 3.0]", R"(, "timestamp_ms": "now")"),
      R"({"event": "connected", "channel_id": 1e30})"
      "\n",
      R"({"event": "connected", "channel_id": 99999999999})"
      "\n",
      R"({"event": "connected", "channel_id": 1, "pixels": "many"})"
      "\n",
      R"({"event": "connected", "channel_id": 1, "wavelengths": [1, [2]]})"
      "\n",
      R"({"event": "connected", "channel_id": 1, "serial": {"a": 1}})"
      "\n",
      R"({"event": "devices", "list": {"a": 1}})"
      "\n",
      R"({"event": "devices", "list": [1, 2]})"
      "\n",
      R"({"event": "net_devices", "list": "x"})"
      "\n",
  };
  for (const auto& line : bad) {
    Recorder rec;
    PipeClient client(rec.callbacks());
    // The connected channel is there to be lost: its disappearance is the sign that the bad line
    // ended the connection.
    feed(client, connected_line(0));
    feed(client, line);
    EXPECT_TRUE(client.connected_channels().empty()) << line;
    EXPECT_EQ(rec.frame_count(), 0u) << line;
    // The next connection starts clean.
    feed(client, connected_line(0) + spectrum_line(0));
    // If a rejected line had left channel 1 behind, this spectrum of channel 0 would be held back
    // waiting for it and no frame would arrive.
    EXPECT_EQ(rec.frame_count(), 1u) << line;
  }
}

TEST(PipeClientEvents, ThrowingCallbackEndsTheConnection) {
  PipeClientCallbacks cb;
  // The exception must be caught within feed_bytes. If it came out of the call, the test would
  // fail before reaching its expectation.
  cb.on_error = [](const std::string&) { throw std::runtime_error("boom"); };
  PipeClient client(cb);
  feed(client, connected_line(0));
  feed(client, R"({"event": "error", "message": "x"})"
               "\n");
  EXPECT_TRUE(client.connected_channels().empty());
}

// -------------------------------------------------------------- aggregation

TEST(PipeClientAggregation, OneChannelIsDeliveredAtOnce) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(0));
  feed(client, spectrum_line(0) + spectrum_line(0));
  EXPECT_EQ(rec.frame_count(), 2u);
}

TEST(PipeClientAggregation, TwoChannelsJoinNewestOfEachSortedById) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  // Channel 1 is announced before channel 0, so a frame ordered by arrival would show the wrong
  // channel first.
  feed(client, connected_line(1) + connected_line(0));
  feed(client, spectrum_line(0, "[1.0, 1.0, 1.0]"));
  // Replaces the stored 1.0 spectrum instead of queueing behind it. When channel 1 answers with
  // 3.0, the frame pairs it with 2.0, and the older exposure is gone.
  feed(client, spectrum_line(0, "[2.0, 2.0, 2.0]"));
  EXPECT_EQ(rec.frame_count(), 0u);
  feed(client, spectrum_line(1, "[3.0, 3.0, 3.0]"));
  ASSERT_EQ(rec.frame_count(), 1u);
  auto f = rec.frame(0);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].channel_id, 0);
  EXPECT_EQ(f[0].intensities[0], 2.0);
  EXPECT_EQ(f[1].channel_id, 1);
  EXPECT_EQ(f[1].intensities[0], 3.0);

  // The store was emptied: channel 1 first this time, still sorted.
  feed(client, spectrum_line(1, "[4.0, 4.0, 4.0]") + spectrum_line(0, "[5.0, 5.0, 5.0]"));
  ASSERT_EQ(rec.frame_count(), 2u);
  f = rec.frame(1);
  EXPECT_EQ(f[0].channel_id, 0);
  EXPECT_EQ(f[1].channel_id, 1);
  EXPECT_EQ(f[1].intensities[0], 4.0);
}

TEST(PipeClientAggregation, StartAndStopAcquisitionEmptyTheStore) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(0) + connected_line(1));
  feed(client, spectrum_line(0, "[1.0, 1.0, 1.0]"));
  // Channel 0 already has a spectrum waiting at this point. If it survived the stop, the next one
  // from channel 1 would complete a frame that mixes exposures from before and after it.
  client.stop_acquisition();
  feed(client, spectrum_line(1));
  EXPECT_EQ(rec.frame_count(), 0u);
  feed(client, spectrum_line(0, "[9.0, 9.0, 9.0]"));
  ASSERT_EQ(rec.frame_count(), 1u);
  // The value 9.0, not 1.0, shows that the frame was built only from spectra received after the
  // stop.
  EXPECT_EQ(rec.frame(0)[0].intensities[0], 9.0);
}

// ------------------------------------------------------ integration stamping

TEST(PipeClientIntegration, SettleWindowKeepsOldTimeWhileAcquiring) {
  Recorder rec;
  test::ManualClock clock;
  PipeClient client(rec.callbacks(), DEFAULT_PIPE_NAME, clock.timing());
  feed(client, connected_line(3));
  client.start_acquisition();
  // Exposures under way when the time changes were still made with the old one. Frames therefore
  // keep the stamp of 100 ms for a settle window of the old time plus 80 ms, 180 ms here. The
  // commanded value changes at once, and the global time is untouched because a channel is named.
  client.set_integration(200.0, 3);
  EXPECT_EQ(client.commanded_integration_ms(3), 200.0);
  EXPECT_EQ(client.global_integration_ms(), 100.0);
  feed(client, spectrum_line(3));
  clock.advance(0.17);  // within 100 ms + 80 ms: still the old time
  feed(client, spectrum_line(3));
  // 0.17 s and 0.02 s add up to 190 ms, past the 180 ms window, so the next spectrum is stamped
  // with the new 200 ms.
  clock.advance(0.02);
  feed(client, spectrum_line(3));
  ASSERT_EQ(rec.frame_count(), 3u);
  EXPECT_EQ(rec.frame(0)[0].integration_ms, 100.0);
  EXPECT_EQ(rec.frame(1)[0].integration_ms, 100.0);
  EXPECT_EQ(rec.frame(2)[0].integration_ms, 200.0);
}

TEST(PipeClientIntegration, NoSettleWindowWhenIdleOrUnchanged) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(3));
  // No exposure is running before the acquisition starts, so there is nothing to wait out and the
  // very next spectrum carries 200 ms.
  client.set_integration(200.0, 3);
  feed(client, spectrum_line(3));
  client.start_acquisition();
  client.set_integration(200.0, 3);  // same time: nothing to settle
  feed(client, spectrum_line(3));
  ASSERT_EQ(rec.frame_count(), 2u);
  EXPECT_EQ(rec.frame(0)[0].integration_ms, 200.0);
  EXPECT_EQ(rec.frame(1)[0].integration_ms, 200.0);
}

TEST(PipeClientIntegration, GlobalChangeReplacesPerChannelTimesAndArmsEveryChannel) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(0) + connected_line(1));
  client.set_integration(50.0, 1);
  EXPECT_EQ(client.channel_integration_ms(), (std::map<int, double>{{1, 50.0}}));
  client.start_acquisition();
  // A change without a channel wipes the individual times, so channel 1 drops its 50 ms and
  // follows the global 300 ms. While the change settles, both channels are stamped with the old
  // global 100 ms, including channel 1.
  client.set_integration(300.0);
  EXPECT_TRUE(client.channel_integration_ms().empty());
  EXPECT_EQ(client.commanded_integration_ms(1), 300.0);
  feed(client, spectrum_line(0) + spectrum_line(1));
  ASSERT_EQ(rec.frame_count(), 1u);
  // Both channels are armed with the old global time.
  EXPECT_EQ(rec.frame(0)[0].integration_ms, 100.0);
  EXPECT_EQ(rec.frame(0)[1].integration_ms, 100.0);
}

// `--integration 0` used to be sent, refused by the driver ("积分时间无效…"),
// and every frame was stamped 0 ms while the device kept exposing 100 ms.
TEST(PipeClientIntegration, TimesOutsideTheDriversRangeAreNeverSent) {
  Recorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(3));
  // The accepted range is 1 to 65535 ms with both ends included. 0.5 and 65536 lie just outside
  // it. NaN needs care in a range check, since every ordered comparison with it is false.
  for (const double bad : {0.0, -5.0, 0.5, 65536.0, 1e9, std::nan("")}) {
    try {
      client.set_integration(bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const InvalidArgument& e) {
      // rfind with position 0 tests for a prefix. The wording matters because the driver's
      // refusals begin with the same words.
      EXPECT_EQ(std::string(e.what()).rfind("积分时间无效：", 0), 0u) << e.what();
    }
    EXPECT_THROW(client.set_integration(bad, 3), InvalidArgument);
  }
  // Twelve refused calls later the channel still has its initial 100 ms: the check comes before
  // any state is changed. The two calls below then try the limits themselves.
  EXPECT_EQ(client.commanded_integration_ms(3), 100.0);
  client.set_integration(1.0);
  client.set_integration(65535.0, 3);
  EXPECT_EQ(client.commanded_integration_ms(3), 65535.0);
}

TEST(PipeClientIntegration, RefusedChangeKeepsThePreviousTime) {
  Recorder rec;
  test::ManualClock clock;
  PipeClient client(rec.callbacks(), DEFAULT_PIPE_NAME, clock.timing());
  feed(client, connected_line(3));
  client.set_integration(150.0);
  client.start_acquisition();
  // This is within the client's own range of 1 to 65535 ms, so it is passed on, and only the
  // driver can turn it down. Until then the client takes 40000 ms as the commanded time.
  client.set_integration(40000.0, 3);  // the device cannot do it
  const std::string refusal = "积分时间无效：40000.0（允许 1 ~ 20000 ms）";
  feed(client, R"({"event": "error", "message": ")" + refusal + "\"}\n");
  // The refusal undoes the change. Channel 3 had no time of its own before, so its entry is
  // removed entirely and it follows the global 150 ms again, not the initial 100 ms.
  EXPECT_EQ(client.commanded_integration_ms(3), 150.0);
  EXPECT_TRUE(client.channel_integration_ms().empty());
  // The old time of 150 ms plus 80 ms makes a window of 230 ms, so 250 ms is beyond it. The stamp
  // of 150 ms below thus comes from the undone change and not from a window still open.
  clock.advance(0.25);  // past any settle window
  feed(client, spectrum_line(3));
  ASSERT_EQ(rec.frame_count(), 1u);
  EXPECT_EQ(rec.frame(0)[0].integration_ms, 150.0);
  EXPECT_EQ(rec.error_list(), std::vector<std::string>{refusal});  // still reported

  // Other errors leave the times alone.
  client.set_integration(300.0);
  feed(client, R"({"event": "error", "message": "通道无效：7"})"
               "\n");
  EXPECT_EQ(client.commanded_integration_ms(3), 300.0);
}

TEST(PipeClientTec, PrimaryChannel) {
  struct Case {
    std::vector<int> channels;
    std::optional<int> expected;
  };
  // A network channel goes before any USB channel, and within each group the lowest id wins: of 5,
  // 101 and 100 the choice is 100. With no channels the result is empty, which is not the same as
  // channel 0.
  const std::vector<Case> cases = {
      {{}, std::nullopt}, {{1, 0}, 0}, {{0, 1, 100}, 100}, {{5, 101, 100}, 100}, {{150}, 150}};
  for (const auto& c : cases) {
    PipeClient client;
    for (int ch : c.channels) feed(client, connected_line(ch));
    EXPECT_EQ(client.primary_tec_channel(), c.expected) << c.channels.size();
  }
}

// ------------------------------------------------ against a fake driver

class PipeClientLink : public ::testing::Test {
 protected:
  // The order of these members matters. The client is declared last and so destroyed first, while
  // the recorder its callbacks write to and the driver it talks to still exist.
  FakeDriver driver;
  Recorder rec;
  std::unique_ptr<PipeClient> client;

  // Builds the client without starting it, so a test can queue commands or set integration times
  // before there is a connection.
  void make_client(PipeClientTiming timing = test::fast_timing()) {
    client = std::make_unique<PipeClient>(rec.callbacks(), driver.name(), std::move(timing));
  }
  void TearDown() override {
    if (client) client->stop();
  }
  // Waits until the lines of `connection` include `expected` as a contiguous run.
  bool wait_for_sequence(const std::vector<std::string>& expected, int connection = 0,
                         int timeout_ms = 5000) {
    // The lines must follow one another directly, with others allowed before and after the run.
    // This checks the order of commands, which waiting for each line separately would not.
    return wait_until(
        [&] {
          const auto got = driver.lines(connection);
          return std::search(got.begin(), got.end(), expected.begin(), expected.end()) != got.end();
        },
        timeout_ms);
  }
  std::string dump_lines() const {
    std::string s;
    for (const auto& r : driver.received()) s += std::to_string(r.connection) + ": " + r.line + "\n";
    return s;
  }
};

TEST_F(PipeClientLink, PendingCommandsGoOutBeforeGetDevicesWithExactBytes) {
  make_client();
  client->set_trigger(2);
  client->request_tec_probe();  // nothing connected: no channel_id
  client->request_tec_set_target(-10.0);
  client->request_net_discover("127.0.0.1");
  client->request_net_connect("127.0.0.1", 5000, "127.0.0.2");
  client->request_net_disconnect();
  client->request_net_disconnect(101);
  client->connect_device();
  client->set_integration(50.0);  // nothing connected: nothing to send
  client->stop_acquisition();     // stop commands go out regardless
  client->request_net_local_ips();
  client->start();
  EXPECT_TRUE(client->is_running());
  // The integration time leaves no line of its own because no channel is connected to receive it.
  // Ports not given are filled in as 21441, and connect_device without an argument means index 0.
  // get_devices comes last, after the commands queued before the start.
  const std::vector<std::string> expected = {
      R"({"cmd": "set_trigger", "mode": 2})",
      R"({"cmd": "tec_probe"})",
      R"({"cmd": "tec_set_target", "celsius": -10.0})",
      R"({"cmd": "net_discover", "local_ip": "127.0.0.1", "local_port": 21441})",
      R"({"cmd": "net_connect", "local_ip": "127.0.0.1", "local_port": 5000, "sp_ip": "127.0.0.2", "sp_port": 21441})",
      R"({"cmd": "net_disconnect"})",
      R"({"cmd": "net_disconnect", "channel_id": 101})",
      R"({"cmd": "connect", "index": 0})",
      R"({"cmd": "continuous_stop"})",
      R"({"cmd": "net_continuous_stop"})",
      R"({"cmd": "net_local_ips"})",
      R"({"cmd": "get_devices"})",
  };
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})")) << dump_lines();
  // Compares the full list, so a repeated or unexpected command fails the test too.
  EXPECT_EQ(driver.lines(), expected);
}

TEST_F(PipeClientLink, CommandsFromOtherThreadsArriveOnceAndInOrderAcrossConnecting) {
  make_client();
  constexpr int N = 2000;
  std::thread sender([&] {
    for (int i = 0; i < N; ++i) {
      client->connect_device(i);
      // Twenty pauses of 2 ms stretch the sending to at least 40 ms. The start after 10 ms then
      // tends to fall in the middle, with some commands queued beforehand and others sent over the
      // open connection.
      if (i % 100 == 99) std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(10ms);
  client->start();  // connects while the sender is still busy
  sender.join();
  const std::string last = R"({"cmd": "connect", "index": )" + std::to_string(N - 1) + "}";
  // Commands keep their order, so once the last index has arrived the earlier ones must be there
  // as well. Missing or repeated ones show up in the size check below.
  ASSERT_TRUE(driver.wait_for_line(last)) << dump_lines();
  std::vector<int> indices;
  int get_devices = 0;
  for (const auto& l : driver.lines()) {
    const Json j = Json::parse(l);
    if (j["cmd"] == "connect") indices.push_back(j["index"].get<int>());
    if (j["cmd"] == "get_devices") ++get_devices;
  }
  EXPECT_EQ(get_devices, 1);
  ASSERT_EQ(indices.size(), size_t(N));
  for (int i = 0; i < N; ++i) ASSERT_EQ(indices[i], i);
}

TEST_F(PipeClientLink, ConnectsEveryDeviceAndAppliesIntegrationAfterTheLast) {
  make_client();
  // Channel 1 is set before channel 0 on purpose: the commands have to come out in this order and
  // not sorted by channel.
  client->set_integration(20.0, 1);
  client->set_integration(30.0, 0);
  client->start();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})"));
  driver.send_line(R"({"event": "devices", "list": [{"SerialNumber": "A"}, {"SerialNumber": "B"}]})");
  ASSERT_TRUE(wait_for_sequence({R"({"cmd": "connect", "index": 0})", R"({"cmd": "connect", "index": 1})"}))
      << dump_lines();
  driver.send_line(connected_line(0));
  // Once the answer is in, a request made now goes out after whatever the
  // answer made the client send.
  ASSERT_TRUE(wait_until([&] { return client->connected_channels() == std::vector<int>{0}; }));
  // Works as a marker in the command stream. Once its get_devices has arrived, an integration
  // command triggered by the first device's answer would already be in the list, so the loop below
  // can rule one out without waiting for a fixed time.
  client->query_devices();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})", 2)) << dump_lines();
  for (const auto& l : driver.lines()) EXPECT_EQ(l.find("integration"), std::string::npos) << l;
  EXPECT_FALSE(client->all_devices_connected()) << "one of two devices has answered";
  EXPECT_EQ(client->usb_devices().size(), 2u);
  // The second of two devices completes the set, and only this answer releases the integration
  // times held back so far.
  driver.send_line(connected_line(1));
  EXPECT_TRUE(wait_until([&] { return client->all_devices_connected(); }));
  // Per-channel times in the order they were first set.
  ASSERT_TRUE(wait_for_sequence({R"({"cmd": "set_integration", "ms": 20.0, "channel_id": 1})",
                                 R"({"cmd": "set_integration", "ms": 30.0, "channel_id": 0})"}))
      << dump_lines();
  EXPECT_TRUE(wait_until([&] { return client->is_connected(); }));
  EXPECT_EQ(client->connected_channels(), (std::vector<int>{0, 1}));

  // A network device joins while acquiring: integration and both starts again.
  client->set_integration(40.0);
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "set_integration", "ms": 40.0})"));
  client->start_acquisition();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "continuous_start"})"));
  // The USB devices get the global time again without a channel_id, while the network channel gets
  // the net_ form with its id. Acquisition is running, so both start commands follow; without them
  // the new device would sit idle.
  driver.send_line(connected_line(100));
  ASSERT_TRUE(wait_for_sequence({R"({"cmd": "set_integration", "ms": 40.0})",
                                 R"({"cmd": "net_set_integration", "ms": 40.0, "channel_id": 100})",
                                 R"({"cmd": "continuous_start"})", R"({"cmd": "net_continuous_start"})"}))
      << dump_lines();
  // The TEC channel is now the network one.
  client->request_tec_enable();
  client->request_tec_set_target(12.5);
  EXPECT_TRUE(wait_for_sequence({R"({"cmd": "tec_enable", "channel_id": 100})",
                                 R"({"cmd": "tec_set_target", "celsius": 12.5, "channel_id": 100})"}))
      << dump_lines();
  // With USB and network devices both connected, a single exposure takes two commands, one for
  // each kind.
  client->acquire_single();
  EXPECT_TRUE(wait_for_sequence({R"({"cmd": "single"})", R"({"cmd": "net_single"})"})) << dump_lines();
  client->set_integration(15.0, 100);
  EXPECT_TRUE(driver.wait_for_line(R"({"cmd": "net_set_integration", "ms": 15.0, "channel_id": 100})"));
}

TEST_F(PipeClientLink, EmptyDeviceListIsQueriedAgainAfterTwoSeconds) {
  test::ManualClock clock;
  make_client(clock.timing());
  client->start();
  const std::string get = R"({"cmd": "get_devices"})";
  // The second round shows that an empty answer leads to a new query each time and not just after
  // the first one.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(driver.wait_for_line(get, round));
    driver.send_line(R"({"event": "devices", "list": []})");
    ASSERT_TRUE(wait_until([&] { return rec.device_list_count() == size_t(round); }));
    ASSERT_TRUE(clock.wait_reads(2));  // the query is scheduled and the loop has looked at it
    // Just before the delay has passed the loop looks at the time and asks nothing.
    clock.advance(PipeClient::REQUERY_DELAY_S - 0.05);
    ASSERT_TRUE(clock.wait_reads(3));
    const auto sent = driver.lines();
    // At 0.05 s before the delay is over the count still equals the round, so no query went out
    // early. The further 0.1 s puts the clock 0.05 s past it.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), get), round) << dump_lines();
    clock.advance(0.1);
    ASSERT_TRUE(driver.wait_for_line(get, round + 1)) << dump_lines();
  }
  // The queries all ran over one connection; an empty list is no reason to reconnect.
  EXPECT_EQ(driver.connections(), 1);
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.devices.size(), 2u);
  EXPECT_TRUE(rec.devices[0].empty());
}

TEST_F(PipeClientLink, DevicesReadyAsksForTheListAgain) {
  make_client();
  client->start();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})"));
  driver.send_line(R"({"event": "devices_ready"})");
  EXPECT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})", 2));
}

TEST_F(PipeClientLink, ReconnectsAfterTheDriverDiesMidFrameAndResumesAcquisition) {
  make_client();
  client->start();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})"));
  // One device without any details is enough, as the client connects by position in the list.
  driver.send_line(R"({"event": "devices", "list": [{}]})");
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "connect", "index": 0})"));
  driver.send_line(connected_line(0));
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "set_integration", "ms": 100.0})"));
  client->start_acquisition();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "continuous_start"})"));
  driver.send_line(spectrum_line(0, "[1.0, 2.0, 3.0]"));
  ASSERT_TRUE(wait_until([&] { return rec.frame_count() == 1; }));

  // Half a line, then the driver goes away.
  driver.send_raw(R"({"event": "spectrum", "channel_id": 0, "data": [9.0, 9.)");
  driver.drop_client();
  ASSERT_TRUE(wait_until([&] { return driver.connections() == 2; }, 5000)) << dump_lines();
  ASSERT_TRUE(wait_for_sequence({R"({"cmd": "get_devices"})"}, 2));
  driver.send_line(R"({"event": "devices", "list": [{}]})");
  ASSERT_TRUE(wait_for_sequence({R"({"cmd": "connect", "index": 0})"}, 2));
  driver.send_line(connected_line(0));
  // The client sends both commands unprompted: it still counts as acquiring after the link
  // dropped, and the integration time goes first so that exposures start with the right one.
  ASSERT_TRUE(
      wait_for_sequence({R"({"cmd": "set_integration", "ms": 100.0})", R"({"cmd": "continuous_start"})"}, 2))
      << dump_lines();
  driver.send_line(spectrum_line(0, "[4.0, 5.0, 6.0]"));
  ASSERT_TRUE(wait_until([&] { return rec.frame_count() == 2; }));
  // The half spectrum cut off earlier is gone. If it had stayed in the buffer, it would have run
  // into the first line of the new connection and spoiled it.
  EXPECT_EQ(rec.frame(1)[0].intensities, (std::vector<double>{4.0, 5.0, 6.0}));
  EXPECT_TRUE(client->is_acquiring());
}

TEST_F(PipeClientLink, BadBytesEndOnlyTheConnection) {
  make_client();
  client->start();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})"));
  driver.send_line("not json at all");
  driver.send_line(R"({"event": "error", "message": "still here"})");
  ASSERT_TRUE(wait_until([&] { return rec.error_list().size() == 1; }));
  EXPECT_EQ(driver.connections(), 1);
  // 0xC3 announces a two-byte character, but 0x28 is a plain parenthesis and cannot be its second
  // byte. The text is therefore invalid UTF-8, which costs the connection, unlike the unreadable
  // line sent before.
  driver.send_line("{\"event\": \"error\", \"message\": \"\xc3\x28\"}");
  ASSERT_TRUE(wait_until([&] { return driver.connections() == 2; }, 5000));
  ASSERT_TRUE(wait_for_sequence({R"({"cmd": "get_devices"})"}, 2));
  // The count of one is the earlier message. The line with bad bytes is not passed on as a driver
  // error, not even in part.
  EXPECT_EQ(rec.error_list().size(), 1u);
}

TEST_F(PipeClientLink, StopWritesStopCommandsBeforeClosing) {
  make_client();
  client->start();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})"));
  driver.send_line(R"({"event": "devices", "list": [{}]})");
  driver.send_line(connected_line(0));
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "set_integration", "ms": 100.0})"));
  client->start_acquisition();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "continuous_start"})"));
  // The goodbye has to be written before the socket closes, or the driver would be left exposing
  // with nobody listening.
  client->stop();
  EXPECT_FALSE(client->is_running());
  EXPECT_FALSE(client->is_acquiring());
  ASSERT_TRUE(wait_until([&] { return !driver.client_connected(); }));
  const auto got = driver.lines();
  // Stops the test here if fewer lines came in, since end() - 3 would then point before the
  // beginning.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
            (std::vector<std::string>{R"({"cmd": "continuous_stop"})", R"({"cmd": "net_continuous_stop"})",
                                      R"({"cmd": "disconnect"})"}));
}

TEST_F(PipeClientLink, StopReturnsPromptlyWhileNoDriverIsThere) {
  // Stopping must not wait out the pause between attempts: with an hour's
  // pause, a stop that waited would never come back within the test's time.
  PipeClientTiming timing;
  timing.reconnect_delay_s = 3600;
  // No server listens under this name, so attempts to connect fail and the client is left in the
  // long pause between them.
  auto c = std::make_unique<PipeClient>(rec.callbacks(), driver.name() + ".absent", timing);
  c->start();
  // Runs on another thread so that the test can put a limit on the wait: 60 s against a pause of
  // 3600 s.
  auto stopped = std::async(std::launch::async, [&] { c.reset(); });  // the destructor stops and joins
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
}

// Input that ends a connection is reported with its cause, once per failure.
TEST(PipeClientEvents, EndedConnectionsAreReportedWithTheirCause) {
  struct Case {
    const char* name;
    std::string bytes;
    bool throwing_callback;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"bad utf-8", "{\"event\": \"error\", \"message\": \"\xc3\x28\"}\n", false, "不是 UTF-8 文本"},
      {"malformed value", spectrum_line(0, "[1.0, \"x\", 3.0]"), false, "驱动消息格式错误：data"},
      {"throwing callback",
       R"({"event": "error", "message": "x"})"
       "\n",
       true, "回调失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> failures;
    PipeClientCallbacks cb;
    cb.on_frame = [](Frame) {};
    // Set only for the last case, because throwing is the cause under test there. The other two
    // break off before an error event could be delivered.
    if (c.throwing_callback) cb.on_error = [](const std::string&) { throw std::runtime_error("回调失败"); };
    cb.on_failure = [&](const std::string& m) { failures.push_back(m); };
    PipeClient client(cb);
    // Ordinary traffic comes first, to show that a failure is reported only when something goes
    // wrong.
    feed(client, connected_line(0) + spectrum_line(0));
    EXPECT_TRUE(failures.empty());
    feed(client, c.bytes);
    EXPECT_TRUE(client.connected_channels().empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(c.cause), std::string::npos) << failures[0];
    EXPECT_EQ(failures[0].rfind("与驱动的连接已中断（", 0), 0u) << failures[0];
  }
}

// A callback that throws on the reader thread is reported; the link drops
// that connection, reconnects and delivers the next frames.
TEST_F(PipeClientLink, FailingCallbackIsReportedAndTheLinkReconnects) {
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> calls{0};
  PipeClientCallbacks cb = rec.callbacks();
  // Keeps the recorder's own function before the next line replaces it. The new lambda takes it by
  // value; reaching it through cb.on_frame would make the lambda call itself.
  auto record = cb.on_frame;
  cb.on_frame = [&, record](Frame f) {
    // The old value of the counter is tested, so the first frame throws and later ones are
    // recorded. That is why two spectra lead to a single recorded frame at the end.
    if (calls++ == 0) throw std::runtime_error("处理帧失败");
    record(std::move(f));
  };
  cb.on_failure = [&](const std::string& m) {
    std::lock_guard lk(mu);
    failures.push_back(m);
  };
  client = std::make_unique<PipeClient>(cb, driver.name(), test::fast_timing());
  client->start();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})"));
  driver.send_line(R"({"event": "devices", "list": [{}]})");
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "connect", "index": 0})"));
  driver.send_line(connected_line(0));
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "set_integration", "ms": 100.0})"));
  driver.send_line(spectrum_line(0, "[1.0, 2.0, 3.0]"));

  ASSERT_TRUE(wait_until([&] { return driver.connections() == 2; }, 5000)) << dump_lines();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("处理帧失败"), std::string::npos) << failures[0];
  }
  ASSERT_TRUE(wait_for_sequence({R"({"cmd": "get_devices"})"}, 2));
  driver.send_line(R"({"event": "devices", "list": [{}]})");
  ASSERT_TRUE(wait_for_sequence({R"({"cmd": "connect", "index": 0})"}, 2));
  driver.send_line(connected_line(0));
  ASSERT_TRUE(wait_for_sequence({R"({"cmd": "set_integration", "ms": 100.0})"}, 2));
  driver.send_line(spectrum_line(0, "[4.0, 5.0, 6.0]"));
  ASSERT_TRUE(wait_until([&] { return rec.frame_count() == 1; }));
  EXPECT_EQ(rec.frame(0)[0].intensities, (std::vector<double>{4.0, 5.0, 6.0}));
}

// A callback that destroys the client (an owner tearing down on a driver
// error) used to free the state the reader thread still ran on.
TEST(PipeClientLifetime, ClientDestroyedFromItsOwnCallback) {
  FakeDriver driver;
  std::unique_ptr<PipeClient> client;
  // Atomic because it is set on the reader thread and polled by the test. It is set after the
  // reset, so seeing it true also shows that the destructor returned instead of waiting for the
  // thread it was running on.
  std::atomic<bool> destroyed{false};
  PipeClientCallbacks cb;
  cb.on_error = [&](const std::string&) {
    client.reset();
    destroyed = true;
  };
  client = std::make_unique<PipeClient>(cb, driver.name());
  client->start();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})"));
  driver.send_line(R"({"event": "error", "message": "x"})");
  ASSERT_TRUE(wait_until([&] { return destroyed.load(); }));
  // The reader ends by itself and says goodbye to the driver on its way out.
  EXPECT_TRUE(driver.wait_for_line(R"({"cmd": "disconnect"})"));
  EXPECT_TRUE(wait_until([&] { return !driver.client_connected(); }));
}

}  // namespace
}  // namespace bl
