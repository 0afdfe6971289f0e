// The conditions a correction was taken under: their one-cell text form and
// the comparison that tells the user which corrections no longer fit.
#include "spectrum_ops/correction_conditions.h"

#include <gtest/gtest.h>

namespace bl {
namespace {

// The serial follows the channel: channel 0 gets the BLV serial and any other number the BLN one,
// so a case that pairs two channels also pairs two devices. A smoothing level of -1 stands for
// unknown.
CorrectionConditions taken(int ch, double ms, int smooth = 0) {
  CorrectionConditions c;
  c.channel_id = ch;
  c.serial = ch == 0 ? "BLV24A0417" : "BLN24B0233";
  c.integration_ms = ms;
  c.frames = 10;
  c.averaging = 10;
  c.smooth_level = smooth;
  c.tec_target_c = -10.0;
  c.taken_at = "2026-12-19 10:00:00";
  return c;
}

// The defaults mirror those of taken(), so equal channel and time give a state in which nothing
// has changed, and a case spells out just the differences. Passing std::nullopt for the target
// means it is unknown, which is not the same as switched off.
SettingsNow now_(int ch, double ms, int smooth = 0, std::optional<double> tec = -10.0) {
  SettingsNow s;
  s.channel_id = ch;
  s.serial = ch == 0 ? "BLV24A0417" : "BLN24B0233";
  s.integration_ms = ms;
  s.smooth_level = smooth;
  s.tec_target_c = tec;
  return s;
}

// Works on its own copy, so it can wrap a now_() call inside the case table.
SettingsNow cooler_off(SettingsNow s) {
  s.tec_off = true;
  return s;
}

TEST(CorrectionConditions, TextFormRoundTripsAndStaysOneCell) {
  CorrectionConditions c = taken(1, 12.5);
  c.tec_temp_c = -9.75;
  c.serial = "A;B,C";  // separators never reach the cell
  const std::string text = format_conditions(c);
  // A comma would split the conditions over two CSV cells.
  EXPECT_EQ(text.find(','), std::string::npos);
  const auto back = parse_conditions(text);
  // Has to be an ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channel_id, 1);
  // Separators are removed, not escaped, so a serial holding them does not come back as it went
  // in: "A;B,C" returns as "ABC".
  EXPECT_EQ(back->serial, "ABC");
  EXPECT_DOUBLE_EQ(back->integration_ms, 12.5);
  EXPECT_EQ(back->frames, 10);
  EXPECT_EQ(back->averaging, 10);
  EXPECT_DOUBLE_EQ(*back->tec_target_c, -10.0);
  EXPECT_DOUBLE_EQ(*back->tec_temp_c, -9.75);
  EXPECT_EQ(back->taken_at, "2026-12-19 10:00:00");
  // Text in another form must give an empty optional, not a record filled with defaults that would
  // then be compared with the current settings.
  EXPECT_FALSE(parse_conditions("Origin"));
  // Unknown smoothing is left out and stays unknown.
  CorrectionConditions u = taken(0, 10, -1);
  EXPECT_EQ(format_conditions(u).find("smooth"), std::string::npos);
  EXPECT_EQ(parse_conditions(format_conditions(u))->smooth_level, -1);
  EXPECT_FALSE(parse_conditions(""));
}

TEST(CorrectionConditions, StaleTextSaysWhatChanged) {
  struct Case {
    const char* name;
    CorrectionKind kind;
    CorrectionConditions then;
    SettingsNow now;
    bool with_channel;
    std::string expected;
  };
  // An empty text means the correction still fits. Numbers appear without trailing zeros (12.5 ms,
  // 10 ms), and several changes are joined by a full-width semicolon, time before cooling target.
  // The channel in the text is the one the correction was taken on: the last case says CH0
  // although the current channel is 1.
  const Case cases[] = {
      {"dark still fits", CorrectionKind::dark, taken(0, 10), now_(0, 10), false, ""},
      {"dark at another time", CorrectionKind::dark, taken(0, 10), now_(0, 20), false,
       "暗背景：10 ms，已改为 20 ms"},
      {"named channel", CorrectionKind::dark, taken(1, 100), now_(1, 250), true,
       "暗背景 CH1：100 ms，已改为 250 ms"},
      {"reference", CorrectionKind::reference, taken(0, 10), now_(0, 12.5), false,
       "参考光谱：10 ms，已改为 12.5 ms"},
      {"cooling target", CorrectionKind::dark, taken(1, 100), now_(1, 100, 0, -20.0), false,
       "暗背景：制冷目标 -10 °C，已改为 -20 °C"},
      {"unknown cooling says nothing", CorrectionKind::dark, taken(1, 100), now_(1, 100, 0, std::nullopt),
       false, ""},
      {"another device", CorrectionKind::reference, taken(0, 10), now_(1, 10), false,
       "参考光谱：光谱仪 BLV24A0417，现为 BLN24B0233"},
      {"two changes", CorrectionKind::dark, taken(1, 100), now_(1, 50, 0, -5.0), false,
       "暗背景：100 ms，已改为 50 ms；制冷目标 -10 °C，已改为 -5 °C"},
      // A calibration divides by the integration time; it depends on the smoothing before it.
      {"calibration ignores the time", CorrectionKind::irradiance, taken(1, 100, 3), now_(1, 20, 3), false,
       ""},
      {"calibration and smoothing", CorrectionKind::irradiance, taken(1, 100, 0), now_(1, 100, 3), false,
       "辐照定标：平滑 0 级，已改为 3 级"},
      {"smoothing leaves a dark alone", CorrectionKind::dark, taken(0, 10, 0), now_(0, 10, 2), false, ""},
      {"cooler switched off", CorrectionKind::dark, taken(1, 100), cooler_off(now_(1, 100, 0, std::nullopt)),
       true, "暗背景 CH1：制冷目标 -10 °C，制冷已关闭"},
      {"calibration of unknown smoothing", CorrectionKind::irradiance, taken(1, 100, -1), now_(1, 100, 3),
       false, ""},
      {"calibration on another device", CorrectionKind::irradiance, taken(0, 10), now_(1, 10), true,
       "辐照定标 CH0：光谱仪 BLV24A0417，现为 BLN24B0233"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stale_text(c.kind, c.then, c.now, c.with_channel), c.expected);
  }
}

TEST(CorrectionConditions, CalibrationFileSaysWhatItWasMadeFor) {
  struct Case {
    const char* name;
    const char* keys;
    std::string serial;
    double integration_ms;
    int smooth;
    std::string date;
  };
  // Unknown is "" for the serial and date, 0.0 for the time and -1 for the smoothing. A time of
  // -3, a level of 1.5 and a numeric serial all fall back to these values without an exception.
  const Case cases[] = {
      {"every key", R"({"SerialNumber":"BLV24A0417","IntegrationTime":10,"Smoothing":2,"Date":"2026-12-01"})",
       "BLV24A0417", 10.0, 2, "2026-12-01"},
      {"numbers as text", R"({"Serial":"X1","IntegrationTime":"12.5","Smoothing":"0"})", "X1", 12.5, 0, ""},
      {"nothing known", R"({"Model":"VIS-2048"})", "", 0.0, -1, ""},
      {"nonsense values stay unknown", R"({"SerialNumber":7,"IntegrationTime":-3,"Smoothing":1.5})", "", 0.0,
       -1, ""},
      {"not an object", R"([1,2])", "", 0.0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The channel comes from the argument and not from the file, so it is 3 even when the JSON is
    // an array.
    const CorrectionConditions k = irr_file_conditions(Json::parse(c.keys), 3);
    EXPECT_EQ(k.channel_id, 3);
    EXPECT_EQ(k.serial, c.serial);
    EXPECT_DOUBLE_EQ(k.integration_ms, c.integration_ms);
    EXPECT_EQ(k.smooth_level, c.smooth);
    EXPECT_EQ(k.taken_at, c.date);
    // None of these files names a cooling target, so the optional stays empty; a number here would
    // read as a real target.
    EXPECT_FALSE(k.tec_target_c);
  }
}

}  // namespace
}  // namespace bl
