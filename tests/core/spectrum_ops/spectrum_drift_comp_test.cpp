// Drift reference files, the gain curve and per-frame compensation.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "spectrum_ops/spectrum_drift_comp.h"

namespace {

namespace fs = std::filesystem;

class DriftFile : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run in parallel out of each other's folders.
  // The fixture is built anew for each test, so the name is that of the running one.
  fs::path dir_ =
      fs::temp_directory_path() / ("bl_drift_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps the line ends and odd bytes exactly as given. The stream is a temporary that
  // closes at the end of its statement, so the file is complete before its path is returned.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Returns the error text, or "(loaded)" when nothing was thrown. Comparing against "(loaded)"
  // thus checks that loading fails without fixing the message. Exceptions other than bl::Error
  // pass through and fail the test.
  std::string message(const std::string& text) {
    const std::string p = write("bad.csv", text);
    try {
      bl::load_drift_reference(p);
    } catch (const bl::Error& e) {
      return e.what();
    }
    return "(loaded)";
  }
};

// The layout the multi-acquire saver writes, recorded with the light path blocked.
const char* kSaverFile =
    "\xEF\xBB\xBFName,Origin-1,Origin-2,Origin-3,Origin-4\r\n"
    "SerialNumber,NIR0042,NIR0042,NIR0042,NIR0042\r\n"
    "PixelNumber,3,3,3,3\r\n"
    "TypeName,\"InGaAs, cooled\",\"InGaAs, cooled\",\"InGaAs, cooled\",\"InGaAs, cooled\"\r\n"
    "IntegrationTime,50,50,50,50\r\n"
    "Average,1,1,1,1\r\n"
    "Boxer,0,0,0,0\r\n"
    "MeasurementType,Origin,Origin,Origin,Origin\r\n"
    "StampTime,'2024-05-01 10:00:00,'2024-05-01 10:00:10,'2024-05-01 10:00:20,'2024-05-01 10:00:30\r\n"
    "Time,12.500,22.500,32.500,42.500\r\n"
    "\r\n"
    "Wavelength [nm],Counts [a.u.],Counts [a.u.],Counts [a.u.],Counts [a.u.]\r\n"
    "900.000000,100.000000,90.000000,300.000000,10.000000\r\n"
    "1300.000000,100.000000,90.000000,300.000000,10.000000\r\n"
    "1700.000000,100.000000,90.000000,300.000000,10.000000\r\n";

TEST_F(DriftFile, LoadsTheMultiAcquireLayout) {
  const auto ref = bl::load_drift_reference(write("dark-0001.csv", kSaverFile));
  EXPECT_EQ(ref.serial, "NIR0042");
  EXPECT_EQ(ref.integration_ms, 50.0);
  EXPECT_EQ(ref.source_file, "dark-0001.csv");
  EXPECT_EQ(ref.n_frames, 4);
  EXPECT_EQ(ref.times, (std::vector<double>{0, 10, 20, 30}));  // shifted to start at 0
  EXPECT_EQ(ref.duration_s, 30.0);
  // 0.9, 3.0 -> 2.0, 0.1 -> 0.5
  EXPECT_EQ(ref.gain_curve, (std::vector<double>{1.0, 0.9, 2.0, 0.5}));
  // The drift follows from the limited last gain: (0.5 - 1) * 100 = -50. The unlimited 0.1 would
  // have given -90.
  EXPECT_DOUBLE_EQ(ref.total_drift_pct, -50.0);
  EXPECT_EQ(ref.wl_min, 900.0);
  EXPECT_EQ(ref.wl_max, 1700.0);
  EXPECT_EQ(ref.wl.size(), 3u);
}

TEST_F(DriftFile, UnusableTimeRowsFallBackToFrameIndex) {
  const std::string body =
      "Wavelength [nm],a,b,c\n"
      "500,1,1,1\n"
      "600,1,1,1\n";
  // In turn: no row, a repeated time, too few cells, text, NaN and falling times. One bad cell
  // discards the whole row, and the frames are then numbered 0, 1, 2.
  for (const std::string& time_row :
       {std::string(), std::string("Time,0,5,5\n"), std::string("Time,0,5\n"), std::string("Time,0,x,9\n"),
        std::string("Time,0,nan,9\n"), std::string("Time,9,5,1\n")}) {
    const auto ref = bl::load_drift_reference(write("t.csv", "SerialNumber,S1\n" + time_row + body));
    EXPECT_EQ(ref.times, (std::vector<double>{0, 1, 2})) << time_row;
    EXPECT_EQ(ref.duration_s, 2.0) << time_row;
  }
  // A later row with the same key replaces an earlier one.
  const auto ref = bl::load_drift_reference(write("t.csv", "Time,0,1\nTime,3,4,7\n" + body));
  // The second row wins, and its 3, 4, 7 are shifted to 0, 1, 4. Had the two-cell first row been
  // used, the times would be 0, 1, 2.
  EXPECT_EQ(ref.times, (std::vector<double>{0, 1, 4}));
  EXPECT_EQ(ref.serial, "");
  EXPECT_EQ(ref.integration_ms, 0.0);
}

TEST_F(DriftFile, TellsWhetherTheColumnsAreFramesOfOneDevice) {
  const std::string body =
      "Wavelength [nm],a,b,c\n"
      "500,1,1,1\n"
      "600,1,1,1\n";
  struct Case {
    const char* name;
    std::string meta;
    bool one_device;
  };
  // Serial, model and pixel count are each enough to tell devices apart. Blank cells and a row
  // with fewer cells than frames do not count as a difference, nor does missing metadata.
  for (const Case& c : {Case{"one serial", "SerialNumber,S1,S1,S1\n", true},
                        Case{"blank cells", "SerialNumber,S1,,S1\nTypeName,VIS\n", true},
                        Case{"no metadata", "", true}, Case{"two serials", "SerialNumber,S1,S2,S1\n", false},
                        Case{"two models", "TypeName,VIS,VIS,NIR\n", false},
                        Case{"two pixel counts", "PixelNumber,2048,512,2048\n", false}}) {
    const auto ref = bl::load_drift_reference(write("d.csv", c.meta + body));
    EXPECT_EQ(ref.one_device, c.one_device) << c.name;
  }
}

TEST_F(DriftFile, SkipsNonNumericRowsAndCountsMissingCellsAsNaN) {
  // After the heading, rows whose first cell is not a number are skipped. The short 500 row and
  // the "x" at 600 leave gaps in frame 3, whose mean is then the single 6; the extra 99 has no
  // column and is ignored.
  const auto ref = bl::load_drift_reference(write("s.csv",
                                                  ",ignored\n"
                                                  "IntegrationTime,abc\n"
                                                  "Wavelength [nm],a,b,c\n"
                                                  "\n"
                                                  "note,5,5,5\n"
                                                  "500,2,4\n"
                                                  ",9,9,9\n"
                                                  "600,2,4,x\n"
                                                  "700,2,4,6,99\n"));
  EXPECT_EQ(ref.wl, (std::vector<double>{500, 600, 700}));
  EXPECT_EQ(ref.integration_ms, 0.0);
  EXPECT_EQ(ref.gain_curve, (std::vector<double>{1.0, 2.0, 2.0}));  // frame 3 mean 6 / 2 = 3 -> clipped
}

TEST_F(DriftFile, AllNaNColumnGivesNaNGain) {
  const auto ref =
      bl::load_drift_reference(write("n.csv", "Wavelength [nm],a,b,c\n500,2,,2.2\n600,2,x,2.2\n"));
  EXPECT_TRUE(std::isnan(ref.gain_curve[1]));
  // Without a Time row the frames sit at 0, 1 and 2. Time 0.5 lies between a valid gain and NaN,
  // so no gain can be interpolated and the frame comes back unchanged.
  EXPECT_TRUE(std::isnan(bl::gain_at(ref, 0.5)));
  const std::vector<double> wl{500, 600}, raw{10, 20};
  EXPECT_EQ(bl::compensate_frame(raw, wl, ref, 0.5), raw);
  EXPECT_EQ(bl::compensate_frame(raw, wl, ref, 1.5), raw);
  // Exactly on the last frame its own gain applies, 2.2 / 2 = 1.1, although the frame before it is
  // NaN.
  EXPECT_NEAR(bl::compensate_frame(raw, wl, ref, 2.0)[0], 10 / 1.1, 1e-12);
}

TEST_F(DriftFile, FailuresCarryTheirMessages) {
  EXPECT_EQ(message("SerialNumber,X\n500,1,2\n"),
            "漂移参考 CSV 缺少 'Wavelength [nm]' 数据起始行，格式不符。");
  EXPECT_EQ(message(""), "漂移参考 CSV 缺少 'Wavelength [nm]' 数据起始行，格式不符。");
  EXPECT_EQ(message("Wavelength [nm],a\n500,1\n600,1\n"),
            "漂移参考数据不足（波长点 2，帧数 1），至少需要 2 帧长时间记录。");
  EXPECT_EQ(message("Wavelength [nm],a,b\n500,1,1\n"),
            "漂移参考数据不足（波长点 1，帧数 2），至少需要 2 帧长时间记录。");
  // The gain is each frame's mean divided by the first one's, so a first mean of zero, or of NaN
  // as in the next case, leaves nothing to divide by.
  EXPECT_EQ(message("Wavelength [nm],a,b\n500,0,1\n600,0,1\n"),
            "漂移参考首帧均值无效（为 0 或 NaN），无法归一化 G(t)。");
  EXPECT_EQ(message("Wavelength [nm],a,b\n500,,1\n600,x,1\n"),
            "漂移参考首帧均值无效（为 0 或 NaN），无法归一化 G(t)。");
  EXPECT_THROW(bl::load_drift_reference((dir_ / "missing.csv").string()), bl::Error);
  // Unterminated quotes and binary junk read as data, never crash.
  EXPECT_NE(message("Wavelength [nm],\"a,b\n500,1\n"), "(loaded)");
  // The length is given because the text begins with a zero byte, at which a string built from the
  // bare literal would end and be empty.
  EXPECT_NE(message(std::string("\0\xff\xfe,\r\r\n\"\"\"", 10)), "(loaded)");
}

// Sets just the times, gains and wavelength limits, enough to try the gain lookup and channel
// matching without a file.
bl::DriftReference reference_900_1700() {
  bl::DriftReference r;
  r.times = {0, 10, 20};
  r.gain_curve = {1.0, 0.8, 0.6};
  r.wl_min = 900;
  r.wl_max = 1700;
  return r;
}

TEST(DriftGain, HeldOutsideAndInterpolatedInside) {
  const auto r = reference_900_1700();
  struct Case {
    double t, g;
  };
  // Outside the recording the first or last gain is held. Inside it is linear: time 5 is halfway
  // between 1.0 and 0.8, which gives 0.9.
  for (const Case c : {Case{-1, 1.0}, Case{0, 1.0}, Case{5, 0.9}, Case{10, 0.8}, Case{15, 0.7}, Case{20, 0.6},
                       Case{1e6, 0.6}})
    EXPECT_NEAR(bl::gain_at(r, c.t), c.g, 1e-12) << c.t;
  EXPECT_TRUE(std::isnan(bl::gain_at(bl::DriftReference{}, 3.0)));
  EXPECT_TRUE(std::isnan(bl::gain_at(r, std::nan(""))));
}

TEST(DriftGain, CompensatesOnlyMatchingChannels) {
  const auto r = reference_900_1700();
  const std::vector<double> nir{950, 1300, 1700}, vis{350, 675, 1000}, raw{8, 16, 24};
  EXPECT_TRUE(bl::channel_matches(r, nir));
  EXPECT_FALSE(bl::channel_matches(r, vis));  // touches the range, median 675 outside
  EXPECT_FALSE(bl::channel_matches(r, std::vector<double>{}));
  // The median is 900, equal to the lower limit, so the limits themselves count as inside.
  EXPECT_TRUE(bl::channel_matches(r, std::vector<double>{900, 900, 1700}));
  const auto c = bl::compensate_frame(raw, nir, r, 10);
  // The gain at time 10 is 0.8 and the signal is divided by it: 8 / 0.8 = 10 and 24 / 0.8 = 30.
  EXPECT_DOUBLE_EQ(c[0], 10.0);
  EXPECT_DOUBLE_EQ(c[2], 30.0);
  EXPECT_EQ(bl::compensate_frame(raw, vis, r, 10), raw);
  auto zero = r;
  zero.gain_curve = {1.0, 0.0, -1.0};
  // Time 15 lies between gains 0.0 and -1.0, giving -0.5. Dividing by that would flip the signal's
  // sign, so a gain that is not positive leaves the frame as it was.
  EXPECT_EQ(bl::compensate_frame(raw, nir, zero, 15), raw);
}

}  // namespace
