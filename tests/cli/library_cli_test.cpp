// brightlane-cli library: JSON on stdout, messages on stderr with a failure
// exit, passwords only from standard input or the terminal.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;

// Runs the library subcommands against a database inside a temporary directory that belongs to one
// test. The calls within a test are separate processes, so the database file is all they share,
// and later steps depend on what earlier ones stored. The helper cli adds the leading "library"
// and the trailing "--db", and controls which password the child can find in its environment.
// Spectra come from write_spectrum, whose band depth sets how wet a sample looks.
class LibraryCli : public ::testing::Test {
 protected:
  QString file(const QString& name) const { return dir_.filePath(name); }
  // The tests never create the lib folder themselves; the first command that sets up the store has
  // to do it.
  QString db() const { return file("lib/spectra.db"); }

  CliResult cli(QStringList args, const QByteArray& input = {}, const QString& env_password = {}) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A password set in the environment of whoever runs the tests would otherwise become the
    // initial password and upset the first-use steps. It is put back only when a test passes one;
    // an empty string means none.
    env.remove("BRIGHTLANE_LIBRARY_PASSWORD");
    if (!env_password.isEmpty()) env.insert("BRIGHTLANE_LIBRARY_PASSWORD", env_password);
    args.prepend("library");
    args << "--db" << db();
    return bl::test::run_cli(args, input, env);
  }

  // Reflectance 1300–2100 nm; `depth` deepens the water bands.
  QString write_spectrum(const QString& name, double first, double last, double depth) const {
    bl::SpectrumData s;
    for (double w = first; w <= last; w += 2.0) {
      s.wavelengths.push_back(w);
      // Two Gaussian dips centred at 1450 and 1940 nm. With a depth of 0.3 the value falls from
      // 0.6 to about 0.3 at each centre.
      const double band =
          std::exp(-0.5 * std::pow((w - 1450) / 40, 2)) + std::exp(-0.5 * std::pow((w - 1940) / 40, 2));
      s.intensities.push_back(0.6 - depth * band);
    }
    s.label = name.toStdString();
    s.data_type = "reflectance";
    s.y_unit = "Reflectance [%]";
    bl::save_csv(file(name).toStdString(), {s});
    return file(name);
  }

  QTemporaryDir dir_;
};

// One database goes through the whole sequence, so the order of the steps matters: no store, no
// password, password set, record added, password changed, record deleted.
TEST_F(LibraryCli, PasswordGuardsChangesFromFirstUseToChange) {
  const QString csv = write_spectrum("wheat.csv", 1300, 2100, 0.2);

  // Reading must not create a store as a side effect, so a query before first use fails.
  CliResult r = cli({"query"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("谱线库不存在"), std::string::npos) << r.err;

  // Before an initial password exists, changes fail and say why.
  r = cli({"insert", csv, "--crop-type", "wheat", "--water", "12.5", "--password-stdin"}, "anything\n");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("尚未设置谱线库管理密码"), std::string::npos) << r.err;

  // Five characters, one short of the minimum. The refusal must not store anything, or the valid
  // attempt that follows would fail.
  r = cli({"init-password", "--password-stdin"}, "12345\n");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("新密码长度不能少于6位"), std::string::npos) << r.err;
  ASSERT_EQ(cli({"init-password", "--password-stdin"}, "first-pwd\n").code, 0);
  // A second initialisation is refused and first-pwd stays in force, as the later insert proves.
  EXPECT_NE(cli({"init-password", "--password-stdin"}, "other-pwd\n").code, 0);

  // The password is the right one, yet the command fails: arguments can be seen in process
  // listings and kept in shell history.
  r = cli({"insert", csv, "--crop-type", "wheat", "--water", "12.5", "--password", "first-pwd"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("不能作为命令行参数"), std::string::npos) << r.err;

  r = cli({"insert", csv, "--crop-type", "wheat", "--water", "12.5", "--password-stdin"}, "wrong-pwd\n");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("密码不正确，操作已取消。"), std::string::npos) << r.err;
  // The store exists by now, so the query succeeds, and its empty list shows that none of the
  // refused inserts left a record.
  EXPECT_EQ(bl::Json::parse(cli({"query"}).out).size(), 0u);

  r = cli({"insert", csv, "--crop-type", "wheat", "--water", "12.5", "--notes", "x' OR '1'='1", "--id", "w1",
           "--password-stdin"},
          "first-pwd\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(bl::Json::parse(r.out).at("record_id"), "w1");

  r = cli({"query", "--water-min", "12", "--water-max", "13"});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json list = bl::Json::parse(r.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("record_id"), "w1");
  EXPECT_EQ(list[0].at("crop_type"), "wheat");
  EXPECT_EQ(list[0].at("water_pct"), 12.5);
  EXPECT_EQ(list[0].at("notes"), "x' OR '1'='1");
  // From 1300 to 2100 in steps of 2 gives 800 / 2 + 1 = 401 points.
  EXPECT_EQ(list[0].at("points"), 401);
  // The quotes must be treated as part of the value. Pasted into the SQL text, this condition
  // would be true for every row and return w1.
  EXPECT_EQ(bl::Json::parse(cli({"query", "--crop-type", "wheat' OR '1'='1"}).out).size(), 0u);

  r = cli({"query", "--water-min", "abc"});
  EXPECT_NE(r.code, 0);
  EXPECT_FALSE(r.err.empty());

  // The password is correct here, so the failure can only come from the unknown id.
  r = cli({"delete", "nope", "--password-stdin"}, "first-pwd\n");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("谱线记录 'nope' 不存在"), std::string::npos) << r.err;

  // Standard input carries two lines, the old password first and then the new one.
  r = cli({"passwd", "--password-stdin"}, "wrong-pwd\nsecond-pwd\n");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("旧密码错误，密码修改失败"), std::string::npos) << r.err;
  ASSERT_EQ(cli({"passwd", "--password-stdin"}, "first-pwd\nsecond-pwd\n").code, 0);
  // The old password stops working at once. This refused delete must also leave w1 in place for
  // the next one.
  EXPECT_NE(cli({"delete", "w1", "--password-stdin"}, "first-pwd\n").code, 0);
  r = cli({"delete", "w1", "--password-stdin"}, "second-pwd\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(bl::Json::parse(cli({"query"}).out).size(), 0u);
}

