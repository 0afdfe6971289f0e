// Savers: file names and layouts, roll-over, stop reasons, and that pushed
// frames are all kept in order.
#include "spectrum_ops/spectrum_continuous_save.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/atomic_file.h"
#include "common/durable_file.h"
#include "common/errors.h"
#include "scoped_tmpfs.h"
#include "spectrum_ops/spectrum_io.h"

namespace bl {
namespace {

using namespace std::chrono_literals;

// Returns bare file names, sorted because directory iteration has no defined order. The tests
// index the result: the zero-padded number in a saver's names makes text order equal write order
// within a run. Files with another extension are left out, and a missing folder throws.
std::vector<std::string> csv_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".csv") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Splits on CRLF. A final CRLF adds no empty entry, but a blank row inside the text does:
// "a\r\n\r\nb\r\n" gives "a", "", "b". A bare \n stays inside its line, so wrong line ends show up
// as a wrong line count.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t e = bytes.find("\r\n", at);
    if (e == std::string::npos) {
      out.push_back(bytes.substr(at));
      break;
    }
    out.push_back(bytes.substr(at, e - at));
    at = e + 2;
  }
  return out;
}

// Polls every 2 ms on the calling thread until the predicate holds or the limit passes. The call
// after the loop gives the predicate one last chance if the final sleep ran over the deadline. The
// steady clock keeps the limit independent of changes to the system time.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// ------------------------------------------------------------ continuous saver

TEST(ContinuousSaver, CountStrategyWritesPixelIndexedFiles) {
  QTemporaryDir tmp;
  const std::string dir = tmp.filePath("out/sub").toStdString();  // created on start
  ContinuousSaver saver;
  std::atomic<int> served{0};
  SaveConfig cfg;
  cfg.strategy = SaveStrategy::A_COUNT;
  cfg.output_dir = dir;
  cfg.frame_count = 3;
  // The source answers at once with the same frame, so several frames can fall into one
  // millisecond. That is why the name pattern below allows an optional counter after the
  // milliseconds.
  saver.start(cfg, [&]() -> std::optional<std::vector<double>> {
    ++served;
    return std::vector<double>{10.0, 20.0, 30.5};
  });
  // The run has to end by itself before stop() is called, because stopping a run that is still
  // going gives the reason 用户停止 instead.
  ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
  const SaveStats st = saver.stop();
  EXPECT_EQ(st.stop_reason, "帧数达到");
  EXPECT_EQ(st.frames_saved, 3);

  const auto files = csv_files(dir);
  ASSERT_EQ(files.size(), 3u);  // frames in the same millisecond get their own file
  long long total = 0;
  for (const std::string& f : files) {
    EXPECT_TRUE(std::regex_match(f, std::regex(R"(spec_\d{8}_\d{6}_\d{3}(_\d+)?\.csv)"))) << f;
    const auto spectra = load_csv(dir + "/" + f);
    ASSERT_EQ(spectra.size(), 1u);
    EXPECT_EQ(spectra[0].label, f.substr(0, f.size() - 4));
    // The source delivers intensities without an axis, so the wavelength column holds the pixel
    // index: 0, 1, 2 for three values.
    EXPECT_EQ(spectra[0].wavelengths, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(spectra[0].intensities, (std::vector<double>{10, 20, 30.5}));
    total += static_cast<long long>(std::filesystem::file_size(dir + "/" + f));
  }
  EXPECT_EQ(st.bytes_written, total);
}

TEST(ContinuousSaver, StopReasonsAndRestart) {
  QTemporaryDir tmp;
  ContinuousSaver saver;
  // A source that has no frame to give. The runs below can then end only through the time limit,
  // the disk limit or stop(), and the folder must hold no CSV file at the end.
  auto none = []() -> std::optional<std::vector<double>> { return std::nullopt; };

  // The values are matched to SaveConfig's members by position, so reordering that struct changes
  // what this test sets. The last one is the free-space floor that disk_cfg overrides further
  // down.
  SaveConfig time_cfg{SaveStrategy::B_TIME, tmp.path().toStdString(), "t", 100, 0.1, 200.0};
  saver.start(time_cfg, none);
  // Caught by hand rather than with EXPECT_THROW so that the exact text can be compared. The
  // second start has to come while the first run is still inside its short time limit.
  try {
    saver.start(time_cfg, none);
    FAIL() << "second start must fail";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "边采边存已在运行，请先调用 stop()");
  }
  ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
  EXPECT_EQ(saver.stop().stop_reason, "时间到");

  // No real disk has 1e15 MB free, so this run ends on the disk check whatever machine it runs on,
  // long before its time limit of 60.
  SaveConfig disk_cfg{SaveStrategy::C_CONTINUOUS, tmp.path().toStdString(), "c", 100, 60.0, 1e15};
  saver.start(disk_cfg, none);
  ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
  EXPECT_EQ(saver.stop().stop_reason, "硬盘不足");

  // With a floor of zero and a source without frames nothing ends the run early. The short sleep
  // gives a run that wrongly stops by itself time to show it. This is also the third start on the
  // same saver, so stop() must leave it reusable.
  disk_cfg.disk_min_mb = 0.0;
  saver.start(disk_cfg, none);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(saver.is_running());
  const Json progress = saver.get_progress();
  EXPECT_EQ(progress["frames"], 0);
  EXPECT_GT(progress["disk_free_mb"].get<double>(), 0.0);
  const SaveStats st = saver.stop();
  EXPECT_EQ(st.stop_reason, "用户停止");
  EXPECT_FALSE(saver.is_running());
  EXPECT_TRUE(csv_files(tmp.path().toStdString()).empty());
}

