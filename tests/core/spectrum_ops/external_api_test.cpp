// One-call file processing: the steps it reports, the values it writes, the
// optional files it skips, and the failures that leave nothing behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>

#include "common/errors.h"
#include "spectrum_ops/external_api.h"
#include "spectrum_ops/spectrum_calc.h"
#include "spectrum_ops/spectrum_io.h"
#include "spectrum_ops/spectrum_smooth.h"

namespace {

// Each test gets a fresh fixture object and so a folder of its own, which lets the tests reuse
// names such as s.csv without seeing each other's files.
class ProcessFile : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }

  // Spectra on 500, 501, ... nm with the given values; saved with a device
  // block when `with_device` (its measurement type says "Origin").
  std::string write(const char* name, const std::vector<std::vector<double>>& values,
                    bool with_device = true) {
    // Each inner vector becomes one spectrum labelled s0, s1 and so on. The axis is built from the
    // length of the values, so spectra of different lengths also cover different ranges.
    std::vector<bl::SpectrumData> spectra;
    for (std::size_t s = 0; s < values.size(); ++s) {
      bl::SpectrumData d;
      for (std::size_t i = 0; i < values[s].size(); ++i)
        d.wavelengths.push_back(500.0 + static_cast<double>(i));
      d.intensities = values[s];
      d.label = "s" + std::to_string(s);
      if (with_device) {
        bl::FileDeviceInfo info;
        info.name = d.label;
        info.pixel_number = static_cast<int>(values[s].size());
        d.device_info = info;
      }
      spectra.push_back(d);
    }
    bl::save_csv(path(name), spectra);
    return path(name);
  }

  // Counts from 1, so ramp(8, 2.0) is 2, 4, ... 16. Small whole numbers survive the six digits of
  // the file unchanged, which is why tests can compare them with EXPECT_EQ after a round trip.
  std::vector<double> ramp(std::size_t n, double scale) const {
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(scale * static_cast<double>(i + 1));
    return v;
  }

  // Deletes the folder and its contents when the fixture is destroyed, also after a failed test.
  QTemporaryDir dir_;
};

TEST_F(ProcessFile, InputAndOutputOnlyLoadsAndSaves) {
  const std::string in = write("in.csv", {ramp(8, 1.0), ramp(8, 2.0)});
  const bl::ProcessSummary s = bl::process_spectrum_file(in, path("out.csv"));
  // The load and save steps are reported on every successful run, so two entries is the shortest
  // list; the save step names the file without its folder.
  EXPECT_EQ(s.processing_steps, (std::vector<std::string>{"加载 2 条谱线", "保存到 out.csv"}));
  EXPECT_EQ(s.input_file, "in.csv");
  EXPECT_EQ(s.output_file, "out.csv");
  EXPECT_EQ(s.spectra_count, 2);
  EXPECT_EQ(s.wl_range, (std::pair<double, double>{500.0, 507.0}));
  EXPECT_GE(s.elapsed_s, 0.0);
  // The time is already rounded to milliseconds, so rounding it once more must not change it.
  EXPECT_DOUBLE_EQ(std::round(s.elapsed_s * 1000.0) / 1000.0, s.elapsed_s);

  const auto out = bl::load_csv(path("out.csv"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].intensities, ramp(8, 2.0));
  EXPECT_EQ(out[0].data_type, "count");

  const bl::Json j = bl::to_json(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The order of the keys is checked too: an alphabetical object would start with elapsed_s.
  EXPECT_EQ(keys, (std::vector<std::string>{"input_file", "output_file", "spectra_count", "wl_range",
                                            "processing_steps", "elapsed_s"}));
  EXPECT_EQ(j["wl_range"], bl::Json::parse("[500.0, 507.0]"));
}

// One point spans no interval, so the range is 0 to 0 although the sample lies at 500 nm.
TEST_F(ProcessFile, SinglePointSpectrumReportsNoRange) {
  const std::string in = write("one.csv", {{5.0}});
  EXPECT_EQ(bl::process_spectrum_file(in, path("o.csv")).wl_range, (std::pair<double, double>{0.0, 0.0}));
}

// Every mode against a reference; reflectance and transmittance are written
// in the percent their unit names, and the file reads back as that kind.
TEST_F(ProcessFile, RatioModesWithDarkAndReference) {
  // The dark is taken from the sample but not from the reference: (60 - 10) / 100 = 0.5, where a
  // dark-subtracted reference would give 50 / 90. The last pixel has a ratio of 400 / 10 = 40,
  // which shows that neither 4000 % nor the negative absorbance of about -1.6 is clipped.
  const std::vector<double> sample = {60, 110, 210, 410};
  const std::vector<double> dark = {10, 10, 10, 10};
  const std::vector<double> ref = {100, 200, 400, 10};  // sample - dark over ref
  struct Case {
    const char* mode;
    const char* unit;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"reflectance", "Reflectance [%]", {50.0, 50.0, 50.0, 4000.0}},
      {"transmittance", "Transmittance [%]", {50.0, 50.0, 50.0, 4000.0}},
      {"absorbance", "Absorbance", {-std::log10(0.5), -std::log10(0.5), -std::log10(0.5), -std::log10(40.0)}},
  };
  const std::string in = write("s.csv", {sample});
  const std::string d = write("d.csv", {dark});
  const std::string r = write("r.csv", {ref});
  for (const auto& c : cases) {
    bl::ProcessOptions o;
    o.dark_path = d;
    o.ref_path = r;
    o.calc_mode = c.mode;
    // The modes share one output path, so each run also has to replace the file left by the one
    // before.
    const std::string out_path = path("out.csv");
    const auto s = bl::process_spectrum_file(in, out_path, o);
    // The dark has to go before the ratio is formed, and the step list records that order.
    EXPECT_EQ(s.processing_steps, (std::vector<std::string>{"加载 1 条谱线", "扣除暗背景",
                                                            std::string("计算 ") + c.mode, "保存到 out.csv"}))
        << c.mode;
    const auto out = bl::load_csv(out_path).at(0);
    EXPECT_EQ(out.data_type, c.mode);
    EXPECT_EQ(out.y_unit, c.unit);
    ASSERT_EQ(out.intensities.size(), c.expected.size());
    // The file keeps six significant digits.
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Rounding to six significant digits shifts a value by at most 5e-6 of itself, so a relative
      // 1e-5 leaves room for that and little else.
      EXPECT_NEAR(out.intensities[i], c.expected[i], 1e-5 * std::abs(c.expected[i])) << c.mode;
    }
  }
}

