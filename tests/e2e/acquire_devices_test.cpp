// brightlane-cli acquire with two devices that answer their `connect` at
// different times: acquisition starts once, after every device of the list
// has connected, so every frame holds both channels; a device that never
// answers is named on stderr and the run goes on with the others.
#include <gtest/gtest.h>

#include <QProcess>
#include <chrono>
#include <thread>

#include "common/json.h"
#include "e2e_support.h"
#include "pipe_client_test_helpers.h"

namespace {

using namespace std::chrono_literals;
using bl::Json;
using bl::test::FakeDriver;
using namespace bl::e2e;

std::string connected_line(int ch, const char* serial) {
  return R"({"event": "connected", "channel_id": )" + std::to_string(ch) +
         R"(, "wavelengths": [500.0, 501.0, 502.0], "serial": ")" + serial + R"(", "model": "M)" +
         std::to_string(ch) + R"(", "pixels": 3})";
}

std::string spectrum_line(int ch) {
  return R"({"event": "spectrum", "channel_id": )" + std::to_string(ch) + R"(, "data": [1.0, 2.0, 3.0]})";
}

int count_of(const FakeDriver& driver, const std::string& line) {
  int n = 0;
  for (const auto& l : driver.lines()) n += l == line;
  return n;
}

// `late_second`: the second device answers this long after the first; no
// value: it never answers.
struct Case {
  const char* name;
  std::optional<std::chrono::milliseconds> late_second;
  size_t channels_per_frame;
};

TEST(AcquireDevices, StartsOnceWhenEveryDeviceHasConnected) {
  ensure_app();
  const Case cases[] = {{"second device 400 ms late", 400ms, 2},
                        {"second device never answers", std::nullopt, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver driver;
    QProcess cli;
    start_cli(cli, {"acquire", "--pipe", driver.name(), "--frames", "3", "--integration", "5", "--timeout",
                    "1.5", "--settings", driver.name() + ".json"});
    ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})", 1, 10000));
    driver.send_line(
        R"({"event": "devices", "list": [{"SerialNumber": "SA", "ModelName": "M0"}, {"SerialNumber": "SB", "ModelName": "M1"}]})");
    ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "connect", "index": 1})"));
    driver.send_line(connected_line(0, "SA"));
    if (c.late_second) {
      std::this_thread::sleep_for(*c.late_second);
      EXPECT_EQ(count_of(driver, R"({"cmd": "continuous_start"})"), 0)
          << "started before every device answered";
      driver.send_line(connected_line(1, "SB"));
    }
    ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "continuous_start"})", 1, 5000));
    // The driver streams what is connected; one channel per line.
    for (int i = 0; i < 3; ++i) {
      driver.send_line(spectrum_line(0));
      if (c.late_second) driver.send_line(spectrum_line(1));
    }
    const CliRun r = finish_cli(cli, 20000);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_of(driver, R"({"cmd": "continuous_start"})"), 1) << "the stream must be started once";
    size_t frames = 0;
    for (size_t at = 0; at < r.out.size();) {
      const size_t nl = r.out.find('\n', at);
      const Json j = Json::parse(r.out.substr(at, nl - at));
      EXPECT_EQ(j["channels"].size(), c.channels_per_frame) << j.dump().substr(0, 200);
      ++frames;
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    EXPECT_EQ(frames, 3u);
    if (!c.late_second) {
      EXPECT_NE(r.err.find("未连接的设备：M1（SB）"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("未连接"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
