// The plug-in manager against real plug-in libraries built by the test tree
// (tests/core/plugins/fixtures), copied into temporary plug-in directories.
#include "plugins/plugin_manager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <stdexcept>
#include <tuple>

#include "core/raman/identification/log_capture.h"

namespace {

// Builds small plug-in directories in a temporary root, each with a manifest, a marker and a
// copied fixture library, and sends them through discovery, validation, loading, start-up scan,
// enabling and running. Every test gets its own root, settings object and manager, so no state
// passes between tests. Broken directories are made by leaving out or overwriting one piece.
// Enable states are checked in the JSON object the manager writes to, and failures by exception
// type and message text.
const QString kFixtures = BL_FIXTURE_PLUGIN_DIR;
const QString kSuffix = BL_PLUGIN_SUFFIX;

QString fixture(const QString& lib) {
  return kFixtures + "/" + lib + kSuffix;
}

// Holds what the tests share: the temporary root, the settings and the manager. Its helpers are
// public because the case builders of the validation test receive the fixture as a parameter and
// call make and root from outside.
class PluginDirs : public ::testing::Test {
 public:
  // A fatal failure here keeps the test body from running without a usable directory.
  void SetUp() override { ASSERT_TRUE(root.isValid()); }

  // A plug-in directory `sub` holding the manifest, the marker and a copy
  // of the fixture library `lib` (none when empty) under the name `entry`.
  QString make(const QString& sub, bl::Json manifest, const QString& lib = "fixture_plugins",
               bool marker = true) {
    const QString dir = root.filePath(sub);
    EXPECT_TRUE(QDir().mkpath(dir));
    // Only a default: a test that sets entry_module beforehand keeps its value, which is how the
    // path cases point elsewhere. The manifest is taken by value, so the caller's object stays as
    // it was.
    if (!manifest.contains("entry_module")) manifest["entry_module"] = "plugin" + kSuffix.toStdString();
    const QString entry = QString::fromStdString(manifest["entry_module"].get<std::string>());
    // With an empty lib the manifest still names an entry module, but no such file exists.
    if (!lib.isEmpty()) {
      EXPECT_TRUE(QFile::copy(fixture(lib), QDir(dir).filePath(entry))) << entry.toStdString();
    }
    write(QDir(dir).filePath("plugin.json"), QByteArray::fromStdString(manifest.dump()));
    if (marker) write(QDir(dir).filePath("plugin.marker"), "");
    return dir;
  }
  static bl::Json manifest(const std::string& id, const std::string& cls) {
    return bl::Json{{"plugin_id", id}, {"name", "插件 " + id}, {"version", "1.0"}, {"entry_class", cls}};
  }
  static void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // WriteOnly truncates an existing file, which the bad_json case relies on to replace a good
    // manifest. On failure the assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  QTemporaryDir root;
  // Must be declared before pm, which is constructed from it and later writes enable states into
  // it.
  bl::Json settings = bl::Json::object();
  bl::PluginManager pm{settings};
};

TEST_F(PluginDirs, DiscoveryReadsManifestsSortedAndSkipsBadOnesWithAWarning) {
  // Directory order and id order are opposed on purpose: "first" holds b and "second" holds a, so
  // the expected a, b cannot come from the directory names.
  make("first", manifest("b", "BetaPlugin"));
  // No library is copied, yet this entry must be listed, since a manifest is enough for discovery.
  make("second", manifest("a", "AlphaPlugin"), "");
  QDir(root.path()).mkpath("no_manifest");
  bl::Json nameless = manifest("c", "AlphaPlugin");
  nameless.erase("name");
  make("nameless", nameless, "");
  // The key is present but holds text instead of a boolean; that is refused, not converted.
  bl::Json wrong_type = manifest("d", "AlphaPlugin");
  wrong_type["requires_stop"] = "yes";
  make("wrong_type", wrong_type, "");

  // Has to exist before the scan so that the warnings are captured.
  LogCapture log;
  const auto infos = pm.discover_plugins(root.path().toStdString());
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].plugin_id, "a");
  EXPECT_EQ(infos[1].plugin_id, "b");
  EXPECT_EQ(infos[0].name, "插件 a");
  // The manifest sets neither input_type, output_type nor requires_stop, so these three checks fix
  // the defaults.
  EXPECT_EQ(infos[0].input_type, "spectrum");
  EXPECT_EQ(infos[0].output_type, "json");
  EXPECT_TRUE(infos[0].requires_stop);
  EXPECT_TRUE(log.contains("插件扫描跳过 nameless：plugin.json 缺少 name")) << log.text();
  EXPECT_TRUE(log.contains("插件扫描跳过 wrong_type：plugin.json 的 requires_stop 不是布尔值")) << log.text();
  // Discovery loads no code.
  EXPECT_TRUE(pm.get_loaded_plugins().empty());
  // A missing directory gives an empty list, not an exception.
  EXPECT_TRUE(pm.discover_plugins(root.filePath("missing").toStdString()).empty());
}

