// SPC: our files read back (even axis, one stored uneven axis, one axis per
// subfile), files of an independent writer (gen_spc_fixtures.py) load with
// the values it wrote, integer ordinates of other writers scale by their
// exponent, and damaged files are refused with the offset at fault.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/json.h"

#include "common/errors.h"
#include "exchange/spc_layout.h"
#include "exchange/spc_reader.h"
#include "exchange/spc_writer.h"
#include "exchange_test_support.h"

namespace bl {
namespace {

using test::expect_same;
using test::spectrum;

// Float ordinates and float x arrays carry single precision.
constexpr double kFloat = 1e-7;

std::string error_of(const std::string& bytes) {
  try {
    parse_spc(bytes, "x.spc");
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SpcRoundTrip, SingleAndMultiFilesReadBackWithTheirAxesValuesAndMetadata) {
  struct Case {
    const char* name;
    std::vector<SpectrumData> list;
    std::uint8_t flags;
    double x_tol;
  };
  const auto even = test::even_axis(2048, 340.0, 0.25);
  const auto dev = test::device_axis(2048);
  SpectrumData cold = spectrum("冷却", dev, test::lamp_values(dev));
  cold.device_info->ccd_temp = -10.5;
  const std::vector<Case> cases = {
      {"single even", {spectrum("Lamp", even, test::lamp_values(even))}, 0, 1e-12},
      {"multi even",
       {spectrum("A", even, test::lamp_values(even)),
        spectrum("B", even, test::lamp_values(even, 2.0), "count", false)},
       spc::TMULTI,
       1e-12},
      {"single uneven", {cold}, spc::TXVALS, kFloat},
      {"multi uneven shared axis",
       {spectrum("A", dev, test::lamp_values(dev)), spectrum("B", dev, test::lamp_values(dev, 5.0))},
       spc::TMULTI | spc::TXVALS,
       kFloat},
      {"multi different axes",
       {spectrum("VIS", dev, test::lamp_values(dev)),
        spectrum("NIR", test::device_axis(512, 900.0), test::lamp_values(test::device_axis(512, 900.0), 1e-3),
                 "irradiance")},
       spc::TMULTI | spc::TXVALS | spc::TXYXYS,
       kFloat},
      {"raman",
       {spectrum("R", test::even_axis(300, 100.0, 3.0), test::lamp_values(test::even_axis(300, 300.0, 1.0)),
                 "raman_shift")},
       0,
       1e-12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = format_spc(c.list);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[1]), 0x4B);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), c.flags);
    const std::vector<SpectrumData> back = parse_spc(bytes, "r.spc");
    ASSERT_EQ(back.size(), c.list.size());
    for (std::size_t i = 0; i < c.list.size(); ++i) expect_same(c.list[i], back[i], kFloat, c.x_tol);
  }
  EXPECT_EQ(static_cast<std::uint8_t>(format_spc({cases[0].list[0]})[spc::OFF_XTYPE]), spc::X_NANOMETERS);
  EXPECT_EQ(static_cast<std::uint8_t>(format_spc(cases[5].list)[spc::OFF_XTYPE]), spc::X_RAMAN_SHIFT);
}

// An SPC image written field by field, as other programs write them.
std::string image(std::uint8_t flags, std::int8_t exp, std::uint32_t npts, double first, double last,
                  std::uint32_t nsub, std::uint8_t xtype = spc::X_NANOMETERS) {
  std::string b(spc::HEADER_SIZE, '\0');
  b[spc::OFF_FLAGS] = static_cast<char>(flags);
  b[spc::OFF_VERSION] = static_cast<char>(0x4B);
  b[spc::OFF_EXP] = static_cast<char>(exp);
  spc::put<std::uint32_t>(b, spc::OFF_NPTS, npts);
  spc::put<double>(b, spc::OFF_FIRST, first);
  spc::put<double>(b, spc::OFF_LAST, last);
  spc::put<std::uint32_t>(b, spc::OFF_NSUB, nsub);
  b[spc::OFF_XTYPE] = static_cast<char>(xtype);
  std::strcpy(b.data() + spc::OFF_CMNT, "memo title");
  return b;
}

void subheader(std::string& b, std::int8_t exp, std::uint32_t npts = 0) {
  std::string s(spc::SUBHEADER_SIZE, '\0');
  s[spc::SUB_EXP] = static_cast<char>(exp);
  spc::put<std::uint32_t>(s, spc::SUB_NPTS, npts);
  b += s;
}

template <class T>
void values(std::string& b, std::initializer_list<T> v) {
  for (T x : v) {
    const std::size_t at = b.size();
    b.resize(at + sizeof(T));
    spc::put<T>(b, at, x);
  }
}

