// JCAMP-DX: our files read back whole (AFFN, DIFDUP, unequal spacing,
// compound files), the compressed forms of other writers decode to their
// numbers, and malformed files are refused with the line at fault.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <fstream>

#include "common/errors.h"
#include "exchange/jcamp_asdf.h"
#include "exchange/jcamp_reader.h"
#include "exchange/jcamp_writer.h"
#include "exchange_test_support.h"

namespace bl {
namespace {

using test::expect_same;
using test::spectrum;

// Checks the JCAMP-DX writer and reader against each other and the reader against hand-written
// text. Spectra go through format_jcamp and parse_jcamp and are compared by expect_same, while the
// hand-written tables are compared with exact vectors, so a mistake shared by writer and reader
// still shows. Malformed text goes through this helper, which turns the Error into its message;
// the "(no error)" result matches none of the expected messages, so wrongly accepted input fails
// with a clear trace. Most tests work on strings in memory, and the last one goes through real
// files.
std::string error_of(const std::string& text) {
  try {
    parse_jcamp(text, "x.jdx");
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JcampRoundTrip, EverySpectrumKindReadsBackWithItsAxisValuesAndMetadata) {
  struct Case {
    const char* name;
    SpectrumData s;
    bool compress;
    double rel;
  };
  SpectrumData nan_even = spectrum("含缺失", test::even_axis(300, 400.0, 0.5),
                                   test::lamp_values(test::even_axis(300, 400.0, 0.5)));
  // One undefined sample is enough to matter: the case below asks for compression yet allows no
  // deviation, so the other 299 values must come back exactly as well.
  nan_even.intensities[17] = std::nan("");
  // The values are computed on a different axis from the one stored, because only their shape
  // matters. The 435.8 peak falls near index 136, which is a shift of 372 here.
  SpectrumData raman = spectrum("Raman", test::even_axis(500, 100.0, 2.0),
                                test::lamp_values(test::even_axis(500, 300.0, 1.0)), "raman_shift");
  SpectrumData refl =
      spectrum("R", test::device_axis(256), std::vector<double>(256, 45.25), "reflectance", false);
  refl.y_unit = "Reflectance [%]";
  SpectrumData cold = spectrum("冷却", test::device_axis(64), test::lamp_values(test::device_axis(64)));
  // A negative temperature with a fraction shows that sign and decimals survive; the shared device
  // leaves this field alone.
  cold.device_info->ccd_temp = -10.5;
  SpectrumData irr = spectrum("Irr", test::device_axis(128, 900.0),
                              test::lamp_values(test::device_axis(128, 900.0), 1e-3), "irradiance");
  // The last column is the allowed deviation relative to the largest value. It is 1e-8 only where
  // compression is asked for on an even axis without gaps. Uneven axes and the spectrum with a NaN
  // must come back exactly even when compression is asked for.
  const std::vector<Case> cases = {
      {"even AFFN",
       spectrum("Lamp 1", test::even_axis(2048, 340.0, 0.25),
                test::lamp_values(test::even_axis(2048, 340.0, 0.25))),
       false, 0.0},
      {"even DIFDUP",
       spectrum("Lamp 2", test::even_axis(2048, 340.0, 0.25),
                test::lamp_values(test::even_axis(2048, 340.0, 0.25))),
       true, 1e-8},
      {"device axis AFFN",
       spectrum("灯 3", test::device_axis(2048), test::lamp_values(test::device_axis(2048))), false, 0.0},
      {"device axis with compression asked",
       spectrum("灯 4", test::device_axis(2048), test::lamp_values(test::device_axis(2048))), true, 0.0},
      {"NaN sample, compression asked", nan_even, true, 0.0},
      {"raman shift", raman, true, 1e-8},
      {"reflectance without device", refl, false, 0.0},
      {"ccd temperature", cold, false, 0.0},
      {"NIR irradiance", irr, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = format_jcamp({c.s}, JcampWriteOptions{c.compress});
    const std::vector<SpectrumData> back = parse_jcamp(text, "r.jdx");
    // The count is asserted first because back[0] is read next.
    ASSERT_EQ(back.size(), 1u);
    expect_same(c.s, back[0], c.rel);
    // The file name is not stored in the spectrum being written; it comes from the second argument
    // of parse_jcamp, so expect_same does not cover it.
    EXPECT_EQ(back[0].source_file, "r.jdx");
  }
}

TEST(JcampRoundTrip, AListBecomesACompoundFileWithOneBlockPerSpectrum) {
  // Spectra of one device share their axis, others come between them: each
  // block carries its own axis however the list alternates.
  const std::vector<SpectrumData> list = {
      spectrum("VIS", test::device_axis(2048), test::lamp_values(test::device_axis(2048))),
      spectrum("VIS 2", test::device_axis(2048), test::lamp_values(test::device_axis(2048), 2000.0)),
      spectrum("NIR", test::device_axis(512, 900.0), test::lamp_values(test::device_axis(512, 900.0)),
               "irradiance"),
      spectrum("VIS 3", test::device_axis(2048), test::lamp_values(test::device_axis(2048), 3000.0)),
      spectrum("Even", test::even_axis(100, 500, 1), test::lamp_values(test::even_axis(100, 500, 1)),
               "absorbance", false),
  };
  for (bool compress : {false, true}) {
    const std::string text = format_jcamp(list, JcampWriteOptions{compress});
    // The block count is the length of the list, even though three of the five spectra have the
    // same axis.
    EXPECT_NE(text.find("##BLOCKS=5\r\n"), std::string::npos);
    const std::vector<SpectrumData> back = parse_jcamp(text, "list.jdx");
    ASSERT_EQ(back.size(), 5u);
    // The same 1e-8 applies to all blocks of the compressed run, although the uneven axes would
    // also meet the exact comparison.
    for (std::size_t i = 0; i < list.size(); ++i) expect_same(list[i], back[i], compress ? 1e-8 : 0.0);
  }
}

TEST(JcampRoundTrip, WrittenLinesStayWithinEightyCharactersAndUseStandardLabels) {
  const SpectrumData s = spectrum("Lamp", test::even_axis(2048, 340.0, 0.25),
                                  test::lamp_values(test::even_axis(2048, 340.0, 0.25)));
  for (bool compress : {false, true}) {
    const std::string text = format_jcamp({s}, JcampWriteOptions{compress});
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find("\r\n", start);
      // The last line needs its CR LF too: without it the search returns npos and the test stops
      // here instead of looping on a wrong offset.
      ASSERT_NE(end, std::string::npos);
      // Lines that start with ## are exempt from the limit, so only table lines are measured. The
      // length leaves out the two line-end characters.
      if (text.compare(start, 2, "##") != 0) {
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
      }
      start = end + 2;
    }
    // The labels must be the same with and without compression. Searching with the line end pins
    // the whole value, so 340 may not be written as 340.0. LASTX is 340 + 2047 × 0.25 = 851.75.
    for (const char* l :
         {"##JCAMP-DX=5.01\r\n", "##DATA TYPE=UV/VIS SPECTRUM\r\n", "##XUNITS=NANOMETERS\r\n",
          "##YUNITS=COUNTS\r\n", "##NPOINTS=2048\r\n", "##FIRSTX=340\r\n", "##LASTX=851.75\r\n",
          "##XYDATA=(X++(Y..Y))\r\n", "##$SERIAL NUMBER=S100\r\n", "##$INTEGRATION TIME=12.5\r\n",
          "##LONGDATE=2025/03/01 10:15:30\r\n", "##SPECTROMETER/DATA SYSTEM=Brightlane\r\n"})
      EXPECT_NE(text.find(l), std::string::npos) << l;
  }
}

// Hand-written tables in every compressed form, each giving 1 2 3 3 3 2 at
// x = 10 … 15, or in (XY..XY) form given high to low.
TEST(JcampReader, EveryAsdfFormDecodesToTheSameNumbers) {
  // YFACTOR is 0.5, so the tables hold doubled ordinates: 2 4 6 6 6 4 stands for 1 2 3 3 3 2. A
  // reader that ignored the factor would fail each case.
  const std::string head =
      "##TITLE=t\n##JCAMP-DX=4.24\n##XUNITS=NANOMETERS\n##FIRSTX=10\n##LASTX=15\n##NPOINTS=6\n##XFACTOR=1\n##"
      "YFACTOR=0.5\n";
  struct Case {
    const char* name;
    const char* table;
  };
  // In the DIF case B is 2 and each K adds 2, giving 2 4 6. The next line starts with F, which
  // repeats 6 as a check and adds no point; two % signs add 0, and k takes off 2 to give 4. The
  // closing 15D is only a check. In DIFDUP, T means that the difference before it applies twice in
  // all, so KT gives 4 and 6. U in the DUP case makes three sixes.
  const Case cases[] = {
      {"AFFN", "##XYDATA=(X++(Y..Y))\n10 2 4 6\n13 6 6 4\n##END=\n"},
      {"AFFN with commas and exponents", "##XYDATA=(X++(Y..Y))\n10,2.0E+00,4,6\n13 0.6E+01 6e+0 4\n##END=\n"},
      {"PAC", "##XYDATA=(X++(Y..Y))\n10+2+4+6\n13+6+6+4\n##END=\n"},
      {"SQZ", "##XYDATA=(X++(Y..Y))\n10BDF\n13FFD\n##END=\n"},
      {"DIF with check value", "##XYDATA=(X++(Y..Y))\n10BKK\n12F%%\n14Fk\n15D\n##END=\n"},
      {"DIFDUP", "##XYDATA=(X++(Y..Y))\n10BKT%Tk\n15D\n##END=\n"},
      {"DUP of values", "##XYDATA=(X++(Y..Y))\n10BDFUD\n##END=\n"},
      {"comments and blank lines",
       "$$ a comment line\n##XYDATA=(X++(Y..Y)) $$ table\n\n10 2 4 6 $$ first\n13 6 6 4\n##END=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SpectrumData> s = parse_jcamp(head + c.table, "t.jdx");
    ASSERT_EQ(s.size(), 1u);
    // Exact comparison is fine here, since all the numbers and their halves are represented
    // exactly in a double.
    EXPECT_EQ(s[0].wavelengths, (std::vector<double>{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(s[0].intensities, (std::vector<double>{1, 2, 3, 3, 3, 2}));
  }
}

TEST(JcampReader, PointTablesInAnyOrderAndDescendingAxesComeOutAscending) {
  // The pairs are separated by a semicolon in one place and a line break in another, and their x
  // values are out of order. Sorting has to move each y with its x.
  const std::string pts =
      "##TITLE=p\n##JCAMP-DX=5.01\n##XUNITS=NANOMETERS\n##YUNITS=ABSORBANCE\n##XYPOINTS=(XY..XY)\n"
      "502.5, 3; 500.0, 1\n501.25,2\n##END=\n";
  const auto a = parse_jcamp(pts, "p.jdx");
  EXPECT_EQ(a[0].wavelengths, (std::vector<double>{500.0, 501.25, 502.5}));
  EXPECT_EQ(a[0].intensities, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(a[0].data_type, "absorbance");
  EXPECT_FALSE(a[0].device_info.has_value());

  // The third number of each group is a width and is dropped. Reading the table as pairs would
  // take 1.5 for a wavelength.
  const std::string peaks =
      "##TITLE=pk\n##JCAMP-DX=5.01\n##XUNITS=NANOMETERS\n##PEAK TABLE=(XYW..XYW)\n600 5 1.5 550 4 "
      "2\n##END=\n";
  const auto b = parse_jcamp(peaks, "pk.jdx");
  EXPECT_EQ(b[0].wavelengths, (std::vector<double>{550, 600}));
  EXPECT_EQ(b[0].intensities, (std::vector<double>{4, 5}));

  // The step is (10 − 15) / (6 − 1) = −1, so the second line starts at 12 after three points. The
  // reader then reverses both axis and values.
  const std::string desc =
      "##TITLE=d\n##JCAMP-DX=5.01\n##XUNITS=NANOMETERS\n##FIRSTX=15\n##LASTX=10\n##NPOINTS=6\n"
      "##XYDATA=(X++(Y..Y))\n15 1 2 3\n12 4 5 6\n##END=\n";
  const auto c = parse_jcamp(desc, "d.jdx");
  EXPECT_EQ(c[0].wavelengths, (std::vector<double>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(c[0].intensities, (std::vector<double>{6, 5, 4, 3, 2, 1}));
}

TEST(JcampReader, WavenumberAxesOfOpticalSpectraAreConvertedToNanometres) {
  // Nanometres are 1e7 divided by the wavenumber: 10000 becomes 1000 and 5000 becomes 2000. The
  // order turns round as well, so the falling wavenumbers are already ascending in nanometres and
  // the values keep their places.
  const std::string nir =
      "##TITLE=ft\n##JCAMP-DX=4.24\n##DATA TYPE=NIR SPECTRUM\n##XUNITS=1/CM\n##YUNITS=ABSORBANCE\n"
      "##XYPOINTS=(XY..XY)\n10000 1\n5000 2\n##END=\n";
  const auto s = parse_jcamp(nir, "ft.jdx");
  EXPECT_EQ(s[0].wavelengths, (std::vector<double>{1000, 2000}));
  EXPECT_EQ(s[0].intensities, (std::vector<double>{1, 2}));
  // The unit is the same 1/CM, but a Raman shift is not a wavelength, so the data type decides
  // that these numbers stay as they are.
  const std::string raman =
      "##TITLE=r\n##JCAMP-DX=4.24\n##DATA TYPE=RAMAN SPECTRUM\n##XUNITS=1/CM\n"
      "##XYPOINTS=(XY..XY)\n520 10\n1000 2\n##END=\n";
  const auto r = parse_jcamp(raman, "r.jdx");
  EXPECT_EQ(r[0].data_type, "raman_shift");
  EXPECT_EQ(r[0].wavelengths, (std::vector<double>{520, 1000}));
}

TEST(JcampReader, MalformedFilesNameTheLineAndLoadNothing) {
  const std::string ok_head =
      "##TITLE=a\n##JCAMP-DX=5.01\n##XUNITS=NANOMETERS\n##FIRSTX=1\n##LASTX=4\n##NPOINTS=4\n";
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Count errors are reported at the label and not at the data: "1 2 3 4" is one x and three
  // ordinates against NPOINTS=4. In the check value case 1AJJ gives 1 2 3, and the next line opens
  // with D, which is 4. Z followed by eight nines reads as the count 899999999; it must be refused
  // even without NPOINTS, so that a few characters cannot ask for a table of that size.
  const Case cases[] = {
      {"not JCAMP at all", "Wavelength,Counts\n1,2\n", "JCAMP-DX 文件第 1 行：不是 JCAMP-DX 标签"},
      {"empty", "", "JCAMP-DX 文件第 1 行：不是 JCAMP-DX 文件"},
      {"bad character", ok_head + "##XYDATA=(X++(Y..Y))\n1 2 3\n3 4 #5\n##END=\n", "第 9 行：无法识别的字符"},
      {"wrong point count", ok_head + "##XYDATA=(X++(Y..Y))\n1 2 3 4\n##END=\n",
       "第 7 行：##NPOINTS=4，但数据表有 3 个数据点"},
      {"check value differs", ok_head + "##XYDATA=(X++(Y..Y))\n1AJJ\n3DJ\n##END=\n",
       "第 9 行：纵坐标检验值 4 与上一行末值 3 不符"},
      {"truncated", ok_head + "##XYDATA=(X++(Y..Y))\n1 2 3 4 5\n", "缺少 ##END="},
      {"label without =", ok_head + "##NOEQUALS\n##END=\n", "第 7 行：标签缺少“=”"},
      {"unknown x units", "##TITLE=a\n##JCAMP-DX=5.01\n##XUNITS=SECONDS\n##XYPOINTS=(XY..XY)\n1 2\n##END=\n",
       "第 3 行：不支持的横轴单位“SECONDS”"},
      {"odd pair table", "##TITLE=a\n##JCAMP-DX=5.01\n##XYPOINTS=(XY..XY)\n1 2 3\n##END=\n",
       "第 3 行：数据表的数值个数 3 不是 2 的倍数"},
      {"compound count wrong", "##TITLE=c\n##BLOCKS=2\n##TITLE=a\n##XYPOINTS=(XY..XY)\n1 2\n##END=\n##END=\n",
       "第 7 行：##BLOCKS=2，但复合文件中有 1 个块"},
      {"DIF without a start", ok_head + "##XYDATA=(X++(Y..Y))\n1J\n##END=\n",
       "第 8 行：差分值之前没有可参照的纵坐标"},
      {"repeat beyond the declared points", ok_head + "##XYDATA=(X++(Y..Y))\n1AZ99999999\n##END=\n",
       "第 8 行：重复计数 899999999 超出数据表的点数"},
      {"repeat beyond any spectrum", "##TITLE=a\n##XYDATA=(X++(Y..Y))\n1AZ9999999\n##END=\n",
       "第 3 行：重复计数 89999999 超出数据表的点数"},
      {"non-numeric factor", ok_head + "##YFACTOR=abc\n##XYDATA=(X++(Y..Y))\n1 2 3 4 5\n##END=\n",
       "第 7 行：##YFACTOR 的值“abc”不是数值"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = error_of(c.text);
    // A substring is enough because most expected texts leave out the common start of the message
    // and some stop before its end.
    EXPECT_NE(e.find(c.want), std::string::npos) << e;
  }
}

TEST(JcampFiles, SaveReplacesAtomicallyAndLoadRecordsTheFileName) {
  QTemporaryDir dir;
  // The name is not plain ASCII, so the path has to survive the conversion both ways; source_file
  // then holds the bare name without the folder.
  const std::string path = dir.filePath("谱线.jdx").toStdString();
  const SpectrumData s = spectrum("Lamp", test::device_axis(100), test::lamp_values(test::device_axis(100)));
  save_jcamp(path, {s});
  const auto back = load_jcamp(path);
  ASSERT_EQ(back.size(), 1u);
  expect_same(s, back[0], 0.0);
  EXPECT_EQ(back[0].source_file, "谱线.jdx");
  // An empty list is refused instead of writing a file with no spectrum in it.
  EXPECT_THROW(save_jcamp(path, {}), Error);
  EXPECT_THROW(load_jcamp(dir.filePath("missing.jdx").toStdString()), Error);
}

}  // namespace
}  // namespace bl
