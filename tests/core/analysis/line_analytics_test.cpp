// Line analytics: the three input readers, absolute calibration, the spectra
// matrix, PCA / k-means / MLR (against NumPy where it has a reference) and the
// report texts.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "analysis/kmeans.h"
#include "analysis/line_analytics.h"
#include "analysis/line_analytics_files.h"
#include "analysis/line_analytics_report.h"
#include "common/errors.h"
#include "common/json.h"
#include "numerics/number_text.h"

namespace {

// Exercises the line analytics from file to report: byte strings written to temporary files go
// through the three readers, and small matrices go through the calibration, PCA, clustering and
// regression calls. Expected values are worked out by hand in the test or come from the JSON
// fixtures, which pair input matrices with reference results. Refusals are compared by their exact
// message, which message_of() extracts from the exception. The report tests fill result structs
// directly, so they depend on no computation.
template <typename F>
std::string message_of(F&& f) {
  // Only bl::Error is caught; another exception type leaves the function and fails the test. A
  // call that succeeds returns the text at the end, which equals none of the expected messages.
  try {
    f();
  } catch (const bl::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

// The directory is removed together with this object, so a returned path is good only while the
// Files instance lives.
class Files {
 public:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
    // Binary mode keeps CR LF and byte-order marks as given. The temporary stream closes at the
    // end of this statement, so the content is on disk before the path is returned. Writing the
    // same name again replaces the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  QTemporaryDir dir_;
};

bl::Json fixtures() {
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/line_analytics_fixtures.json");
  return bl::Json::parse(in);
}

// The first row sets the width, so there must be at least one row, and no later row may be longer.
Eigen::MatrixXd to_matrix(const bl::Json& rows) {
  Eigen::MatrixXd m(rows.size(), rows.at(0).size());
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c) m(r, c) = rows[r][c].get<double>();
  return m;
}

// Numbering starts at 1: names(3) is s1, s2, s3.
std::vector<std::string> names(size_t n, const std::string& prefix = "s") {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i + 1));
  return out;
}

// ------------------------------------------------------------------ readers

TEST(CalibrationFile, TextTables) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<double> wl, k;
  };
  // In the unsorted case, six rows shrink to three: 405, 410 and 415 go because of their factors,
  // and the rest is sorted by wavelength with the factors moving along. In the last case "401,#2"
  // ends at the comment cell, so it has no factor and is dropped, while 402 already has both
  // numbers.
  const std::vector<Case> cases{
      {"header, comment and a third column",
       "wavelength,factor,note\n# measured 2024\n400,0.5,x\n\n410,0.6,y\n420,0.7\n",
       {400, 410, 420},
       {0.5, 0.6, 0.7}},
      {"GBK header and BOM-less UTF-8 numbers",
       "\xb2\xa8\xb3\xa4,\xcf\xb5\xca\xfd\n500,2\n510,3\n",
       {500, 510},
       {2, 3}},
      {"UTF-8 BOM, WL header in other case, CR LF",
       "\xEF\xBB\xBFWL,k\r\n600,1\r\n610,1.5\r\n",
       {600, 610},
       {1, 1.5}},
      {"unsorted rows, zero / negative / NaN factors dropped",
       "420,4\n400,1\n405,0\n410,-2\n415,nan\n412,3\n",
       {400, 412, 420},
       {1, 3, 4}},
      {"a row stopping at a comment cell, quoted cells",
       "\"400\",\"1.5\"\n401,#2\n402,2.5,#x\n",
       {400, 402},
       {1.5, 2.5}},
  };
  Files files;
  for (const auto& c : cases) {
    const bl::AbsoluteCalData cal = bl::load_absolute_cal(files.write("cal.csv", c.bytes));
    EXPECT_EQ(cal.wavelengths, c.wl) << c.what;
    EXPECT_EQ(cal.factors, c.k) << c.what;
    // The unit hint is the same for every table, whatever its header says.
    EXPECT_EQ(cal.unit_hint, "µW·cm⁻²·nm⁻¹ per count");
  }
}

TEST(CalibrationFile, JsonKeysFallThroughEmptyArrays) {
  Files files;
  // The upper-case suffix still selects the JSON reader. The empty "wavelength" array gives way to
  // "Arguments", and the fourth value has no partner. Pairs are kept together while sorting: 500
  // goes with 3, 400 with 1, 450 with 2.
  const auto cal = bl::load_absolute_cal(
      files.write("c.JSON", R"({"wavelength": [], "Arguments": [500, 400, 450], "Values": [3, 1, 2, 9]})"));
  EXPECT_EQ(cal.wavelengths, (std::vector<double>{400, 450, 500}));  // sorted, cut to the shorter array
  EXPECT_EQ(cal.factors, (std::vector<double>{1, 2, 3}));
  // An irradiance file: Arguments / irr_val, after a byte-order mark.
  const auto irr = bl::load_absolute_cal(files.write(
      "lamp.irr", "\xEF\xBB\xBF{\"Arguments\": [1, 2, 3], \"irr_val\": [0.1, null, 0.3], \"Values\": []}"));
  // The null in the second place removes the whole pair, so wavelength 2 disappears as well.
  EXPECT_EQ(irr.wavelengths, (std::vector<double>{1, 3}));
  EXPECT_EQ(irr.factors, (std::vector<double>{0.1, 0.3}));
  EXPECT_EQ(
      bl::load_absolute_cal(files.write("f.json", R"({"wavelength": [1, 2], "factor": [5, 6]})")).factors,
      (std::vector<double>{5, 6}));
}

