// brightlane-cli plugins list / run against a plug-in directory holding the
// peak/FWHM example and a broken plug-in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "cli_runner.h"
#include "common/json.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Builds a fresh plug-in directory for each test, with a copy of the example, a folder that holds
// only a manifest, and a small spectrum to run on. The tests then list the directory or run a
// plug-in from it by id, and read the JSON or the error text. Failures of single plug-ins are
// expected in both paths: a listing still succeeds and marks them, while running one fails. An
// assertion that fails in SetUp keeps the test body from running.
class PluginsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    const QDir example(QString(BL_EXAMPLE_PLUGIN_DIR) + "/peak_fwhm");
    const QString target = dir_.filePath("plugins/peak_fwhm");
    ASSERT_TRUE(QDir().mkpath(target));
    // Copies only the files directly in the example folder; a subfolder would not come along.
    for (const QString& f : example.entryList(QDir::Files)) {
      ASSERT_TRUE(QFile::copy(example.filePath(f), QDir(target).filePath(f)));
    }
    // Same manifest, but no marker file: listed as not loadable.
    const QString broken = dir_.filePath("plugins/broken");
    ASSERT_TRUE(QDir().mkpath(broken));
    QFile manifest(QDir(broken).filePath("plugin.json"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write(R"({"plugin_id": "broken", "name": "坏插件", "version": "0.1"})");
    QFile csv(csv_path());
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    // A triangle with its top of 10 at 502. It passes the half height of 5 at 501 and 503, so the
    // full width is 2 nm.
    csv.write("Wavelength [nm],Counts\n500,0\n501,5\n502,10\n503,5\n504,0\n");
  }
  QString plugins() const { return dir_.filePath("plugins"); }
  QString csv_path() const { return dir_.filePath("line.csv"); }
  QTemporaryDir dir_;
};

TEST_F(PluginsCli, ListsManifestsWithWhetherEachLoads) {
  const CliResult r = run_cli({"plugins", "list", "--dir", plugins()});
  // One plug-in that cannot load does not make the listing fail.
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = r.json();
  ASSERT_EQ(j.size(), 2u);
  // The checks rely on the order of the listing, with "broken" ahead of "peak_fwhm".
  EXPECT_EQ(j[0]["plugin_id"], "broken");
  EXPECT_EQ(j[0]["valid"], false);
  EXPECT_EQ(j[0]["message"], "缺少 plugin.marker");
  EXPECT_EQ(j[1]["plugin_id"], "peak_fwhm");
  EXPECT_EQ(j[1]["valid"], true);
  EXPECT_EQ(j[1]["requires_stop"], false);
}

// A manifest that is not UTF-8 (saved as GBK, or cut inside a character)
// used to fail the whole listing with the JSON library's English text; the
// others are listed and the bad one carries a reason in Chinese.
TEST_F(PluginsCli, ManifestThatIsNotUtf8IsListedWithItsReason) {
  const QByteArray gbk_name("{\"plugin_id\": \"gbk\", \"name\": \"\xB9\xE2\xC6\xD7\", \"version\": \"1\"}");
  // The lead byte E5 announces a three-byte character, but only one more byte follows before the
  // file ends.
  const QByteArray cut("{\"plugin_id\": \"cut\", \"name\": \"\xE5\x85");
  for (const auto& [sub, bytes] : {std::pair{"gbk", gbk_name}, std::pair{"cut", cut}}) {
    const QString d = dir_.filePath(QString("plugins/") + sub);
    ASSERT_TRUE(QDir().mkpath(d));
    QFile manifest(QDir(d).filePath("plugin.json"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write(bytes);
  }
  const CliResult r = run_cli({"plugins", "list", "--dir", plugins()});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = r.json();
  // Two entries from SetUp and the two added here.
  ASSERT_EQ(j.size(), 4u) << j.dump();
  int bad = 0;
  for (const auto& e : j) {
    // An unreadable manifest yields no id, so the missing key tells the bad entries from the
    // others.
    if (e.contains("plugin_id")) continue;
    ++bad;
    EXPECT_EQ(e["valid"], false);
    EXPECT_NE(e["message"].get<std::string>().find("UTF-8"), std::string::npos) << e.dump();
    // The JSON library starts its own error texts with this prefix, so finding it would mean the
    // raw text was passed on.
    EXPECT_EQ(e["message"].get<std::string>().find("json.exception"), std::string::npos) << e.dump();
  }
  EXPECT_EQ(bad, 2);
}

TEST_F(PluginsCli, RunsAPluginOnTheFileOrSaysWhyNot) {
  const CliResult r = run_cli({"plugins", "run", "peak_fwhm", csv_path(), "--dir", plugins()});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = r.json();
  EXPECT_EQ(j["plugin_id"], "peak_fwhm");
  EXPECT_EQ(j["result"]["peak_wl"], 502.0);
  EXPECT_EQ(j["result"]["fwhm"], 2.0);
  EXPECT_EQ(j["summary"], "峰值 502.00 nm，半高宽 2.00 nm");

  const CliResult missing = run_cli({"plugins", "run", "nope", csv_path(), "--dir", plugins()});
  EXPECT_NE(missing.code, 0);
  EXPECT_NE(missing.err.find("插件 'nope' 未找到"), std::string::npos) << missing.err;
  // Nothing may reach stdout on failure, so a caller reading JSON never gets half a result.
  EXPECT_TRUE(missing.out.empty());

  const CliResult broken = run_cli({"plugins", "run", "broken", csv_path(), "--dir", plugins()});
  EXPECT_NE(broken.code, 0);
  // The reason is the same text the listing gives for this plug-in.
  EXPECT_NE(broken.err.find("缺少 plugin.marker"), std::string::npos) << broken.err;
}

}  // namespace
