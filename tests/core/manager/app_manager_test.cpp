// AppManager: registry, settings, configuration setters, acquisition signals,
// automatic integration and plug-in refusals.
#include <gtest/gtest.h>

#include <pthread.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "plugins/plugin_manager.h"

namespace {

// Drives a real AppManager through its public calls and checks what it returns, what it writes to
// disk and which Qt signals it sends. The fixture gives each test its own temporary directory and
// manager, so settings files and registered modules do not carry over between tests. Signals are
// collected by QSignalSpy objects, which have to exist before the call under test, since a spy
// records from its construction on. The later tests register a pipe client or a plug-in manager in
// the same registry and then check how the manager's calls act on them.
int g_argc = 1;
char g_arg0[] = "test_manager";
char* g_argv[] = {g_arg0, nullptr};
// QCoreApplication keeps a reference to argc and the argv pointer for its whole life, which is why
// these live at namespace scope. The function-local static builds the application on the first
// call and hands the same one to later tests, as a process may hold just one.
QCoreApplication* app() {
  static QCoreApplication a(g_argc, g_argv);
  return &a;
}

// The directory is declared before the manager, so the manager is destroyed first and its files
// still have a place while it shuts down.
class AppManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(dir.isValid());
  }
  QString path(const char* name) const { return dir.filePath(name); }
  QTemporaryDir dir;
  bl::AppManager m;
};

// A fatal assertion returns from this helper alone, so a test whose file could not be opened still
// runs on. The QFile closes when the function returns, which flushes the bytes before the caller
// loads the file.
void write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Status and last error give neutral answers for an unknown id, while get_module throws. Plain
// ints serve as modules: an object with no status of its own is reported as IDLE.
TEST_F(AppManagerTest, RegistryReportsStatusAndMissingIds) {
  EXPECT_EQ(m.get_module_status("nope"), bl::ModuleStatus::NOT_READY);
  EXPECT_FALSE(m.get_last_error("nope").has_value());
  try {
    m.get_module("nope");
    FAIL() << "lookup of an unknown id must fail";
  } catch (const bl::Error& e) {
    EXPECT_STREQ(e.what(), "模块 'nope' 未注册");
  }
  m.register_module("b", std::make_shared<int>(1));
  m.register_module("a", std::make_shared<int>(2));
  m.register_module("b", std::make_shared<int>(3));  // replaces, keeps position
  const auto all = m.check_all_modules();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "b");
  EXPECT_EQ(all[1].first, "a");
  EXPECT_EQ(all[0].second, bl::ModuleStatus::IDLE);
  EXPECT_EQ(*m.module_as<int>("b"), 3);
  // The registry remembers the stored type, so asking for the wrong one gives a null pointer
  // instead of a reinterpreted object.
  EXPECT_EQ(m.module_as<double>("b"), nullptr);
}

// A readable file is taken as it stands: one key in the file means one key in the settings, with
// no defaults merged in. Defaults replace the whole object when the text does not parse, when the
// top level is an array, and when the file is missing.
TEST_F(AppManagerTest, SettingsLoadKeepsPartialFileAndFallsBackOnDamage) {
  write_file(path("s.json"), R"({"plugin_dir": "x/"})");
  m.load_settings(path("s.json"));
  EXPECT_EQ(m.settings().size(), 1u);
  EXPECT_EQ(m.settings()["plugin_dir"], "x/");

  write_file(path("bad.json"), "{not json");
  m.load_settings(path("bad.json"));
  EXPECT_EQ(m.settings(), bl::AppManager::default_settings());

  write_file(path("array.json"), "[1, 2]");
  m.load_settings(path("array.json"));
  EXPECT_EQ(m.settings(), bl::AppManager::default_settings());

  m.load_settings(path("missing.json"));
  EXPECT_EQ(m.settings()["work_dir"], "C:/data");
}

