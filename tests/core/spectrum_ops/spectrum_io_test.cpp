// Spectrum files: exact bytes written, layouts read back, encodings, the
// failure messages and hostile input.
#include "spectrum_ops/spectrum_io.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QTemporaryDir>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/atomic_file.h"
#include "common/errors.h"

namespace bl {
namespace {

// BL_TEST_DATA_DIR must be a string literal supplied by the build; a wrong value fails only
// EncodingsGiveTheSameSpectra, the one test that reads from this folder. The other tests write
// their own input.
const std::string kFixtures = std::string(BL_TEST_DATA_DIR) + "/spectrum_io_fixtures/";
// The UTF-8 byte order mark, three bytes long. Saved files start with it, which is why a test that
// looks at the first row has to skip three bytes.
constexpr const char* kBom = "\xEF\xBB\xBF";

// Every test gets a new temporary directory of its own, removed with its contents when the fixture
// is destroyed, so tests can reuse short file names without meeting each other's files.
class SpectrumIo : public ::testing::Test {
 protected:
  // Builds the name only and creates nothing. Both conversions go through UTF-8, so Chinese file
  // names survive the trip into Qt and back.
  std::string path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }
  // Binary mode keeps "\r", "\n" and "\r\n" exactly as the test spells them. The stream is a
  // temporary that closes at the end of its statement, so the bytes are on disk before the path is
  // returned. A subfolder in the name has to exist already.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  QTemporaryDir dir_;
};

// Turns the outcome of a load into text that can be compared directly. An exception of another
// type passes through and fails the calling test, and a load that succeeds gives "(no error)",
// which matches none of the expected messages.
std::string load_error(const std::string& p) {
  try {
    load_csv(p);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The fixed values 2048, "0" and 100.0 reappear in the expected bytes of the exact-output tests,
// so changing one here means changing those texts too. The average and boxer fields keep their
// struct defaults and are written as 1 and 0.
FileDeviceInfo device(const std::string& name, const std::string& serial, const std::string& stamp,
                      const std::string& mt = "Origin") {
  FileDeviceInfo d;
  d.name = name;
  d.serial_number = serial;
  d.pixel_number = 2048;
  d.type_name = "0";
  d.integration_time = 100.0;
  d.measurement_type = mt;
  d.stamp_time = stamp;
  return d;
}

// Leaves y_unit and data_type at their defaults; tests that depend on either set it afterwards.
// The two vectors are not checked for equal length, and SharedGridTolerance passes a longer value
// list on purpose.
SpectrumData spectrum(std::string label, std::vector<double> wl, std::vector<double> v,
                      std::optional<FileDeviceInfo> di = std::nullopt) {
  SpectrumData s;
  s.label = std::move(label);
  s.wavelengths = std::move(wl);
  s.intensities = std::move(v);
  s.device_info = std::move(di);
  return s;
}

// ------------------------------------------------------------ exact bytes

TEST_F(SpectrumIo, SingleDeviceWorkedExampleByteForByte) {
  // Equal wavelengths put both spectra on one shared axis column. One stamp comes without the
  // leading apostrophe and the other with it; both are written with exactly one.
  const std::vector<SpectrumData> in = {
      spectrum("Lamp 1", {340.125, 340.512}, {1523, 1530.25},
               device("Lamp 1", "S100", "2025-03-01 10:15:30")),
      spectrum("Lamp 2", {340.125, 340.512}, {1519.5, 1528},
               device("Lamp 2", "S100", "'2025-03-01 10:15:42")),
  };
  // Nine metadata rows, a blank row, the column titles, then one row per wavelength, each ended by
  // CRLF. Values carry six decimals, so 1523 becomes 1523.000000, while the integration time keeps
  // its short form 100.0. No y_unit was set, hence the title "Counts [a.u.]".
  const std::string expected = std::string(kBom) +
                               "Name,Lamp 1,Lamp 2\r\n"
                               "SerialNumber,S100,S100\r\n"
                               "PixelNumber,2048,2048\r\n"
                               "TypeName,0,0\r\n"
                               "IntegrationTime,100.0,100.0\r\n"
                               "Average,1,1\r\n"
                               "Boxer,0,0\r\n"
                               "MeasurementType,Origin,Origin\r\n"
                               "StampTime,'2025-03-01 10:15:30,'2025-03-01 10:15:42\r\n"
                               "\r\n"
                               "Wavelength [nm],Counts [a.u.],Counts [a.u.]\r\n"
                               "340.125000,1523.000000,1519.500000\r\n"
                               "340.512000,1530.250000,1528.000000\r\n";
  const std::string p = path("b.csv");
  save_csv(p, in);
  // Compares the whole file, so an extra row, a changed line end or a missing BOM fails here as
  // surely as a wrong number.
  EXPECT_EQ(read_file_bytes(p), expected);
}

TEST_F(SpectrumIo, PairedWorkedExampleByteForByte) {
  // Grids of two and three points cannot share an axis, so each spectrum gets its own pair of
  // columns and the metadata keys are repeated for each pair.
  std::vector<SpectrumData> in = {
      spectrum("VIS", {340.125, 340.512}, {0.012345, 0.0124},
               device("VIS", "S100", "2025-03-01 10:15:30", "Irradiance")),
      spectrum("NIR", {900.5, 903.7, 1700.25}, {0.0456, 0.0451, 0.0012},
               device("NIR", "S200", "2025-03-01 10:15:30", "Irradiance")),
  };
  for (auto& s : in) s.y_unit = "Irradiance [μW/cm²/nm]";
  // Values that differ from the first spectrum's show that each pair of columns takes its metadata
  // from its own spectrum.
  in[1].device_info->integration_time = 12.5;
  in[1].device_info->pixel_number = 512;
  // VIS runs out after two points, so the third data row starts with two empty cells:
  // ",,1700.250000,0.001200". Without that padding the NIR values would slide into the VIS
  // columns.
  const std::string expected =
      std::string(kBom) +
      "Name,VIS,Name,NIR\r\n"
      "SerialNumber,S100,SerialNumber,S200\r\n"
      "PixelNumber,2048,PixelNumber,512\r\n"
      "TypeName,0,TypeName,0\r\n"
      "IntegrationTime,100.0,IntegrationTime,12.5\r\n"
      "Average,1,Average,1\r\n"
      "Boxer,0,Boxer,0\r\n"
      "MeasurementType,Irradiance,MeasurementType,Irradiance\r\n"
      "StampTime,'2025-03-01 10:15:30,StampTime,'2025-03-01 10:15:30\r\n"
      "\r\n"
      "Wavelength [nm],Irradiance [μW/cm²/nm],Wavelength [nm],Irradiance [μW/cm²/nm]\r\n"
      "340.125000,0.012345,900.500000,0.045600\r\n"
      "340.512000,0.012400,903.700000,0.045100\r\n"
      ",,1700.250000,0.001200\r\n";
  const std::string p = path("a.csv");
  save_csv(p, in);
  EXPECT_EQ(read_file_bytes(p), expected);
}

TEST(SpectrumIoWrite, FallBacksWithoutDeviceInfo) {
  // Without device info the measurement type comes from data_type with its first letter raised:
  // raman_shift is written as Raman_shift, and further down count as Count.
  SpectrumData s = spectrum("x", {1, 2}, {3, 4});
  s.data_type = "raman_shift";
  // The three trailing arguments stand in for missing device info: they end up in the TypeName,
  // SerialNumber and StampTime rows in that order.
  const std::string text = format_csv({s}, "Type A", "SN9", "2025-01-02 03:04:05");
  // The first blank row ends the metadata, so cutting there leaves the column titles and the data
  // out of the comparison.
  EXPECT_EQ(text.substr(0, text.find("\r\n\r\n")),
            std::string(kBom) +
                "Name,x\r\nSerialNumber,SN9\r\nPixelNumber,0\r\nTypeName,Type A\r\nIntegrationTime,0\r\n"
                "Average,1\r\nBoxer,0\r\nMeasurementType,Raman_shift\r\nStampTime,'2025-01-02 03:04:05");

  // Zero and empty fields fall back too; an all-apostrophe stamp counts as empty.
  FileDeviceInfo d;
  // An average of 0 is written as 1, the same value a spectrum without device info gets.
  d.average = 0;
  d.measurement_type = "";
  d.stamp_time = "''";
  s.device_info = d;
  s.data_type = "count";
  const std::string t2 = format_csv({s}, "", "", "2025-01-02 03:04:05");
  EXPECT_NE(t2.find("Average,1\r\n"), std::string::npos);
  EXPECT_NE(t2.find("MeasurementType,Count\r\n"), std::string::npos);
  EXPECT_NE(t2.find("StampTime,'2025-01-02 03:04:05\r\n"), std::string::npos);
}

TEST(SpectrumIoWrite, IntegrationTimeIsShortestRoundTripWithFraction) {
  // A whole number gets ".0" and other values get the fewest digits that read back as the same
  // double, such as 16 threes for 1/3. The switch to exponent form lies between 1234567890123456.0
  // and 1e16 at the top and between 0.0001 and 1e-5 at the bottom. Zero is the exception: it is
  // written as a bare "0".
  const std::vector<std::pair<double, std::string>> cases = {{100.0, "100.0"},
                                                             {12.5, "12.5"},
                                                             {0.1, "0.1"},
                                                             {1e16, "1e+16"},
                                                             {1234567890123456.0, "1234567890123456.0"},
                                                             {0.0001, "0.0001"},
                                                             {1e-5, "1e-05"},
                                                             {-3.25, "-3.25"},
                                                             {1.0 / 3, "0.3333333333333333"},
                                                             {0.0, "0"}};
  for (const auto& [v, want] : cases) {
    SpectrumData s = spectrum("x", {1}, {1}, FileDeviceInfo{});
    s.device_info->integration_time = v;
    const std::string text = format_csv({s}, "", "", "now");
    // Searching for the key, the value and the line end together keeps a longer number from
    // passing: "12.50" would not match the 12.5 case.
    EXPECT_NE(text.find("IntegrationTime," + want + "\r\n"), std::string::npos) << v;
  }
}

TEST(SpectrumIoWrite, CellsNeedingQuotesAreQuoted) {
  // A comma, a quote, LF or CR each force quoting, and inner quotes are doubled, so say "hi"
  // becomes "say ""hi""". Plain and empty cells stay bare.
  const std::vector<std::pair<std::string, std::string>> cases = {{"plain", "plain"},
                                                                  {"a,b", "\"a,b\""},
                                                                  {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                                                  {"two\nlines", "\"two\nlines\""},
                                                                  {"cr\r", "\"cr\r\""},
                                                                  {"", ""}};
  for (const auto& [in, want] : cases) {
    std::string out;
    csv_append_cell(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(SpectrumIoWrite, FixedNumbersMatchPrintfRounding) {
  // The sign survives rounding to zero: -1e-9 gives -0.000000. The empty text for 1e300 is a
  // marker that has the loop check the length instead of the digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {1523, "1523.000000"},
      {-0.5, "-0.500000"},
      {-0.0, "-0.000000"},
      {-1e-9, "-0.000000"},
      {0.0078125, "0.007812"},  // an exact tie rounds to even
      {1e300, ""},
      {NAN, "nan"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"}};
  for (const auto& [v, want] : cases) {
    std::string out;
    csv_append_fixed(out, v);
    if (want.empty()) {
      // 1e300 has 301 digits before the point, followed by the point and six decimals, which makes
      // 308 characters.
      EXPECT_EQ(out.size(), 301u + 7u) << "1e300 written in full";
    } else {
      EXPECT_EQ(out, want) << v;
    }
  }
  // The fast path must agree with the exact formatter everywhere.
  std::mt19937_64 rng(7);
  // The mantissa times a power of ten from -12 to 10 covers values that round to zero up to about
  // 1e10. The fixed seed makes a failing value come up again on the next run.
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-12, 10);
  for (int i = 0; i < 200000; ++i) {
    const double v = mant(rng) * std::pow(10.0, expo(rng));
    // Far more than needed: the longest text here, for -1e10, has a sign, 11 digits, the point and
    // six decimals, 19 characters.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    std::string out;
    csv_append_fixed(out, v);
    // ASSERT stops at the first mismatch; EXPECT could report up to 200000 of them.
    ASSERT_EQ(out, std::string(buf, r.ptr)) << v;
  }
  std::string three;
  // The third argument sets the number of decimals; the calls above leave it out and get six.
  csv_append_fixed(three, 1.0005, 3);
  EXPECT_EQ(three, "1.000");  // 1.0005 is stored just below the half
}

TEST(SpectrumIoWrite, EmptyListFails) {
  // The folder in this path should not exist either, yet the expected message is about the empty
  // list, so that check has to come before the file is opened.
  try {
    save_csv("/nonexistent/x.csv", {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "没有可保存的谱线数据");
  }
}

TEST(SpectrumIoWrite, SharedGridTolerance) {
  // The second spectrum's grid is held against {400, 500}; shared says whether one wavelength
  // column is expected for both.
  struct Case {
    const char* what;
    std::vector<double> second;
    bool shared;
  };
  // At 500 nm a gap of 0.005 still counts as the same grid and 0.01 does not, so the limit lies
  // between the two. NaN compares unequal to everything, so a grid holding one must end up in the
  // paired layout.
  const std::vector<Case> cases = {
      {"within 0.006 at 500 nm", {400.0, 500.005}, true},
      {"0.01 off at 500 nm", {400.0, 500.01}, false},
      {"other length", {400.0, 500.0, 600.0}, false},
      {"NaN never matches", {400.0, NAN}, false},
  };
  for (const Case& c : cases) {
    const std::vector<SpectrumData> in = {spectrum("a", {400.0, 500.0}, {1, 2}),
                                          spectrum("b", c.second, {3, 4, 5})};
    const std::string text = format_csv(in, "", "", "now");
    // Two value titles directly after a single wavelength title occur only in the shared layout;
    // the paired one puts a second "Wavelength [nm]" between them.
    const bool single = text.find("\r\nWavelength [nm],Counts [a.u.],Counts [a.u.]\r\n") != std::string::npos;
    EXPECT_EQ(single, c.shared) << c.what;
    if (c.shared) {
      // The second grid has 500.005 here, but the row must start with 500.000000. Small
      // differences between the grids are therefore lost on saving, and the first grid stands for
      // both.
      EXPECT_NE(text.find("500.000000,2.000000,4.000000\r\n"), std::string::npos) << "first spectrum's axis";
    }
  }
}

// A save that fails part-way (here: the file-size limit, as on a full disk)
// leaves the previous file untouched and no temporary file behind.
TEST_F(SpectrumIo, FailedSaveKeepsPreviousFile) {
  // A normal save first, so there is a file whose bytes can be compared after the failed one.
  const std::string p = path("keep.csv");
  save_csv(p, {spectrum("old", {1, 2}, {3, 4})});
  const std::string before = read_file_bytes(p);

  // At 100000 rows of at least 19 bytes ("0.000000,1.000000" and CRLF) the text is over 1.8 MB,
  // far beyond the 64 KiB limit set below.
  std::vector<double> wl(100000), v(100000, 1.0);
  for (size_t i = 0; i < wl.size(); ++i) wl[i] = static_cast<double>(i);
  rlimit old_limit{};
  // The limit holds for the whole process, so the old value is kept for restoring. Only the soft
  // limit is lowered; the hard one stays, which lets the process raise the soft limit again
  // without privileges.
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write fails with an error code that the save can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  // The result is stored and checked later, so the limit and the signal handler are restored
  // before any expectation runs.
  bool threw = false;
  try {
    save_csv(p, {spectrum("new", wl, v)});
  } catch (const Error&) {
    threw = true;
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(read_file_bytes(p), before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path().toStdString()))
    ++entries;
  // The one entry is keep.csv itself; a second would be a temporary file left by the failed save.
  EXPECT_EQ(entries, 1u);
}

// ------------------------------------------------------------ round trips

TEST_F(SpectrumIo, RoundTripSingleDevice) {
  // The label holds a comma and quotes, so it survives only if the writer's quoting and the
  // reader's unquoting agree.
  FileDeviceInfo d = device("Lamp, \"A\"", "S1", "'2025-03-01 10:15:30");
  d.ccd_temp = -10.0;
  d.average = 5;
  // 400.1234567 has one decimal more than the file keeps and must come back as 400.123457. NaN
  // goes out as "nan" and has to return as NaN, not as a dropped point.
  d.boxer = 2;
  std::vector<SpectrumData> in = {spectrum("Lamp, \"A\"", {400.1234567, 401, 402}, {1.5, -2.25, 1e6}, d),
                                  spectrum("second", {400.1234567, 401, 402}, {NAN, 7, 8})};
  // The shared layout reads back with one title for both spectra, and it is the first spectrum's.
  in[0].y_unit = "Reflectance [%]";
  in[1].y_unit = "ignored for single-device files";
  const std::string p = path("rt_b.csv");
  save_csv(p, in);
  const auto out = load_csv(p);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].label, "Lamp, \"A\"");
  EXPECT_EQ(out[1].label, "second");
  for (const auto& s : out) {
    EXPECT_EQ(s.y_unit, "Reflectance [%]");
    // The file name without its folder.
    EXPECT_EQ(s.source_file, "rt_b.csv");
    ASSERT_EQ(s.wavelengths.size(), 3u);
    EXPECT_DOUBLE_EQ(s.wavelengths[0], 400.123457);
  }
  EXPECT_EQ(out[0].intensities, (std::vector<double>{1.5, -2.25, 1e6}));
  EXPECT_TRUE(std::isnan(out[1].intensities[0]));
  const FileDeviceInfo& r = *out[0].device_info;
  // The apostrophe in front of the stamp belongs to the file format and is taken off when reading.
  EXPECT_EQ(r.stamp_time, "2025-03-01 10:15:30");
  EXPECT_EQ(r.serial_number, "S1");
  EXPECT_EQ(r.average, 5);
  EXPECT_EQ(r.boxer, 2);
  EXPECT_EQ(r.pixel_number, 2048);
  EXPECT_DOUBLE_EQ(r.integration_time, 100.0);
  // The temperature was set to -10 before saving but comes back unset: the writer has no row for
  // it, although the reader accepts a ccdtemp row, as SingleDeviceDetails shows.
  EXPECT_FALSE(r.ccd_temp.has_value());
  // This spectrum was saved without device info, so "Count" is the writer's fall-back made from
  // its data_type, and reading turns it back into "count".
  EXPECT_EQ(out[1].device_info->measurement_type, "Count");
  EXPECT_EQ(out[1].data_type, "count");
}

TEST_F(SpectrumIo, RoundTripPaired) {
  // The lengths differ, so the two missing VIS rows are written as empty cells. They must not come
  // back as points, which the exact vector comparisons below check.
  std::vector<SpectrumData> in = {
      spectrum("VIS", {350, 351.5}, {0.25, 0.5}, device("VIS", "S1", "2025-03-01 10:15:30", "Irradiance")),
      spectrum("NIR", {900, 950, 1000, 1700}, {1, 2, 3, 4},
               device("NIR", "S2", "2025-03-01 10:15:31", "absorbance"))};
  in[0].y_unit = "Irradiance [μW/cm²/nm]";
  in[1].y_unit = "";
  const std::string p = path("rt_a.csv");
  save_csv(p, in, "fallback type");
  const auto out = load_csv(p);
  ASSERT_EQ(out.size(), 2u);
  // Exact equality holds because these values need no more than six decimals, so nothing is
  // rounded on the way out.
  EXPECT_EQ(out[0].wavelengths, in[0].wavelengths);
  EXPECT_EQ(out[0].intensities, in[0].intensities);
  EXPECT_EQ(out[1].wavelengths, in[1].wavelengths);
  EXPECT_EQ(out[1].intensities, in[1].intensities);
  // The data type comes from the MeasurementType row in lower case, whichever way the row spells
  // it.
  EXPECT_EQ(out[0].data_type, "irradiance");
  EXPECT_EQ(out[0].y_unit, "Irradiance [μW/cm²/nm]");
  EXPECT_EQ(out[1].data_type, "absorbance");
  EXPECT_EQ(out[1].y_unit, "Counts [a.u.]");  // the written fall-back title wins over the default
  // The fall-back type passed to save_csv is not used, because the device info has a type name of
  // its own.
  EXPECT_EQ(out[1].device_info->type_name, "0");
  EXPECT_EQ(out[1].device_info->stamp_time, "2025-03-01 10:15:31");
}

// ------------------------------------------------------------ reading layouts

TEST_F(SpectrumIo, SingleDeviceDetails) {
  // Keys match whatever their case and spacing, and a later row replaces an earlier one even with
  // blanks, so the serial number X is lost. Cells that do not parse give 0, or no value for the
  // temperature: 3.5 is no whole number and becomes 0, while +12 and 2e1 are read as 12 and 20.
  const std::string p = write("b.csv",
                              "NAME,one,\r\n"
                              " name ,one\r\n"  // the later pair wins
                              "Serial Number,X\r\n"
                              "serialnumber,, \r\n"
                              "PixelNumber,+12,3.5\r\n"
                              "IntegrationTime,abc,2e1\r\n"
                              "ccdtemp, -5.5 ,warm\r\n"
                              "StampTime, ''2025-03-01 10:15:30.123,2025-13-01 10:15:30\r\n"
                              "\r\n"
                              "Wavelength [nm],Counts [a.u.],\r\n"
                              "1.0,2.0,3.0\r\n"
                              ",,\r\n"
                              "text,5,5\r\n"
                              "2.0,x\r\n");
  const auto out = load_csv(p);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].label, "one");
  // No name is left for the second column, so it gets a generated label with its column number,
  // counted from 1.
  EXPECT_EQ(out[1].label, "谱线2");
  // Rows whose first cell is no number, here ",," and "text,5,5", are skipped. The last row has a
  // wavelength, so it stays, with NaN for the unreadable value and for the missing one.
  EXPECT_EQ(out[0].wavelengths, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(out[0].intensities[0], 2.0);
  EXPECT_TRUE(std::isnan(out[0].intensities[1]));
  EXPECT_EQ(out[1].intensities[0], 3.0);
  EXPECT_TRUE(std::isnan(out[1].intensities[1]));
  // The title cell of this column is blank, so the default title is used.
  EXPECT_EQ(out[1].y_unit, "Counts [a.u.]");
  const FileDeviceInfo& a = *out[0].device_info;
  const FileDeviceInfo& b = *out[1].device_info;
  EXPECT_EQ(a.serial_number, "");
  EXPECT_EQ(a.pixel_number, 12);
  EXPECT_EQ(b.pixel_number, 0);
  EXPECT_EQ(a.integration_time, 0.0);
  EXPECT_EQ(b.integration_time, 20.0);
  EXPECT_EQ(a.ccd_temp, -5.5);
  EXPECT_FALSE(b.ccd_temp.has_value());
  EXPECT_EQ(a.stamp_display(), "2025-03-01 10:15:30");
  // Month 13 is no date, so the stamp is shown as it stands, while stamp_datetime gives no value.
  EXPECT_EQ(b.stamp_display(), "2025-13-01 10:15:30");
  EXPECT_FALSE(b.stamp_datetime().has_value());
}

TEST(SpectrumIoStamp, DisplayAndParse) {
  // Apostrophes and outer spaces are removed in every case, and a valid stamp also loses its
  // fraction of a second. Text that is no valid time, such as 29 February 2025, hour 24 or
  // "yesterday", is still shown rather than hidden.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'2025-03-01 10:15:30.123", "2025-03-01 10:15:30"},
      {"2025-03-01 10:15:30", "2025-03-01 10:15:30"},
      {"''  2025-03-01 10:15:30  ", "2025-03-01 10:15:30"},
      {"2025-13-01 10:15:30", "2025-13-01 10:15:30"},
      {"2025-02-29 10:15:30", "2025-02-29 10:15:30"},
      {"2024-02-29 23:59:59", "2024-02-29 23:59:59"},
      {"'2025-03-01 24:00:00", "2025-03-01 24:00:00"},
      {"'yesterday", "yesterday"},
      {"", ""},
  };
  for (const auto& [stamp, display] : cases) {
    FileDeviceInfo d;
    d.stamp_time = stamp;
    EXPECT_EQ(d.stamp_display(), display) << stamp;
  }
  FileDeviceInfo d;
  // 2024 is a leap year, so 29 February parses here, unlike the 2025 stamp in the table above.
  d.stamp_time = "'2024-02-29 23:59:59";
  const auto dt = d.stamp_datetime();
  ASSERT_TRUE(dt.has_value());
  EXPECT_EQ(dt->date(), QDate(2024, 2, 29));
  EXPECT_EQ(dt->time(), QTime(23, 59, 59));
}

TEST_F(SpectrumIo, PairedDropsEmptySpectraButKeepsNumbering) {
  // Three pairs of columns. The middle one has no numeric wavelength and is dropped. The last row
  // has a wavelength for the first pair but no value cell, and gives no point. The third pair has
  // no title cell at all, so it falls back to the default.
  const std::string p = write("a.csv",
                              "Name,,Name,B,Name,\n"
                              "MeasurementType,transmittance,MeasurementType,x\n"
                              "\n"
                              "wavelength,T,wavelength,,WAVELENGTH\n"
                              "1,2,foo,bar,5,6\n"
                              "2,3,,,7,nan\n"
                              "3\n");
  const auto out = load_csv(p);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].label, "谱线1");
  EXPECT_EQ(out[0].data_type, "transmittance");
  EXPECT_EQ(out[0].y_unit, "T");
  EXPECT_EQ(out[0].wavelengths, (std::vector<double>{1, 2}));
  // The number in a generated label is the pair's position in the file, not in the result: this is
  // the second spectrum returned but the third pair.
  EXPECT_EQ(out[1].label, "谱线3");
  EXPECT_EQ(out[1].y_unit, "Counts [a.u.]");
  EXPECT_EQ(out[1].wavelengths, (std::vector<double>{5, 7}));
  // A written "nan" counts as a value, so the point at 7 stays.
  EXPECT_TRUE(std::isnan(out[1].intensities[1]));
}

TEST_F(SpectrumIo, SimpleLayout) {
  // One label is expected per value column, while type and unit come from the first header cell
  // and hold for all columns of the file.
  struct Case {
    const char* text;
    std::vector<std::string> labels;
    const char* type;
    const char* unit;
  };
  // The first header cell is searched for a quantity name in any case. With both reflectance and
  // absorbance in it, reflectance is chosen; with neither, the type is count. The third case also
  // ends its lines with a lone CR and has a blank label, which gets a numbered one.
  const std::vector<Case> cases = {
      {"wavelength,dark,sample\n1,2,3\n", {"dark", "sample"}, "count", "Counts [a.u.]"},
      {"Irradiance (nm),a\n1,2\n", {"a"}, "irradiance", "Irradiance [μW/cm²/nm]"},
      {"x reflectance absorbance, , b\r1,2,3\r", {"谱线1", "b"}, "reflectance", "Reflectance [%]"},
      {"\"Absorbance\",\"q,1\"\r\n1,2\r\n", {"q,1"}, "absorbance", "Absorbance"},
  };
  for (const Case& c : cases) {
    const auto out = load_csv(write("c.csv", c.text));
    ASSERT_EQ(out.size(), c.labels.size()) << c.text;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].label, c.labels[i]) << c.text;
      EXPECT_EQ(out[i].data_type, c.type) << c.text;
      EXPECT_EQ(out[i].y_unit, c.unit) << c.text;
      // This layout has no metadata rows, so there is nothing to build device info from.
      EXPECT_FALSE(out[i].device_info.has_value());
    }
  }
}

