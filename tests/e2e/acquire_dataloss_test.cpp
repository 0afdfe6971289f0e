// brightlane-cli acquire never loses a measurement quietly: an existing
// --out file survives a run that acquired nothing, Ctrl-C and SIGTERM keep
// every buffered frame, a vanished driver is reported at once and a silence
// ends the run, and a full disk ends a multi-acquisition with complete files,
// statistics that add up and a non-zero exit.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <map>
#include <regex>

#include "common/atomic_file.h"
#include "common/json.h"
#include "e2e_support.h"
#include "scoped_tmpfs.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using namespace bl::e2e;

void start_acquire(QProcess& p, const QStringList& args) {
  start_cli(p, QStringList{"acquire"} + args);
  ASSERT_TRUE(p.waitForStarted(5000));
}

// True once the running CLI has printed frames on stdout (kept for finish_cli).
bool frames_arrive(QProcess& p) {
  return wait_until([&] { return p.bytesAvailable() > 0 || p.waitForReadyRead(50); }, 20000, 0);
}

CliRun run_acquire(const QStringList& args, int timeout_ms = 60000) {
  QProcess p;
  start_acquire(p, args);
  return finish_cli(p, timeout_ms);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t e = text.find('\n', at);
    out.push_back(text.substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) break;
    at = e + 1;
  }
  return out;
}

// Frames (columns) per channel in the wide tables of a multi-acquisition;
// every file must load.
std::map<int, long long> columns_per_channel(const QString& dir, long long* files, long long* bytes) {
  std::map<int, long long> out;
  *files = *bytes = 0;
  for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden)) {
    EXPECT_EQ(f.suffix(), "csv") << "left behind: " << f.fileName().toStdString();
    if (f.suffix() != "csv") continue;
    ++*files;
    *bytes += f.size();
    const auto spectra = bl::load_csv(f.filePath().toStdString());
    const std::string name = f.fileName().toStdString();
    std::smatch cm;
    const int cid = std::regex_search(name, cm, std::regex(R"(-CH(\d+)\.csv$)")) ? std::stoi(cm[1]) : 0;
    out[cid] += static_cast<long long>(spectra.size());
  }
  return out;
}

class AcquireDataLoss : public DriverTest {
 protected:
  AcquireDataLoss() : DriverTest(7) {}
  QString file(const QString& name) const { return dir.filePath(name); }
  static std::string bytes(const QString& path) { return bl::read_file_bytes(path.toStdString()); }
};

// `acquire --out FILE` used to truncate FILE first: a run without a driver
// or with a bad option lost the old file.
TEST_F(AcquireDataLoss, OutFileIsReplacedOnlyByARunWithFrames) {
  const QString out = file("old.jsonl");
  bl::write_file_atomic(out.toStdString(), "{\"seq\": 1}\n");
  bl::SpectrumData one_point;
  one_point.wavelengths = {500.0};
  one_point.intensities = {10.0};
  bl::save_csv(file("dark1.csv").toStdString(), {one_point});
  struct Case {
    const char* name;
    QStringList args;
    const char* message;
  };
  const std::vector<Case> refused = {
      {"no driver", {"--timeout", "1"}, "没有设备连接"},
      {"bad number", {"--integration", "abc"}, "--integration"},
      {"zero frames", {"--frames", "0"}, "--frames"},
      {"negative frames", {"--frames", "-1"}, "--frames"},
      {"integration 0", {"--integration", "0"}, "积分时间无效"},
      {"integration 1e9", {"--integration", "1e9"}, "积分时间无效"},
  };
  for (const Case& c : refused) {
    const CliRun r = run_acquire(QStringList{"--pipe", pipe, "--frames", "5", "--out", out} + c.args);
    EXPECT_NE(r.code, 0) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(bytes(out), "{\"seq\": 1}\n") << c.name;
  }
  start_driver();
  // A dark that does not fit the channel would be ignored silently.
  CliRun r =
      run_acquire({"--pipe", pipe, "--frames", "5", "--out", out, "--bg", "--dark", file("dark1.csv")});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("暗背景"), std::string::npos) << r.err;
  EXPECT_EQ(bytes(out), "{\"seq\": 1}\n");

  r = run_acquire({"--pipe", pipe, "--frames", "5", "--integration", "5", "--out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = lines_of(bytes(out));
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(bl::Json::parse(lines[i])["seq"], i + 1);
  EXPECT_EQ(QDir(dir.path()).entryList({"old.jsonl*"}, QDir::Files | QDir::Hidden).size(), 1)
      << "no temporary left";
}

// Ctrl-C or SIGTERM: stop, keep every frame already taken, complete lines,
// the statistics, and the conventional exit code.
TEST_F(AcquireDataLoss, InterruptedRunsKeepEveryFrame) {
  start_driver();
  {
    QProcess p;
    const QString out = file("live.jsonl");
    start_acquire(p, {"--pipe", pipe, "--frames", "1000000", "--integration", "5", "--out", out});
    // Hundreds of frames written, more on their way.
    LineCounter written(out + ".partial");
    ASSERT_TRUE(wait_until([&] { return written() >= 300; }, 30000));
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    const CliRun r = finish_cli(p, 20000);
    EXPECT_EQ(r.code, 130) << r.err;
    const auto lines = lines_of(bytes(out));
    ASSERT_GT(lines.size(), 0u) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      const bl::Json j = bl::Json::parse(lines[i], nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "cut line " << i;
      EXPECT_EQ(j["seq"], i + 1);
    }
  }
  {
    QProcess p;
    const QString out_dir = file("multi");
    start_acquire(p, {"--pipe", pipe, "--frames", "1000000", "--integration", "5", "--multi-acquire", out_dir,
                      "--per-file", "999", "--disk-min-mb", "0"});
    QThread::msleep(2500);
    p.terminate();  // SIGTERM
    const CliRun r = finish_cli(p, 20000);
    EXPECT_EQ(r.code, 143) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    const bl::Json stats = bl::Json::parse(lines.back());
    long long files = 0, size = 0;
    const auto columns = columns_per_channel(out_dir, &files, &size);
    EXPECT_GT(stats["saved"].get<long long>(), 0) << stats.dump();
    EXPECT_EQ(stats["lost"], 0) << stats.dump();
    EXPECT_EQ(stats["acquired"], stats["saved"]) << stats.dump();
    EXPECT_EQ(stats["files"], files);
    EXPECT_EQ(stats["bytes"], size);
    ASSERT_EQ(columns.size(), 2u);
    for (const auto& [cid, n] : columns) EXPECT_EQ(n, stats["saved"].get<long long>()) << "channel " << cid;
  }
}

// The driver vanishes during acquisition: said at once on stderr with the
// time, and a silence longer than --timeout ends the run (exit 3) instead of
// waiting forever.
TEST_F(AcquireDataLoss, VanishedDriverIsReportedAndSilenceEndsTheRun) {
  start_driver();
  QProcess p;
  start_acquire(p, {"--pipe", pipe, "--frames", "1000000", "--integration", "5", "--timeout", "2"});
  ASSERT_TRUE(frames_arrive(p));
  stop_driver();
  const CliRun r = finish_cli(p, 30000);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[\d\d:\d\d:\d\d\] 与驱动的连接已断开)"))) << r.err;
  EXPECT_NE(r.err.find("没有收到光谱帧"), std::string::npos) << r.err;
}

