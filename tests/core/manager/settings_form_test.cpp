// The settings record behind the settings dialog: reading damaged values,
// writing back without touching other keys, and the check of every field.
#include "manager/settings_form.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using bl::Json;
using bl::SettingsForm;

namespace {

// A baseline that passes the check, so a test can change one field and know that any problem comes
// from it. The caller's dir must outlive the checks, since its folder is deleted with it.
SettingsForm valid_form(const QTemporaryDir& dir) {
  SettingsForm f;
  f.work_dir = dir.path();
  f.plugin_dir = ".";
  return f;
}

// Damage is handled value by value: a bad entry falls back alone and leaves its neighbours
// readable.
TEST(SettingsForm, DamagedOrMissingValuesReadAsDefaults) {
  const Json s = Json::parse(R"({"work_dir": 5, "auto_integration": {"interval_s": -3, "target_counts": "x"},
                                 "redraw_ms": 1e9, "integration_memory": {"A": "fast", "B": 40},
                                 "smooth_memory": {"B": 2.5, "C": 1}, "tec_default_target_c": 99})");
  const SettingsForm f = bl::settings_form_from(s);
  const SettingsForm d = bl::default_settings_form();
  EXPECT_EQ(f.work_dir, d.work_dir);
  EXPECT_EQ(f.auto_interval_s, d.auto_interval_s);
  EXPECT_EQ(f.auto_target_counts, d.auto_target_counts);
  EXPECT_EQ(f.redraw_ms, d.redraw_ms);
  EXPECT_EQ(f.tec_target_c, d.tec_target_c);
  // A is dropped because its only value is text. B keeps its 40 ms, but 2.5 is no whole level, so
  // its level reads as -1, meaning none. C exists through its level alone. The assert stops the
  // test before at() could throw on a missing device.
  ASSERT_EQ(f.devices.size(), 2u);
  EXPECT_EQ(f.devices.at("B").integration_ms, 40.0);
  EXPECT_EQ(f.devices.at("B").smooth_level, -1);
  EXPECT_EQ(f.devices.at("C").smooth_level, 1);
}

// Stores into a record that already holds unrelated keys, then reads it back. An integration time
// of 0 stands for none remembered, so NIR-2 gets no entry there, yet its level 3 must survive for
// the forms to compare equal.
TEST(SettingsForm, StoringKeepsOtherKeysAndReadsBackTheSame) {
  QTemporaryDir dir;
  Json s = Json::parse(R"({"plugin_states": {"p": true}, "raman": {"last_laser_nm": 785.0}})");
  SettingsForm f = valid_form(dir);
  f.devices["VIS-1"] = {20.0, 2};
  f.devices["NIR-2"] = {0.0, 3};
  f.auto_target_counts = 50000;
  bl::store_settings_form(f, s);
  EXPECT_TRUE(s["plugin_states"]["p"].get<bool>());
  EXPECT_EQ(s["raman"]["last_laser_nm"].get<double>(), 785.0);
  EXPECT_FALSE(s["integration_memory"].contains("NIR-2"));  // no time remembered for it
  EXPECT_EQ(bl::settings_form_from(s), f);
}

TEST(SettingsForm, EveryNumberOutsideItsRangeIsRefusedByName) {
  QTemporaryDir dir;
  struct Case {
    const char* field;
    void (*change)(SettingsForm&);
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  const Case cases[] = {
      {"auto_interval_s", [](SettingsForm& f) { f.auto_interval_s = 0.5; }},
      {"auto_interval_s", [](SettingsForm& f) { f.auto_interval_s = 7200; }},
      {"auto_target_counts", [](SettingsForm& f) { f.auto_target_counts = 30000; }},
      {"auto_target_counts", [](SettingsForm& f) { f.auto_target_counts = 65535; }},
      {"tec_target_c", [](SettingsForm& f) { f.tec_target_c = -60; }},
      {"redraw_ms", [](SettingsForm& f) { f.redraw_ms = 5; }},
      {"language", [](SettingsForm& f) { f.language = "fr"; }},
      {"save_format", [](SettingsForm& f) { f.save_format = "xls"; }},
      {"devices",
       [](SettingsForm& f) {
         // The level -1 means none and is acceptable, so the one problem expected here comes from
         // the 0.5 ms time.
         f.devices["X"] = {0.5, -1};
       }},
  };
  // Without this check of the unchanged form, a problem already in the baseline could pass for the
  // one a case provokes.
  EXPECT_TRUE(bl::check_settings_form(valid_form(dir), dir.path()).empty());
  for (const Case& c : cases) {
    SettingsForm f = valid_form(dir);
    c.change(f);
    const auto problems = bl::check_settings_form(f, dir.path());
    // Exactly one problem also shows that a bad field does not cause complaints about others. It
    // must be an assert, as the next lines index problems[0].
    ASSERT_EQ(problems.size(), 1u) << c.field;
    EXPECT_EQ(problems[0].field, c.field);
    EXPECT_FALSE(problems[0].message.isEmpty());
  }
}

TEST(SettingsForm, MissingDataFolderPassesWhenItCanBeMade) {
  QTemporaryDir dir;
  SettingsForm f = valid_form(dir);
  // Neither "new" nor "logs_root" exists in the fresh temporary folder, so two levels would have
  // to be made.
  f.work_dir = QDir(dir.path()).filePath("new/logs_root");
  EXPECT_TRUE(bl::check_settings_form(f, dir.path()).empty());
}

TEST(SettingsForm, RestartIsNeededOnlyForWhatIsReadAtStartUp) {
  SettingsForm a;
  SettingsForm b = a;
  b.auto_target_counts = 45000;
  b.save_dir = "/tmp";
  EXPECT_TRUE(bl::fields_needing_restart(a, b).empty());
  // The earlier changes to b stay in place, so the exact list below also proves that they are left
  // out when other fields do need a restart. The comparison fixes the order of the names too.
  b.pipe_name = "Other";
  b.redraw_ms = 40;
  EXPECT_EQ(bl::fields_needing_restart(a, b), (std::vector<std::string>{"pipe_name", "redraw_ms"}));
}

}  // namespace
