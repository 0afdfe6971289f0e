// The exchange formats against independent implementations: jcampconverter
// and spc-parser read the files we write with the same x, y and metadata,
// and what convert-to-jcamp writes in each of its encodings loads here.
// Skipped with a message when Node or the npm packages are not installed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <fstream>

#include "common/json.h"
#include "exchange/jcamp_reader.h"
#include "exchange/jcamp_writer.h"
#include "exchange/spc_writer.h"
#include "exchange_test_support.h"

namespace bl {
namespace {

using test::spectrum;

// Shared setup for the peer tests. A skip raised in SetUp keeps the test body from running, so the
// tests can rely on node_ being set and the packages being present. GoogleTest builds a new
// fixture for each test, so dir_ is a new directory each time and is removed with the fixture.
class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = QStandardPaths::findExecutable("node");
    if (node_.isEmpty()) GTEST_SKIP() << "未找到 Node.js，跳过与 jcampconverter / spc-parser 的对照";
    // GTEST_SKIP returns from SetUp, so the first missing package is the one named in the message.
    for (const char* pkg : {"jcampconverter", "spc-parser", "convert-to-jcamp"})
      if (!QDir(QString(BL_PEER_DIR) + "/node_modules/" + pkg).exists())
        GTEST_SKIP() << "npm 包 " << pkg << " 未安装（" << BL_PEER_DIR << "），跳过对照";
  }
  std::string path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

  // Runs the peer script; its stdout parsed as JSON (empty for writes).
  Json peer(const QStringList& args) const {
    // EXPECT is used here instead of ASSERT because ASSERT can only return from a void function.
    // After a timeout of 60 s or a failing exit code the call therefore still goes on and returns
    // what was printed.
    QProcess p;
    // Arguments go to node as a list, without a shell, so file paths with spaces need no quoting.
    p.start(node_, QStringList{QString(BL_PEER_DIR) + "/peer.mjs"} + args);
    EXPECT_TRUE(p.waitForFinished(60000));
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return out.isEmpty() ? Json() : Json::parse(out.toStdString());
  }

  QString node_;
  QTemporaryDir dir_;
};

// The tolerance is one absolute number for the whole array: rel times the largest magnitude in
// want, but never less than rel itself. With rel 1e-7 and a peak of 5000, points may differ by
// 5e-4, even those near zero. A failed ASSERT leaves only this helper; the calling test carries
// on.
void expect_values(const std::vector<double>& want, const Json& got, double rel, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double top = 0;
  for (double v : want) top = std::max(top, std::abs(v));
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i].get<double>(), want[i], rel * std::max(top, 1.0)) << what << " point " << i;
}