TEST(CalibrationFile, Failures) {
  Files files;
  // One pair, none, and wavelengths without factors all fall below the minimum of two pairs and
  // share one message.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a.csv", "400,1\n"},                                      // one pair
      {"b.csv", "wavelength,factor\n# nothing\n"},               // none
      {"c.json", R"({"wavelength": [1, 2, 3], "Values": []})"},  // no factors
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { bl::load_absolute_cal(files.write(c.first, c.second)); }),
              "校正数据至少需要 2 个有效波长点")
        << c.second;
  // Here there are at least two rows, but at most one usable pair: all factors negative, one
  // positive factor among three, and one finite wavelength out of two. This gets a message of its
  // own.
  for (const std::string bytes : {"400,-1\n410,-2\n420,-3\n", "400,0\n410,nan\n420,2\n", "400,1\ninf,2\n"})
    EXPECT_EQ(message_of([&] { bl::load_absolute_cal(files.write("n.csv", bytes)); }), "校正系数须为正且有效")
        << bytes;
  // A truncated document, a top-level array and a path that does not exist must all surface as
  // bl::Error; the wording is left open.
  EXPECT_THROW(bl::load_absolute_cal(files.write("bad.json", "{\"wavelength\": [1, 2")), bl::Error);
  EXPECT_THROW(bl::load_absolute_cal(files.write("arr.irr", "[1, 2]")), bl::Error);
  EXPECT_THROW(bl::load_absolute_cal("/nonexistent/cal.csv"), bl::Error);
}

TEST(BatchFile, Layouts) {
  // Every sample has its own wavelength list, because a gap in one column must not shift the
  // others.
  struct Col {
    std::string name;
    std::vector<double> wl, y;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Col> cols;
  };
  // In the short-row case 401 has a value for A but none for B, so B keeps 400 and 402 with 10 and
  // 30. Under a header naming one sample, the extra numbers 98 and 97 are ignored. A blank header
  // cell is named by its position while its neighbour keeps the name B.
  const std::vector<Case> cases{
      {"header row of names",
       "wl,A,B\n400,1,10\n401,2,20\n402,3,30\n",
       {{"A", {400, 401, 402}, {1, 2, 3}}, {"B", {400, 401, 402}, {10, 20, 30}}}},
      {"no header: named by position",
       "400,1,10\n401,2,20\n",
       {{"样本1", {400, 401}, {1, 2}}, {"样本2", {400, 401}, {10, 20}}}},
      {"comments, empty rows, rows with one number, numbers beyond the header",
       "# export\nwl,A\n\n400,1,99\n# mid\n401\n402,3,98,97\n",
       {{"A", {400, 402}, {1, 3}}}},
      {"a short row leaves a gap, later values keep their wavelengths",
       "wl,A,B\n400,1,10\n401,2\n402,3,30\n",
       {{"A", {400, 401, 402}, {1, 2, 3}}, {"B", {400, 402}, {10, 30}}}},
      {"a missing header name", "wl,,B\n400,1,10\n", {{"样本1", {400}, {1}}, {"B", {400}, {10}}}},
      {"GBK names",
       "\xb2\xa8\xb3\xa4,\xd1\xf9\xb1\xbe"
       "A,\xbc\xd7\n400,1,2\n",
       {{"样本A", {400}, {1}}, {"甲", {400}, {2}}}},
      {"UTF-8 names after a BOM, quoted name with a comma",
       "\xEF\xBB\xBFwl,\"乙,2\"\r\n400,5\r\n",
       {{"乙,2", {400}, {5}}}},
      {"Latin-1 names (neither UTF-8 nor GBK)",
       "wl,caf\xe9,x\n400,1,2\n",
       {{"café", {400}, {1}}, {"x", {400}, {2}}}},
  };
  Files files;
  for (const auto& c : cases) {
    const auto samples = bl::load_spectra_batch_csv(files.write("batch.csv", c.bytes));
    // Fatal, because the loop below indexes the samples by the expected count.
    ASSERT_EQ(samples.size(), c.cols.size()) << c.what;
    for (size_t i = 0; i < c.cols.size(); ++i) {
      EXPECT_EQ(samples[i].name, c.cols[i].name) << c.what;
      EXPECT_EQ(samples[i].wavelengths, c.cols[i].wl) << c.what;
      EXPECT_EQ(samples[i].intensities, c.cols[i].y) << c.what;
    }
  }
}

TEST(BatchFile, Failures) {
  Files files;
  // A file of blank lines and comments counts as empty, just like one of zero bytes.
  EXPECT_EQ(message_of([&] { bl::load_spectra_batch_csv(files.write("e.csv", "")); }), "文件为空");
  EXPECT_EQ(message_of([&] { bl::load_spectra_batch_csv(files.write("e.csv", "\n\n# only a comment\n")); }),
            "文件为空");
  // Neither row is usable: 400 has no intensity and abc is no wavelength. The header alone does
  // not make a sample.
  EXPECT_EQ(message_of([&] { bl::load_spectra_batch_csv(files.write("h.csv", "wl,A,B\n400\nabc,1\n")); }),
            "未解析到有效光谱数据");
  // The header names just the wavelength column, so there is no sample column, even though the
  // rows hold a second number.
  EXPECT_EQ(message_of([&] { bl::load_spectra_batch_csv(files.write("w.csv", "wl\n400,1\n401,2\n")); }),
            "参考谱线列为空");
  EXPECT_THROW(bl::load_spectra_batch_csv("/nonexistent/batch.csv"), bl::Error);
}