// ------------------------------------------------------------ multi-acquire

// Frames of one or more channels; intensities[0] carries the sequence number
// so the files show which frames were kept.
MultiAcquireSnapshotPtr frame(long long seq, std::vector<int> channels = {0}, size_t points = 4) {
  auto s = std::make_shared<MultiAcquireSnapshot>();
  s->seq = seq;
  for (int cid : channels) {
    MultiAcquireChannel ch;
    ch.channel_id = cid;
    for (size_t i = 0; i < points; ++i) {
      ch.wl.push_back(400.0 + static_cast<double>(i) * 0.5);
      // Only the first point carries the sequence number; the others hold their own index. Frame 7
      // with four points is 7, 1, 2, 3, which lets a test check the frame order and the row order
      // separately.
      ch.intensities.push_back(i == 0 ? static_cast<double>(seq) : static_cast<double>(i));
    }
    // The fraction and the comma in the model serve the header checks: 12.6 is expected as 13 in
    // IntegrationTime, and "M,1" has to be quoted to stay one cell.
    ch.integration_ms = 12.6;
    ch.serial = "SN" + std::to_string(cid);
    ch.model = "M,1";
    s->channels.push_back(std::move(ch));
  }
  return s;
}

// Sequence numbers of the columns of one wide file, in column order.
std::vector<long long> seqs_in(const std::string& path) {
  std::vector<long long> out;
  // Reads back what frame() put into the first point. at() throws on a column without values
  // instead of reading past its end.
  for (const SpectrumData& s : load_csv(path)) out.push_back(static_cast<long long>(s.intensities.at(0)));
  return out;
}

// Defaults to SAVE_STREAM, where the tests hand frames in through push(); the COUNT and
// TIME_WINDOW tests give the saver a source to pull from. The zero disk floor keeps results
// independent of the free space on the test machine.
MultiAcquireConfig config(const std::string& dir, MultiAcquireMode mode = MultiAcquireMode::SAVE_STREAM) {
  MultiAcquireConfig c;
  c.mode = mode;
  c.output_dir = dir;
  c.disk_min_mb = 0.0;
  return c;
}