// Lab folders are often named in Chinese, and long captures run to many
// megabytes (such files are read into a differently allocated buffer).
TEST_F(SpectrumIo, ChineseFolderNamesAndLargeFiles) {
  // The folder is made first, since opening a file for writing does not create it.
  ASSERT_TRUE(QDir(dir_.path()).mkpath("光谱 数据"));
  const auto small = load_csv(write("光谱 数据/样品.csv", "wavelength,暗背景\n1,2\n3,4\n"));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].label, "暗背景");

  std::string big = "wavelength,a\n";
  const int rows = 500000;  // about 6 MB
  // Values repeat every 977 rows while the wavelengths keep rising, so a lost or doubled stretch
  // of the buffer shows up in the row count or the last row.
  for (int i = 0; i < rows; ++i) big += std::to_string(400 + i) + "," + std::to_string(i % 977) + ".5\n";
  // The test is pointless on a small file, so it insists on more than 5 MiB before loading.
  ASSERT_GT(big.size(), std::size_t{5} << 20);
  const auto large = load_csv(write("光谱 数据/长时间.csv", big));
  ASSERT_EQ(large.size(), 1u);
  ASSERT_EQ(large[0].intensities.size(), std::size_t(rows));
  // With 500000 rows the last wavelength is 500399, and the last value is 499999 % 977 + 0.5 =
  // 752.5.
  EXPECT_EQ(large[0].wavelengths.back(), 400.0 + rows - 1);
  EXPECT_EQ(large[0].intensities.back(), double((rows - 1) % 977) + 0.5);
}