TEST(PropertyFile, RowsAndFailures) {
  Files files;
  {
    // The header goes because its value is not a number, as do the rows with abc and nan. The
    // blanks around B are trimmed, so that it can match a sample name.
    const auto [n, v] = bl::load_mlr_property_csv(
        files.write("p.csv", "name,value\nA,1.5\n B ,2\n\n# c\nC,abc\nD,nan\nE,3\n"));
    EXPECT_EQ(n, (std::vector<std::string>{"A", "B", "E"}));
    EXPECT_EQ(v, (std::vector<double>{1.5, 2, 3}));
  }
  {
    // With a single column the samples are named by position. The unreadable x does not use up a
    // number, so 8.5 becomes the second sample, not the third.
    const auto [n, v] = bl::load_mlr_property_csv(files.write("p.csv", "7\nx\n8.5\n"));
    EXPECT_EQ(n, (std::vector<std::string>{"样本1", "样本2"}));
    EXPECT_EQ(v, (std::vector<double>{7, 8.5}));
  }
  {
    // The GBK bytes are decoded, and the name comes back as UTF-8.
    const auto [n, v] =
        bl::load_mlr_property_csv(files.write("p.csv", "\xd1\xf9\xc6\xb7,\xd6\xb5\n\xbc\xd7,4\n"));
    EXPECT_EQ(n, (std::vector<std::string>{"甲"}));
    EXPECT_EQ(v, (std::vector<double>{4}));
  }
  // Both rows have names but no numeric value, which leaves nothing to return.
  EXPECT_EQ(message_of([&] { bl::load_mlr_property_csv(files.write("t.csv", "a,high\nb,low\n")); }),
            "未读取到性质数据");
}

// -------------------------------------------------------------- calibration

TEST(AbsoluteCalibration, OutsideTableUndefinedAndIntegrationTime) {
  bl::AbsoluteCalData cal;
  cal.wavelengths = {400, 500};
  cal.factors = {1, 3};
  const std::vector<double> wl{390, 400, 450, 500, 510}, counts{10, 10, 10, 10, 10};
  // Factors are interpolated linearly: 450 lies halfway between 400 and 500, so its factor is 2
  // and 10 counts become 20. At 390 and 510 the result is NaN; the end factors are not extended.
  const auto plain = bl::apply_absolute_calibration(wl, counts, cal);
  EXPECT_TRUE(std::isnan(plain.irradiance[0]));
  EXPECT_TRUE(std::isnan(plain.irradiance[4]));
  EXPECT_DOUBLE_EQ(plain.irradiance[1], 10);
  EXPECT_DOUBLE_EQ(plain.irradiance[2], 20);
  EXPECT_DOUBLE_EQ(plain.irradiance[3], 30);
  EXPECT_EQ(plain.y_unit, "Irradiance [μW/cm²/nm]");
  const auto per_ms = bl::apply_absolute_calibration(wl, counts, cal, 100.0);
  // With 100 ms the 20 at 450 nm becomes 0.2. The loop leaves out both ends, since NaN never
  // compares equal.
  for (size_t i = 1; i < 4; ++i) EXPECT_DOUBLE_EQ(per_ms.irradiance[i], plain.irradiance[i] / 100.0);
  EXPECT_EQ(bl::apply_absolute_calibration(wl, counts, cal, 0.0).irradiance[2], 20);  // 0 ms: not divided
  EXPECT_EQ(message_of([&] {
              bl::apply_absolute_calibration(wl, {1, 2}, cal);
            }),
            "谱线波长与强度长度不一致或为空");
  EXPECT_EQ(message_of([&] { bl::apply_absolute_calibration({}, {}, cal); }),
            "谱线波长与强度长度不一致或为空");
}

// ------------------------------------------------------------------- matrix

TEST(SpectraMatrix, GridAndFailures) {
  const std::vector<bl::AnalysisSample> s{
      {"a", {400, 401, 402, 403, 404}, {1, 2, 3, 4, 5}},
      {"short", {400, 401}, {1, 1}},
      {"b", {404.5, 403, 402, 401, 400.5}, {9, 8, 7, 6, 5}},  // descending, narrower
  };
  const auto m = bl::build_spectra_matrix(s);
  // The grid takes the first spectrum's points that lie in the common range 400.5 to 404. The
  // two-point spectrum is dropped first; had it counted, the range would have ended at 401.
  EXPECT_EQ(m.grid, (std::vector<double>{401, 402, 403, 404}));
  EXPECT_EQ(m.labels, (std::vector<std::string>{"a", "b"}));
  // Rows no longer line up with the input once a spectrum is dropped; source_index leads from row
  // 1 back to input 2.
  EXPECT_EQ(m.source_index, (std::vector<int>{0, 2}));
  ASSERT_EQ(m.matrix.rows(), 2);
  EXPECT_DOUBLE_EQ(m.matrix(1, 0), 6);
  // 404 lies between 403 (value 8) and 404.5 (value 9), which gives 8.667. The descending input
  // must have been put in ascending order for this to come out.
  EXPECT_DOUBLE_EQ(m.matrix(1, 3), 8 + (9 - 8) * (404 - 403) / 1.5);

  EXPECT_EQ(message_of([&] { bl::build_spectra_matrix({}); }), "没有可用于分析的谱线");
  // A grid given by the caller is checked for its length too: two points are too few.
  EXPECT_EQ(message_of([&] {
              bl::build_spectra_matrix(s, std::vector<double>{1, 2});
            }),
            "波长点过少，无法分析");
  // The grid is long enough here, but the one spectrum has just two points and is dropped, so none
  // is left.
  EXPECT_EQ(message_of([&] {
              bl::build_spectra_matrix({s[1]}, std::vector<double>{400, 401, 402});
            }),
            "有效谱线不足");
  // Disjoint ranges share no point.
  const bl::AnalysisSample far{"far", {600, 601, 602, 603}, {1, 2, 3, 4}};
  EXPECT_EQ(message_of([&] { bl::build_spectra_matrix({s[0], far}); }), "工作波段内有效波长点不足 3 个");
  // The spectrum covers 400 to 404, so 399 and 405 fall away and two of the four grid points
  // remain, one below the minimum.
  EXPECT_EQ(message_of([&] {
              bl::build_spectra_matrix({s[0]}, std::vector<double>{399, 403.5, 404, 405});
            }),
            "工作波段内有效波长点不足 3 个");
}