TEST(MultiAcquireSaver, CountModeWritesOneWideFile) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  std::atomic<long long> seq{0};
  auto cfg = config(dir, MultiAcquireMode::COUNT);
  cfg.target_count = 5;
  MultiAcquireSaver saver(cfg, [&]() -> MultiAcquireSnapshotPtr {
    // Each call must give a new number, because a frame that repeats a sequence number is saved
    // once and would not bring the count closer to the target.
    const long long s = ++seq;
    // The snapshot pointer is to const, but the object behind it was created non-const by frame()
    // and has no other holder yet, so it can still be edited here.
    auto f = std::const_pointer_cast<MultiAcquireSnapshot>(frame(s));
    f->channels[0].pixels = 0;  // unknown device: the axis length stands in
    return f;
  });
  saver.start();
  ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
  const Json stats = saver.stop();
  EXPECT_EQ(stats["stop_reason"], "次数达到");
  EXPECT_EQ(stats["saved"], 5);
  EXPECT_EQ(stats["files"], 1);

  const auto files = csv_files(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{12}-0001\.csv)"))) << files[0];
  const std::string bytes = read_file_bytes(dir + "/" + files[0]);
  EXPECT_EQ(stats["bytes"], static_cast<long long>(bytes.size()));
  // The file opens with a UTF-8 byte order mark. It is cut off before splitting, otherwise the
  // first line would not compare equal to its text.
  ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  const auto lines = lines_of(bytes.substr(3));
  // Twelve lines precede the data: ten metadata rows, one blank line and the column headings. Data
  // row i is therefore lines[12 + i], one row for each of the four points.
  ASSERT_EQ(lines.size(), 12u + 4u);
  EXPECT_EQ(lines[0], "Name,Origin-1,Origin-2,Origin-3,Origin-4,Origin-5");
  EXPECT_EQ(lines[1], "SerialNumber,SN0,SN0,SN0,SN0,SN0");
  EXPECT_EQ(lines[2], "PixelNumber,4,4,4,4,4");
  EXPECT_EQ(lines[3], "TypeName,\"M,1\",\"M,1\",\"M,1\",\"M,1\",\"M,1\"");
  EXPECT_EQ(lines[4], "IntegrationTime,13,13,13,13,13");
  EXPECT_EQ(lines[5], "Average,1,1,1,1,1");
  EXPECT_EQ(lines[6], "Boxer,0,0,0,0,0");
  EXPECT_EQ(lines[7], "MeasurementType,Origin,Origin,Origin,Origin,Origin");
  // Stamps and times depend on the clock, so only their shape is checked. The {5} still demands
  // exactly one cell per frame.
  EXPECT_TRUE(std::regex_match(lines[8], std::regex(R"(StampTime(,'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d){5})")))
      << lines[8];
  EXPECT_TRUE(std::regex_match(lines[9], std::regex(R"(Time(,\d+\.\d{3}){5})"))) << lines[9];
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11],
            "Wavelength [nm],Counts [a.u.],Counts [a.u.],Counts [a.u.],Counts [a.u.],Counts [a.u.]");
  // The first point shows the sequence numbers 1 to 5 across the columns. The last point, at 400 +
  // 3 * 0.5 = 401.5, holds its index 3 in every frame.
  EXPECT_EQ(lines[12], "400.000000,1.000000,2.000000,3.000000,4.000000,5.000000");
  EXPECT_EQ(lines[15], "401.500000,3.000000,3.000000,3.000000,3.000000,3.000000");
}

