// Identification: overlap rules, shape-only similarity, ranking and rows
// that cannot be read.
#include "library/identification.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>

#include "common/errors.h"
#include "library_fixture.h"

namespace bl::test {
namespace {

double bump(double x) {
  return std::exp(-0.5 * std::pow((x - 500.0) / 30.0, 2));
}

// Tests insert records into the library and compare them with the query in q_wl and q_val. They
// may alter the query freely, because SetUp refills it on a new fixture for each test.
class IdentifyTest : public LibraryFixture {
 protected:
  // Query spectrum: 400–600 nm, 1 nm step, a Gaussian bump at 500 nm.
  void SetUp() override {
    // The base fixture is set up first, since unlock() below works on what it prepares.
    LibraryFixture::SetUp();
    for (int i = 0; i <= 200; ++i) {
      q_wl.push_back(400.0 + i);
      // The values run from about 204 at the ends to 1200 at the peak, far from the reflectance
      // scale of the records, so a match has to come from shape.
      q_val.push_back(1000.0 * bump(400.0 + i) + 200.0);
    }
    unlock();
  }
  std::vector<double> q_wl, q_val;
};

// Keeps the order of the results, so comparing the ids also checks the ranking.
std::vector<std::string> ids_of(const std::vector<IdentificationResult>& res) {
  std::vector<std::string> ids;
  for (const auto& r : res) ids.push_back(r.record.record_id);
  return ids;
}

// Peak to edge is about 5.9 in the query but only 1.07 in the record. A cosine of the raw values
// would stay below 1, so a score of exactly 1 requires the offset to be removed first.
TEST_F(IdentifyTest, SameShapeAtAnyScaleAndOffsetScoresOne) {
  auto rec =
      make_record("same", "wheat", 12.0, 400.0, 1.0, 201, [](int i) { return 0.02 * bump(400.0 + i) + 0.3; });
  library->insert(rec);
  const auto res = identify(*library, q_wl, q_val);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].similarity, 1.0);
  EXPECT_EQ(res[0].cosine_sim, 1.0);
  EXPECT_EQ(res[0].pearson_r, 1.0);
  EXPECT_EQ(res[0].rank, 1);
  EXPECT_EQ(res[0].record.water_pct, 12.0);
  EXPECT_EQ(res[0].record.wl.size(), 201u);
}

TEST_F(IdentifyTest, OverlapMustReachFiftyNanometres) {
  // The query ends at 600 nm; records start at 551 or 550 nm.
  auto ramp = [](int i) { return 0.1 + 0.01 * i; };
  // Eight points (551, 558 … 600) lie within the query, more than overlap50 has, so it is the 49
  // nm range that rules this record out.
  library->insert(make_record("overlap49", "a", 1.0, 551.0, 7.0, 30, ramp));
  // Six points (550, 560 … 600) are enough here, while the four of the next record are not.
  library->insert(make_record("overlap50", "b", 1.0, 550.0, 10.0, 30, ramp));
  // 50 nm of overlap but only 4 record points inside it.
  library->insert(make_record("sparse", "c", 1.0, 550.0, 13.0, 30, ramp));
  // Record range inside the query's: overlap is the record's own 60 nm.
  library->insert(make_record("inside", "d", 1.0, 470.0, 2.0, 31, ramp));
  // No overlap at all.
  library->insert(make_record("apart", "e", 1.0, 900.0, 1.0, 100, ramp));
  // The limit of 10 exceeds the five records, so a missing id means it was rejected, not cut off.
  const auto res = identify(*library, q_wl, q_val, 10);
  std::vector<std::string> ids = ids_of(res);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"inside", "overlap50"}));
}