TEST_F(SpectrumIo, QuotedCellsAndLineEnds) {
  // A quoted cell may hold a line break and doubled quotes. Text after a closing quote is joined
  // on, so "a"b gives ab, and a quote inside a bare cell is an ordinary character. The rows end in
  // CRLF, CR and LF in turn, all within one file.
  const auto out = load_csv(write("q.csv",
                                  "wavelength,\"multi\nline \"\"x\"\"\",\"a\"b,c\"d\r\n"
                                  "\"1\",2,3,4\r"
                                  "2,3,4,5\n"
                                  "3,4,5,\"6"));  // unterminated quote ends with the text
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].label, "multi\nline \"x\"");
  EXPECT_EQ(out[1].label, "ab");
  EXPECT_EQ(out[2].label, "c\"d");
  EXPECT_EQ(out[0].wavelengths, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(out[2].intensities, (std::vector<double>{4, 5, 6}));
}

TEST(SpectrumIoNumbers, CellsThatCountAsNumbers) {
  // Overflow and underflow still count as numbers, as do signs, a bare leading or trailing point,
  // and NaN or infinity in any case. Surrounding spaces may be the no-break or the ideographic
  // one. That literal is split in two because "\xA0" followed directly by 7 would be read as one
  // longer hex escape.
  const std::vector<std::pair<std::string, bool>> cases = {{"1", true},
                                                           {" -2.5e3 ", true},
                                                           {"+.5", true},
                                                           {"5.", true},
                                                           {"NaN", true},
                                                           {"-Infinity", true},
                                                           {"inf", true},
                                                           {"1e400", true},
                                                           {"-1e-400", true},
                                                           {"\xC2\xA0"
                                                            "7\xE3\x80\x80",
                                                            true},
                                                           {"", false},
                                                           {"1e", false},
                                                           {"--1", false},
                                                           {"0x10", false},
                                                           {"nan(1)", false},
                                                           {"1,0", false},
                                                           {".", false},
                                                           {"1 2", false},
                                                           {"infx", false}};
  for (const auto& [cell, ok] : cases) {
    // A simple-layout file where the cell is the second wavelength.
    const std::string text =
        "wavelength,v\n0,1\n" + (cell.find(',') == std::string::npos ? cell : "\"" + cell + "\"") + ",2\n";
    QTemporaryDir dir;
    const std::string p = dir.filePath("n.csv").toStdString();
    std::ofstream(p, std::ios::binary) << text;
    // The row "0,1" gives one point whatever the cell holds, so the load succeeds either way and
    // the size alone tells whether the cell was accepted.
    EXPECT_EQ(load_csv(p)[0].wavelengths.size(), ok ? 2u : 1u) << "cell: " << cell;
  }
}