// The driver comes back: acquisition resumes, but the hole is in the
// statistics and the exit code says the series is not complete.
TEST_F(AcquireDataLoss, ReturningDriverLeavesTheGapInTheStatistics) {
  start_driver();
  QProcess p;
  start_acquire(p, {"--pipe", pipe, "--frames", "60", "--integration", "20", "--timeout", "20"});
  ASSERT_TRUE(frames_arrive(p));
  stop_driver();
  QThread::msleep(2000);  // the hole the statistics must show (at least 1.5 s)
  start_driver();
  const CliRun r = finish_cli(p, 40000);
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("与驱动的连接已断开"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("已重新连接驱动"), std::string::npos) << r.err;
  const size_t at = r.err.find("统计：");
  ASSERT_NE(at, std::string::npos) << r.err;
  const bl::Json stats = bl::Json::parse(lines_of(r.err.substr(at + std::string("统计：").size())).front());
  EXPECT_EQ(stats["frames"], 60);
  EXPECT_GE(stats["connection_losses"].get<long long>(), 1);
  ASSERT_FALSE(stats["gaps"].empty()) << stats.dump();
  EXPECT_GE(stats["gaps"][0]["seconds"].get<double>(), 1.5);
  EXPECT_EQ(lines_of(r.out).size(), 60u);
}

// The soak of the issue: multi-acquisition into a small file system that
// fills up.
TEST_F(AcquireDataLoss, FullDiskEndsWithCompleteFilesAndStatisticsThatAddUp) {
  bl::test::ScopedTmpfs fsys(4 * 1024 * 1024);
  if (!fsys.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  start_driver({"--max-rate", "200"});
  const QString out_dir = QString::fromStdString(fsys.path());
  const CliRun r = run_acquire({"--pipe", pipe, "--frames", "1000000", "--multi-acquire", out_dir,
                                "--per-file", "10", "--disk-min-mb", "0", "--timeout", "20"},
                               120000);
  EXPECT_EQ(r.code, 4) << r.err;
  const bl::Json stats = bl::Json::parse(lines_of(r.out).back());
  EXPECT_EQ(stats["stop_reason"], "写入失败") << stats.dump();
  EXPECT_GE(stats["write_failures"].get<long long>(), 1);
  EXPECT_NE(stats["error"].get<std::string>().find("磁盘空间不足"), std::string::npos) << stats.dump();
  EXPECT_NE(r.err.find("磁盘空间不足"), std::string::npos) << r.err;
  long long files = 0, size = 0;
  const auto columns = columns_per_channel(out_dir, &files, &size);
  EXPECT_EQ(stats["files"], files);
  EXPECT_EQ(stats["bytes"], size);
  EXPECT_EQ(stats["acquired"].get<long long>(),
            stats["saved"].get<long long>() + stats["lost"].get<long long>());
  EXPECT_GT(stats["saved"].get<long long>(), 0);
  for (const auto& [cid, n] : columns) EXPECT_GE(n, stats["saved"].get<long long>()) << "channel " << cid;

  // Plain acquisition to a file on the full disk: the old file stays.
  const QString out = QString::fromStdString(fsys.file("old.jsonl"));
  const CliRun plain =
      run_acquire({"--pipe", pipe, "--frames", "1000000", "--out", out, "--timeout", "20"}, 60000);
  EXPECT_NE(plain.code, 0);
  EXPECT_NE(plain.err.find("磁盘空间不足"), std::string::npos) << plain.err;
  EXPECT_FALSE(QFile::exists(out));
}

// A folder that cannot be written is found before acquisition starts.
TEST_F(AcquireDataLoss, UnwritableFolderFailsBeforeAcquiring) {
  bl::test::ScopedTmpfs ro(64 * 1024, /*read_only=*/true);
  if (!ro.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  const CliRun r = run_acquire({"--pipe", pipe, "--frames", "30", "--multi-acquire",
                                QString::fromStdString(ro.path()), "--timeout", "1"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("输出目录不可写"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("文件系统为只读"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

}  // namespace