TEST(MultiAcquireSaver, RollsOverPerFileAndFlushesRestAtStop) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  auto cfg = config(dir);
  cfg.per_file = 1000;
  MultiAcquireSaver saver(cfg);
  saver.start();
  for (long long s = 1; s <= 2500; ++s) ASSERT_TRUE(saver.push(frame(s)));
  // push() only hands a frame over, so the files are looked at after the saver has counted all
  // 2500 as acquired. Listing the folder earlier could miss a file still to be written.
  ASSERT_TRUE(eventually([&] { return saver.progress()["acquired"] == 2500; }));
  auto files = csv_files(dir);
  ASSERT_EQ(files.size(), 2u);  // the last 500 stay in memory until stop
  EXPECT_EQ(saver.progress()["files"], 2);
  EXPECT_EQ(saver.progress()["saved"], 2000);  // only what is on disk counts as saved
  // Stopping writes the 500 frames still in memory as a third, shorter file before the statistics
  // are returned.
  const Json stats = saver.stop();
  EXPECT_EQ(stats["stop_reason"], "用户停止");
  EXPECT_EQ(stats["files"], 3);
  EXPECT_EQ(stats["saved"], 2500);
  files = csv_files(dir);
  ASSERT_EQ(files.size(), 3u);
  const std::vector<size_t> columns = {1000, 1000, 500};
  long long next = 1;
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_NE(files[k].find("-000" + std::to_string(k + 1) + ".csv"), std::string::npos) << files[k];
    const auto seqs = seqs_in(dir + "/" + files[k]);
    ASSERT_EQ(seqs.size(), columns[k]);
    // The expected number runs on across the files, so a frame lost, repeated or swapped at a
    // roll-over fails just like one inside a file.
    for (long long s : seqs) ASSERT_EQ(s, next++);
  }
}

TEST(MultiAcquireSaver, ChannelsGetTheirOwnFilesAndFramesCountOnce) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  MultiAcquireSaver saver(config(dir));
  saver.start();
  saver.push(frame(1, {0, 100}, 4));
  saver.push(frame(1, {0, 100}, 4));  // same sequence number: saved once
  saver.push(frame(2, {0, 100}, 2));  // shorter frame leaves empty cells
  // There is no wait between the last push and stop(), so stop() itself has to work off whatever
  // is still queued.
  const Json stats = saver.stop();
  // Three pushes carry two sequence numbers, and a frame counts once however many channels it has:
  // the result is 2, not 3 or 4.
  EXPECT_EQ(stats["saved"], 2);
  const auto files = csv_files(dir);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{12}-0001-CH0\.csv)"))) << files[0];
  EXPECT_TRUE(std::regex_match(files[1], std::regex(R"(\d{12}-0001-CH100\.csv)"))) << files[1];
  const auto lines = lines_of(read_file_bytes(dir + "/" + files[1]).substr(3));
  EXPECT_EQ(lines[1], "SerialNumber,SN100,SN100");
  // Third point, 400 + 2 * 0.5 = 401. Frame 1 has the value 2 there; frame 2 ends after two
  // points, so its cell is empty but its comma stays and the columns keep their places.
  EXPECT_EQ(lines[14], "401.000000,2.000000,");
  EXPECT_EQ(lines[15], "401.500000,3.000000,");
}

TEST(MultiAcquireSaver, IntervalSkipsFramesInThePause) {
  QTemporaryDir tmp;
  auto cfg = config(tmp.path().toStdString());
  cfg.interval_ms = 200;
  MultiAcquireSaver saver(cfg);
  saver.start();
  const auto end = std::chrono::steady_clock::now() + 500ms;
  long long s = 0;
  while (std::chrono::steady_clock::now() < end) {
    saver.push(frame(++s));
    std::this_thread::sleep_for(1ms);
  }
  const Json stats = saver.stop();
  // With a 200 ms pause and about 500 ms of pushing, frames are taken near 0, 200 and 400 ms,
  // which makes three. One either way is allowed for thread scheduling.
  EXPECT_GE(stats["saved"].get<long long>(), 2);
  EXPECT_LE(stats["saved"].get<long long>(), 4);
  // Shows that far more frames were offered than kept, so the low saved count comes from the
  // interval and not from a slow producer.
  EXPECT_GT(s, 100);
}

