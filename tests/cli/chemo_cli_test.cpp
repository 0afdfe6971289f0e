// brightlane-cli chemo: calibrate / pca / kmeans / mlr print JSON only on
// stdout, check every option before reading anything, and report failures on
// stderr with a failure exit.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cmath>

#include "cli_runner.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

using bl::test::CliResult;
using bl::test::run_cli;

// Runs the chemo subcommands on small made-up inputs whose answers can be worked out by hand, then
// checks the JSON or the error text. Tests write their CSV files through write() into the
// fixture's temporary directory and pass the returned path to run_cli. batch() supplies the
// grouped spectra for the PCA and k-means test, while the other tests build their own data.
// Failure cases also check the exit code and look for a telling fragment in stderr.
class ChemoCli : public ::testing::Test {
 protected:
  // Replaces a file of the same name. The QFile closes when the function returns, so the bytes are
  // on disk before the caller starts the command.
  QString write(const QString& name, const QByteArray& bytes) const {
    QFile f(dir_.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return dir_.filePath(name);
  }
  // Two groups of three spectra plus the target "T", which resembles group A.
  QString batch() const {
    // The column order matters to the tests: A1 to A3 are indices 0 to 2, B1 to B3 are 3 to 5 and
    // T is 6.
    QByteArray csv = "wl,A1,A2,A3,B1,B2,B3,T\n";
    for (int j = 0; j < 20; ++j) {
      const double w = 500 + j;
      csv += QByteArray::number(w);
      for (int i = 0; i < 7; ++i) {
        const bool b = i >= 3 && i < 6;
        // The level separates the groups: at j = 0, B1 is about 303.7 and T about 104.6. The phase
        // shift by i makes the spectra differ in a constant, a sine and a cosine part, which gives
        // three components something to describe.
        const double v = (b ? 300.0 : 100.0) + 5.0 * std::sin(0.4 * j + i) + i;
        // 17 significant digits carry a double through text unchanged.
        csv += "," + QByteArray::number(v, 'g', 17);
      }
      csv += "\n";
    }
    return write("batch.csv", csv);
  }
  QTemporaryDir dir_;
};

TEST_F(ChemoCli, CalibrateUsesTheFilesIntegrationTimeUnlessGiven) {
  bl::SpectrumData s;
  s.wavelengths = {390, 400, 450, 500};
  s.intensities = {10, 10, 10, 10};
  s.label = "lamp";
  bl::FileDeviceInfo info;
  info.integration_time = 100;
  s.device_info = info;
  const QString spec = dir_.filePath("s.csv");
  bl::save_csv(spec.toStdString(), {s});
  const QString cal = write("cal.csv", "wavelength,factor\n400,1\n500,3\n");

  CliResult r = run_cli({"chemo", "calibrate", spec, "--cal", cal});
  ASSERT_EQ(r.code, 0) << r.err;
  bl::Json j = r.json();
  EXPECT_EQ(j["integration_time_ms"], 100.0);
  EXPECT_EQ(j["points_valid"], 3);
  EXPECT_EQ(j["points_total"], 4);
  // 390 nm lies below the calibration's first point at 400, so it has no factor and comes out as
  // null, leaving 3 valid points of 4.
  EXPECT_TRUE(j["irradiance"][0].is_null());
  // The factor at 450 nm is interpolated between 1 and 3 to 2, so 10 × 2 / 100 ms = 0.2.
  EXPECT_DOUBLE_EQ(j["irradiance"][2].get<double>(), 0.2);
  EXPECT_EQ(j["y_unit"], "Irradiance [μW/cm²/nm]");

  // An explicit 0 overrides the file's 100 ms and turns off the division by time: 10 × 2 = 20,
  // with the time reported as null.
  r = run_cli({"chemo", "calibrate", spec, "--cal", cal, "--integration", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.json()["integration_time_ms"].is_null());
  EXPECT_DOUBLE_EQ(r.json()["irradiance"][2].get<double>(), 20.0);

  const QString negative = write("neg.csv", "400,-1\n500,-3\n");
  r = run_cli({"chemo", "calibrate", spec, "--cal", negative});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("校正系数须为正且有效"), std::string::npos) << r.err;
}

TEST_F(ChemoCli, PcaAndKmeansOnABatch) {
  const QString b = batch();
  CliResult r = run_cli({"chemo", "pca", b, "--components", "3", "--target", "T", "--report"});
  ASSERT_EQ(r.code, 0) << r.err;
  bl::Json j = r.json();
  EXPECT_EQ(j["target_index"], 6);
  EXPECT_EQ(j["scores"].size(), 7u);
  EXPECT_EQ(j["scores"][0].size(), 3u);
  EXPECT_EQ(j["components"].size(), 3u);
  EXPECT_EQ(j["components"][0].size(), 20u);
  // The shares of the kept components are scaled to add up to 1, while explained_variance_ratio is
  // measured against the whole variance and may add up to less.
  double sum = 0;
  for (const auto& v : j["explained_variance_ratio_of_kept"]) sum += v.get<double>();
  EXPECT_NEAR(sum, 1.0, 1e-12);
  double total_share = 0;
  for (const auto& v : j["explained_variance_ratio"]) total_share += v.get<double>();
  EXPECT_LE(total_share, 1.0 + 1e-12);
  const std::string report = j["report"];
  // rfind with position 0 tests for a prefix: the report must begin with this title.
  EXPECT_EQ(report.rfind("【主成分分析 PCA】\n\n", 0), 0u);
  EXPECT_NE(report.find("  T: PC1="), std::string::npos);
  EXPECT_NE(report.find("← 当前选中"), std::string::npos);

  r = run_cli({"chemo", "kmeans", b, "--clusters", "2", "--seed", "7", "--target", "T"});
  ASSERT_EQ(r.code, 0) << r.err;
  j = r.json();
  const auto labels = j["labels"].get<std::vector<int>>();
  ASSERT_EQ(labels.size(), 7u);
  // Cluster numbers are arbitrary, so labels are compared with one another and not with fixed
  // values.
  EXPECT_EQ(labels[0], labels[1]);
  EXPECT_EQ(labels[0], labels[2]);
  EXPECT_EQ(labels[3], labels[4]);
  EXPECT_NE(labels[0], labels[3]);
  EXPECT_EQ(j["target_cluster"], labels[0]);
  EXPECT_EQ(j["centroids"].size(), 2u);
  EXPECT_FALSE(j.contains("report"));
  // The same seed must reproduce the same labels, numbering included.
  EXPECT_EQ(
      run_cli({"chemo", "kmeans", b, "--clusters", "2", "--seed", "7", "--target", "T"}).json()["labels"],
      j["labels"]);
}

TEST_F(ChemoCli, MlrPredictsTheTargetColumn) {
  // Each spectrum is c × a fixed shape; the property is 2c + 1.
  QByteArray csv = "wl,a,b,c,t\n";
  // The last column is the target: c = 3 should give 2 × 3 + 1 = 7, while a, b and c train on 3, 5
  // and 9.
  const double c[] = {1, 2, 4, 3};
  for (int j = 0; j < 10; ++j) {
    csv += QByteArray::number(600 + j);
    for (double ci : c) csv += "," + QByteArray::number(ci * (1.0 + 0.1 * j * j), 'g', 17);
    csv += "\n";
  }
  const QString b = write("train.csv", csv);
  const QString props = write("y.csv", "name,value\na,3\nb,5\nc,9\n");
  CliResult r = run_cli({"chemo", "mlr", b, "--property", props, "--target", "t", "--report"});
  ASSERT_EQ(r.code, 0) << r.err;
  const bl::Json j = r.json();
  EXPECT_NEAR(j["y_pred_target"].get<double>(), 7.0, 1e-9);
  // The extra parentheses keep the macro from splitting the braces at their commas. The target
  // must not appear among the training names.
  EXPECT_EQ(j["train_names"], (bl::Json{"a", "b", "c"}));
  // Ten coefficients from three spectra are not unique, so just their count is checked. The
  // prediction is still fixed, because any exact fit of these proportional spectra gives 7 for the
  // target.
  EXPECT_EQ(j["coefficients"].size(), 10u);
  EXPECT_NEAR(j["r2_train"].get<double>(), 1.0, 1e-12);
  EXPECT_TRUE(j["q2"].is_number());
  EXPECT_TRUE(j["rmsecv"].is_number());
  EXPECT_EQ(j["y_pred_cv"].size(), 3u);
  EXPECT_NE(j["report"].get<std::string>().find("留一交叉验证 Q²: "), std::string::npos);
  EXPECT_NE(j["report"].get<std::string>().find("待分析谱线预测性质值: 7\n"), std::string::npos);

  // Values without names are counted against the training columns, which leave out t: 2 against 3.
  const QString short_props = write("y2.csv", "3\n5\n");
  r = run_cli({"chemo", "mlr", b, "--property", short_props, "--target", "t"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("性质数据条数(2)与训练谱列数(3)不一致"), std::string::npos) << r.err;
}

TEST_F(ChemoCli, OptionsAreCheckedBeforeAnyFileIsRead) {
  // The input file does not exist: each failure must name the option, not the file.
  const QString missing = dir_.filePath("missing.csv");
  // Covers out-of-range values, trailing characters, a missing value, an option of another
  // subcommand, missing required options and an unknown subcommand.
  const std::vector<std::pair<QStringList, std::string>> cases{
      {{"chemo", "pca", missing, "--components", "0"}, "--components"},
      {{"chemo", "pca", missing, "--components", "2x"}, "--components"},
      {{"chemo", "kmeans", missing, "--seed", "-1"}, "--seed"},
      {{"chemo", "kmeans", missing, "--clusters"}, "--clusters"},
      {{"chemo", "pca", missing, "--clusters", "3"}, "--clusters"},
      {{"chemo", "mlr", missing, "--target", "t"}, "--property"},
      {{"chemo", "mlr", missing, "--property", missing}, "--target"},
      {{"chemo", "calibrate", missing}, "--cal"},
      {{"chemo", "calibrate", missing, "--cal", missing, "--integration", "fast"}, "--integration"},
      {{"chemo", "pca"}, "输入文件"},
      {{"chemo", "fit", missing}, "fit"},
  };
  for (const auto& [args, needle] : cases) {
    const CliResult r = run_cli(args);
    EXPECT_NE(r.code, 0) << args.join(' ').toStdString();
    EXPECT_TRUE(r.out.empty()) << args.join(' ').toStdString();
    EXPECT_NE(r.err.find(needle), std::string::npos) << args.join(' ').toStdString() << "\n" << r.err;
  }
  // Help succeeds without touching the absent file and prints to stderr, keeping stdout free for
  // JSON.
  const CliResult help = run_cli({"chemo", "pca", missing, "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.empty());
  EXPECT_NE(help.err.find("chemo mlr BATCH.csv --property"), std::string::npos);

  // With valid options the absent file itself becomes the error, which shows that the cases above
  // stopped earlier.
  const CliResult absent = run_cli({"chemo", "pca", missing});
  EXPECT_EQ(absent.code, 1);
  EXPECT_NE(absent.err.find("missing.csv"), std::string::npos);
}

TEST_F(ChemoCli, BadBatchesGiveMessages) {
  const QString one = write("one.csv", "wl,A\n1,1\n2,2\n3,3\n");
  CliResult r = run_cli({"chemo", "pca", one});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("PCA 至少需要 2 条谱线"), std::string::npos) << r.err;
  // The batch holds just A, so the unknown target must be named in the message.
  r = run_cli({"chemo", "kmeans", one, "--target", "nobody"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("nobody"), std::string::npos) << r.err;
  // The header is well formed but no row is numeric, so no spectrum can be read.
  const QString words = write("w.csv", "wl,A,B\nx,y,z\n");
  r = run_cli({"chemo", "kmeans", words});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("未解析到有效光谱数据"), std::string::npos) << r.err;
}

}  // namespace