// ---------------------------------------------------------------------- PCA

void expect_pca_matches(const bl::PCAResult& r, const bl::Json& ref, const char* what) {
  const Eigen::MatrixXd scores = to_matrix(ref["scores"]), comps = to_matrix(ref["components"]);
  // A fatal failure in a helper leaves only the helper; the calling test goes on. Both sizes are
  // settled before the loops index by them.
  ASSERT_EQ(r.scores.cols(), scores.cols()) << what;
  ASSERT_EQ(r.components.rows(), comps.rows()) << what;
  for (Eigen::Index k = 0; k < scores.cols(); ++k) {
    // A component's sign is arbitrary: compare up to one sign per component.
    const double sign = r.scores.col(k).dot(scores.col(k)) < 0 ? -1.0 : 1.0;
    // The score tolerance scales with the largest reference score of the component, because scores
    // carry the units of the spectra, unlike the unit-free ratios below.
    const double tol = 1e-7 * scores.col(k).cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < scores.rows(); ++i)
      EXPECT_NEAR(sign * r.scores(i, k), scores(i, k), tol) << what << " PC" << k + 1 << " sample " << i;
    // The same sign is applied to the loadings as to the scores: flipping both leaves their
    // product unchanged, flipping one would not.
    for (Eigen::Index j = 0; j < comps.cols(); ++j)
      EXPECT_NEAR(sign * r.components(k, j), comps(k, j), 1e-7) << what << " PC" << k + 1 << " wl " << j;
    // The first ratio is a share of the total variance, the second a share of the variance in the
    // kept components; they differ as soon as a component with variance is left out.
    EXPECT_NEAR(r.explained_variance_ratio[k], ref["explained_variance_ratio"][k].get<double>(), 1e-10)
        << what;
    EXPECT_NEAR(r.explained_variance_ratio_of_kept[k],
                ref["explained_variance_ratio_of_kept"][k].get<double>(), 1e-10)
        << what;
  }
}

TEST(Pca, MatchesNumpySvdUpToSign) {
  const bl::Json f = fixtures();
  const Eigen::MatrixXd x = to_matrix(f["pca_x"]);
  const auto grid = f["wavelengths"].get<std::vector<double>>();
  const auto r3 = bl::run_pca(x, names(7), grid, 3);
  expect_pca_matches(r3, f["pca_k3"], "k=3");
  expect_pca_matches(bl::run_pca(x, names(7), grid, 2), f["pca_k2"], "k=2");
  // Shares among the kept components add up to 1 however many are kept.
  EXPECT_NEAR(r3.explained_variance_ratio_of_kept[0] + r3.explained_variance_ratio_of_kept[1] +
                  r3.explained_variance_ratio_of_kept[2],
              1.0, 1e-12);
  // Two of three components: the report shows their shares of the total
  // variance, which leave the third component's share out.
  const auto r2 = bl::run_pca(x, names(7), grid, 2);
  EXPECT_LT(r2.explained_variance_ratio[0] + r2.explained_variance_ratio[1], 1.0 - 1e-6);
  EXPECT_NE(
      bl::format_pca_report(r2, 0).find(
          "  PC1 方差贡献率: " +
          bl::format_fixed(100.0 * f["pca_k2"]["explained_variance_ratio"][0].get<double>(), 2) + "%\n"),
      std::string::npos);
  EXPECT_EQ(r3.wavelength_grid, grid);
  // More samples than wavelengths decomposes the other Gram matrix.
  const Eigen::MatrixXd tall = x.leftCols(4);
  // Ten components are requested from 7 samples by 4 wavelengths, and four come back, the smaller
  // dimension.
  const auto rt = bl::run_pca(tall, names(7), {1, 2, 3, 4}, 10);
  EXPECT_EQ(rt.scores.cols(), 4);
  // An independent check: the norm of a score column is the singular value of the centred matrix,
  // since the left singular vectors have unit length. No vectors are requested, so the signs play
  // no part.
  Eigen::JacobiSVD<Eigen::MatrixXd> ref(tall.rowwise() - tall.colwise().mean());
  const Eigen::VectorXd s = ref.singularValues();
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(rt.scores.col(k).norm(), s(k), 1e-9 * s(0));

  // After centring, two rows are exact opposites and span one direction, so the first component
  // holds all the variance.
  const auto two = bl::run_pca(x.topRows(2), names(2), grid, 2);
  expect_pca_matches(two, f["pca_two_samples"], "two samples");
  EXPECT_NE(bl::format_pca_report(two, 0).find("  PC1 方差贡献率: 100.00%\n"), std::string::npos);
}