TEST_F(IdentifyTest, RanksBestFirstAndKeepsLibraryOrderOnTies) {
  auto same = [](int i) { return bump(400.0 + i); };
  auto flipped = [](int i) { return 1.0 - bump(400.0 + i); };
  auto shifted = [](int i) { return bump(400.0 + i - 25.0); };
  // Insertion order differs from the expected order on purpose: z_same goes in first and the wet
  // record before the dry one, so ties left in insertion order would fail.
  library->insert(make_record("z_same", "zz", 5.0, 400.0, 1.0, 201, same));
  library->insert(make_record("flipped", "aa", 5.0, 400.0, 1.0, 201, flipped));
  library->insert(make_record("shifted", "mm", 5.0, 400.0, 1.0, 201, shifted));
  library->insert(make_record("a_same_wet", "aa", 20.0, 400.0, 1.0, 201, same));
  library->insert(make_record("a_same_dry", "aa", 10.0, 400.0, 1.0, 201, same));

  const auto res = identify(*library, q_wl, q_val, 5);
  ASSERT_EQ(res.size(), 5u);
  // Equal scores follow the library order: crop type, then water content.
  EXPECT_EQ(ids_of(res),
            (std::vector<std::string>{"a_same_dry", "a_same_wet", "z_same", "shifted", "flipped"}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(res[i].rank, i + 1);
  EXPECT_GT(res[3].similarity, res[4].similarity);
  EXPECT_LT(res[3].similarity, 1.0);
  // An inverted shape correlates negatively: Pearson counts as 0, cosine alone remains.
  EXPECT_EQ(res[4].pearson_r, 0.0);
  // Cosine and Pearson weigh half each. With Pearson at 0, a cosine of 0.6412 would give 0.3206.
  EXPECT_DOUBLE_EQ(res[4].similarity, std::round(0.5 * res[4].cosine_sim * 1e4) / 1e4);
  for (const auto& r : res) {
    EXPECT_EQ(r.similarity, std::round(r.similarity * 1e4) / 1e4) << "rounded to 4 decimals";
  }

  // Ties are ordered before the list is cut, so the two kept are the first in library order.
  // Further down, the crop type filters the records, and a limit of 0 means no results, not
  // unlimited ones.
  EXPECT_EQ(ids_of(identify(*library, q_wl, q_val, 2)),
            (std::vector<std::string>{"a_same_dry", "a_same_wet"}));
  EXPECT_EQ(ids_of(identify(*library, q_wl, q_val, 5, "mm")), (std::vector<std::string>{"shifted"}));
  EXPECT_TRUE(identify(*library, q_wl, q_val, 5, "nothing").empty());
  EXPECT_TRUE(identify(*library, q_wl, q_val, 0).empty());
}

// A constant spectrum has no variance, which would make the correlation 0/0. The record is still
// returned, with scores of 0; a NaN would fail these comparisons.
TEST_F(IdentifyTest, FlatSpectraScoreZeroInsteadOfFailing) {
  library->insert(make_record("flat", "a", 1.0, 400.0, 1.0, 201, [](int) { return 0.4; }));
  const std::vector<double> flat(q_wl.size(), 7.0);
  const auto res = identify(*library, q_wl, flat);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].similarity, 0.0);
  EXPECT_EQ(res[0].cosine_sim, 0.0);
  EXPECT_EQ(res[0].pearson_r, 0.0);
}

TEST_F(IdentifyTest, UndefinedQuerySamplesAreLeftOut) {
  library->insert(make_record("same", "a", 1.0, 400.0, 1.0, 201, [](int i) { return bump(400.0 + i); }));
  std::vector<double> gappy = q_val;
  // Blanks 400 to 439 nm. The remaining 440 to 600 nm still overlap the record by well over 50 nm.
  for (int i = 0; i < 40; ++i) gappy[static_cast<std::size_t>(i)] = NAN;
  const auto res = identify(*library, q_wl, gappy);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].similarity, 1.0);
}

TEST_F(IdentifyTest, UnreadableRowsAreSkippedNotFatal) {
  library->insert(make_record("good", "m", 1.0, 400.0, 1.0, 201, [](int i) { return bump(400.0 + i); }));
  // A second connection writes the rows as raw text, since insert takes number arrays and could
  // not store these.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(library->db_path().c_str(), &db), SQLITE_OK);
  const char* rows[] = {
      "('cut', 'a', '[400.0, 450.0,', '[0.1, 0.2]', 1)",
      "('text', 'b', 'not json', '[0.1]', 1)",
      "('strings', 'c', '[\"400\", \"500\"]', '[0.1, 0.2]', 1)",
      "('lengths', 'd', '[400.0, 450.0, 500.0, 550.0, 600.0, 650.0]', '[0.1, 0.2]', 1)",
      "('object', 'e', '{\"a\": 1}', '[0.1]', 1)",
      "('trailing', 'f', '[400.0, 500.0] x', '[0.1, 0.2]', 1)",
  };
  for (const char* r : rows) {
    const std::string sql =
        std::string("INSERT INTO spectra (id, crop_type, wavelengths, reflectance, water_pct) VALUES ") + r;
    // Each row must really be stored; otherwise the test would pass without having met a bad one.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << r;
  }
  sqlite3_close(db);
  const auto res = identify(*library, q_wl, q_val, 10);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].record.record_id, "good");
}

TEST_F(IdentifyTest, MismatchedQueryArraysAreRefused) {
  // Leaves 201 wavelengths against 200 values. Two empty arrays do agree in length, so below they
  // give an empty result instead of an exception.
  q_val.pop_back();
  EXPECT_THROW(identify(*library, q_wl, q_val), InvalidArgument);
  EXPECT_TRUE(identify(*library, {}, {}).empty());
}

}  // namespace
}  // namespace bl::test
