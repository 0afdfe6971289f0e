// The store: filters and order, insertion rules, the password guard,
// upgrading a plain-schema file and hostile text in every field.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "common/errors.h"
#include "library/library_errors.h"
#include "library_fixture.h"

namespace bl::test {
namespace {

// Keeps the order of the records, so comparing the result checks both which rows came back and
// their order.
std::vector<std::string> ids_of(const std::vector<LibraryRecord>& recs) {
  std::vector<std::string> ids;
  for (const auto& r : recs) ids.push_back(r.record_id);
  return ids;
}

// Runs raw SQL on the file, as another program writing the library would.
void raw_sql(const std::string& db_path, const std::string& sql) {
  // Uses a connection of its own, closed before returning, so no lock is left on the file for the
  // library to meet.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Returns the first column of the first row as stored, bypassing the library's own parsing, or an
// empty string if there is no row.
std::string raw_text(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  std::string out;
  // The text belongs to the statement, so it is copied before sqlite3_finalize.
  if (st && sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class StoreTest : public LibraryFixture {
 protected:
  // Fills the store with seven rows, inserted out of query order so that the sorting is really
  // tested. It unlocks for the inserts and locks again at the end, so a test that changes rows
  // afterwards must call unlock() itself.
  void seed() {
    unlock();
    library->insert_many({
        flat_record("w13", "wheat", 13.0),
        flat_record("c11", "corn", 11.0),
        flat_record("w10", "wheat", 10.0),
        flat_record("c12", "corn", 12.0),
        flat_record("r9", "rice", 9.5),
        flat_record("w12", "wheat", 12.0),
    });
    LibraryRecord named = flat_record("m1", "quartz", 0.0);
    // This record has no water value at all, which is not the same as 0.0: a water limit leaves it
    // out. With water_pct_max 9.5 only r9 is found.
    named.water_pct.reset();
    named.name = "Quartz Sand";
    named.category = "矿物";
    named.measurement_type = "reflectance";
    named.notes = "河沙 sample";
    library->insert(named);
    password->lock();
  }
};

TEST_F(StoreTest, FiltersCombineAndKeepCropThenWaterOrder) {
  seed();
  struct Case {
    LibraryFilter filter;
    std::vector<std::string> ids;
  };
  // Both water limits are inclusive: 10 to 12 keeps w10, c12 and w12. Blanks around a number are
  // accepted. record_id is matched with case, so "C12" finds nothing, while the keyword "WHEAT"
  // finds wheat. The corn rows were stored without a category and are found under their crop type.
  // An unknown key does not narrow the result.
  const std::vector<Case> cases = {
      {{}, {"c11", "c12", "m1", "r9", "w10", "w12", "w13"}},
      {{{"water_pct_min", "10"}, {"water_pct_max", "12"}}, {"c11", "c12", "w10", "w12"}},
      {{{"water_pct_min", " 12.0 "}}, {"c12", "w12", "w13"}},
      {{{"water_pct_max", "9.5"}}, {"r9"}},
      {{{"crop_type", "wheat"}}, {"w10", "w12", "w13"}},
      {{{"crop_type", "wheat"}, {"water_pct_max", "12"}}, {"w10", "w12"}},
      {{{"record_id", "c12"}}, {"c12"}},
      {{{"record_id", "C12"}}, {}},
      {{{"category", "corn"}}, {"c11", "c12"}},
      {{{"category", "矿物"}}, {"m1"}},
      {{{"measurement_type", "reflectance"}}, {"m1"}},
      {{{"keyword", "sand"}}, {"m1"}},
      {{{"keyword", "河沙"}}, {"m1"}},
      {{{"keyword", "WHEAT"}}, {"w10", "w12", "w13"}},
      {{{"keyword", "wheat"}, {"water_pct_min", "12.5"}}, {"w13"}},
      {{{"unknown_key", "x"}}, {"c11", "c12", "m1", "r9", "w10", "w12", "w13"}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& [k, v] : c.filter) name += k + "=" + v + " ";
    SCOPED_TRACE(name);
    EXPECT_EQ(ids_of(library->query(c.filter)), c.ids);
  }
  // A limit that is not a number, or is empty, must throw; ignoring it would return rows the
  // caller meant to exclude.
  EXPECT_THROW(library->query({{"water_pct_min", "ten"}}), InvalidArgument);
  EXPECT_THROW(library->query({{"water_pct_max", ""}}), InvalidArgument);
}

TEST_F(StoreTest, RecordsReadBackAsWritten) {
  unlock();
  // The small offset gives values with no short decimal form, so rounding on the way to text or
  // back would show up in the exact comparison below.
  LibraryRecord r = make_record("", "wheat", 12.25, 1000.0, 0.5, 4, [](int i) { return 0.1 * i + 1e-7; });
  r.name = "样品 A";
  r.category = "谷物";
  r.measurement_type = "reflectance";
  r.weight = 2.5;
  r.is_builtin = true;
  r.notes = "第一批";
  const std::string id = library->insert(r);
  // A version 4 UUID has 4 as the first digit of its third group and 8, 9, a or b as the first of
  // its fourth.
  static const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id, uuid4)) << id;

  const auto got = library->query({{"record_id", id}});
  ASSERT_EQ(got.size(), 1u);
  const auto& g = got[0];
  EXPECT_EQ(g.crop_type, "wheat");
  EXPECT_EQ(g.wl, r.wl);
  EXPECT_EQ(g.reflectance, r.reflectance) << "numbers must survive the JSON text exactly";
  EXPECT_EQ(g.water_pct, 12.25);
  EXPECT_EQ(g.name, "样品 A");
  EXPECT_EQ(g.category, "谷物");
  EXPECT_EQ(g.measurement_type, "reflectance");
  EXPECT_EQ(g.weight, 2.5);
  EXPECT_TRUE(g.is_builtin);
  EXPECT_EQ(g.notes, "第一批");
  // Needs no WHERE because the table holds one row here. Whole numbers keep their ".0" in the
  // stored text.
  EXPECT_EQ(raw_text(library->db_path(), "SELECT wavelengths FROM spectra"),
            "[1000.0, 1000.5, 1001.0, 1001.5]");

  // Two inserts without an id never share one.
  EXPECT_NE(library->insert(r), id);
}

// The id is the key: a second insert under it overwrites crop, water and notes, returns the same
// id and leaves one row.
TEST_F(StoreTest, InsertWithExistingIdReplacesTheRow) {
  unlock();
  library->insert(flat_record("same", "wheat", 10.0));
  LibraryRecord again = flat_record("same", "corn", 14.0);
  again.notes = "second";
  EXPECT_EQ(library->insert(again), "same");
  const auto all = library->query();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].crop_type, "corn");
  EXPECT_EQ(all[0].water_pct, 14.0);
  EXPECT_EQ(all[0].notes, "second");
}

TEST_F(StoreTest, ChangesNeedTheUnlockedLibrary) {
  seed();
  // Tries each of the four changing calls and expects the same refusal, then looks at the data: an
  // exception thrown after a change had gone through would be caught by the count of 7 and the
  // weight of 1.0.
  const auto expect_locked = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& f : std::vector<std::function<void()>>{
             [&] { library->insert(flat_record("new", "wheat", 1.0)); },
             [&] { library->delete_record("w10"); },
             [&] { library->set_weight("w10", 2.0); },
             [&] { library->insert_many({flat_record("n2", "x", 1.0)}); },
         }) {
      try {
        f();
        ADD_FAILURE() << "change allowed while locked";
      } catch (const PermissionError& e) {
        EXPECT_STREQ(e.what(), "请先验证管理员密码");
      }
    }
    EXPECT_EQ(library->query().size(), 7u);
    EXPECT_EQ(library->query({{"record_id", "w10"}}).at(0).weight, 1.0);
  };
  // seed() ends with lock(), so the library is locked here.
  expect_locked("never unlocked");
  unlock();
  // A wrong password while unlocked must take the right to change away again, not merely return
  // false.
  password->verify_password("wrong");
  expect_locked("after a wrong password");
  unlock();
  password->lock();
  expect_locked("after lock");

  // The same calls now succeed, which shows that the lock alone stopped them above.
  unlock();
  library->set_weight("w10", 2.0);
  EXPECT_EQ(library->query({{"record_id", "w10"}}).at(0).weight, 2.0);
  library->delete_record("w10");
  EXPECT_TRUE(library->query({{"record_id", "w10"}}).empty());
}