TEST(MultiAcquireSaver, StopReasons) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  {
    auto cfg = config(dir, MultiAcquireMode::TIME_WINDOW);
    // The window opens in an hour, so the run is active but waiting. It has to count as running
    // while it takes no frames, neither from its source nor through push().
    cfg.start_time = QDateTime::currentDateTime().addSecs(3600);
    MultiAcquireSaver saver(cfg, [] { return frame(1); });
    saver.start();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(saver.is_running());
    EXPECT_FALSE(saver.push(frame(2)));  // not taking frames before the start time
    const Json stats = saver.stop();
    EXPECT_EQ(stats["stop_reason"], "用户停止");
    EXPECT_EQ(stats["saved"], 0);
  }
  {
    auto cfg = config(dir, MultiAcquireMode::TIME_WINDOW);
    // The window is already over when the run starts. It must end without saving, although the
    // source has a frame ready.
    cfg.end_time = QDateTime::currentDateTime().addSecs(-1);
    MultiAcquireSaver saver(cfg, [] { return frame(1); });
    saver.start();
    ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
    // The reason can be read from progress() as soon as the run has ended, before stop() is
    // called.
    EXPECT_EQ(saver.progress()["stop_reason"], "到达结束时间");
    EXPECT_EQ(saver.stop()["saved"], 0);
  }
  {
    auto cfg = config(dir);
    cfg.disk_min_mb = 200.0 * 1e12;
    MultiAcquireSaver saver(cfg, [] { return frame(1); });
    saver.start();
    ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
    EXPECT_FALSE(saver.push(frame(2)));
    EXPECT_EQ(saver.stop()["stop_reason"], "硬盘不足");
  }
  // None of the three runs above saved a frame, and a run without frames must not leave a file
  // holding just a header.
  EXPECT_TRUE(csv_files(dir).empty());

  MultiAcquireSaver saver(config(dir));
  EXPECT_EQ(saver.progress()["elapsed_s"], 0.0);
  saver.start();
  try {
    saver.start();
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "多功能采集已在运行");
  }
  // The refused second start leaves the first run going, so there is no stop reason yet.
  EXPECT_EQ(saver.progress()["stop_reason"], "");
  saver.stop();
}

TEST(MultiAcquireSaver, NeverOverwritesAnEarlierRun) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  for (int run = 0; run < 2; ++run) {
    MultiAcquireSaver saver(config(dir));
    saver.start();
    saver.push(frame(1));
    saver.stop();
  }
  // Two runs within the same minute would share a name; both files survive.
  size_t total_columns = 0;
  for (const std::string& f : csv_files(dir)) total_columns += seqs_in(dir + "/" + f).size();
  // Columns are counted instead of files, so the check holds whether the two runs fall into the
  // same minute or the clock moves on between them.
  EXPECT_EQ(total_columns, 2u);
}

// The pipeline pushes from its own thread as fast as it can; every frame
// must reach the files, in order, with the memory bound respected.
TEST(MultiAcquireSaver, PushedFramesAreNeverSkipped) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  auto cfg = config(dir);
  cfg.per_file = 700;
  MultiAcquireSaver saver(cfg);
  saver.start();
  // At 700 frames per file, 6000 frames make eight full files and one of 400 for each channel, so
  // the order is checked over many roll-overs.
  constexpr long long kFrames = 6000;
  std::thread producer([&] {
    for (long long s = 1; s <= kFrames; ++s) saver.push(frame(s, {0, 1}, 64));
  });
  // The producer has to finish before stop(), otherwise late pushes would be refused and the saved
  // count would fall short.
  producer.join();
  const Json stats = saver.stop();
  EXPECT_EQ(stats["saved"], kFrames);
  EXPECT_EQ(stats["dropped"], 0);
  for (int cid : {0, 1}) {
    long long next = 1;
    for (const std::string& f : csv_files(dir)) {
      // The ".csv" in the search text ends the channel number, so that CH1 would not also match
      // CH10.
      if (f.find("-CH" + std::to_string(cid) + ".csv") == std::string::npos) continue;
      for (long long s : seqs_in(dir + "/" + f)) ASSERT_EQ(s, next++) << f;
    }
    // Without this a missing tail would go unnoticed, since the loop compares only the frames it
    // finds.
    EXPECT_EQ(next, kFrames + 1) << "channel " << cid;
  }
}