TEST_F(ProcessFile, OptionsThatDoNothing) {
  const std::string in = write("s.csv", {ramp(8, 1.0)});
  // A usable reference, so that in the unknown mode case the mode is the sole reason for skipping
  // the calculation.
  const std::string ref = write("r.csv", {ramp(8, 2.0)});
  struct Case {
    const char* what;
    bl::ProcessOptions options;
  };
  // The fields are filled by position: dark path, reference path, mode, smoothing level. Each
  // entry asks for something that cannot be done, and the run must still succeed with the data
  // untouched.
  const Case cases[] = {
      {"absorbance without a reference", {"", "", "absorbance", 0}},
      {"missing dark file", {path("nope.csv"), "", "", 0}},
      {"missing reference file", {"", path("nope.csv"), "reflectance", 0}},
      {"unknown mode", {"", ref, "ratio", 0}},
      {"smoothing level 4", {"", "", "", 4}},
      {"smoothing level -1", {"", "", "", -1}},
  };
  for (const auto& c : cases) {
    const auto s = bl::process_spectrum_file(in, path("o.csv"), c.options);
    // Loading and saving are the two steps that remain, so a skipped option is not reported as
    // done.
    EXPECT_EQ(s.processing_steps.size(), 2u) << c.what;
    const auto out = bl::load_csv(path("o.csv")).at(0);
    EXPECT_EQ(out.data_type, "count") << c.what;
    EXPECT_EQ(out.intensities, ramp(8, 1.0)) << c.what;
  }
}

TEST_F(ProcessFile, SmoothingLevelsAndTheOutputFolder) {
  std::vector<double> spiky = ramp(40, 1.0);
  // The ramp would have 21 here; the spike gives each smoothing level something to change.
  spiky[20] = 500.0;
  const std::string in = write("s.csv", {spiky});
  for (int level : {1, 2, 3}) {
    bl::ProcessOptions o;
    o.smooth_level = level;
    const std::string out_path = path("a/b/c/out.csv");  // missing parents are created
    const auto s = bl::process_spectrum_file(in, out_path, o);
    EXPECT_EQ(s.processing_steps.at(1), "视觉平滑（级别" + std::to_string(level) + "）");
    const auto out = bl::load_csv(out_path).at(0);
    // The reference result starts from the values in memory. They are whole numbers, so the file
    // hands the same input to process_spectrum_file.
    const auto expected = bl::smooth_post_visual(out.wavelengths, spiky, level);
    ASSERT_EQ(out.intensities.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The small absolute part covers expected values near zero, where a relative tolerance
      // shrinks to nothing.
      EXPECT_NEAR(out.intensities[i], expected[i], 1e-5 * std::abs(expected[i]) + 1e-9) << level;
    }
  }
}

