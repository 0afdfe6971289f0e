// Network spectrometers on the driver link: three-channel frames, leaving the
// frames on disconnect, a channel that stops delivering while the others go
// on, and the network devices connected again after the driver restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "manager/pipe_client.h"
#include "pipe_client_test_helpers.h"

namespace bl {
namespace {

using test::FakeDriver;
using test::wait_until;
using namespace std::chrono_literals;

struct NetRecorder {
  mutable std::mutex mu;
  std::vector<Frame> frames;
  std::vector<std::tuple<int, bool>> silence;

  PipeClientCallbacks callbacks() {
    PipeClientCallbacks cb;
    cb.on_frame = [this](Frame f) {
      std::lock_guard lk(mu);
      frames.push_back(std::move(f));
    };
    cb.on_channel_silence = [this](int ch, bool silent, double) {
      std::lock_guard lk(mu);
      silence.emplace_back(ch, silent);
    };
    return cb;
  }
  // Channel ids of every frame so far.
  std::vector<std::vector<int>> frame_ids() const {
    std::lock_guard lk(mu);
    std::vector<std::vector<int>> out;
    for (const auto& f : frames) {
      std::vector<int> ids;
      for (const auto& c : f) ids.push_back(c.channel_id);
      out.push_back(ids);
    }
    return out;
  }
  std::vector<std::tuple<int, bool>> silence_list() const {
    std::lock_guard lk(mu);
    return silence;
  }
  void clear() {
    std::lock_guard lk(mu);
    frames.clear();
  }
};

void feed(PipeClient& c, const std::string& s) {
  c.feed_bytes(s.data(), s.size());
}

std::string connected_line(int ch, const std::string& extra = "") {
  return R"({"event": "connected", "channel_id": )" + std::to_string(ch) +
         R"(, "wavelengths": [500.0, 501.0], "serial": "SN)" + std::to_string(ch) +
         R"(", "model": "M", "pixels": 2)" + extra + "}\n";
}

std::string spectrum_line(int ch, double v = 1.0) {
  return R"({"event": "spectrum", "channel_id": )" + std::to_string(ch) + R"(, "data": [)" +
         std::to_string(v) + ", " + std::to_string(v) + "]}\n";
}

using Ids = std::vector<std::vector<int>>;

TEST(PrimaryTecChannel, NetworkChannelFirstElseLowestUsb) {
  const std::vector<std::pair<std::vector<int>, std::optional<int>>> cases = {
      {{}, std::nullopt}, {{1, 0}, 0}, {{0, 1, 100}, 100}, {{101, 5, 100}, 100}, {{150}, 150}, {{99, 3}, 3}};
  for (const auto& [ids, expected] : cases) {
    EXPECT_EQ(primary_tec_channel(ids), expected) << ids.size();
    EXPECT_EQ(primary_tec_channel(std::set<int>(ids.begin(), ids.end())), expected) << ids.size();
  }
}

TEST(PipeClientNet, ThreeChannelsAggregateIntoOneFrame) {
  NetRecorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(0) + connected_line(1) + connected_line(100));
  feed(client, spectrum_line(100, 7.0) + spectrum_line(0) + spectrum_line(0, 2.0));
  EXPECT_TRUE(rec.frame_ids().empty());
  feed(client, spectrum_line(1) + spectrum_line(1) + spectrum_line(0) + spectrum_line(100));
  EXPECT_EQ(rec.frame_ids(), (Ids{{0, 1, 100}, {0, 1, 100}}));
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.frames[0][0].intensities[0], 2.0);  // the newest exposure of channel 0
  EXPECT_EQ(rec.frames[0][2].intensities[0], 7.0);
}

TEST(PipeClientNet, DisconnectedNetworkChannelLeavesTheFrames) {
  NetRecorder rec;
  PipeClient client(rec.callbacks());
  feed(client, connected_line(0) + connected_line(1) + connected_line(100) + connected_line(101));
  EXPECT_EQ(client.primary_tec_channel(), 100);
  feed(client, spectrum_line(0) + spectrum_line(1));
  client.request_net_disconnect(100);
  EXPECT_EQ(client.connected_channels(), (std::vector<int>{0, 1, 101}));
  EXPECT_EQ(client.primary_tec_channel(), 101);
  // A late spectrum of the channel just disconnected completes nothing.
  feed(client, spectrum_line(100));
  EXPECT_TRUE(rec.frame_ids().empty());
  feed(client, spectrum_line(101));
  EXPECT_EQ(rec.frame_ids(), (Ids{{0, 1, 101}}));

  client.request_net_disconnect();  // every network device
  EXPECT_EQ(client.connected_channels(), (std::vector<int>{0, 1}));
  EXPECT_EQ(client.primary_tec_channel(), 0);
  feed(client, spectrum_line(0) + spectrum_line(1));
  EXPECT_EQ(rec.frame_ids(), (Ids{{0, 1, 101}, {0, 1}}));
}

