// JSON reads back whole; the Excel workbook holds the spectra in columns and
// the metadata beside them; one load and one save serve every format.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <fstream>

#include "common/errors.h"
#include "exchange/spectrum_files.h"
#include "exchange/spectrum_json.h"
#include "exchange/xlsx_writer.h"
#include "exchange_test_support.h"
#include "spectrum_ops/spectrum_io.h"

namespace bl {
namespace {

using test::expect_same;
using test::spectrum;

// Sends one list of three spectra through the JSON, Excel and general file functions and checks
// what comes back. The spectra differ in length, axis, data type and device, and the first has a
// missing sample, so a column or block taken from the wrong spectrum shows up. JSON and the
// readable formats are loaded again by the program's own readers; the workbook is unpacked with
// unzip and its cells are looked up by reference. The expected cell positions depend on the order
// and lengths of this list.
std::vector<SpectrumData> sample_list() {
  SpectrumData a = spectrum("灯 1", test::device_axis(300), test::lamp_values(test::device_axis(300)));
  // Sample 5 lands in row 8 of the workbook, since data starts in row 3; the Excel test expects
  // that cell to be missing.
  a.intensities[5] = std::nan("");
  a.device_info->ccd_temp = -5.25;
  return {
      a,
      spectrum("NIR", test::device_axis(100, 900.0), test::lamp_values(test::device_axis(100, 900.0), 1e-3),
               "irradiance"),
      spectrum("Abs", test::even_axis(50, 400.0, 2.0), std::vector<double>(50, 0.5), "absorbance", false)};
}

TEST(SpectrumJson, ReadsBackWholeAndNamesTheFault) {
  const auto list = sample_list();
  const auto back = parse_spectrum_json(format_spectrum_json(list), "s.json");
  ASSERT_EQ(back.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) expect_same(list[i], back[i], 0.0);

  // Spectra and elements are counted from 1 in the messages, so the "a" at index 1 of the second
  // spectrum is element 2 of spectrum 2. The first text fails on its third line because of the
  // comma before the bracket.
  const struct {
    const char* text;
    const char* want;
  } bad[] = {
      {"{\"spectra\": [\n{\"axis\": [1,2],\n \"values\": [1,2,]}]}", "JSON 文件第 3 行：不是有效的 JSON"},
      {"[{\"axis\": [1,2], \"values\": [1]}]", "第 1 条谱线的“values”：个数 1 与 axis 的 2 不同"},
      {"[{\"axis\": [1,2], \"values\": [1,2]}, {\"axis\": [1,\"a\"], \"values\": [1,2]}]",
       "第 2 条谱线的“axis”：第 2 个元素不是数值"},
      {"[{\"axis\": [1], \"values\": [1], \"device\": {\"average\": 1.5}}]", "“average”：应为整数"},
      {"\"text\"", "JSON 文件中没有谱线"},
  };
  for (const auto& c : bad) {
    try {
      parse_spectrum_json(c.text, "b.json");
      // Reached only when the text was accepted. The failure is not fatal, so the remaining texts
      // are still tried.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
}

// The cells of one worksheet of an .xlsx, by reference ("B3" → text), read
// with unzip; shared strings resolved.
std::map<std::string, std::string> sheet_cells(const std::string& xlsx, int sheet) {
  auto part = [&](const QString& name) {
    QProcess p;
    p.start("unzip", {"-p", QString::fromStdString(xlsx), name});
    // The output is read only after unzip has ended. A part that is not in the archive gives empty
    // text and so an empty map, on which at() throws.
    p.waitForFinished();
    return QString::fromUtf8(p.readAllStandardOutput());
  };
  QStringList strings;
  const QString shared = part("xl/sharedStrings.xml");
  // A text cell stores a position in this list, so order matters. The pattern adds one entry per t
  // element, which fits strings of a single run; a string split into several runs would shift the
  // later positions.
  for (auto it = QRegularExpression("<t[^>]*>([^<]*)</t>").globalMatch(shared); it.hasNext();)
    strings << it.next().captured(1);
  std::map<std::string, std::string> cells;
  const QString xml = part(QString("xl/worksheets/sheet%1.xml").arg(sheet));
  // Only cells that hold a value match, so an empty cell is absent from the map and can be tested
  // with count(). The second group is set when the cell is marked as a shared string directly
  // after its reference.
  for (auto it = QRegularExpression(R"re(<c r="([A-Z]+[0-9]+)"( t="s")?[^>]*><v>([^<]*)</v></c>)re")
                     .globalMatch(xml);
       it.hasNext();) {
    const auto m = it.next();
    cells[m.captured(1).toStdString()] =
        (m.captured(2).isEmpty() ? m.captured(3) : strings.value(m.captured(3).toInt())).toStdString();
  }
  return cells;
}

// Numbers beyond double's range are a damaged file, reported like any other
// (the reader let the JSON library's own exception escape).
TEST(SpectrumJson, NumbersOutOfRangeAreADamagedFile) {
  // A double ends near 1.8e308, so 3E333 and 1e999 do not fit. The number stands once alone and
  // once inside an array, since both places must lead to an Error.
  for (const char* text :
       {"3E333E3", "3E333", "{\"spectra\": [{\"wavelengths\": [1e999], \"intensities\": [1]}]}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(bl::parse_spectrum_json(text, "bad.json"), bl::Error);
  }
}

TEST(SpectrumXlsx, SpectraInColumnsAndMetadataBeside) {
  if (QStandardPaths::findExecutable("unzip").isEmpty()) GTEST_SKIP() << "unzip 不可用，无法检查工作簿内容";
  QTemporaryDir dir;
  const std::string path = dir.filePath("book.xlsx").toStdString();
  const auto list = sample_list();
  save_xlsx(path, list);
  // Each spectrum takes two columns, with the label in row 1, the headings in row 2 and sample i
  // in row i + 3. The last of 300 samples is therefore in B302, and the last of the second
  // spectrum's 100 is in D102.
  const auto cells = sheet_cells(path, 1);
  EXPECT_EQ(cells.at("A1"), "灯 1");
  EXPECT_EQ(cells.at("A2"), "Wavelength [nm]");
  EXPECT_EQ(cells.at("B2"), "Counts [a.u.]");
  EXPECT_EQ(cells.at("C1"), "NIR");
  EXPECT_EQ(cells.at("D2"), "Irradiance [\xCE\xBCW/cm\xC2\xB2/nm]");
  EXPECT_DOUBLE_EQ(std::stod(cells.at("A3")), list[0].wavelengths[0]);
  EXPECT_DOUBLE_EQ(std::stod(cells.at("B302")), list[0].intensities[299]);
  EXPECT_DOUBLE_EQ(std::stod(cells.at("D102")), list[1].intensities[99]);
  EXPECT_EQ(cells.count("B8"), 0u) << "an undefined sample is an empty cell";
  EXPECT_EQ(cells.count("A303"), 0u);
  // The second sheet is turned round: field names run down column A and each spectrum has one
  // column. D is the third spectrum, which has no device but still shows its data type.
  const auto meta = sheet_cells(path, 2);
  EXPECT_EQ(meta.at("A2"), "SerialNumber");
  EXPECT_EQ(meta.at("B2"), "S100");
  EXPECT_EQ(meta.at("B4"), "暗参考扣除");
  EXPECT_EQ(meta.at("B9"), "2025-03-01 10:15:30");
  EXPECT_EQ(meta.at("D10"), "absorbance");

  // One grid: one wavelength column.
  save_xlsx(path, {list[2], list[2]});
  const auto shared = sheet_cells(path, 1);
  EXPECT_EQ(shared.at("A1"), "Wavelength [nm]");
  EXPECT_EQ(shared.at("B1"), "Abs");
  EXPECT_EQ(shared.at("C1"), "Abs");
  EXPECT_EQ(shared.count("D1"), 0u);
}

TEST(SpectrumFiles, EveryReadableFormatLoadsTheSameSpectraByExtensionOrContent) {
  QTemporaryDir dir;
  const auto list = sample_list();
  for (const SpectrumFileFormatInfo& f : spectrum_file_formats()) {
    if (!f.readable) continue;
    SCOPED_TRACE(f.name);
    const std::string path = dir.filePath(QString::fromStdString("s" + f.suffix)).toStdString();
    save_spectrum_file(path, list);
    const auto back = load_spectrum_file(path);
    ASSERT_EQ(back.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(back[i].label, list[i].label);
      EXPECT_EQ(back[i].wavelengths.size(), list[i].wavelengths.size());
      // The check allows for formats that keep fewer digits. It uses the last sample because the
      // first spectrum has a NaN at index 5, and NaN is never near anything.
      EXPECT_NEAR(back[i].intensities.back(), list[i].intensities.back(),
                  1e-6 + 1e-6 * std::abs(list[i].intensities.back()));
    }
    // Without its extension the content still tells the format.
    const std::string bare = dir.filePath(QString::fromStdString("bare_" + f.name)).toStdString();
    // The copy has the same bytes under a name without the suffix, so the loader has to recognise
    // the format from the content.
    QFile::copy(QString::fromStdString(path), QString::fromStdString(bare));
    EXPECT_EQ(load_spectrum_file(bare).size(), list.size());
  }
  // The extension is matched without regard to case, and one format may have several. An unknown
  // one gives no format, and saving under it throws instead of picking a default.
  EXPECT_EQ(format_of_path("a/B.JDX"), SpectrumFileFormat::Jcamp);
  EXPECT_EQ(format_of_path("x.dx"), SpectrumFileFormat::Jcamp);
  EXPECT_EQ(format_of_path("x.txt"), std::nullopt);
  EXPECT_THROW(save_spectrum_file(dir.filePath("x.txt").toStdString(), list), Error);
  EXPECT_THROW(load_spectrum_file(dir.filePath("none.spc").toStdString()), Error);
}

}  // namespace
}  // namespace bl