// ------------------------------------------------------------ write failures

class FaultScope {
 public:
  // There is one hook, shared with the saver's writes, and the destructor clears it even when a
  // failed ASSERT leaves the test early. Scopes do not nest: a second one replaces the first, and
  // ending it installs no hook rather than the earlier one.
  explicit FaultScope(WriteFaultHook hook) { set_write_fault_hook(std::move(hook)); }
  ~FaultScope() { set_write_fault_hook({}); }
};

// Fails every write of a .csv file from the n-th file on (counted from 1)
// with a full disk.
WriteFaultHook disk_full_from_file(int n) {
  // The state sits behind shared pointers because the hook is stored and may be copied; all copies
  // must count the same files, and the state has to outlive this function.
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto failing = std::make_shared<std::set<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  return [=](const std::string& path, WriteStage stage, std::int64_t, std::size_t) {
    if (path.size() < 4 || path.substr(path.size() - 4) != ".csv") return 0;
    std::lock_guard lk(*mu);
    // The counter moves only on Open, as the && skips it for other stages. With n = 3 the first
    // two files pass, and the third and later paths are remembered as failing.
    if (stage == WriteStage::Open && ++*opened >= n) failing->insert(path);
    // Opening still succeeds for a failing file. The error comes with its first write, as on a
    // disk that fills up.
    return stage == WriteStage::Write && failing->count(path) ? ENOSPC : 0;
  };
}

// What a user finds after a run that hit a full disk: only complete tables,
// every one readable, holding frames 1.. in order, and statistics that agree
// with them. One channel.
void expect_complete_files_agreeing_with(const std::string& dir, const Json& stats) {
  long long bytes = 0, next = 1;
  // Goes through the whole folder, because csv_files() would hide a leftover with another
  // extension.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().extension(), ".csv") << "a temporary file was left: " << e.path();
  }
  const auto files = csv_files(dir);
  for (const std::string& f : files) {
    for (long long s : seqs_in(dir + "/" + f)) EXPECT_EQ(s, next++) << f;
    bytes += static_cast<long long>(std::filesystem::file_size(dir + "/" + f));
  }
  EXPECT_EQ(stats["files"], static_cast<long long>(files.size()));
  EXPECT_EQ(stats["bytes"], bytes);
  // next is the number expected after the last frame read, so next - 1 is how many frames the
  // files hold.
  EXPECT_EQ(stats["saved"], next - 1) << "saved counts exactly the frames on disk";
  EXPECT_EQ(stats["acquired"].get<long long>(),
            stats["saved"].get<long long>() + stats["lost"].get<long long>());
  EXPECT_EQ(stats["stop_reason"], "写入失败");
  EXPECT_GE(stats["write_failures"].get<long long>(), 1);
  EXPECT_NE(stats["error"].get<std::string>().find("磁盘空间不足"), std::string::npos) << stats.dump();
}

