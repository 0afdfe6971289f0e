// Rows of spectra.db with arbitrary stored values (any storage class in any
// column, as a damaged or hand-edited file may hold): reading never crashes,
// every row is returned once, a record's arrays are both readable and of one
// length or both empty, and the listing's summary agrees with the full read.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/errors.h"
#include "fuzz_support.h"
#include "library/library_manager.h"
#include "library/spectral_library.h"

using bl::fuzz::check;

namespace {

constexpr int kColumns = 12;

// One value of any storage class, drawn from the input.
void bind_value(sqlite3_stmt* st, int col, FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      sqlite3_bind_null(st, col);
      break;
    case 1:
      sqlite3_bind_int64(st, col, in.ConsumeIntegral<std::int64_t>());
      break;
    case 2:
      sqlite3_bind_double(st, col, std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>()));
      break;
    case 3: {
      const std::string blob = in.ConsumeRandomLengthString(64);
      sqlite3_bind_blob(st, col, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
      break;
    }
    default: {
      // Texts are the common case: arrays, names, notes.
      const std::string text = in.ConsumeRandomLengthString(512);
      sqlite3_bind_text(st, col, text.data(), int(text.size()), SQLITE_TRANSIENT);
      break;
    }
  }
}

bool same_number(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bl::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string db_path = bl::fuzz::in_scratch("spectra.db");
  std::filesystem::remove(db_path);
  // The library creates the table as the program does.
  const bl::SpectralLibrary lib(db_path,
                                std::make_shared<bl::LibraryPassword>(bl::fuzz::in_scratch("auth.json"), 4));

  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) bl::fuzz::fail("cannot open the database");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO spectra (id, crop_type, wavelengths, reflectance, water_pct, notes, name, "
      "category, measurement_type, weight, is_builtin, has_water) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
      -1, &st, nullptr);
  if (!st) bl::fuzz::fail(sqlite3_errmsg(db));
  int rows = 0;
  const int wanted = in.ConsumeIntegralInRange(1, 4);
  for (int r = 0; r < wanted && in.remaining_bytes() > 0; ++r) {
    sqlite3_reset(st);
    for (int c = 1; c <= kColumns; ++c) bind_value(st, c, in);
    rows += sqlite3_step(st) == SQLITE_DONE;  // NOT NULL and the key refuse some rows
  }
  sqlite3_finalize(st);
  sqlite3_close(db);

  try {
    const auto records = lib.query();
    const auto listing = lib.query_listing();
    check(int(records.size()) == rows, "query did not return every row once");
    check(listing.size() == records.size(), "listing and query differ in rows");
    for (size_t i = 0; i < records.size(); ++i) {
      const bl::LibraryRecord& rec = records[i];
      const bl::LibraryListing& item = listing[i];
      check(rec.wl.size() == rec.reflectance.size(), "arrays of different lengths");
      check(item.record.record_id == rec.record_id, "listing and query in different order");
      if (rec.wl.empty()) continue;
      check(item.points == rec.wl.size(), "listing counts other points than the read");
      check(same_number(item.wl_first, rec.wl.front()) && same_number(item.wl_last, rec.wl.back()),
            "listing's first/last wavelength differ from the read");
    }
  } catch (const bl::Error&) {
    // A value the reader refuses as a whole (reported to the user) is fine.
  }
  return 0;
}