TEST_F(StoreTest, MissingIdsAndBadValuesAreReported) {
  seed();
  // Unlocked first, so that the errors below come from the ids and values and not from the
  // password guard.
  unlock();
  try {
    library->delete_record("no-such-id");
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "谱线记录 'no-such-id' 不存在");
  }
  EXPECT_THROW(library->set_weight("no-such-id", 1.0), NotFoundError);
  // 0.0 and 0.09 are too small and 5.01 is too large. NaN needs its own case because every ordered
  // comparison with it is false, so a test for "below or above the limits" would let it pass.
  for (double w : {0.0, 0.09, 5.01, std::nan("")})
    EXPECT_THROW(library->set_weight("w10", w), InvalidArgument) << w;

  // Three broken shapes: 11 wavelengths against 10 values, an axis running 400, 410, 430, 420, and
  // no samples at all.
  LibraryRecord mismatch = flat_record("bad", "x", 1.0);
  mismatch.reflectance.pop_back();
  LibraryRecord unsorted = flat_record("bad", "x", 1.0);
  std::swap(unsorted.wl[2], unsorted.wl[3]);
  LibraryRecord empty = flat_record("bad", "x", 1.0);
  empty.wl.clear();
  empty.reflectance.clear();
  for (const auto& r : {mismatch, unsorted, empty}) EXPECT_THROW(library->insert(r), InvalidArgument);
  // One refused record keeps the whole batch out.
  EXPECT_THROW(library->insert_many({flat_record("ok", "x", 1.0), mismatch}), InvalidArgument);
  // Still the seeded seven: "ok" came first in the batch and was valid, yet it must not remain.
  EXPECT_EQ(library->query().size(), 7u);
}