TEST(MultiAcquireSaver, FullDiskEndsTheRunAndCountsWhatIsLost) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  FaultScope fault(disk_full_from_file(3));
  auto cfg = config(dir);
  cfg.per_file = 10;
  MultiAcquireSaver saver(cfg);
  saver.start();
  long long handed_over = 0;
  // The run ends somewhere inside this loop, at a point that depends on timing, and later pushes
  // are refused. Counting the accepted ones gives the total that saved and lost must add up to.
  for (long long s = 1; s <= 100; ++s) handed_over += saver.push(frame(s)) ? 1 : 0;
  ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
  EXPECT_FALSE(saver.push(frame(101)));
  const Json stats = saver.stop();
  expect_complete_files_agreeing_with(dir, stats);
  // Two files of ten frames were finished before the third one failed.
  EXPECT_EQ(stats["saved"], 20);
  EXPECT_EQ(stats["write_failures"], 1);
  // Every frame handed over is either on disk or counted as lost.
  EXPECT_EQ(stats["saved"].get<long long>() + stats["lost"].get<long long>(), handed_over) << stats.dump();
}

TEST(MultiAcquireSaver, RealFullFileSystem) {
  test::ScopedTmpfs fsys(1024 * 1024);
  if (!fsys.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  auto cfg = config(fsys.path());
  cfg.per_file = 20;
  MultiAcquireSaver saver(cfg);
  saver.start();
  long long handed_over = 0;
  // A cell takes at least 9 bytes, such as "1.000000" and a comma. 400 frames of 2048 points would
  // need over 7 million bytes, so the 1 MiB file system fills first. How many files fit depends on
  // its overhead, hence the loose check on saved.
  for (long long s = 1; s <= 400 && saver.is_running(); ++s)
    handed_over += saver.push(frame(s, {0}, 2048)) ? 1 : 0;
  ASSERT_TRUE(eventually([&] { return !saver.is_running(); }, 30s));
  const Json stats = saver.stop();
  expect_complete_files_agreeing_with(fsys.path(), stats);
  EXPECT_GT(stats["saved"].get<long long>(), 0);
  EXPECT_EQ(stats["saved"].get<long long>() + stats["lost"].get<long long>(), handed_over) << stats.dump();
}

TEST(MultiAcquireSaver, UnwritableFolderFailsAtStart) {
  QTemporaryDir tmp;
  const std::string dir = tmp.filePath("out").toStdString();
  // Refuses every open whatever the extension, so start() fails while checking the folder and no
  // run begins.
  FaultScope fault([](const std::string&, WriteStage stage, std::int64_t, std::size_t) {
    return stage == WriteStage::Open ? EACCES : 0;
  });
  MultiAcquireSaver saver(config(dir));
  try {
    saver.start();
    FAIL() << "start must fail";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "输出目录不可写：" + dir + "：没有访问权限");
  }
  EXPECT_FALSE(saver.is_running());
  EXPECT_FALSE(saver.push(frame(1)));
}

TEST(ContinuousSaver, FailedWriteEndsTheRunWithTheReason) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  FaultScope fault(disk_full_from_file(3));
  ContinuousSaver saver;
  SaveConfig cfg;
  cfg.strategy = SaveStrategy::C_CONTINUOUS;
  cfg.output_dir = dir;
  cfg.disk_min_mb = 0.0;
  saver.start(cfg, [] { return std::optional<std::vector<double>>(std::vector<double>{1.0, 2.0}); });
  ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
  const SaveStats st = saver.stop();
  EXPECT_EQ(st.stop_reason, "写入失败");
  // This saver writes one file per frame, so a failure on the third file leaves two frames saved.
  EXPECT_EQ(st.frames_saved, 2);
  EXPECT_EQ(st.write_failures, 1);
  EXPECT_NE(st.error.find("磁盘空间不足"), std::string::npos) << st.error;
  const auto files = csv_files(dir);
  EXPECT_EQ(files.size(), 2u);
  for (const std::string& f : files) EXPECT_EQ(load_csv(dir + "/" + f).size(), 1u);

  // A folder that cannot be written ends the run before the first frame.
  FaultScope refuse([](const std::string&, WriteStage stage, std::int64_t, std::size_t) {
    return stage == WriteStage::Open ? EROFS : 0;
  });
  // Unlike MultiAcquireSaver::start(), this start() does not throw for a folder that cannot be
  // written. The refusal arrives through the statistics, whose counts begin at zero again for the
  // new run.
  saver.start(cfg, [] { return std::optional<std::vector<double>>(std::vector<double>{1.0}); });
  ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
  const SaveStats refused = saver.stop();
  EXPECT_EQ(refused.stop_reason, "写入失败");
  EXPECT_EQ(refused.frames_saved, 0);
  EXPECT_EQ(refused.error, "输出目录不可写：" + dir + "：文件系统为只读");
}

