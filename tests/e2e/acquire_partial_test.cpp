// brightlane-cli acquire --out keeps every frame it has written whatever ends
// the run: lines go to NAME.partial with a flush per frame, a clean end
// renames it to NAME, a kill or a full disk leaves it readable. At any rate
// the queue to the writer stays bounded (frames beyond it are counted as
// dropped) and Ctrl-C takes effect at once.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <csignal>

#include "common/atomic_file.h"
#include "common/json.h"
#include "e2e_support.h"
#include "scoped_tmpfs.h"

namespace {

using namespace bl::e2e;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t e = text.find('\n', at);
    if (e == std::string::npos) {
      out.push_back(text.substr(at));  // a cut last line
      break;
    }
    out.push_back(text.substr(at, e - at));
    at = e + 1;
  }
  return out;
}

// Every line is a whole JSON frame, numbered upwards.
void expect_whole_frames(const std::string& text, size_t* count) {
  const auto lines = lines_of(text);
  long long last = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bl::Json j = bl::Json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "line " << i << " is not whole";
    EXPECT_GT(j["seq"].get<long long>(), last);
    last = j["seq"].get<long long>();
  }
  *count = lines.size();
}

bl::Json statistics(const std::string& err) {
  const size_t at = err.find("统计：");
  if (at == std::string::npos) return {};
  const std::string rest = err.substr(at + std::string("统计：").size());
  return bl::Json::parse(rest.substr(0, rest.find('\n')), nullptr, false);
}

class AcquirePartial : public DriverTest {
 protected:
  AcquirePartial() : DriverTest(11) {}
  QString file(const QString& name) const { return dir.filePath(name); }
  static std::string bytes(const QString& path) { return bl::read_file_bytes(path.toStdString()); }
};

TEST_F(AcquirePartial, KilledRunLeavesItsFramesInThePartialFile) {
  start_driver();
  const QString out = file("run.jsonl");
  bl::write_file_atomic(out.toStdString(), "{\"seq\": 1}\n");
  QProcess p;
  start_cli(p, {"acquire", "--pipe", pipe, "--frames", "1000000", "--integration", "5", "--out", out});
  ASSERT_TRUE(p.waitForStarted(5000));
  LineCounter written(out + ".partial");
  ASSERT_TRUE(wait_until([&] { return written() >= 40; }, 30000));
  ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
  p.waitForFinished(5000);
  size_t n = 0;
  expect_whole_frames(bytes(out + ".partial"), &n);
  EXPECT_GE(n, 40u);
  EXPECT_EQ(bytes(out), "{\"seq\": 1}\n") << "the old file is replaced only at a clean end";

  // The next run does not overwrite the frames of the killed one.
  const CliRun again = run_cli({"acquire", "--pipe", pipe, "--frames", "3", "--out", out});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find(".partial"), std::string::npos) << again.err;
  size_t still = 0;
  expect_whole_frames(bytes(out + ".partial"), &still);
  EXPECT_EQ(still, n);
}

TEST_F(AcquirePartial, FullDiskKeepsTheFramesAlreadyWritten) {
  bl::test::ScopedTmpfs fsys(3 * 1024 * 1024);
  if (!fsys.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  start_driver({"--max-rate", "200"});
  const QString out = QString::fromStdString(fsys.file("run.jsonl"));
  const CliRun r =
      run_cli({"acquire", "--pipe", pipe, "--frames", "1000000", "--out", out, "--timeout", "20"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("磁盘空间不足"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(out.toStdString() + ".partial"), std::string::npos) << r.err;
  size_t n = 0;
  expect_whole_frames(bytes(out + ".partial"), &n);
  EXPECT_GT(n, 10u) << "frames taken before the disk filled stay";
  EXPECT_FALSE(QFile::exists(out));
}

// The driver at 5 kHz per device, twice what the writer of full lines keeps
// up with on a slow machine: memory stays bounded because frames beyond the
// queue are dropped and counted, and Ctrl-C ends the run at once.
TEST_F(AcquirePartial, FastDriverIsCountedAndInterruptedAtOnce) {
  start_driver({"--max-rate", "5000"});
  const QString out = file("fast.jsonl");
  QProcess p;
  start_cli(p, {"acquire", "--pipe", pipe, "--frames", "100000000", "--out", out});
  ASSERT_TRUE(p.waitForStarted(5000));
  LineCounter written(out + ".partial");
  ASSERT_TRUE(wait_until([&] { return written() >= 2000; }, 60000));
  const double signalled_s = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  ::kill(static_cast<pid_t>(p.processId()), SIGINT);
  const CliRun r = finish_cli(p, 30000);
  EXPECT_EQ(r.code, 130) << r.err;
  size_t n = 0;
  const std::string text = bytes(out);
  expect_whole_frames(text, &n);
  ASSERT_GT(n, 0u);
  // Frames exposed well after the signal would be a queue that was never bounded.
  const auto lines = lines_of(text);
  const bl::Json last = bl::Json::parse(lines.back());
  EXPECT_LT(last["channels"][0]["timestamp"].get<double>(), signalled_s + 0.5);
  const bl::Json stats = statistics(r.err);
  ASSERT_TRUE(stats.is_object()) << r.err;
  EXPECT_EQ(stats["written"].get<long long>(), static_cast<long long>(n));
  EXPECT_TRUE(stats.contains("dropped"));
  EXPECT_TRUE(stats.contains("driver_skipped"));
  // Numbers of dropped frames are missing from the lines.
  EXPECT_GE(last["seq"].get<long long>(), stats["written"].get<long long>()) << stats.dump();
  EXPECT_LE(last["seq"].get<long long>(),
            stats["written"].get<long long>() + stats["dropped"].get<long long>())
      << stats.dump();
}

// By default every line carries each channel's own axis, the same in every
// line: the two detectors' axes never stand in for each other.
TEST_F(AcquirePartial, EveryLineCarriesEachChannelsOwnAxis) {
  start_driver();
  const CliRun r = run_cli({"acquire", "--pipe", pipe, "--frames", "5", "--integration", "5"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_EQ(lines[0]["channels"].size(), 2u);
  const bl::Json vis = lines[0]["channels"][0]["wl"], nir = lines[0]["channels"][1]["wl"];
  ASSERT_EQ(vis.size(), lines[0]["channels"][0]["intensities"].size());
  ASSERT_EQ(nir.size(), lines[0]["channels"][1]["intensities"].size());
  EXPECT_NE(vis.size(), nir.size());
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["channels"][0]["wl"], vis) << "line " << i;
    EXPECT_EQ(lines[i]["channels"][1]["wl"], nir) << "line " << i;
  }
}

TEST_F(AcquirePartial, AxesOnceWritesEachAxisInTheFirstLineOnly) {
  start_driver();
  const CliRun r =
      run_cli({"acquire", "--pipe", pipe, "--frames", "4", "--integration", "5", "--axes", "once"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["channels"].size(), 2u);
    for (const auto& ch : lines[i]["channels"]) {
      EXPECT_EQ(ch.contains("wl"), i == 0) << "line " << i;
      EXPECT_GT(ch["seq"].get<long long>(), 0) << "the driver's exposure number";
    }
  }
  EXPECT_EQ(lines[0]["channels"][0]["wl"].size(), lines[0]["channels"][0]["intensities"].size());
  const CliRun bad = run_cli({"acquire", "--pipe", pipe, "--axes", "twice"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("--axes"), std::string::npos) << bad.err;
}

}  // namespace