// ------------------------------------------------------------ encodings

TEST_F(SpectrumIo, EncodingsGiveTheSameSpectra) {
  // The spectra from this file are the reference for the UTF-8 copies below, so the text there
  // must keep the same rows as the fixture.
  const auto gbk = load_csv(kFixtures + "gbk.csv");
  ASSERT_EQ(gbk.size(), 2u);
  EXPECT_EQ(gbk[0].label, "暗背景");
  EXPECT_EQ(gbk[1].label, "样品灯");
  EXPECT_EQ(gbk[0].device_info->type_name, "光谱仪");
  EXPECT_EQ(gbk[1].intensities, (std::vector<double>{20, 21.5, 22.25}));

  // The same rows in UTF-8, with and without BOM.
  std::string text =
      "Name,暗背景,样品灯\r\nSerialNumber,S100,S100\r\nPixelNumber,3,3\r\nTypeName,光谱仪,光谱仪\r\n"
      "IntegrationTime,100.0,100.0\r\nAverage,1,1\r\nBoxer,0,0\r\nMeasurementType,Origin,Origin\r\n"
      "StampTime,'2025-03-01 10:15:30,'2025-03-01 10:15:42\r\n\r\n"
      "Wavelength [nm],Counts [a.u.],Counts [a.u.]\r\n400.000000,10.000000,20.000000\r\n"
      "400.500000,11.500000,21.500000\r\n401.000000,12.250000,22.250000\r\n";
  for (const std::string& bytes : {text, std::string(kBom) + text}) {
    // Saved under the fixture's name because source_file is compared as well.
    const auto u = load_csv(write("gbk.csv", bytes));
    ASSERT_EQ(u.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(u[i].label, gbk[i].label);
      EXPECT_EQ(u[i].wavelengths, gbk[i].wavelengths);
      EXPECT_EQ(u[i].intensities, gbk[i].intensities);
      EXPECT_EQ(u[i].device_info->stamp_time, gbk[i].device_info->stamp_time);
      EXPECT_EQ(u[i].source_file, gbk[i].source_file);
    }
  }

  const auto gb18030 = load_csv(kFixtures + "gb18030.csv");
  EXPECT_EQ(gb18030[1].label, "样品灯€");
  // In Latin-1 ÿ is the byte 0xFF, which occurs in no GB18030 sequence, so a file holding it
  // cannot be taken for Chinese text.
  const auto latin1 = load_csv(kFixtures + "latin1.csv");
  EXPECT_EQ(latin1[0].label, "Intensität ÿ");
}

