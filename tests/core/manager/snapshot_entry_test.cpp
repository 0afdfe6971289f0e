// Snapshot kinds per view and the metadata a snapshot takes from its frame.
#include "manager/snapshot_entry.h"

#include <gtest/gtest.h>

#include <QDateTime>

namespace bl {
namespace {

// Each row pairs a view name and channel flag with the three texts expected for it. The flag only
// matters for "raman" here: when true the row expects the Raman shift texts, when false the same
// texts as "raw".
TEST(SnapshotEntry, KindMatchesWhatTheViewShows) {
  struct Case {
    const char* view;
    bool raman_channel;
    ShownKind expected;
  };
  const Case cases[] = {
      {"raw", false, {"count", "Counts [a.u.]", "Origin"}},
      {"background", false, {"count", "Counts [a.u.]", "Background"}},
      {"irradiance", false, {"irradiance", "Irradiance [μW/cm²/nm]", "Irradiance"}},
      {"T", false, {"transmittance", "Transmittance [%]", "Transmittance"}},
      {"R", false, {"reflectance", "Reflectance [%]", "Reflectance"}},
      {"A", false, {"absorbance", "Absorbance", "Absorbance"}},
      {"raman", true, {"raman_shift", "Counts [a.u.]", "Raman"}},
      {"raman", false, {"count", "Counts [a.u.]", "Origin"}},  // the InGaAs left on nm
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    const ShownKind k = shown_kind(c.view, c.raman_channel);
    EXPECT_EQ(k.data_type, c.expected.data_type);
    EXPECT_EQ(k.y_unit, c.expected.y_unit);
    EXPECT_EQ(k.measurement_type, c.expected.measurement_type);
  }
}

TEST(SnapshotEntry, MetadataIsThatOfTheFrame) {
  SpecChannel ch;
  // The channel id has to match the keys used for dark_conditions and smoothing below, as those
  // settings are stored per channel.
  ch.channel_id = 1;
  ch.wl = std::vector<double>(512, 0.0);
  ch.integration_ms = 20.0;
  ch.timestamp = 1766140000.0;  // 2025-12-19 10:26:40 UTC
  AppliedCorrections a;
  a.dark = true;
  a.dark_channels = {0, 1};
  CorrectionConditions k;
  k.channel_id = 1;
  k.integration_ms = 20.0;
  a.dark_conditions[1] = k;
  a.averaging = 10;
  a.smoothing[1] = 3;
  a.irradiance_files = {"a.irr", "b.irr"};
  const FileDeviceInfo d = frame_metadata(ch, {"BLN24B0233", "BL-NIR512", 512}, a, "Irradiance");
  EXPECT_EQ(d.serial_number, "BLN24B0233");
  EXPECT_EQ(d.type_name, "BL-NIR512");
  EXPECT_EQ(d.pixel_number, 512);
  EXPECT_DOUBLE_EQ(d.integration_time, 20.0);
  EXPECT_EQ(d.average, 10);
  EXPECT_EQ(d.boxer, 3);
  EXPECT_EQ(d.measurement_type, "Irradiance");
  // The expected stamp is formatted in local time instead of being written out as text, so the
  // check holds in whatever time zone the test runs.
  EXPECT_EQ(d.stamp_time,
            QDateTime::fromSecsSinceEpoch(1766140000).toString("yyyy-MM-dd HH:mm:ss").toStdString());
  // The order of the parts is fixed as well as their text: dark, averaging, smoothing, then
  // irradiance, joined by plus signs.
  EXPECT_EQ(d.corrections, "dark+average=10+smooth=3+irradiance");
  // rfind with position 0 is a starts-with test, so only the channel prefix is pinned and the rest
  // of the text may change freely.
  EXPECT_EQ(d.dark_conditions.rfind("CH1;", 0), 0u) << d.dark_conditions;
  EXPECT_EQ(d.calibration_files, "a.irr;b.irr");
}

}  // namespace
}  // namespace bl