// A damaged settings file used to be replaced by the defaults at the next
// save, and the user's settings were gone. It is kept aside instead, and the
// user is told once.
TEST_F(AppManagerTest, DamagedSettingsAreKeptAsideBeforeTheNextSave) {
  for (const QByteArray& damaged :
       {QByteArray("{\"plugin_dir\": \"x/\", \"raman\": {"), QByteArray("[1, 2]")}) {
    SCOPED_TRACE(damaged.toStdString());
    // A fresh directory for each damaged text keeps the count of set-aside files at one; in a
    // shared directory the second round would also find the first round's copy.
    QTemporaryDir d;
    const QString settings = d.filePath("settings.json");
    write_file(settings, damaged);
    bl::AppManager manager;
    manager.load_settings(settings);
    EXPECT_EQ(manager.settings(), bl::AppManager::default_settings());
    // The copy has to exist right after the load, before any save, because the save below writes
    // to the original path.
    const QStringList aside = QDir(d.path()).entryList({"settings.json.damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_NE(manager.settings_notice().find(aside[0].toStdString()), std::string::npos)
        << manager.settings_notice();
    manager.settings()["work_dir"] = "D:/new";
    manager.save_settings();
    QFile kept(d.filePath(aside[0]));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
    bl::AppManager again;
    again.load_settings(settings);
    EXPECT_EQ(again.settings()["work_dir"], "D:/new");
    EXPECT_TRUE(again.settings_notice().empty());
  }
}

// Key order survives the round trip: work_dir, the first default, opens the file and the added key
// follows the defaults. Non-ASCII text is written as UTF-8 and not as escapes, so the file stays
// readable in an editor.
TEST_F(AppManagerTest, SettingsRoundTripKeepsOrderAndNonAscii) {
  m.load_settings(path("none.json"));
  m.settings()["备注"] = "光谱";
  m.save_settings(path("out.json"));
  QFile f(path("out.json"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  EXPECT_TRUE(text.contains("\"备注\": \"光谱\""));
  EXPECT_TRUE(text.startsWith("{\n  \"work_dir\": \"C:/data\""));
  bl::AppManager other;
  other.load_settings(path("out.json"));
  EXPECT_EQ(other.settings(), m.settings());
}

// Loading falls back quietly, but saving into a directory that does not exist throws, so the
// caller learns that the settings were not written.
TEST_F(AppManagerTest, SaveSettingsFailureReachesCaller) {
  EXPECT_THROW(m.save_settings(path("no/such/dir/settings.json")), bl::Error);
}

// The accepted range is above 0 and up to 300000 ms inclusive: 300000.0 is stored, while 0.0 and
// 300000.5 are refused.
TEST_F(AppManagerTest, IntegrationMemoryBounds) {
  QDir::setCurrent(dir.path());
  struct Case {
    double ms;
    bool stored;
  } cases[] = {{0.0, false}, {-5.0, false}, {300000.5, false}, {300000.0, true}, {0.5, true}, {120.0, true}};
  // The refused values come first for a reason. A stored value is saved to none.json and comes
  // back with the next load, so a refused case placed after 300000.0 could find that older value
  // and fail.
  for (const auto& c : cases) {
    m.load_settings(path("none.json"));
    m.set_integration_memory("SN1", c.ms);
    const auto got = m.get_integration_memory("SN1");
    EXPECT_EQ(got.has_value(), c.stored) << c.ms;
    if (c.stored) {
      EXPECT_DOUBLE_EQ(*got, c.ms);
    }
  }
  // An empty serial number is not used as a key, even with a valid time.
  m.set_integration_memory("", 100.0);
  EXPECT_FALSE(m.get_integration_memory("").has_value());
  // Stored values are checked on the way out too.
  m.settings()["integration_memory"]["SN2"] = "250";
  // A value edited by hand gets the same limits when read: the text "250" is converted to 250.0,
  // 400000 is above the limit, and "abc" is no number, so both of these read as absent.
  m.settings()["integration_memory"]["SN3"] = 400000;
  m.settings()["integration_memory"]["SN4"] = "abc";
  EXPECT_DOUBLE_EQ(*m.get_integration_memory("SN2"), 250.0);
  EXPECT_FALSE(m.get_integration_memory("SN3").has_value());
  EXPECT_FALSE(m.get_integration_memory("SN4").has_value());
  // set_integration_memory saves at once, into the file the settings came from.
  EXPECT_TRUE(QFile::exists(path("none.json")));
  EXPECT_FALSE(QFile::exists(path("settings.json")));
}

TEST_F(AppManagerTest, SettingsAreSavedWhereTheyWereLoadedFrom) {
  // The working directory moves into the temporary one because a save without a path or an earlier
  // load goes to settings.json there. That lets the test look for a stray file, and keeps the last
  // save out of the directory the tests were started from.
  QDir::setCurrent(dir.path());
  write_file(path("custom.json"), R"({"work_dir": "D:/lab"})");
  m.load_settings(path("custom.json"));
  m.set_integration_memory("SN7", 250.0);
  m.save_settings();
  EXPECT_FALSE(QFile::exists(path("settings.json"))) << "nothing goes to the working directory's file";
  bl::AppManager other;
  other.load_settings(path("custom.json"));
  EXPECT_EQ(other.settings()["work_dir"], "D:/lab");
  EXPECT_DOUBLE_EQ(*other.get_integration_memory("SN7"), 250.0);

  // Without a load, the working directory's settings.json is the file.
  bl::AppManager fresh;
  fresh.save_settings();
  EXPECT_TRUE(QFile::exists(path("settings.json")));
}

// An entry without a name, or with a blank one, gets the next irr_N. Given names are trimmed, so "
// lamp " becomes "lamp". Setting an existing name drops the old entry and appends the new one,
// which moves irr_0 from first to last place.
TEST_F(AppManagerTest, IrrEntriesAreNamedAndReplaced) {
  const bl::Json entry = {{"wavelength", {400.0, 500.0}}, {"irr_val", {1.0, 2.0}}, {"Model", "VIS"}};
  m.set_irr_data(entry);
  m.set_irr_data(entry, "  ");
  EXPECT_EQ(m.irr_names(), (std::vector<std::string>{"irr_0", "irr_1"}));
  m.set_irr_data(entry, " lamp ");
  m.set_irr_data(entry, "irr_0");
  EXPECT_EQ(m.irr_names(), (std::vector<std::string>{"irr_1", "lamp", "irr_0"}));
  EXPECT_TRUE(m.has_irr_data());
  m.clear_irr();
  EXPECT_FALSE(m.has_irr_data());
}

// Out-of-range values are pulled to the nearest limit instead of being refused: an average count
// of 0 becomes 1, smoothing level 7 becomes 3 and -1 becomes 0. Clearing a channel's smoothing
// removes its map entry, which is not the same as storing level 0.
TEST_F(AppManagerTest, SettersClampAndKeepAbsentValues) {
  m.set_avg_count(0);
  EXPECT_EQ(m.avg_count(), 1);
  m.set_channel_smooth_level(0, 7);
  m.set_channel_smooth_level(1, -1);
  EXPECT_EQ(m.channel_smooth_levels().at(0), 3);
  EXPECT_EQ(m.channel_smooth_levels().at(1), 0);
  m.clear_channel_smooth(0);
  EXPECT_EQ(m.channel_smooth_levels().count(0), 0u);

  bl::AlgoFlags f;
  f.bg = true;
  m.set_algo_flags(f);
  // The flags are optional fields, and an unset one means "leave as is". This second object sets
  // smooth_level alone, so bg stays true from the call before.
  bl::AlgoFlags g;
  g.smooth_level = 3;
  m.set_algo_flags(g);
  const auto now = m.algo_flags();
  EXPECT_TRUE(*now.bg);
  EXPECT_EQ(*now.smooth_level, 3);
  EXPECT_FALSE(*now.irr);

  // Noise parameters merge the same way: 1 capture frame is raised to 2, a rolling count of 0 to
  // 1, and the unset sigma_k keeps 3.0.
  bl::NoiseParams np;
  np.capture_frames = 1;
  np.rolling_m = 0;
  m.set_noise_params(np);
  EXPECT_EQ(*m.noise_params().capture_frames, 2);
  EXPECT_EQ(*m.noise_params().rolling_m, 1);
  EXPECT_DOUBLE_EQ(*m.noise_params().sigma_k, 3.0);

  // Drift compensation needs a reference as well as the switch, so enabling it without one leaves
  // it inactive.
  m.set_drift_reference(nullptr);
  EXPECT_FALSE(m.is_drift_comp_active());
  m.enable_drift_comp(true);
  EXPECT_FALSE(m.is_drift_comp_active());
}

// Both calls can be repeated: a stop without a start sends nothing, and two starts need just one
// stop and produce one signal.
TEST_F(AppManagerTest, AcquisitionStartStopSignals) {
  QSignalSpy stopped(&m, &bl::AppManager::acquisition_stopped);
  m.stop_acquisition();
  EXPECT_EQ(stopped.count(), 0);
  m.start_acquisition();
  m.start_acquisition();
  EXPECT_TRUE(m.is_acquiring());
  m.stop_acquisition();
  EXPECT_FALSE(m.is_acquiring());
  EXPECT_EQ(stopped.count(), 1);
}

// No server listens at absent.sock, so the status seen here follows the start and stop calls and
// not a connection. The client is stopped by hand at the end.
TEST_F(AppManagerTest, AcquisitionDrivesRegisteredPipeClientStatus) {
  auto client = std::make_shared<bl::PipeClient>(bl::PipeClientCallbacks{}, path("absent.sock"));
  m.register_module("pipe_client", client);
  m.start_acquisition();
  EXPECT_TRUE(client->is_running());
  EXPECT_TRUE(client->is_acquiring());
  EXPECT_EQ(m.get_module_status("pipe_client"), bl::ModuleStatus::RUNNING);
  m.stop_acquisition();
  EXPECT_EQ(m.get_module_status("pipe_client"), bl::ModuleStatus::STOPPED);
  EXPECT_FALSE(client->is_acquiring());
  client->stop();
}

// Automatic integration: one tick against a pipe client that is not connected
// (commands queue as pending, commanded times are recorded).
class AutoIntegrationTest : public AppManagerTest {
 protected:
  void SetUp() override {
    AppManagerTest::SetUp();
    client = std::make_shared<bl::PipeClient>(bl::PipeClientCallbacks{}, path("absent.sock"));
    m.register_module("pipe_client", client);
    // The tests call auto_integration_tick themselves, so the 5 second interval passed here does
    // not slow them down.
    m.start_auto_integration(5.0);
  }
  // Puts the peak in the middle of three samples and sends it through the normal frame path,
  // because the tick works on maxima recorded from received frames.
  void feed_max(int channel, double max_count) {
    bl::SpecChannel ch;
    ch.channel_id = channel;
    ch.wl = {500.0, 501.0, 502.0};
    ch.intensities = {1.0, max_count, 2.0};
    m.on_frame_received({ch});
  }
  std::shared_ptr<bl::PipeClient> client;
};

// 50000 lies inside the target band of 40000 to 62000 and 65535 above it. The stable signal marks
// a change of state, not a tick, so the second tick in the band adds nothing.
TEST_F(AutoIntegrationTest, InBandBecomesStableOnce) {
  QSignalSpy stable(&m, &bl::AppManager::auto_integration_stable);
  QSignalSpy changed(&m, &bl::AppManager::auto_integration_changed);
  feed_max(0, 50000.0);
  m.auto_integration_tick();
  m.auto_integration_tick();
  ASSERT_EQ(stable.count(), 1);
  EXPECT_TRUE(stable.at(0).at(0).toBool());
  EXPECT_EQ(changed.count(), 0);
  // Leaving the band reports unstable before adjusting.
  feed_max(0, 65535.0);
  m.auto_integration_tick();
  ASSERT_EQ(stable.count(), 2);
  EXPECT_FALSE(stable.at(1).at(0).toBool());
}

// The brightest channel sets the factor for both. Channel 0 at 65535 needs about 0.84, so 100 ms
// becomes 84 and 20 ms becomes 16.8, rounded to 17. Channel 1 reads just 100 and would ask for a
// longer time by itself, but a common factor keeps the ratio between the channels.
TEST_F(AutoIntegrationTest, ScalesEveryChannelByOneFactor) {
  client->set_integration(100.0, 0);
  client->set_integration(20.0, 1);
  QSignalSpy changed(&m, &bl::AppManager::auto_integration_changed);
  bl::SpecChannel a, b;
  a.channel_id = 0;
  a.wl = {1.0, 2.0};
  a.intensities = {65535.0, 0.0};
  b.channel_id = 1;
  b.wl = {1.0, 2.0};
  b.intensities = {100.0, 0.0};
  m.on_frame_received({a, b});
  m.auto_integration_tick();
  ASSERT_EQ(changed.count(), 2);
  EXPECT_DOUBLE_EQ(changed.at(0).at(1).toDouble(), 84.0);
  EXPECT_DOUBLE_EQ(changed.at(1).at(1).toDouble(), 17.0);
  EXPECT_DOUBLE_EQ(client->commanded_integration_ms(0), 84.0);
}

TEST_F(AutoIntegrationTest, FactorAndTimeLimits) {
  struct Case {
    double max_count, current, expected;
    bool changes;
  } cases[] = {
      {1000.0, 50.0, 500.0, true},        // factor capped at 10
      {20000.0, 60000.0, 65535.0, true},  // time capped
      {39000.0, 1.0, 1.0, false},         // rounds back to the same time
  };
  // The commanded time is set before the spy is created, so the count covers the tick alone. In
  // the last case the wanted rise on 1 ms is lost in rounding to whole milliseconds, and no change
  // is reported.
  for (const auto& c : cases) {
    client->set_integration(c.current, 0);
    QSignalSpy changed(&m, &bl::AppManager::auto_integration_changed);
    feed_max(0, c.max_count);
    m.auto_integration_tick();
    EXPECT_EQ(changed.count(), c.changes ? 1 : 0) << c.max_count;
    EXPECT_DOUBLE_EQ(client->commanded_integration_ms(0), c.expected) << c.max_count;
  }
}

// A maximum of 1000 is far below the band and would lengthen the time in normal mode. In Raman
// mode the tick finds no maximum to work from and changes nothing.
TEST_F(AutoIntegrationTest, RamanModeRecordsNoMaxima) {
  m.set_raman_active(true);
  QSignalSpy changed(&m, &bl::AppManager::auto_integration_changed);
  feed_max(0, 1000.0);
  m.auto_integration_tick();
  EXPECT_EQ(changed.count(), 0);
}

// Plug-ins
class StopPlugin : public bl::PluginInterface {
 public:
  bl::PluginInfo get_info() const override {
    bl::PluginInfo i;
    i.plugin_id = "p1";
    i.name = "需停采";
    return i;
  }
  bl::PluginOutput run(const bl::PluginInput&) override {
    ++runs;
    return {};
  }
  std::pair<bool, std::string> validate_input(const bl::PluginInput& in) const override {
    if (in.wl.empty()) return {false, "没有数据"};
    return {true, {}};
  }
  std::atomic<int> runs{0};
};

// Walks through the refusals in the order they are checked: no plug-in manager, plug-in not
// loaded, acquisition running, input rejected. The empty input is passed throughout, so the third
// message also shows that acquisition is checked before the input. The spy accumulates, hence the
// rising index.
TEST_F(AppManagerTest, RunPluginRefusals) {
  QSignalSpy errors(&m, &bl::AppManager::error_occurred);
  m.run_plugin("p1", {});
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors.at(0).at(0).toString(), "插件管理器未注册");

  bl::Json settings = bl::Json::object();
  auto pm = std::make_shared<bl::PluginManager>(settings);
  auto plugin = std::make_shared<StopPlugin>();
  pm->add_loaded_plugin(plugin);
  m.register_module("plugin_manager", pm);

  m.run_plugin("other", {});
  EXPECT_EQ(errors.at(1).at(0).toString(), "插件 'other' 未加载");

  m.start_acquisition();
  m.run_plugin("p1", {});
  EXPECT_EQ(errors.at(2).at(0).toString(), "插件 '需停采' 需要停止采集后才能运行");
  m.stop_acquisition();

  m.run_plugin("p1", {});
  EXPECT_EQ(errors.at(3).at(0).toString(), "插件输入校验失败：没有数据");
  EXPECT_EQ(plugin->runs, 0);
}

class QuickPlugin : public bl::PluginInterface {
 public:
  bl::PluginInfo get_info() const override {
    bl::PluginInfo i;
    i.plugin_id = "quick";
    i.name = "快速";
    return i;
  }
  bl::PluginOutput run(const bl::PluginInput&) override {
    bl::PluginOutput out;
    out.plugin_id = "quick";
    return out;
  }
  std::pair<bool, std::string> validate_input(const bl::PluginInput&) const override { return {true, {}}; }
};

// Returns the mapped address space in KiB, or -1 where /proc cannot be read. The text after
// "VmSize:" is padded and ends in a unit, so it is trimmed and its first word taken.
long vm_size_kib() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmSize:")) return line.mid(7).trimmed().split(' ').value(0).toLong();
  }
  return -1;
}

// Threads of this process running plug-ins.
int plugin_threads() {
  int n = 0;
  const QDir tasks("/proc/self/task");
  // Each directory here is one live thread, and its comm file holds the thread name followed by a
  // newline, hence the trim. A thread that ends during the scan fails to open and is not counted.
  for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(t + "/comm"));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "plugin-worker") ++n;
  }
  return n;
}