TEST(Pca, ManySpectraMatchNumpyToo) {
  // 40 spectra: the Gram matrix is large enough for the partial eigen-solver,
  // both samples × samples and (20 wavelengths) wavelengths × wavelengths.
  const bl::Json f = fixtures();
  const Eigen::MatrixXd x = to_matrix(f["pca_big_x"]);
  const auto grid = f["wavelengths"].get<std::vector<double>>();
  expect_pca_matches(bl::run_pca(x, names(40), grid, 4), f["pca_big_k4"], "40 spectra, k=4");
  // Columns 20 to 39 give 40 samples by 20 wavelengths, so the smaller Gram matrix is the one over
  // wavelengths. The zero grid is a filler that the comparison does not look at.
  expect_pca_matches(bl::run_pca(x.middleCols(20, 20), names(40), std::vector<double>(20, 0.0), 5),
                     f["pca_big_tall_k5"], "40 spectra of 20 points, k=5");
  // Forty identical spectra: no variance, no failure.
  const auto flat =
      bl::run_pca(Eigen::MatrixXd::Constant(40, 30, 7.0), names(40), std::vector<double>(30, 0.0), 3);
  EXPECT_TRUE(flat.scores.isZero());
  EXPECT_TRUE(flat.components.isZero());
  // Rank 2 among 30 spectra: the third component is zero, the first two share 100 %.
  Eigen::MatrixXd r2(30, 25);
  // Each row is a mix of one sine and one cosine shape with integer weights, so no more than two
  // independent directions exist.
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 25; ++j) r2(i, j) = std::sin(0.2 * j) * (i % 5) + std::cos(0.3 * j) * (i % 3);
  const auto low = bl::run_pca(r2, names(30), std::vector<double>(25, 0.0), 3);
  EXPECT_NEAR(low.explained_variance_ratio[0] + low.explained_variance_ratio[1], 1.0, 1e-12);
  EXPECT_NEAR(low.explained_variance_ratio_of_kept[0] + low.explained_variance_ratio_of_kept[1], 1.0, 1e-12);
  EXPECT_LT(low.explained_variance_ratio[2], 1e-12);
  // Normalising a component that has no variance would divide by about zero; the scores must stay
  // finite.
  EXPECT_TRUE(low.scores.allFinite());
}

TEST(Pca, Failures) {
  const Eigen::MatrixXd one = Eigen::MatrixXd::Ones(1, 5);
  EXPECT_EQ(message_of([&] {
              bl::run_pca(one, {"a"}, {1, 2, 3, 4, 5});
            }),
            "PCA 至少需要 2 条谱线，请勾选其它谱线或导入参考谱");
  Eigen::MatrixXd gap = Eigen::MatrixXd::Ones(3, 4);
  // One NaN in the matrix is refused up front by exception type, rather than spreading through the
  // decomposition.
  gap(1, 2) = std::nan("");
  EXPECT_THROW(bl::run_pca(gap, names(3), {1, 2, 3, 4}), bl::InvalidArgument);
  // Identical spectra have no variance: zero scores and ratios, no NaN.
  const auto flat = bl::run_pca(Eigen::MatrixXd::Ones(3, 4), names(3), {1, 2, 3, 4});
  EXPECT_TRUE(flat.scores.isZero());
  // Two ratios come back because no component count was passed, and two is what the default yields
  // for this 3 by 4 matrix.
  EXPECT_EQ(flat.explained_variance_ratio, (std::vector<double>{0.0, 0.0}));
}

// ------------------------------------------------------------------ k-means

Eigen::MatrixXd three_groups(std::vector<int>& truth) {
  // Three groups of spectra, far apart, with small per-sample wiggles.
  Eigen::MatrixXd x(12, 30);
  truth.clear();
  for (int i = 0; i < 12; ++i) {
    // The result runs 0, 1, 2, 0, 1, 2 and so on, with four samples in each group.
    const int g = (i * 7) % 3;  // interleaved so order carries no hint
    truth.push_back(g);
    // The groups sit at levels 0, 100 and 200. The sine moves a value by at most 1, and the slope
    // in group 1 adds at most 14.5, so the groups cannot overlap.
    for (int j = 0; j < 30; ++j) x(i, j) = 100.0 * g + std::sin(0.3 * j + i) + (g == 1 ? 0.5 * j : 0.0);
  }
  return x;
}

// Same partition as `truth`, up to renaming the clusters.
bool same_partition(const std::vector<int>& labels, const std::vector<int>& truth) {
  // The map holds the label each true group received, and the set holds the labels already taken.
  // Together they demand a one-to-one renaming.
  std::map<int, int> to_label;
  std::set<int> used;
  for (size_t i = 0; i < truth.size(); ++i) {
    // emplace leaves an existing entry alone, so for a group seen before, it points at the label
    // of its first member.
    const auto [it, fresh] = to_label.emplace(truth[i], labels[i]);
    if (it->second != labels[i]) return false;
    // Catches merged groups: with truth {0, 0, 1} the labels {2, 2, 0} pass, while {1, 1, 1} fail
    // here because group 1 asks for a label that group 0 already holds.
    if (fresh && !used.insert(labels[i]).second) return false;
  }
  return true;
}