// Each broken plug-in directory is refused with its reason, by validation
// and by loading, and nothing is loaded.
TEST_F(PluginDirs, ValidationRefusesEachBrokenPlugin) {
  const std::string so = kSuffix.toStdString();
  // One way to break a plug-in: build creates the directory under the fixture's root and returns
  // its path, and message is the reason expected from both validation and loading. A new case
  // needs its own sub, because all cases share one root and QFile::copy does not overwrite.
  struct Case {
    const char* sub;
    std::function<QString(PluginDirs&)> build;
    std::string message;  // exact, or the beginning when it ends in "…"
  };
  const Case cases[] = {
      {"missing", [](PluginDirs& t) { return t.root.filePath("missing"); }, "目录不存在"},
      {"no_marker",
       [](PluginDirs& t) {
         return t.make("no_marker", manifest("a", "AlphaPlugin"), "fixture_plugins", false);
       },
       "缺少 plugin.marker"},
      {"no_manifest",
       [](PluginDirs& t) {
         const QString d = t.root.filePath("no_manifest");
         QDir().mkpath(d);
         write(QDir(d).filePath("plugin.marker"), "");
         return d;
       },
       "缺少 plugin.json"},
      {"bad_json",
       [](PluginDirs& t) {
         const QString d = t.make("bad_json", manifest("a", "AlphaPlugin"));
         // Valid at first, then overwritten with cut-off JSON, so the library and marker are in
         // place and only the manifest is wrong.
         write(QDir(d).filePath("plugin.json"), "{\"plugin_id\": ");
         return d;
       },
       "plugin.json 不是有效的 JSON：…"},
      {"id_not_text",
       [](PluginDirs& t) {
         bl::Json m = manifest("a", "AlphaPlugin");
         m["plugin_id"] = 5;
         return t.make("id_not_text", m);
       },
       "plugin.json 的 plugin_id 不是文本"},
      {"no_entry_class",
       [](PluginDirs& t) {
         bl::Json m = manifest("a", "AlphaPlugin");
         m.erase("entry_class");
         return t.make("no_entry_class", m);
       },
       "plugin.json 缺少 entry_class"},
      {"no_author", [](PluginDirs& t) { return t.make("no_author", manifest("noauthor", "NoAuthorPlugin")); },
       "plugin_info.author 为空"},
      {"id_mismatch", [](PluginDirs& t) { return t.make("id_mismatch", manifest("zz", "AlphaPlugin")); },
       "plugin_info.plugin_id 与 plugin.json 不一致"},
      {"unknown_class", [](PluginDirs& t) { return t.make("unknown_class", manifest("a", "Nope")); },
       "入口模块 plugin" + so + " 中没有类 Nope"},
      {"other_abi",
       [](PluginDirs& t) { return t.make("other_abi", manifest("a", "AlphaPlugin"), "fixture_other_abi"); },
       "插件接口版本不符：插件为 999，程序为 1"},
      {"no_factory",
       [](PluginDirs& t) { return t.make("no_factory", manifest("a", "AlphaPlugin"), "fixture_no_factory"); },
       "入口模块 plugin" + so + " 缺少导出函数 bl_create_plugin"},
      {"not_plugin",
       [](PluginDirs& t) { return t.make("not_plugin", manifest("a", "AlphaPlugin"), "fixture_not_plugin"); },
       "AlphaPlugin 未继承 PluginInterface"},
      {"not_library",
       [](PluginDirs& t) {
         const QString d = t.make("not_library", manifest("a", "AlphaPlugin"), "");
         // The file exists under the right name, so the refusal comes from trying to load it and
         // not from the search for it.
         write(QDir(d).filePath("plugin" + kSuffix), "not a library");
         return d;
       },
       "无法加载入口模块 plugin" + so + "：…"},
      {"missing_module",
       [](PluginDirs& t) { return t.make("missing_module", manifest("a", "AlphaPlugin"), ""); },
       "找不到入口模块 plugin" + so},
      {"parent_path",
       [](PluginDirs& t) {
         // A real, loadable library is placed beside the plug-in directory. The path ../outside
         // therefore leads to an existing file, and the refusal must come from its location, not
         // its absence.
         QFile::copy(fixture("fixture_plugins"), t.root.filePath("outside" + kSuffix));
         bl::Json m = manifest("a", "AlphaPlugin");
         m["entry_module"] = "../outside" + kSuffix.toStdString();
         return t.make("parent_path", m, "");
       },
       "entry_module 不在插件目录内：../outside" + so},
      {"absolute_path",
       [](PluginDirs& t) {
         bl::Json m = manifest("a", "AlphaPlugin");
         // Also an existing library, this time named by its full path.
         m["entry_module"] = fixture("fixture_plugins").toStdString();
         return t.make("absolute_path", m, "");
       },
       "entry_module 不在插件目录内：" + fixture("fixture_plugins").toStdString()},
      {"symlink_out",
       [](PluginDirs& t) {
         const QString d = t.make("symlink_out", manifest("a", "AlphaPlugin"), "");
         // The entry name itself lies inside the directory and only the link target is outside, so
         // comparing the path text is not enough to refuse it.
         QFile::link(fixture("fixture_plugins"), QDir(d).filePath("plugin" + kSuffix));
         return d;
       },
       "entry_module 不在插件目录内：plugin" + so},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    const QString dir = c.build(*this);
    const auto [ok, msg] = pm.validate_plugin(dir.toStdString());
    EXPECT_FALSE(ok);
    if (c.message.ends_with("…")) {
      // size() counts bytes, and "…" takes several in UTF-8, so its length is computed instead of
      // assuming one.
      const std::string head = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
      // Something must follow the fixed beginning: the detail from the parser or the library
      // loader, whose wording is not compared.
      EXPECT_GT(msg.size(), head.size());
    } else {
      EXPECT_EQ(msg, c.message);
    }
    try {
      pm.load_plugin(dir.toStdString());
      ADD_FAILURE() << "loaded";
    } catch (const bl::PluginLoadError& e) {
      // Loading must give the same reason as validation, wrapped with the directory path.
      EXPECT_EQ(std::string(e.what()), "插件加载失败（" + dir.toStdString() + "）：" + msg);
    }
  }
  EXPECT_TRUE(pm.get_loaded_plugins().empty());
}