// A thread that has ended but is never joined keeps its stack mapped until
// the process exits: a hundred runs would hold a hundred stacks.
TEST_F(AppManagerTest, PluginRunsLeaveNoThreadBehind) {
  if (vm_size_kib() < 0) GTEST_SKIP() << "no /proc";
  pthread_attr_t attr;
  size_t stack = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  // The size a full leak would have. With 8 MiB stacks that is 100 * 8192 = 819200 KiB, above the
  // 524288 KiB needed to stand out; stacks under about 5.1 MiB skip the test.
  const long leak_kib = 100 * static_cast<long>(stack / 1024);
  if (leak_kib < 512 * 1024) GTEST_SKIP() << "thread stacks too small to tell a leak from the heap";

  bl::Json settings = bl::Json::object();
  auto pm = std::make_shared<bl::PluginManager>(settings);
  pm->add_loaded_plugin(std::make_shared<QuickPlugin>());
  m.register_module("plugin_manager", pm);
  QSignalSpy finished(&m, &bl::AppManager::plugin_finished);
  QSignalSpy errors(&m, &bl::AppManager::error_occurred);
  bl::PluginInput input;
  // Warm up the allocator and the thread-stack cache before measuring.
  m.run_plugin("quick", input);
  ASSERT_TRUE(finished.wait(5000));
  const long vm_before = vm_size_kib();
  for (int i = 0; i < 100; ++i) {
    m.run_plugin("quick", input);
    // The warm-up already counts as one, so run i is done once the count exceeds i + 1. The count
    // is looked at first because wait() reacts to new signals alone and would time out on one
    // already delivered.
    ASSERT_TRUE(finished.count() > i + 1 || finished.wait(5000)) << "run " << i;
  }
  ASSERT_EQ(finished.count(), 101);
  EXPECT_EQ(errors.count(), 0);
  // The last worker ends right after its signal.
  QElapsedTimer waited;
  waited.start();
  while (plugin_threads() > 0 && waited.elapsed() < 5000) {
    // The loop blocks the main thread, so events are handled here to let work queued for it go on
    // during the wait.
    QCoreApplication::processEvents();
    QThread::msleep(5);
  }
  EXPECT_EQ(plugin_threads(), 0);
  // Half the full leak is the limit, 409600 KiB with 8 MiB stacks, which leaves room for ordinary
  // heap growth.
  EXPECT_LT(vm_size_kib() - vm_before, leak_kib / 2) << "finished plug-in threads keep their stacks";
}

}  // namespace