TEST(Clustering, RecoversSeparatedGroupsDeterministically) {
  std::vector<int> truth;
  const Eigen::MatrixXd x = three_groups(truth);
  const std::vector<double> grid(30, 0.0);
  // The default seed's draw starts in three different groups.
  const auto r = bl::run_clustering(x, names(12), grid, 4, 3, 42);
  EXPECT_TRUE(same_partition(r.labels, truth));
  EXPECT_EQ(r.target_cluster, r.labels[4]);
  EXPECT_EQ(r.spectra_matrix, x);
  int recovered = 0;
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const auto c = bl::run_clustering(x, names(12), grid, 4, 3, seed);
    // A second run with the same seed must give identical labels, numbering included, not merely
    // the same partition.
    EXPECT_EQ(c.labels, bl::run_clustering(x, names(12), grid, 4, 3, seed).labels) << "seed " << seed;
    // Recovery is counted, not required, for each seed: a poor start may end in another fixed
    // point, which the checks below still hold to.
    recovered += same_partition(c.labels, truth) ? 1 : 0;
    // Whatever the start, 50 iterations end in a fixed point of Lloyd's
    // algorithm: every sample sits in its nearest cluster, every cluster
    // with members at their mean.
    for (int i = 0; i < 12; ++i) {
      Eigen::Index nearest = 0;
      (c.centroids.rowwise() - x.row(i)).rowwise().squaredNorm().minCoeff(&nearest);
      EXPECT_EQ(c.labels[i], nearest) << "seed " << seed << " sample " << i;
    }
    for (int k = 0; k < 3; ++k) {
      Eigen::RowVectorXd sum = Eigen::RowVectorXd::Zero(30);
      int count = 0;
      for (int i = 0; i < 12; ++i)
        if (c.labels[i] == k) sum += x.row(i), ++count;
      // A cluster without members has no mean, so it is left out of this check.
      if (count) {
        EXPECT_TRUE(c.centroids.row(k).isApprox(sum / count, 1e-12)) << "seed " << seed;
      }
    }
  }
  // Starts in three different groups are common enough to see.
  EXPECT_GT(recovered, 5);
}

TEST(Clustering, SeveralStartsFindFourSeparatedGroupsForEverySeed) {
  // One start from random rows merged two of these groups for about half of
  // all seeds (6.45 × the optimal inertia for seed 42).
  const bl::Json f = fixtures();
  const Eigen::MatrixXd x = to_matrix(f["kmeans_x"]);
  const auto truth = f["kmeans_truth"].get<std::vector<int>>();
  const double optimal = f["kmeans_inertia"].get<double>();
  const std::vector<double> grid(40, 0.0);
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto r = bl::run_clustering(x, names(20), grid, 0, 4, seed);
    EXPECT_TRUE(same_partition(r.labels, truth));
    EXPECT_EQ(r.labels, bl::run_clustering(x, names(20), grid, 0, 4, seed).labels);
    // The sum of squared distances from each row to its own centroid, rebuilt from the labels and
    // centroids that were returned. It shows that the two belong together and reach the reference
    // optimum.
    double inertia = 0.0;
    for (int i = 0; i < 20; ++i) inertia += (x.row(i) - r.centroids.row(r.labels[i])).squaredNorm();
    EXPECT_NEAR(inertia, optimal, 1e-9 * optimal);
  }
  // Calls the algorithm directly, to check the inertia it reports itself.
  const bl::KMeansResult km = bl::kmeans(x, 4, 42);
  EXPECT_NEAR(km.inertia, optimal, 1e-9 * optimal);
}

TEST(Clustering, ClusterCountAndEmptyClusters) {
  const Eigen::MatrixXd two = (Eigen::MatrixXd(2, 3) << 0, 0, 0, 5, 5, 5).finished();
  // Three clusters are requested from two rows; the count is cut to the number of rows, and each
  // row gets a cluster of its own.
  const auto r = bl::run_clustering(two, {"a", "b"}, {1, 2, 3}, 0, 3);
  EXPECT_EQ(r.centroids.rows(), 2);
  EXPECT_NE(r.labels[0], r.labels[1]);
  EXPECT_EQ(bl::run_clustering(two, {"a", "b"}, {1, 2, 3}, 1, 1).centroids.rows(), 2);  // never fewer than 2
  EXPECT_EQ(message_of([&] {
              bl::run_clustering(two.topRows(1), {"a"}, {1, 2, 3}, 0);
            }),
            "聚类至少需要 2 条谱线");

  // Three identical rows and one other: when two identical rows are drawn as
  // initial centroids, the later one never wins a member and must stay put.
  const Eigen::MatrixXd x = (Eigen::MatrixXd(4, 2) << 1, 1, 1, 1, 1, 1, 9, 9).finished();
  int seeds_with_empty = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    const auto c = bl::run_clustering(x, names(4), {1, 2}, 0, 3, seed);
    // Dividing an empty cluster's sum by its zero count would show up here as NaN.
    ASSERT_TRUE(c.centroids.allFinite()) << "seed " << seed;
    for (int k = 0; k < 3; ++k) {
      // Clusters with members are skipped; the loop is about the empty ones.
      if (std::count(c.labels.begin(), c.labels.end(), k) > 0) continue;
      ++seeds_with_empty;
      // An empty cluster must still hold the data row it started from, and the data have two
      // distinct rows: (1, 1) and (9, 9).
      EXPECT_TRUE(c.centroids.row(k).isApprox(x.row(0)) || c.centroids.row(k).isApprox(x.row(3)))
          << "seed " << seed;
    }
  }
  // Makes sure that the check above ran at least once across the 40 seeds.
  EXPECT_GT(seeds_with_empty, 0);
}