// ------------------------------------------------------------ failures

TEST_F(SpectrumIo, FailureMessages) {
  const std::string missing = path("nope.csv");
  EXPECT_EQ(load_error(missing), "文件不存在：" + missing);
  // A directory exists but is no file, and gets the same message as a missing path.
  EXPECT_EQ(load_error(dir_.path().toStdString()), "文件不存在：" + dir_.path().toStdString());
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Only a file with nothing after an optional BOM counts as empty. Everything else that yields no
  // spectrum, from blank lines to a header without data, gets the general message.
  const std::vector<Case> cases = {
      {"zero bytes", "", "文件为空或无法读取"},
      {"only a BOM", kBom, "文件为空或无法读取"},
      {"blank lines", "\n\r\n  \n,,\n", "未能从文件中解析出任何谱线数据"},
      {"no column-header row", "Name,a\nSerialNumber,1\n\n1,2\n", "未能从文件中解析出任何谱线数据"},
      {"header without value columns", "Name\n\nWavelength [nm]\n1\n2\n", "未能从文件中解析出任何谱线数据"},
      {"header without data", "Name,a\n\nWavelength [nm],Counts\n", "未能从文件中解析出任何谱线数据"},
      {"paired without numbers", "Name,a,Name,b\n\nWavelength,x,Wavelength,y\nq,r,s,t\n",
       "未能从文件中解析出任何谱线数据"},
      {"simple starting with an empty line", "\nwavelength,a\n1,2\n", "未能从文件中解析出任何谱线数据"},
      {"simple with one column", "wavelength\n1\n", "未能从文件中解析出任何谱线数据"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(write("f.csv", c.bytes)), c.message) << c.what;
}

// Hostile files give one of the documented errors or a clean parse.
TEST_F(SpectrumIo, HostileFilesNeverCrash) {
  std::vector<SpectrumData> in = {spectrum("a", {1, 2, 3}, {4, 5, 6}), spectrum("b", {1, 2, 3}, {7, 8, 9})};
  const std::string good = format_csv(in, "", "", "2025-01-01 00:00:00");
  std::vector<std::pair<std::string, std::string>> files;
  // The cuts fall inside the BOM, just after the first letter, among the metadata rows, halfway,
  // and before the last digit of the final value.
  for (size_t cut : {size_t{1}, size_t{4}, size_t{40}, good.size() / 2, good.size() - 3})
    files.emplace_back("truncated at " + std::to_string(cut), good.substr(0, cut));
  std::mt19937 rng(3);
  for (int k = 0; k < 20; ++k) {
    std::string bin(4096, '\0');
    // The seed is fixed, so the random bytes are the same on every run and a crash can be
    // repeated.
    for (char& c : bin) c = static_cast<char>(rng());
    files.emplace_back("binary " + std::to_string(k), bin);
  }
  files.emplace_back("huge cell", "wavelength,a\n1," + std::string(20 << 20, '7') + "\n2,3\n");
  // The quote is not closed, so the cell runs to the end of the file and no header row remains.
  files.emplace_back("huge quoted cell", "Name,\"" + std::string(5 << 20, 'x') + "\n");
  files.emplace_back("mixed encodings", "Name,暗背景,\xB0\xB5\xB1\xB3\xBE\xB0\nWavelength,a,b\n1,2,3\n");
  const char nul[] = "wavelength,a\n1,\0\n2,3\n";
  // The length is given because a plain conversion would stop at the first NUL; one is taken off
  // to leave out the terminator of the literal.
  files.emplace_back("NUL bytes", std::string(nul, sizeof nul - 1));
  for (const auto& [what, bytes] : files) {
    const std::string p = write("h.csv", bytes);
    try {
      const auto out = load_csv(p);
      // A file that does parse must still give one intensity per wavelength, since code that walks
      // both vectors relies on it.
      for (const auto& s : out) EXPECT_EQ(s.wavelengths.size(), s.intensities.size()) << what;
    } catch (const Error& e) {
      const std::string m = e.what();
      EXPECT_TRUE(m == "文件为空或无法读取" || m == "未能从文件中解析出任何谱线数据") << what << ": " << m;
    }
  }
  // Entries are picked by their distance from the end: the fourth from last is the huge cell, the
  // second from last the mixed encodings. Adding a file to the end of the list shifts both.
  const auto huge = load_csv(write("h.csv", files[files.size() - 4].second));
  EXPECT_EQ(huge[0].wavelengths.size(), 2u);
  // Twenty million digits are beyond the range of a double, so the value becomes infinity and the
  // row is kept.
  EXPECT_TRUE(std::isinf(huge[0].intensities[0]));
  // About a million zeros after the point make the value far too small for a double, even with the
  // e3. It must read as zero; the comparison accepts -0.0 too.
  const auto tiny = load_csv(write("h.csv", "wavelength,a\n1,-0." + std::string(1 << 20, '0') + "1e3\n"));
  EXPECT_EQ(tiny[0].intensities[0], 0.0);
  const auto mixed = load_csv(write("h.csv", files[files.size() - 2].second));
  EXPECT_EQ(mixed.size(), 2u);  // decoded as Latin-1, nothing lost
}

}  // namespace
}  // namespace bl