TEST_F(LibraryCli, IdentifyAndWaterReadSpectrumFiles) {
  const QString wet = write_spectrum("wet.csv", 1300, 2100, 0.3);
  const QString dry = write_spectrum("dry.csv", 1300, 2100, 0.05);
  // The installation's initial password comes from the environment on first use.
  ASSERT_EQ(cli({"insert", wet, "--crop-type", "wheat", "--water", "20", "--id", "wet", "--password-stdin"},
                "installer-pwd\n", "installer-pwd")
                .code,
            0);
  ASSERT_EQ(cli({"insert", dry, "--crop-type", "corn", "--water", "8", "--id", "dry", "--password-stdin"},
                "installer-pwd\n")
                .code,
            0)
      << "the hash written on first use stays valid without the environment";

  // The file is the one stored as "wet", so its best match is itself with a similarity of exactly
  // 1.
  CliResult r = cli({"identify", wet, "--top", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  bl::Json res = bl::Json::parse(r.out);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].at("record_id"), "wet");
  EXPECT_EQ(res[0].at("similarity"), 1.0);
  EXPECT_EQ(res[0].at("rank"), 1);
  for (const char* key : {"crop_type", "cosine_sim", "pearson_r"}) EXPECT_TRUE(res[0].contains(key)) << key;
  // The crop filter applies before ranking: the wheat record would match perfectly but is left
  // out, and the corn record comes first.
  r = cli({"identify", wet, "--crop", "corn"});
  EXPECT_EQ(bl::Json::parse(r.out).at(0).at("record_id"), "dry");
  EXPECT_NE(cli({"identify", wet, "--top", "0"}).code, 0);

  r = cli({"water", wet});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json w = bl::Json::parse(r.out);
  // Only the order is checked: the deeper bands (0.3 against 0.05) must give the higher water
  // content.
  EXPECT_GT(w.at("water_pct").get<double>(),
            bl::Json::parse(cli({"water", dry}).out).at("water_pct").get<double>());
  EXPECT_EQ(w.at("ci_pct"), 1.5);

  // The start at 1350 is early enough, but the end at 1990 misses the required 2000 nm, so
  // covering one end is not sufficient.
  r = cli({"water", write_spectrum("short.csv", 1350, 1990, 0.1)});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("需要覆盖 1400–2000nm 波段，当前波长范围 1350.0–1990.0nm"), std::string::npos)
      << r.err;
  r = cli({"water", file("missing.csv")});
  EXPECT_NE(r.code, 0);
  EXPECT_FALSE(r.err.empty());
}

// A record the store cannot read is skipped with a warning; the warning goes
// to stderr, so stdout still holds nothing but the JSON result.
TEST_F(LibraryCli, WarningsStayOffStdout) {
  const QString wet = write_spectrum("wet.csv", 1300, 2100, 0.3);
  for (const char* id : {"good", "bad"}) {
    ASSERT_EQ(cli({"insert", wet, "--crop-type", "wheat", "--water", "20", "--id", id, "--password-stdin"},
                  "installer-pwd\n", "installer-pwd")
                  .code,
              0);
  }
  // The damage is written straight into the table through SQLite, between two runs of the program.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db().toUtf8().constData(), &handle), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, "UPDATE spectra SET wavelengths = '[1300, oops' WHERE id = 'bad'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Closed before the next command opens the same file.
  sqlite3_close(handle);

  // The listing only summarises the stored arrays; identify parses them and
  // warns about the broken row. Either way stdout stays one JSON document.
  for (const QStringList& args : {QStringList{"query"}, QStringList{"identify", wet, "--top", "2"}}) {
    const CliResult r = cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // With exceptions off, bad text gives a discarded value, and the failure message can then show
    // what stdout held.
    const bl::Json j = bl::Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    if (args.front() == "identify") {
      EXPECT_NE(r.err.find("谱线记录 bad 的波长或反射率数据无法解析"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
