// What the commands say about a driver link that breaks: a measurement taken
// across dropped connections is reported as not continuous (exit 4), and a
// run that ends without devices because every connection broke off names
// that cause instead of "no device".
#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e_support.h"

namespace {

using namespace bl::e2e;

class DriverLinkCli : public DriverTest {
 protected:
  DriverLinkCli() : DriverTest(13) {}
};

std::string line_with(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return {};
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end == std::string::npos ? std::string::npos : end - begin - 1);
}

TEST_F(DriverLinkCli, RamanMeasurementAcrossDroppedConnectionsIsNotContinuous) {
  start_driver({"--devices", "vis", "--drop-after", "3"});
  const CliRun r =
      run_cli({"raman", "measure", "--pipe", pipe, "--laser", "532", "--frames", "7", "--timeout", "20"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("采集期间与驱动的连接中断了"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("数据不连续"), std::string::npos) << r.err;
  const bl::Json j = r.json();
  EXPECT_EQ(j["frames"], 7);
  EXPECT_GE(j["connection_losses"].get<long long>(), 1);
}

TEST_F(DriverLinkCli, BrokenLinkIsNamedWhenNoDeviceConnects) {
  start_driver({"--garbage", "binary"});
  const CliRun r = run_cli({"acquire", "--pipe", pipe, "--frames", "3", "--timeout", "2"});
  EXPECT_EQ(r.code, 3) << r.err;
  const std::string verdict = line_with(r.err, "没有设备连接");
  ASSERT_FALSE(verdict.empty()) << r.err;
  EXPECT_NE(verdict.find("不是 UTF-8 文本"), std::string::npos) << verdict;
}

}  // namespace