// Covers a missing input, a folder as input, a dark or reference of another length, and a file
// that holds no spectrum. Unlike a missing optional file, one that exists but has 5 points against
// 8 is an error.
TEST_F(ProcessFile, FailuresWriteNothing) {
  const std::string in = write("s.csv", {ramp(8, 1.0)});
  const std::string short_dark = write("d.csv", {ramp(5, 1.0)});
  const std::string short_ref = write("r.csv", {ramp(5, 1.0)});
  {
    const std::string missing = path("missing.csv");
    // Written out instead of EXPECT_THROW because the message is compared as well, with the full
    // path in it.
    try {
      bl::process_spectrum_file(missing, path("o1.csv"));
      ADD_FAILURE() << "missing input accepted";
    } catch (const bl::Error& e) {
      EXPECT_EQ(std::string(e.what()), "输入文件不存在：" + missing);
    }
    // The folder exists, so a plain existence test would let it through.
    EXPECT_THROW(bl::process_spectrum_file(dir_.path().toStdString(), path("o1.csv")),
                 bl::Error);  // a folder
  }
  bl::ProcessOptions dark;
  dark.dark_path = short_dark;
  EXPECT_THROW(bl::process_spectrum_file(in, path("o2.csv"), dark), bl::InvalidArgument);
  bl::ProcessOptions ratio;
  ratio.ref_path = short_ref;
  ratio.calc_mode = "transmittance";
  EXPECT_THROW(bl::process_spectrum_file(in, path("o3.csv"), ratio), bl::InvalidArgument);
  const std::string garbage = path("garbage.csv");
  {
    // The inner scope closes the file, and so flushes it, before the call below reads it.
    QFile f(QString::fromStdString(garbage));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not,a\nspectrum,file\n");
  }
  EXPECT_THROW(bl::process_spectrum_file(garbage, path("o4.csv")), bl::Error);
  // Each failure must come before its output is created, so no empty or partial file may remain.
  for (const char* name : {"o1.csv", "o2.csv", "o3.csv", "o4.csv"})
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath(name))) << name;
  // An output that cannot be created (its folder is a file) is an error too.
  EXPECT_THROW(bl::process_spectrum_file(in, path("s.csv/out.csv")), bl::Error);
}

TEST(ProcessOptions, KeyedRecord) {
  // A null path counts as not given, and a whole number may arrive as text.
  const auto o = bl::process_options_from_json(bl::Json::parse(
      R"({"dark_path": "d.csv", "ref_path": null, "calc_mode": "absorbance", "smooth_level": "2"})"));
  EXPECT_EQ(o.dark_path, "d.csv");
  EXPECT_EQ(o.ref_path, "");
  EXPECT_EQ(o.calc_mode, "absorbance");
  EXPECT_EQ(o.smooth_level, 2);
  EXPECT_EQ(bl::process_options_from_json(bl::Json::parse(R"({"smooth_level": 3.0})")).smooth_level, 3);
  // The value does not fit in a 32-bit int. It must come out as 4, a level the processing ignores,
  // and not wrap round to some level that would smooth the data.
  EXPECT_EQ(bl::process_options_from_json(bl::Json::parse(R"({"smooth_level": 99999999999})")).smooth_level,
            4);
  // Fractions, booleans, wrong types and a root that is no object are refused. So is an unknown
  // key: "smoothlevel" would otherwise leave smoothing off without a word.
  for (const char* bad :
       {R"({"smooth_level": "abc"})", R"({"smooth_level": "2.5"})", R"({"smooth_level": 1.5})",
        R"({"smooth_level": true})", R"({"dark_path": 3})", R"({"smoothlevel": 2})", R"([1])"}) {
    EXPECT_THROW(bl::process_options_from_json(bl::Json::parse(bad)), bl::InvalidArgument) << bad;
  }
}

}  // namespace