// ---------------------------------------------------------------------- MLR

TEST(Mlr, MatchesNumpyLstsq) {
  const bl::Json f = fixtures();
  const Eigen::MatrixXd x = to_matrix(f["mlr_x"]);
  const auto y = f["mlr_y"].get<std::vector<double>>();
  // Row 8 is the target and the other eight rows train the model. With 25 wavelengths there are
  // more unknowns than equations, so the reference is the minimum-norm solution that lstsq
  // returns.
  const auto r = bl::run_mlr(x, y, 8, names(9), std::vector<double>(25, 0.0));
  const auto coef = f["mlr"]["coefficients"].get<std::vector<double>>();
  ASSERT_EQ(r.coefficients.size(), coef.size());
  for (size_t j = 0; j < coef.size(); ++j) EXPECT_NEAR(r.coefficients[j], coef[j], 1e-9) << "wl " << j;
  EXPECT_NEAR(r.intercept, f["mlr"]["intercept"].get<double>(), 1e-8);
  EXPECT_NEAR(r.y_pred_target, f["mlr"]["y_pred_target"].get<double>(), 1e-7);
  EXPECT_NEAR(r.r2_train, f["mlr"]["r2_train"].get<double>(), 1e-9);
  EXPECT_NEAR(r.q2, f["mlr"]["q2"].get<double>(), 1e-7);
  EXPECT_NEAR(r.rmsecv, f["mlr"]["rmsecv"].get<double>(), 1e-7);
  // Each cross-validated value is the prediction for a training sample left out of its own fit; Q²
  // and RMSECV above summarise these.
  const auto cv = f["mlr"]["y_pred_cv"].get<std::vector<double>>();
  ASSERT_EQ(r.y_pred_cv.size(), cv.size());
  for (size_t i = 0; i < cv.size(); ++i) EXPECT_NEAR(r.y_pred_cv[i], cv[i], 1e-7) << "sample " << i;
  // The target's name and property value must be absent from the training lists.
  EXPECT_EQ(r.train_names, names(8));
  EXPECT_EQ(r.y_train, std::vector<double>(y.begin(), y.begin() + 8));
}