// One test for both sides of the rule, as it needs the silence to last: a
// slow answer to a single exposure is waited for, a channel that stays away
// while the others deliver is not.
TEST(PipeClientNet, SilentChannelIsNotWaitedForAndRejoins) {
  NetRecorder rec;
  test::ManualClock clock;
  PipeClient client(rec.callbacks(), DEFAULT_PIPE_NAME, clock.timing());
  feed(client, connected_line(0) + connected_line(1) + connected_line(100));
  client.set_integration(10.0);
  feed(client, spectrum_line(0) + spectrum_line(1) + spectrum_line(100));
  clock.advance(PipeClient::SILENCE_MIN_S + 0.1);

  // After a long pause (single exposures) everyone answers: one whole frame.
  feed(client, spectrum_line(0) + spectrum_line(1) + spectrum_line(100));
  EXPECT_EQ(rec.frame_ids(), (Ids{{0, 1, 100}, {0, 1, 100}}));
  EXPECT_TRUE(rec.silence_list().empty());

  client.start_acquisition();
  clock.advance(PipeClient::SILENCE_MIN_S + 0.1);
  rec.clear();
  for (int round = 0; round < PipeClient::SILENCE_ROUNDS + 2; ++round)
    feed(client, spectrum_line(0, round) + spectrum_line(1, round));
  const Ids got = rec.frame_ids();
  ASSERT_GE(got.size(), 2u);
  for (const auto& ids : got) EXPECT_EQ(ids, (std::vector<int>{0, 1}));
  EXPECT_EQ(rec.silence_list(), (std::vector<std::tuple<int, bool>>{{100, true}}));
  EXPECT_EQ(client.silent_channels(), std::vector<int>{100});

  // Back: frames hold all three again.
  rec.clear();
  feed(client, spectrum_line(100) + spectrum_line(0) + spectrum_line(1));
  EXPECT_EQ(rec.frame_ids(), (Ids{{0, 1, 100}}));
  EXPECT_EQ(rec.silence_list(), (std::vector<std::tuple<int, bool>>{{100, true}, {100, false}}));
  EXPECT_TRUE(client.silent_channels().empty());
}

class PipeClientNetLink : public ::testing::Test {
 protected:
  FakeDriver driver;
  NetRecorder rec;
  std::unique_ptr<PipeClient> client;
  void TearDown() override {
    if (client) client->stop();
  }
  std::vector<std::string> net_connects(int connection) const {
    std::vector<std::string> out;
    for (const auto& l : driver.lines(connection))
      if (l.find("net_connect") != std::string::npos) out.push_back(l);
    return out;
  }
  // Ends the current connection and waits for the client's next one, up to
  // a request made after it opened: everything the client sends on its own
  // when it connects (the network links) has arrived before that request.
  void restart_driver(int next) {
    driver.drop_client();
    ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})", next, 8000));
    client->request_net_local_ips();
    ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "net_local_ips"})", next - 1));
  }
};

// A restarted driver has forgotten the network spectrometers; the client
// connects them again with the request that worked, and only with that one.
TEST_F(PipeClientNetLink, NetworkDevicesAreConnectedAgainAfterTheDriverRestarts) {
  client = std::make_unique<PipeClient>(rec.callbacks(), driver.name(), test::fast_timing());
  client->start();
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "get_devices"})"));
  const std::string good =
      R"({"cmd": "net_connect", "local_ip": "127.0.0.1", "local_port": 21441, "sp_ip": "127.0.0.2", "sp_port": 21441})";
  client->request_net_connect("127.0.0.1", 21441, "10.9.9.9");  // answered by an error
  client->request_net_connect("127.0.0.1", 21441, "127.0.0.2");
  ASSERT_TRUE(driver.wait_for_line(good));
  driver.send_line(R"({"event": "error", "message": "无法连接网口光谱仪 10.9.9.9:21441"})");
  driver.send_line(connected_line(100));
  ASSERT_TRUE(wait_until([&] { return client->connected_channels() == std::vector<int>{100}; }));

  restart_driver(2);
  EXPECT_EQ(net_connects(2), std::vector<std::string>{good});
  driver.send_line(connected_line(100, R"(, "sp_ip": "127.0.0.2", "sp_port": 21441)"));
  ASSERT_TRUE(wait_until([&] { return client->connected_channels() == std::vector<int>{100}; }));

  // Still remembered on the next restart; forgotten once disconnected by hand.
  restart_driver(3);
  EXPECT_EQ(net_connects(3), std::vector<std::string>{good});
  driver.send_line(connected_line(100));
  ASSERT_TRUE(wait_until([&] { return client->connected_channels() == std::vector<int>{100}; }));
  client->request_net_disconnect(100);
  ASSERT_TRUE(driver.wait_for_line(R"({"cmd": "net_disconnect", "channel_id": 100})"));
  restart_driver(4);
  EXPECT_TRUE(net_connects(4).empty());
}

}  // namespace
}  // namespace bl