// A failed write also reaches the saver's failure handler (the window shows
// it), once, naming the file and what was lost.
struct Reports {
  // Guards messages, since the handler can be called from the saver's thread while the test reads
  // the list.
  std::mutex mu;
  std::vector<std::string> messages;
  SaverFailureHandler handler() {
    // The handler keeps a pointer to this object, so the Reports must stay alive for as long as
    // the saver may still report. The tests call stop() before it goes away.
    return [this](const std::string& m) {
      std::lock_guard lk(mu);
      messages.push_back(m);
    };
  }
  std::vector<std::string> list() {
    std::lock_guard lk(mu);
    return messages;
  }
};

TEST(SaverWriteFailures, MultiAcquireReportsTheLostFile) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  auto cfg = config(dir);
  cfg.per_file = 5;
  MultiAcquireSaver saver(cfg);
  Reports reports;
  saver.set_failure_handler(reports.handler());
  // Declared outside the block so the result survives it. The end of the block removes the fault,
  // which the second run below depends on.
  Json stats;
  {
    FaultScope fault(disk_full_from_file(2));
    saver.start();
    for (long long s = 1; s <= 20; ++s) saver.push(frame(s));
    ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
    stats = saver.stop();
  }
  EXPECT_EQ(stats["stop_reason"], "写入失败");
  EXPECT_EQ(stats["write_failures"], 1) << stats.dump();
  const auto messages = reports.list();
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the path is left open because the file
  // name contains the time.
  EXPECT_EQ(messages[0].rfind("多功能采集写入失败（" + dir, 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("磁盘空间不足"), std::string::npos) << messages[0];
  // The first file took frames 1 to 5; the second file's five frames are the ones reported as
  // lost.
  EXPECT_NE(messages[0].find("该文件的 5 帧已丢失"), std::string::npos) << messages[0];

  // With room again the next run writes its files and reports nothing.
  saver.start();
  for (long long s = 1; s <= 10; ++s) ASSERT_TRUE(saver.push(frame(s)));
  stats = saver.stop();
  EXPECT_EQ(stats["write_failures"], 0);
  // Ten and not fifteen: the counts start afresh with each run, while the handler stays set.
  EXPECT_EQ(stats["saved"], 10);
  EXPECT_EQ(reports.list().size(), 1u);
}

TEST(SaverWriteFailures, ContinuousSaverReportsTheFailedWrite) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  ContinuousSaver saver;
  Reports reports;
  saver.set_failure_handler(reports.handler());
  SaveConfig cfg;
  cfg.strategy = SaveStrategy::C_CONTINUOUS;
  cfg.output_dir = dir;
  cfg.disk_min_mb = 0.0;
  // Already the first file fails, so no frame is saved, yet the failure must be reported exactly
  // once.
  FaultScope fault(disk_full_from_file(1));
  saver.start(cfg, [] { return std::optional<std::vector<double>>(std::vector<double>{1.0, 2.0}); });
  ASSERT_TRUE(eventually([&] { return !saver.is_running(); }));
  const SaveStats stats = saver.stop();
  EXPECT_EQ(stats.stop_reason, "写入失败");
  EXPECT_EQ(stats.frames_saved, 0);
  EXPECT_EQ(stats.write_failures, 1);
  const auto messages = reports.list();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("边采边存写入失败（" + dir, 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("磁盘空间不足"), std::string::npos) << messages[0];
}

}  // namespace
}  // namespace bl