TEST(Mlr, OffsetSpectraKeepTheirIntercept) {
  // Baselines near 1,000 counts: a constant property is predicted exactly
  // (the ones column inside the minimum-norm problem gave 2.39552 for 2.5),
  // and a property carried by a band is predicted from it, with a training
  // R² of 1 that only the cross-validated Q² qualifies.
  const bl::Json f = fixtures();
  const Eigen::MatrixXd x = to_matrix(f["offset_x"]);
  const auto y = f["offset_y"].get<std::vector<double>>();
  struct Case {
    const char* what;
    Eigen::MatrixXd x;
    std::vector<double> y;
    int target;
    // A reference into the fixture document, which therefore has to outlive the cases.
    const bl::Json& ref;
  };
  // In both cases the target is the last row. The first uses four spectra whose three training
  // values are equal; the 0.0 is the target's placeholder.
  const Case cases[] = {
      {"constant property", x.topRows(4), {2.5, 2.5, 2.5, 0.0}, 3, f["mlr_constant"]},
      {"band height", x, y, 7, f["mlr_offset"]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = bl::run_mlr(c.x, c.y, c.target, names(static_cast<int>(c.x.rows())),
                               std::vector<double>(static_cast<size_t>(c.x.cols()), 0.0));
    EXPECT_NEAR(r.y_pred_target, c.ref["y_pred_target"].get<double>(), 1e-8);
    EXPECT_NEAR(r.intercept, c.ref["intercept"].get<double>(), 1e-6);
    EXPECT_NEAR(r.r2_train, c.ref["r2_train"].get<double>(), 1e-9);
    EXPECT_NEAR(r.q2, c.ref["q2"].get<double>(), 1e-7);
    EXPECT_NEAR(r.rmsecv, c.ref["rmsecv"].get<double>(), 1e-7);
  }
  EXPECT_NEAR(bl::run_mlr(x.topRows(4), {2.5, 2.5, 2.5, 0.0}, 3, names(4), std::vector<double>(120, 0.0))
                  .y_pred_target,
              2.5, 1e-12);
  // One training spectrum: no fold to validate with.
  const auto one = bl::run_mlr(x.topRows(2), {1.0, 0.0}, 1, names(2), std::vector<double>(120, 0.0));
  EXPECT_TRUE(std::isnan(one.q2));
  EXPECT_NE(bl::format_mlr_report(one).find("留一交叉验证 Q²: 无法计算（训练谱线不足）"), std::string::npos);
}

TEST(Mlr, ExactlyLinearPropertyWithMoreWavelengthsThanSamples) {
  // Spectra mixing three band shapes over 200 points; the property is linear
  // in the mixing weights, so it is a linear function of the spectrum, and
  // the target's weights lie in the span of the training spectra.
  const int n = 8, m = 200;
  Eigen::MatrixXd w(n, 3);
  // The comma initialiser fills row by row: the first sample has weights 1, 0.2 and 0.5.
  w << 1, 0.2, 0.5, 0.3, 1.1, 0.7, 0.8, 0.4, 0.1, 0.2, 0.9, 1.3, 1.5, 0.6, 0.2, 0.4, 0.4, 0.9, 0.9, 1.2, 0.3,
      0.6, 0.7, 0.8;
  Eigen::MatrixXd bands(3, m);
  for (int j = 0; j < m; ++j) {
    bands(0, j) = std::exp(-0.5 * std::pow((j - 50) / 12.0, 2));
    bands(1, j) = std::exp(-0.5 * std::pow((j - 110) / 20.0, 2));
    bands(2, j) = std::exp(-0.5 * std::pow((j - 160) / 8.0, 2));
  }
  // Eight spectra built from three bands have rank 3 at most, far below the 200 wavelengths.
  const Eigen::MatrixXd x = w * bands * 1000.0;
  std::vector<double> y;
  // For the first sample this is 2 - 0.1 + 1.5 + 7 = 10.4. The constant 7 has to be taken up by
  // the intercept.
  for (int i = 0; i < n; ++i) y.push_back(2.0 * w(i, 0) - 0.5 * w(i, 1) + 3.0 * w(i, 2) + 7.0);
  const double truth = y[5];
  // The true value is 10.3. If the placeholder leaked into training, the prediction would miss it.
  y[5] = 0.0;  // the target's placeholder
  const auto r = bl::run_mlr(x, y, 5, names(n), std::vector<double>(m, 0.0));
  EXPECT_NEAR(r.y_pred_target, truth, 1e-9);
  EXPECT_NEAR(r.r2_train, 1.0, 1e-12);
  for (size_t i = 0; i < r.y_train.size(); ++i) EXPECT_NEAR(r.y_pred_train[i], r.y_train[i], 1e-9);
}

TEST(Mlr, Failures) {
  const Eigen::MatrixXd x = Eigen::MatrixXd::Random(4, 6);
  // One property value is needed per row, the target's included: three values for four rows are
  // refused, with both counts in the message.
  EXPECT_EQ(message_of([&] {
              bl::run_mlr(x, {1, 2, 3}, 3, names(4), {});
            }),
            "性质数据数量(3)与训练谱线数(4)不一致");
  // The single row is the target itself, which leaves no spectrum to train on.
  EXPECT_EQ(message_of([&] { bl::run_mlr(x.topRows(1), {1}, 0, names(1), {}); }),
            "多元线性回归至少需要 2 条训练谱线");
  // Rows are numbered from 0, so 4 is one past the last of four.
  EXPECT_THROW(bl::run_mlr(x, {1, 2, 3, 4}, 4, names(4), {}), bl::InvalidArgument);
  // Equal training values: R² is 0, not NaN.
  const auto flat = bl::run_mlr(x, {5, 5, 5, 0}, 3, names(4), {});
  // With equal training values the total variance is zero, and the usual R² formula would divide
  // by it.
  EXPECT_EQ(flat.r2_train, 0.0);
  for (double f : flat.y_pred_train) EXPECT_NEAR(f, 5.0, 1e-9);
}

// ------------------------------------------------------------------ reports

TEST(Reports, ExactTexts) {
  bl::PCAResult pca;
  // Filled row by row, so the first sample scores 1234.5678 and -0.0000123456. Four significant
  // digits turn these into 1235 and -1.235e-05, while ratios are shown as percentages with two
  // decimals: 0.87654 becomes 87.65%. The loadings stay empty because the report does not use
  // them.
  pca.scores = (Eigen::MatrixXd(2, 2) << 1234.5678, -0.0000123456, -1234.5678, 5.0).finished();
  pca.explained_variance_ratio = {0.87654, 0.12346};
  pca.sample_labels = {"目标", "参考:B"};
  EXPECT_EQ(bl::format_pca_report(pca, 0),
            "【主成分分析 PCA】\n\n  PC1 方差贡献率: 87.65%\n  PC2 方差贡献率: 12.35%\n\n各谱线主成分得分：\n"
            "  目标: PC1=1235, PC2=-1.235e-05  ← 当前选中\n  参考:B: PC1=-1235, PC2=5");

  bl::ClusterResult cl;
  // Labels count from 0 and the report from 1, so label 1 prints as cluster 2. The cluster count
  // is the number of centroid rows, and the 0 passed to the formatter marks sample a as the
  // selected one.
  cl.labels = {1, 0, 1};
  cl.centroids = Eigen::MatrixXd::Zero(2, 3);
  cl.target_cluster = 1;
  cl.sample_labels = {"a", "b", "c"};
  EXPECT_EQ(bl::format_cluster_report(cl, 0),
            "【聚类分析】\n\n聚类数: 2\n当前谱线所属簇: 2\n\n  a: 簇 2  ← 当前选中\n  b: 簇 1\n  c: 簇 2");

  bl::MLRResult mlr;
  // R² and Q² are rounded to four decimals, the other figures to six significant digits:
  // 0.0123456789 prints as 0.0123457 and 10.0000004 as 10. 2.5e6 has seven digits before the point
  // and so switches to exponent form.
  mlr.r2_train = 0.987654;
  mlr.q2 = 0.912345;
  mlr.rmsecv = 0.0123456789;
  mlr.y_pred_target = 12.3456789;
  mlr.y_train = {10, 1e-7};
  mlr.y_pred_train = {10.0000004, 2.5e6};
  mlr.train_names = {"t1", "t2"};
  EXPECT_EQ(
      bl::format_mlr_report(mlr),
      "【多元线性回归 MLR】\n\n训练集 R²: 0.9877\n留一交叉验证 Q²: 0.9123\n留一交叉验证 RMSECV: 0.0123457\n"
      "待分析谱线预测性质值: 12.3457\n\n训练集拟合：\n"
      "  t1: 实测=10, 拟合=10\n  t2: 实测=1e-07, 拟合=2.5e+06");
}

}  // namespace