TEST_F(StoreTest, UndefinedSamplesAreDroppedOnInsert) {
  unlock();
  LibraryRecord r =
      make_record("gaps", "x", 1.0, 400.0, 1.0, 6, [](int i) { return i == 2 ? NAN : 0.1 * i; });
  // Index 2 has no reflectance and index 4 no wavelength. Either gap drops the whole pair, so 402
  // and 404 go and the arrays stay aligned.
  r.wl[4] = NAN;
  library->insert(r);
  const auto got = library->query().at(0);
  EXPECT_EQ(got.wl, (std::vector<double>{400.0, 401.0, 403.0, 405.0}));
  // The products are written out because 0.1 * 3 is not the same double as 0.3, and the comparison
  // is exact.
  EXPECT_EQ(got.reflectance, (std::vector<double>{0.0, 0.1, 0.1 * 3, 0.1 * 5}));
}

TEST_F(StoreTest, PlainSchemaFileIsUpgradedInPlace) {
  const std::string db = path("plain.db");
  // Builds a table without columns for name, category, measurement type, weight or the built-in
  // flag. Row b also has whole numbers without decimals, uneven spacing and a null note, as a file
  // written by another program might.
  raw_sql(db,
          "CREATE TABLE spectra (id TEXT PRIMARY KEY, crop_type TEXT NOT NULL, wavelengths TEXT NOT NULL, "
          "reflectance TEXT NOT NULL, water_pct REAL NOT NULL, notes TEXT DEFAULT '');"
          "INSERT INTO spectra VALUES ('a', 'wheat', '[1000.0, 1001.0]', '[0.5, 0.25]', 12.5, 'old');"
          "INSERT INTO spectra (id, crop_type, wavelengths, reflectance, water_pct, notes) "
          "VALUES ('b', 'corn', '[1, 2, 3]', '[0.1,0.2,0.3]', 9, NULL);");
  SpectralLibrary lib(db, password);
  auto rows = lib.query();
  // Corn sorts before wheat, so b comes first although it was inserted last.
  ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(rows[0].notes, "") << "a null note reads as empty";
  EXPECT_EQ(rows[0].wl, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(rows[1].reflectance, (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(rows[1].water_pct, 12.5);
  // The values an upgraded row gets for columns it never had: the crop type as category, weight
  // 1.0, not built in and an empty name.
  for (const auto& r : rows) {
    EXPECT_EQ(r.category, r.crop_type);
    EXPECT_EQ(r.weight, 1.0);
    EXPECT_FALSE(r.is_builtin);
    EXPECT_EQ(r.name, "");
  }
  // Opening again is harmless, and the upgraded file takes new records.
  SpectralLibrary again(db, password);
  unlock();
  again.insert(flat_record("c", "rice", 1.0));
  EXPECT_EQ(again.query().size(), 3u);
  // Row a is found by a category it did not have when it was written, so the filter works on
  // upgraded rows too.
  EXPECT_EQ(again.query({{"category", "wheat"}}).size(), 1u);
}

// Opening the library checks its table; that check must not need the write
// lock, or every query and identification waits out the busy timeout and
// fails with "database is locked" while another program is writing.
TEST_F(StoreTest, ReadersAreNotBlockedByAWriter) {
  seed();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path("spectra.db").c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and the open transaction holds it while the
  // reader works below.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; UPDATE spectra SET notes = 'pending' WHERE id = 'w13';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Errors are collected here instead of leaving the test, so that the writer is rolled back and
  // closed before the result is judged.
  std::string failure;
  try {
    // A new object is needed, because the check made on opening is part of what must work beside a
    // writer.
    SpectralLibrary reader(path("spectra.db"), password);
    EXPECT_EQ(reader.query().size(), 7u);
    EXPECT_EQ(reader.query_listing({{"crop_type", "wheat"}}).size(), 3u);
    EXPECT_EQ(reader.query({{"record_id", "w13"}}).at(0).notes, "") << "the writer's change is not committed";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(failure, "");
}

TEST_F(StoreTest, HostileTextIsOnlyEverData) {
  seed();
  const std::vector<std::string> hostile = {
      "x' OR '1'='1",
      "'; DROP TABLE spectra; --",
      "\" OR 1=1 --",
      "1); DELETE FROM spectra; --",
      "%",
      "_",
      "' UNION SELECT id, id, id, id, 0, id, id, id, id, 1, 0, 1 FROM spectra --",
      "Robert'); UPDATE spectra SET weight = 9; --",
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h);
    // "%" and "_" are wildcards in a LIKE pattern. Used unescaped as a keyword they would match
    // the seeded rows, yet no seeded text contains either character, so the right answer is empty.
    for (const char* key : {"record_id", "crop_type", "category", "measurement_type", "keyword"}) {
      EXPECT_TRUE(library->query({{key, h}}).empty()) << key;
    }
    EXPECT_THROW(library->query({{"water_pct_min", h}}), InvalidArgument);
    EXPECT_THROW(library->query({{"water_pct_max", h}}), InvalidArgument);
    // Without the unlock both calls would stop at the password guard and the hostile id would
    // never reach the lookup.
    unlock();
    EXPECT_THROW(library->delete_record(h), NotFoundError);
    EXPECT_THROW(library->set_weight(h, 2.0), NotFoundError);
    password->lock();
  }
  EXPECT_EQ(library->query().size(), 7u);

  // The same texts stored in every text field come back unchanged and touch nothing else.
  unlock();
  for (const auto& h : hostile) {
    LibraryRecord r = flat_record(h, h, 5.0);
    r.name = r.category = r.measurement_type = r.notes = h;
    library->insert(r);
    const auto got = library->query({{"record_id", h}});
    ASSERT_EQ(got.size(), 1u) << h;
    EXPECT_EQ(got[0].crop_type, h);
    EXPECT_EQ(got[0].name, h);
    EXPECT_EQ(got[0].category, h);
    EXPECT_EQ(got[0].measurement_type, h);
    EXPECT_EQ(got[0].notes, h);
    // The keyword finds just the row stored a moment ago: none of these texts is contained in
    // another or in the seeded rows.
    EXPECT_EQ(library->query({{"keyword", h}}).size(), 1u) << h;
  }
  // The seven seeded rows and the eight hostile ones. A DELETE or DROP that had run would show
  // here, and the UPDATE to weight 9 in the next line.
  EXPECT_EQ(library->query().size(), 7u + hostile.size());
  for (const auto& r : library->query()) EXPECT_LE(r.weight, 5.0);
}

TEST_F(StoreTest, UnreadableArraysDoNotHideTheRow) {
  seed();
  // Written with raw SQL because a LibraryRecord holds number vectors and cannot carry malformed
  // array text.
  raw_sql(library->db_path(),
          "INSERT INTO spectra (id, crop_type, wavelengths, reflectance, water_pct) "
          "VALUES ('broken', 'aaa', '[400, 401,', '[0.1]', 3)");
  const auto got = library->query({{"record_id", "broken"}});
  ASSERT_EQ(got.size(), 1u) << "the row stays listed so it can be deleted";
  EXPECT_TRUE(got[0].wl.empty());
  // "[0.1]" is readable by itself, but with the wavelengths lost it has nothing to pair with, so
  // both arrays come back empty.
  EXPECT_TRUE(got[0].reflectance.empty());
}

// Rows are parsed on helper threads in batches, and a wavelength axis met
// again is copied rather than parsed; what comes back must still be every
// row, in query order, each with its own arrays.
TEST_F(StoreTest, LargeScansKeepOrderAndEveryRowsOwnArrays) {
  unlock();
  std::vector<LibraryRecord> recs;
  // Rows share one of more axes than the readers remember, with gaps of
  // unique ones in between.
  auto axis_start = [](int i) { return i % 5 == 4 ? 1000.0 + i : 400.0 + i % 11; };
  // Rows with i % 5 == 4 get an axis of their own, and the others share 11 axes: row 9 starts at
  // 1009, row 12 at 401. Water rises with i within one crop, so query order equals i. Reflectance
  // carries the row number, so arrays taken from another row are noticed: row 7 ends at 7.019.
  for (int i = 0; i < 300; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%03d", i);
    recs.push_back(
        make_record(id, "grain", 0.01 * i, axis_start(i), 1.0, 20, [i](int k) { return i + 0.001 * k; }));
  }
  library->insert_many(recs);
  std::string broken_rows;
  // 31 and 32 are neighbours and 299 is the last row, so failures side by side and at the very end
  // are both covered.
  for (int i : {31, 32, 150, 299}) {
    broken_rows += "UPDATE spectra SET reflectance = '[1, 2' WHERE id = '" +
                   recs[static_cast<std::size_t>(i)].record_id + "';";
  }
  // A broken axis must not be remembered in place of the good one.
  broken_rows += "UPDATE spectra SET wavelengths = '[400.0, 401.0' WHERE id = 'r033';";
  // Row 33 would start at 400 (33 % 11 is 0), an axis it shares with rows such as 22 and 55, which
  // must still get all 20 points.
  raw_sql(library->db_path(), broken_rows);

  const auto all = library->query();
  ASSERT_EQ(all.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const auto& r = all[static_cast<std::size_t>(i)];
    ASSERT_EQ(r.record_id, recs[static_cast<std::size_t>(i)].record_id);
    // One unreadable array empties both, whether it was the reflectance or, for row 33, the
    // wavelengths.
    if (i == 31 || i == 32 || i == 33 || i == 150 || i == 299) {
      EXPECT_TRUE(r.wl.empty() && r.reflectance.empty());
      continue;
    }
    ASSERT_EQ(r.wl.size(), 20u);
    EXPECT_EQ(r.wl.front(), axis_start(i));
    EXPECT_EQ(r.wl.back(), axis_start(i) + 19.0);
    EXPECT_EQ(r.reflectance.back(), i + 0.001 * 19);
  }

  // Stopping early visits exactly the rows asked for, in order.
  std::vector<std::string> seen;
  // The visitor returns true up to the 99th row and false on the 100th. That row has already been
  // visited, so r000 to r099 are seen.
  library->scan({}, [&](LibraryRecord& r, bool) {
    seen.push_back(r.record_id);
    return seen.size() < 100;
  });
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.back(), "r099");
}

TEST_F(StoreTest, ListingMatchesQueryWithoutTheArrays) {
  seed();
  unlock();
  // Crop "aaa" sorts before the seeded ones, so this record comes first in the listing, where the
  // last two checks look for it.
  library->insert(make_record("long", "aaa", 4.0, 350.5, 0.25, 2001, [](int i) { return 0.001 * i; }));
  // One row with an unclosed array and one with empty arrays. Both must be listed with 0 points,
  // as the full query sees them.
  raw_sql(library->db_path(),
          "INSERT INTO spectra (id, crop_type, wavelengths, reflectance, water_pct) VALUES "
          "('broken', 'aab', '[400, 401,', '[0.1]', 3), ('empty', 'aac', '[]', '[]', 3)");
  const LibraryFilter filter = {{"water_pct_max", "12"}};
  const auto full = library->query(filter);
  // The listing has to agree with a full parse on rows, order, point count and both ends of the
  // axis, while leaving the arrays themselves empty.
  const auto listing = library->query_listing(filter);
  ASSERT_EQ(listing.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    SCOPED_TRACE(full[i].record_id);
    const auto& l = listing[i];
    EXPECT_EQ(l.record.record_id, full[i].record_id);
    EXPECT_EQ(l.record.water_pct, full[i].water_pct);
    EXPECT_EQ(l.record.name, full[i].name);
    EXPECT_TRUE(l.record.wl.empty() && l.record.reflectance.empty());
    EXPECT_EQ(l.points, full[i].wl.size());
    if (!full[i].wl.empty()) {
      EXPECT_EQ(l.wl_first, full[i].wl.front());
      EXPECT_EQ(l.wl_last, full[i].wl.back());
    } else {
      // NaN stands for "no wavelength". It is tested with isnan because NaN never equals itself.
      EXPECT_TRUE(std::isnan(l.wl_first) && std::isnan(l.wl_last));
    }
  }
  EXPECT_EQ(listing.front().points, 2001u);
  // 350.5 + 500 = 850.5, the 2001st point.
  EXPECT_EQ(listing.front().wl_last, 350.5 + 0.25 * 2000);
}

// SQLite by default creates a missing file on opening, which would turn a lost library into an
// empty one. The file is removed while the library object exists, so query() itself must notice.
TEST_F(StoreTest, MissingDatabaseFileIsAnErrorNotAnEmptyLibrary) {
  seed();
  QFile::remove(QString::fromStdString(library->db_path()));
  EXPECT_THROW(library->query(), Error);
}

}  // namespace
}  // namespace bl::test