TEST_F(PluginDirs, LoadingTheSameDirectoryTwiceGivesTheSameInstance) {
  const QString dir = make("alpha", manifest("a", "AlphaPlugin"));
  EXPECT_EQ(pm.validate_plugin(dir.toStdString()), std::make_pair(true, std::string()));
  const auto first = pm.load_plugin(dir.toStdString());
  const auto second = pm.load_plugin(dir.toStdString());
  ASSERT_NE(first, nullptr);
  // Equal pointers, not just equal contents: the second call hands back the loaded instance.
  EXPECT_EQ(first, second);
  EXPECT_EQ(pm.get_loaded_plugins().size(), 1u);
  EXPECT_EQ(first->get_info().plugin_id, "a");
  // Not built-in and no stored state: loaded but disabled.
  EXPECT_FALSE(pm.is_plugin_enabled("a"));
  EXPECT_TRUE(pm.get_enabled_plugins().empty());

  pm.unload_plugin("a");
  // Unloading an id that was not loaded does nothing and does not throw.
  pm.unload_plugin("never_loaded");
  EXPECT_TRUE(pm.get_loaded_plugins().empty());
  EXPECT_THROW(pm.run_plugin("a", {}), bl::PluginLoadError);
  // Loading again after an unload creates a new instance.
  EXPECT_NE(pm.load_plugin(dir.toStdString()), nullptr);
}

TEST_F(PluginDirs, StartupLoadsEnabledAndBuiltinPluginsOnly) {
  bl::Json builtin = manifest("b", "BetaPlugin");
  // Makes b load and count as enabled although its stored state below is false.
  builtin["builtin"] = true;
  make("1_builtin_disabled", builtin);
  make("2_not_stored", manifest("picky", "PickyPlugin"));
  make("3_enabled", manifest("a", "AlphaPlugin"));
  // Its state is true, so the start-up scan does try to load it and fails on the interface
  // version.
  make("4_broken", manifest("throws", "ThrowingPlugin"), "fixture_other_abi");
  make("5_stored_disabled", manifest("slow", "SlowPlugin"));

  // Together with the manifests this covers each outcome: b is false but built-in and loads, a is
  // true and loads, throws is true and fails, slow is false and is skipped, and picky has no entry
  // and is skipped.
  bl::Json startup = {{"plugin_states", {{"b", false}, {"a", true}, {"throws", true}, {"slow", false}}}};
  LogCapture log;
  const auto loaded = pm.auto_scan_on_startup(root.path().toStdString(), startup);
  ASSERT_EQ(loaded.size(), 2u);
  // The order b, a matches the directory prefixes 1_ and 3_, not the plug-in ids.
  EXPECT_EQ(loaded[0]->get_info().plugin_id, "b");
  EXPECT_EQ(loaded[1]->get_info().plugin_id, "a");
  EXPECT_EQ(pm.get_loaded_plugins(), loaded);
  EXPECT_TRUE(pm.is_plugin_enabled("b"));
  EXPECT_TRUE(pm.is_plugin_enabled("a"));
  EXPECT_FALSE(pm.is_plugin_enabled("picky"));
  EXPECT_EQ(pm.get_enabled_plugins(), loaded);
  EXPECT_TRUE(log.contains("启动加载插件失败 4_broken：插件加载失败（")) << log.text();
  EXPECT_TRUE(log.contains("插件接口版本不符")) << log.text();
  // What did not load is kept with its reason, for the plug-in dialog.
  const auto failures = pm.load_failures();
  // Only the failed load counts; the two skipped plug-ins are not failures.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].info.plugin_id, "throws");
  EXPECT_EQ(failures[0].path, root.filePath("4_broken").toStdString());
  EXPECT_NE(failures[0].reason.find("插件接口版本不符"), std::string::npos) << failures[0].reason;

  // The start-up settings object is now the one enable states go to.
  pm.set_plugin_enabled("picky", true);
  EXPECT_EQ(startup["plugin_states"]["picky"], true);
  // The object given to the constructor must stay untouched once a scan has supplied another.
  EXPECT_FALSE(settings.contains("plugin_states"));
  EXPECT_TRUE(pm.auto_scan_on_startup(root.filePath("missing").toStdString(), startup).empty());
}