namespace bl {
namespace {

// ------------------------------------------------------------ provenance and Raman axes

std::string read_all(const std::string& p) {
  // Binary mode and the raw buffer iterator leave the BOM, spaces and line ends as they are. A
  // file that cannot be opened gives an empty string.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Files written with the corrections a spectrum went through stay layouts
// B and A (one shared grid, two grids) and read back with every key; the
// classic nine rows come first, so readers that know only them go on.
TEST_F(SpectrumIo, ProvenanceRowsRoundTripInBothLayouts) {
  // VIS carries three of the extra fields and NIR just the corrections, so the rows for dark
  // conditions and calibration files have a blank NIR cell.
  FileDeviceInfo d = device("VIS", "BLV24A0417", "2026-12-19 10:00:00");
  d.corrections = "dark+average=10+smooth=3+irradiance";
  d.dark_conditions =
      "CH0;serial=BLV24A0417;integration_ms=10;frames=10;averaging=10;smooth=0;time=2026-12-19 09:58:00";
  d.calibration_files = "BL-VIS2048_BLV24A0417.irr";
  FileDeviceInfo n = device("NIR", "BLN24B0233", "2026-12-19 10:00:00");
  n.corrections = "none";
  struct Case {
    const char* name;
    std::vector<SpectrumData> spectra;
    const char* first_row;  // tells the layout apart
  };
  // The second grid alone decides the layout: equal to the first it shares the axis, different it
  // gets its own pair of columns.
  const std::vector<Case> cases = {
      {"shared grid",
       {spectrum("VIS", {400, 401}, {1, 2}, d), spectrum("NIR", {400, 401}, {3, 4}, n)},
       "Name,VIS,NIR"},
      {"two grids",
       {spectrum("VIS", {400, 401}, {1, 2}, d), spectrum("NIR", {900, 905}, {3, 4}, n)},
       "Name,VIS,Name,NIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(std::string(c.name) + ".csv");
    save_csv(p, c.spectra);
    const std::string bytes = read_all(p);
    // Starts at 3 to step over the BOM.
    EXPECT_EQ(bytes.substr(3, std::strlen(c.first_row)), c.first_row);
    // Checks the order alone: a missing row would give npos, the largest value, and still compare
    // greater. That the row exists is shown by the values read back below.
    EXPECT_LT(bytes.find("StampTime"), bytes.find("Corrections"));
    EXPECT_EQ(bytes.find("ReferenceConditions"), std::string::npos) << "a row nobody has is not written";
    const auto back = load_csv(p);
    ASSERT_EQ(back.size(), 2u);
    // ASSERT, because the lines below dereference both optionals.
    ASSERT_TRUE(back[0].device_info && back[1].device_info);
    EXPECT_EQ(back[0].device_info->corrections, d.corrections);
    EXPECT_EQ(back[0].device_info->dark_conditions, d.dark_conditions);
    EXPECT_EQ(back[0].device_info->calibration_files, d.calibration_files);
    EXPECT_EQ(back[1].device_info->corrections, "none");
    // The row exists because VIS fills it; the blank NIR cell reads back as empty text.
    EXPECT_EQ(back[1].device_info->dark_conditions, "");
    EXPECT_EQ(back[0].intensities, c.spectra[0].intensities);
    EXPECT_EQ(back[0].device_info->serial_number, "BLV24A0417");
  }
}

// A Raman spectrum is written on a Raman-shift axis with its nm axis beside
// it, and reads back as Raman with both axes; a detector left on nm beside it
// stays a spectrum on nm.
TEST_F(SpectrumIo, RamanSpectraKeepTheirShiftAndNmAxes) {
  // For a Raman spectrum wavelengths holds the shift in cm⁻¹ and wavelengths_nm the matching nm
  // values, one for each point.
  SpectrumData raman = spectrum("快照-1-CH0", {100.0, 520.0, 1580.0}, {10, 900, 40},
                                device("快照-1-CH0", "BLR24C0108", "2026-12-19 10:00:00", "Raman"));
  raman.data_type = "raman_shift";
  raman.wavelengths_nm = {534.85, 547.14, 579.86};
  // Its measurement type is "Raman" as well, but data_type stays at the default and there is no
  // second axis. On reading it must therefore not be taken for Raman on the strength of that row.
  SpectrumData nir = spectrum("快照-1-CH1", {900.0, 1300.0, 1700.0}, {5, 6, 7},
                              device("快照-1-CH1", "BLN24B0233", "2026-12-19 10:00:00", "Raman"));
  struct Case {
    const char* name;
    std::vector<SpectrumData> spectra;
  };
  // Alone, the file has one spectrum with two axes; with the NIR detector beside it the grids
  // differ, so the nm axis also has to be told apart from a neighbour's columns.
  const std::vector<Case> cases = {{"Raman alone", {raman}}, {"Raman beside an nm detector", {raman, nir}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(std::string(c.name) + ".csv");
    save_csv(p, c.spectra);
    const std::string bytes = read_all(p);
    EXPECT_NE(bytes.find("Raman Shift [cm⁻¹],Counts [a.u.]"), std::string::npos) << bytes.substr(0, 600);
    const auto back = load_csv(p);
    ASSERT_EQ(back.size(), c.spectra.size());
    EXPECT_EQ(back[0].data_type, "raman_shift");
    EXPECT_EQ(back[0].label, "快照-1-CH0");
    // Exact comparison works because both axes need at most two decimals and the file keeps more.
    EXPECT_EQ(back[0].wavelengths, raman.wavelengths);
    EXPECT_EQ(back[0].wavelengths_nm, raman.wavelengths_nm);
    EXPECT_EQ(back[0].intensities, raman.intensities);
    if (c.spectra.size() > 1) {
      EXPECT_EQ(back[1].data_type, "count");
      EXPECT_EQ(back[1].wavelengths, nir.wavelengths);
      // An empty second axis shows that the Raman nm column was not handed to the neighbouring
      // spectrum.
      EXPECT_TRUE(back[1].wavelengths_nm.empty());
    }
  }
}

}  // namespace
}  // namespace bl
