// brightlane-cli net and acquire --net-connect against the substitute
// driver's network spectrometer (127.0.0.2:21441, channel 100): the requests
// as JSON, an unreachable address, options refused before anything starts,
// three-channel frames, and a network spectrometer that goes silent while the
// USB channels keep acquiring.
#include <gtest/gtest.h>

#include <QProcess>

#include "common/json.h"
#include "e2e_support.h"

namespace {

using bl::Json;
using namespace bl::e2e;

std::vector<int> channel_ids(const Json& frame) {
  std::vector<int> ids;
  for (const auto& c : frame["channels"]) ids.push_back(c["channel_id"].get<int>());
  return ids;
}

class NetCli : public DriverTest {
 protected:
  NetCli() : DriverTest(3) {}
};

TEST_F(NetCli, RequestsAnswerAsJson) {
  start_driver();
  CliRun r = run_cli({"net", "ips", "--pipe", pipe});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), (Json{{"local_ips", {"127.0.0.1"}}}));

  r = run_cli({"net", "discover", "--local", "127.0.0.1", "--pipe", pipe});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json found = Json::parse(r.out);
  ASSERT_EQ(found["devices"].size(), 1u);
  EXPECT_EQ(found["devices"][0],
            (Json{{"serial", "BLE24D0091"}, {"sp_ip", "127.0.0.2"}, {"sp_port", 21441}, {"status", "空闲"}}));

  r = run_cli({"net", "connect", "--local", "127.0.0.1", "--sp", "127.0.0.2", "--pipe", pipe});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json linked = Json::parse(r.out);
  EXPECT_EQ(linked["channel_id"], 100);
  EXPECT_EQ(linked["serial"], "BLE24D0091");
  EXPECT_EQ(linked["pixels"], 2048);

  // Nobody at that address: the driver's reason, at once.
  r = run_cli(
      {"net", "connect", "--local", "127.0.0.1", "--sp", "10.0.0.3", "--sp-port", "5000", "--pipe", pipe});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("无法连接网口光谱仪 10.0.0.3:5000"), std::string::npos) << r.err;
  EXPECT_LT(r.ms, 4000);
}

TEST_F(NetCli, NoDriverEndsWithinTheTimeout) {
  const CliRun r = run_cli({"net", "ips", "--pipe", pipe, "--timeout", "0.5"});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("秒内没有收到驱动对 net ips 的应答"), std::string::npos) << r.err;
  EXPECT_LT(r.ms, 4000);
}

TEST_F(NetCli, BadOptionsAreRefusedBeforeAnythingStarts) {
  struct Case {
    QStringList args;
    std::string message;
  };
  const Case cases[] = {
      {{"net"}, "请给出一个动作"},
      {{"net", "scan"}, "请给出一个动作"},
      {{"net", "discover"}, "需要 --local IP"},
      {{"net", "connect", "--local", "127.0.0.1"}, "需要 --sp IP"},
      {{"net", "discover", "--local", "127.0.0"}, "不是 IPv4 地址：127.0.0"},
      {{"net", "discover", "--local", "1.2.3.256"}, "不是 IPv4 地址"},
      {{"net", "connect", "--local", "127.0.0.1", "--sp", "127.0.0.2", "--sp-port", "70000"}, "1 ~ 65535"},
      {{"net", "ips", "--sp", "127.0.0.2"}, "只用于 net connect"},
      {{"net", "ips", "--timeout", "0"}, "必须大于 0"},
      {{"acquire", "--net-connect", "localhost"}, "不是 IPv4 地址：localhost"},
      {{"acquire", "--net-connect", "127.0.0.2", "--net-port", "0"}, "1 ~ 65535"},
      {{"acquire", "--net-port", "21441"}, "需与 --net-connect 一起使用"},
  };
  for (const Case& c : cases) {
    // A driver would be launched for a valid line: none may be.
    const CliRun r = run_cli(c.args + QStringList{"--pipe", pipe, "--launch-driver"});
    const std::string at = c.args.join(' ').toStdString();
    EXPECT_NE(r.code, 0) << at;
    EXPECT_TRUE(r.out.empty()) << at;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << at << ": " << r.err;
    EXPECT_FALSE(bl::is_pipe_ready(pipe)) << at;
  }
}

TEST_F(NetCli, AcquireWithTheNetworkSpectrometer) {
  start_driver();
  CliRun r = run_cli(
      {"acquire", "--pipe", pipe, "--frames", "3", "--integration", "5", "--net-connect", "127.0.0.2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto frames = json_lines(r.out);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_EQ(channel_ids(f), (std::vector<int>{0, 1, 100}));
    EXPECT_EQ(f["channels"][2]["intensities"].size(), 2048u);
  }

  r = run_cli(
      {"acquire", "--pipe", pipe, "--frames", "3", "--net-connect", "10.0.0.3", "--net-local", "127.0.0.1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("网口光谱仪 10.0.0.3:21441 未连接"), std::string::npos) << r.err;
}

// The network spectrometer's data stop (a pulled cable): the USB channels go
// on, the user reads why, and the frames hold all three again once it is back.
TEST_F(NetCli, NetworkSpectrometerVanishingMidAcquisition) {
  start_driver({"--bench-stdin"});
  QProcess acq;
  start_cli(acq, {"acquire", "--pipe", pipe, "--frames", "80", "--integration", "20", "--net-connect",
                  "127.0.0.2", "--timeout", "15"});
  QByteArray out;
  auto lines = [&] {
    acq.waitForReadyRead(50);
    out += acq.readAllStandardOutput();
    return out.count('\n');
  };
  // Frames printed so far that lack the network channel, read line by line
  // as they complete (frames already in flight when the cable is pulled
  // still hold all three channels, however many a slow machine buffers).
  int seen_lines = 0;
  int seen_without = 0;
  auto frames_without_net = [&] {
    lines();
    const QList<QByteArray> all = out.split('\n');
    for (; seen_lines + 1 < all.size(); ++seen_lines) {  // the last piece is unfinished
      const Json j = Json::parse(all[seen_lines].toStdString(), nullptr, false);
      if (!j.is_discarded() && channel_ids(j) == std::vector<int>{0, 1}) ++seen_without;
    }
    return seen_without;
  };
  ASSERT_TRUE(wait_until([&] { return lines() >= 5; }, 20000));
  driver.write("net off\n");
  driver.waitForBytesWritten(1000);
  ASSERT_TRUE(wait_until([&] { return frames_without_net() >= 10; }, 20000));
  driver.write("net on\n");
  driver.waitForBytesWritten(1000);
  ASSERT_TRUE(acq.waitForFinished(30000));
  out += acq.readAllStandardOutput();
  const std::string err = acq.readAllStandardError().toStdString();
  EXPECT_EQ(acq.exitCode(), 0) << err;
  const auto frames = json_lines(out.toStdString());
  ASSERT_EQ(frames.size(), 80u);
  int without = 0;
  for (const auto& f : frames) {
    const auto ids = channel_ids(f);
    if (ids == std::vector<int>{0, 1})
      ++without;
    else
      EXPECT_EQ(ids, (std::vector<int>{0, 1, 100}));
  }
  EXPECT_GE(without, 10);
  EXPECT_EQ(channel_ids(frames.back()), (std::vector<int>{0, 1, 100}));
  EXPECT_NE(err.find("通道 100（网口光谱仪）已"), std::string::npos) << err;
  EXPECT_NE(err.find("其余通道继续采集"), std::string::npos) << err;
}

}  // namespace