TEST(SpcReader, IntegerOrdinatesScaleByTheirExponentAndXyxyFilesKeepEachAxis) {
  // 32-bit: y = int × 2^(exp−32); exp 32 gives the integers themselves.
  std::string b32 = image(0, 32, 3, 500, 502, 1);
  subheader(b32, 32);
  values<std::int32_t>(b32, {10, -20, 30});
  auto s = parse_spc(b32, "i.spc");
  EXPECT_EQ(s[0].wavelengths, (std::vector<double>{500, 501, 502}));
  EXPECT_EQ(s[0].intensities, (std::vector<double>{10, -20, 30}));
  EXPECT_EQ(s[0].label, "memo title");

  // 16-bit: y = int × 2^(exp−16); exp 17 doubles them.
  std::string b16 = image(spc::TSPREC, 17, 2, 600, 601, 1);
  subheader(b16, 17);
  values<std::int16_t>(b16, {-3, 4});
  EXPECT_EQ(parse_spc(b16, "s.spc")[0].intensities, (std::vector<double>{-6, 8}));

  // Two subfiles with their own descending x arrays, wavenumbers of a NIR file.
  std::string xy = image(spc::TMULTI | spc::TXVALS | spc::TXYXYS, static_cast<std::int8_t>(-128), 0, 0, 0, 2,
                         spc::X_WAVENUMBER);
  subheader(xy, -128, 2);
  values<float>(xy, {10000.0f, 5000.0f, 1.0f, 2.0f});
  subheader(xy, -128, 1);
  values<float>(xy, {8000.0f, 7.0f});
  const auto m = parse_spc(xy, "m.spc");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].wavelengths, (std::vector<double>{1000, 2000}));
  EXPECT_EQ(m[0].intensities, (std::vector<double>{1, 2}));
  EXPECT_EQ(m[1].wavelengths, (std::vector<double>{1250}));
  EXPECT_EQ(m[1].label, "谱线2");
}

TEST(SpcReader, DamagedFilesNameTheOffsetAndLoadNothing) {
  std::string good = image(0, static_cast<std::int8_t>(-128), 3, 500, 502, 1);
  subheader(good, -128);
  values<float>(good, {1, 2, 3});
  ASSERT_NO_THROW(parse_spc(good, "g.spc"));
  std::string old = good;
  old[1] = 0x4D;
  std::string huge = good;
  spc::put<std::uint32_t>(huge, spc::OFF_NPTS, 0x7FFFFFFF);
  std::string many = image(spc::TMULTI, static_cast<std::int8_t>(-128), 3, 500, 502, 100000);
  std::string badlog = good;
  spc::put<std::uint32_t>(badlog, spc::OFF_LOGOFF, 1u << 30);
  std::string wild_x = image(spc::TXYXYS, static_cast<std::int8_t>(-128), 0, 0, 0, 1);
  subheader(wild_x, -128, 1000000);
  std::string secs = good;
  secs[spc::OFF_XTYPE] = 4;
  const struct {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"short", good.substr(0, 100), "SPC 文件偏移 0：文件只有 100 字节"},
      {"old format", old, "SPC 文件偏移 1：旧格式（0x4D）"},
      {"not spc", std::string(600, 'x'), "SPC 文件偏移 1：不是 SPC 文件"},
      {"cut in the data", good.substr(0, good.size() - 2), "SPC 文件偏移 512：文件在数据块处意外结束"},
      {"point count beyond the file", huge, "SPC 文件偏移 512：文件在数据块处意外结束"},
      {"subfile count beyond the file", many, "SPC 文件偏移 512：文件在子文件头处意外结束"},
      {"log beyond the file", badlog, "SPC 文件偏移 248：日志块偏移"},
      {"x array beyond the file", wild_x, "SPC 文件偏移 544：文件在横坐标数组处意外结束"},
      {"seconds axis", secs, "SPC 文件偏移 28：不支持的横轴单位代码 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = error_of(c.bytes);
    EXPECT_NE(e.find(c.want), std::string::npos) << e;
  }
}

// Files of another writer, built from the published format description
// (gen_spc_fixtures.py beside this test): several spectra on one even axis
// with float ordinates; a grating axis stored once with 32-bit integer
// ordinates and a log block; 16-bit ordinates on a descending axis, and per
// subfile exponents; one axis per subfile with the subfile directory; a
// Raman-shift axis. Each loads with the values the writer put in.
TEST(SpcIndependentWriter, EveryVariantLoadsWithTheWrittenValues) {
  const std::string dir = std::string(BL_TEST_DATA_DIR) + "/spc_fixtures/";
  std::ifstream in(dir + "expected.json");
  ASSERT_TRUE(in) << dir;
  const Json expected = Json::parse(in);
  struct Case {
    const char* file;
    const char* kind;
    const char* label;  // of the first spectrum
  };
  const Case cases[] = {
      {"multi_even_float.spc", "count", "谱线1"},
      {"uneven_int32.spc", "count", "grating axis"},
      {"even_int16_descending.spc", "count", "sixteen bit"},
      {"multi_int16_subexp.spc", "transmittance", "谱线1"},
      {"xyxy_own_axes.spc", "count", "谱线1"},
      {"raman_shift.spc", "raman_shift", "raman"},
  };
  ASSERT_EQ(expected.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Json& want = expected.at(c.file);
    std::vector<SpectrumData> got;
    ASSERT_NO_THROW(got = load_spc(dir + c.file));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got[0].label, c.label);
    for (std::size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE("spectrum " + std::to_string(k + 1));
      const auto x = want[k]["x"].get<std::vector<double>>();
      const auto y = want[k]["y"].get<std::vector<double>>();
      EXPECT_EQ(got[k].data_type, c.kind);
      EXPECT_EQ(got[k].source_file, c.file);
      ASSERT_EQ(got[k].wavelengths.size(), x.size());
      ASSERT_EQ(got[k].intensities.size(), y.size());
      double top = 0.0;
      for (double v : y) top = std::max(top, std::abs(v));
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(got[k].wavelengths[i], x[i], 1e-9 * std::abs(x[i])) << "x at " << i;
        ASSERT_NEAR(got[k].intensities[i], y[i], 1e-12 * top) << "y at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace bl