TEST_F(PluginDirs, EnablingWritesTheSettingsObject) {
  EXPECT_FALSE(pm.is_plugin_enabled("x"));
  // No plug-in x is loaded: states are kept by id alone, and plugin_states is created on the first
  // write.
  pm.set_plugin_enabled("x", true);
  ASSERT_TRUE(settings.contains("plugin_states"));
  EXPECT_EQ(settings["plugin_states"]["x"], true);
  EXPECT_TRUE(pm.is_plugin_enabled("x"));
  pm.set_plugin_enabled("x", false);
  EXPECT_EQ(settings["plugin_states"]["x"], false);
  EXPECT_FALSE(pm.is_plugin_enabled("x"));
}

TEST_F(PluginDirs, RunReturnsTheOutputOrTheFailure) {
  for (const auto& [sub, id, cls] : {std::tuple{"alpha", "a", "AlphaPlugin"},
                                     {"picky", "picky", "PickyPlugin"},
                                     {"throws", "throws", "ThrowingPlugin"},
                                     {"slow", "slow", "SlowPlugin"}}) {
    // Loading is enough for running. These plug-ins have no stored state and are not built-in, so
    // they stay disabled, yet the runs below work.
    pm.load_plugin(make(sub, manifest(id, cls)).toStdString());
  }
  bl::PluginInput input;
  input.wl = {500, 501, 502};
  input.intensities = {1, 2, 3.5};

  const bl::PluginOutput out = pm.run_plugin("a", input);
  EXPECT_EQ(out.plugin_id, "a");
  EXPECT_EQ(out.result["points"], 3);
  EXPECT_DOUBLE_EQ(out.result["sum"].get<double>(), 6.5);
  EXPECT_EQ(out.summary, "点数 3");

  try {
    pm.run_plugin("zz", input);
    ADD_FAILURE();
  } catch (const bl::PluginLoadError& e) {
    EXPECT_STREQ(e.what(), "插件 'zz' 未加载");
  }
  try {
    // The braces make an input without samples.
    pm.run_plugin("picky", {});
    ADD_FAILURE();
  } catch (const bl::PluginInputError& e) {
    EXPECT_STREQ(e.what(), "没有数据");
  }
  // The plug-in's own failure, type and text, reaches the caller as it was.
  try {
    pm.run_plugin("throws", input);
    // Catches the standard type itself; a manager that wrapped the error in its own type would
    // miss this handler and fail the test.
    ADD_FAILURE();
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "光谱超出量程");
  }

  // A 90 s plug-in is given up at the limit and left running; the manager
  // keeps answering.
  QElapsedTimer t;
  t.start();
  try {
    // The third argument is the limit in seconds, which the message repeats.
    pm.run_plugin("slow", input, 0.2);
    ADD_FAILURE();
  } catch (const bl::PluginTimeoutError& e) {
    EXPECT_STREQ(e.what(), "插件 'slow' 执行超时（>0.2s）");
  }
  // The bound lies between the 0.2 s limit and the 90 s run: wide enough for a slow machine, yet a
  // manager that waited for the plug-in would exceed it.
  EXPECT_LT(t.elapsed(), 60000);
  EXPECT_EQ(pm.run_plugin("a", input).summary, "点数 3");
  // Unloading does not wait for a run that was already given up.
  pm.unload_plugin("slow");
  // Four were loaded and slow is gone, even if its abandoned run is still going.
  EXPECT_EQ(pm.get_loaded_plugins().size(), 3u);
}

}  // namespace