TEST_F(Peers, JcampconverterReadsOurFilesWithTheSameAxisValuesAndMetadata) {
  const auto dev = test::device_axis(2048);
  const auto even = test::even_axis(2048, 340.0, 0.25);
  // The Raman intensities are computed on a second axis (from 300, step 1) than the one stored
  // (from 100, step 2). Only the point counts, 500 each, have to match.
  const std::vector<SpectrumData> list = {
      spectrum("VIS", dev, test::lamp_values(dev)),
      spectrum("Even", even, test::lamp_values(even, 50.0), "irradiance"),
      spectrum("Raman", test::even_axis(500, 100.0, 2.0), test::lamp_values(test::even_axis(500, 300.0, 1.0)),
               "raman_shift"),
  };
  // Two encodings times two counts give four files: the first spectrum alone and all three
  // together, each with and without compression. They share one file name, so each save must
  // replace the previous content.
  for (bool compress : {false, true}) {
    for (std::size_t count : {std::size_t{1}, list.size()}) {
      SCOPED_TRACE(std::string(compress ? "DIFDUP" : "AFFN") + (count == 1 ? " single" : " compound"));
      const std::vector<SpectrumData> part(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
      const std::string file = path("ours.jdx");
      save_jcamp(file, part, JcampWriteOptions{compress});
      const Json r = peer({"read-jcamp", QString::fromStdString(file)});
      ASSERT_EQ(r["spectra"].size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        const Json& s = r["spectra"][i];
        EXPECT_EQ(s["title"], part[i].label);
        expect_values(part[i].wavelengths, s["x"], 1e-9, "x");
        // The compressed form is allowed an error ten thousand times larger than plain numbers,
        // still relative to the spectrum's peak.
        expect_values(part[i].intensities, s["y"], compress ? 1e-8 : 1e-12, "y");
        EXPECT_EQ(s["xUnits"], part[i].data_type == "raman_shift" ? "1/CM" : "NANOMETERS");
        EXPECT_EQ(s["meta"]["SERIAL NUMBER"], "S100");
        // dump() compares the JSON text, so the number 12.5 passes while a string "12.5" would
        // fail because of its quotes.
        EXPECT_EQ(s["meta"]["INTEGRATION TIME"].dump(), "12.5");
        EXPECT_EQ(s["info"]["LONGDATE"], "2025/03/01 10:15:30");
        EXPECT_EQ(s["info"]["SPECTROMETER/DATASYSTEM"], "Brightlane");
      }
      // Checked for the first spectrum only, since the other two are of different kinds.
      EXPECT_EQ(r["spectra"][0]["dataType"], "UV/VIS SPECTRUM");
      EXPECT_EQ(r["spectra"][0]["yUnits"], "COUNTS");
    }
  }
}

TEST_F(Peers, EveryEncodingOfConvertToJcampLoadsHere) {
  const auto even = test::even_axis(1000, 400.0, 0.5);
  const auto dev = test::device_axis(700);
  // x points at the axes declared just above, which must outlive the table.
  struct Case {
    const char* encoding;
    const std::vector<double>* x;
  };
  const Case cases[] = {{"FIX", &even}, {"SQZ", &even}, {"DIF", &even}, {"DIFDUP", &even},
                        {"PAC", &even}, {"CSV", &even}, {"", &dev}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::vector<double> y = test::lamp_values(*c.x, 1e4);
    const Json spec = {{"x", *c.x},
                       {"y", y},
                       {"title", "外部 1"},
                       {"dataType", "UV/VIS SPECTRUM"},
                       {"xUnits", "NANOMETERS"},
                       {"yUnits", "ABSORBANCE"},
                       {"meta", {{"SERIAL NUMBER", "P42"}}},
                       {"encoding", c.encoding}};
    // The spec travels as a file because its arrays of up to 1000 points would be unwieldy on a
    // command line.
    QFile f(QString::fromStdString(path("spec.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(spec.dump()));
    // Closing flushes QFile's buffer. Without it the script could read a truncated spec.
    f.close();
    const std::string out = path("theirs.jdx");
    peer({"write-jcamp", f.fileName(), QString::fromStdString(out)});
    const std::vector<SpectrumData> s = load_jcamp(out);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].label, "外部 1");
    // The kind agrees with the y unit ABSORBANCE; the data type in the spec only says UV/VIS
    // SPECTRUM.
    EXPECT_EQ(s[0].data_type, "absorbance");
    ASSERT_EQ(s[0].wavelengths.size(), c.x->size());
    for (std::size_t i = 0; i < c.x->size(); ++i) {
      ASSERT_NEAR(s[0].wavelengths[i], (*c.x)[i], 1e-6) << i;
      // The bound is absolute, 1e-6 × 1.3e4 = 0.013, and the same at weak points as at peaks.
      ASSERT_NEAR(s[0].intensities[i], y[i], 1e-6 * 1.3e4) << i;
    }
    // value_or turns missing device info into an empty record, so the comparison fails cleanly
    // instead of reading an empty optional.
    EXPECT_EQ(s[0].device_info.value_or(FileDeviceInfo{}).serial_number, "P42");
  }
}

TEST_F(Peers, SpcParserReadsOurSingleAndMultiFiles) {
  const auto even = test::even_axis(2048, 340.0, 0.25);
  const auto dev = test::device_axis(2048);
  // The cases cover the ways x can be laid out: an even axis, one uneven axis for a single or for
  // two spectra, and two spectra whose axes differ even in length (2048 and 512 points).
  const struct {
    const char* name;
    std::vector<SpectrumData> list;
  } cases[] = {
      {"single even", {spectrum("Lamp", even, test::lamp_values(even))}},
      {"multi even",
       {spectrum("A", even, test::lamp_values(even)), spectrum("B", even, test::lamp_values(even, 3.0))}},
      {"single uneven", {spectrum("U", dev, test::lamp_values(dev))}},
      {"multi uneven",
       {spectrum("A", dev, test::lamp_values(dev)), spectrum("B", dev, test::lamp_values(dev, 2.0))}},
      {"multi different axes",
       {spectrum("VIS", dev, test::lamp_values(dev)),
        spectrum("NIR", test::device_axis(512, 900.0), test::lamp_values(test::device_axis(512, 900.0)))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("ours.spc");
    save_spc(file, c.list);
    const Json r = peer({"read-spc", QString::fromStdString(file)});
    ASSERT_EQ(r["spectra"].size(), c.list.size());
    EXPECT_EQ(r["xUnits"], "Nanometers (nm)");
    // The memo belongs to the file, so it is compared with the label of the first spectrum alone.
    EXPECT_EQ(r["memo"], c.list[0].label);
    for (std::size_t i = 0; i < c.list.size(); ++i) {
      // Rounding to single precision costs at most about 6e-8 of a value, which fits within 1e-7
      // of the array's maximum.
      expect_values(c.list[i].wavelengths, r["spectra"][i]["x"], 1e-7, "x");
      expect_values(c.list[i].intensities, r["spectra"][i]["y"], 1e-7, "y");
    }
    // The log is one text for the whole file, so the entry is searched for as a substring and the
    // rest may change freely.
    EXPECT_NE(r["log"].get<std::string>().find("BL0.SerialNumber=S100"), std::string::npos);
  }
}

// The independent writer's files (gen_spc_fixtures.py) are read the same by
// spc-parser: the fixtures are SPC as others read it, not only as we do.
TEST_F(Peers, SpcParserReadsTheIndependentFixturesAsWritten) {
  const std::string dir = std::string(BL_TEST_DATA_DIR) + "/../spc_fixtures/";
  std::ifstream in(dir + "expected.json");
  ASSERT_TRUE(in) << dir;
  const Json expected = Json::parse(in);
  // expected.json is keyed by file name, and each entry lists that file's spectra in order.
  for (const auto& [file, want] : expected.items()) {
    SCOPED_TRACE(file);
    const Json r = peer({"read-spc", QString::fromStdString(dir + file)});
    ASSERT_EQ(r["spectra"].size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      // In ascending x, as the fixtures list them.
      std::vector<std::pair<double, double>> pts;
      // x and y are joined before sorting so that each ordinate moves with its abscissa: x 600,
      // 599 with y 1, 2 becomes x 599, 600 with y 2, 1.
      for (std::size_t i = 0; i < r["spectra"][k]["x"].size(); ++i)
        pts.emplace_back(r["spectra"][k]["x"][i].get<double>(), r["spectra"][k]["y"][i].get<double>());
      std::sort(pts.begin(), pts.end());
      // Split back into two JSON arrays because expect_values takes the values read as Json.
      Json xs = Json::array(), ys = Json::array();
      for (const auto& [x, y] : pts) xs.push_back(x), ys.push_back(y);
      expect_values(want[k]["x"].get<std::vector<double>>(), xs, 1e-7, "x");
      expect_values(want[k]["y"].get<std::vector<double>>(), ys, 1e-7, "y");
    }
  }
}

}  // namespace
}  // namespace bl
