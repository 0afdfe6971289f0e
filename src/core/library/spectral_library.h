// The spectral library store: reference spectra in the SQLite table
// `spectra`, with filtered queries and password-guarded changes.
#pragma once

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bl {

class LibraryPassword;

/// One reference spectrum of the library.
struct LibraryRecord {
  std::string record_id;
  std::string crop_type;            ///< crop or grain variety; the dialog's category
  std::vector<double> wl;           ///< nm, ascending
  std::vector<double> reflectance;  ///< 0–1; the dialog's intensities
  std::optional<double> water_pct;  ///< water content in %, absent for imported spectra
  std::string notes;
  std::string name;
  std::string category;
  std::string measurement_type;
  double weight = 1.0;
  bool is_builtin = false;
};

/// Filter keys, all optional and combined with AND; other keys are ignored.
///   record_id, crop_type, category, measurement_type — equal to the value
///   water_pct_min, water_pct_max                      — bounds (numbers), inclusive
///   keyword — contained (ASCII case-insensitive) in id, name, crop type,
///             category, measurement type or notes
using LibraryFilter = std::map<std::string, std::string>;

/// A record as a list shows it: every field but the two arrays, which are
/// left empty, and the arrays' length and first and last wavelength (NaN when
/// the stored array cannot be read). Reading it skips parsing the arrays.
struct LibraryListing {
  LibraryRecord record;
  std::size_t points = 0;
  double wl_first = std::numeric_limits<double>::quiet_NaN();
  double wl_last = std::numeric_limits<double>::quiet_NaN();
};

namespace library_detail {
class Statement;
}

/// SQLite store of reference spectra (`spectra.db`).
///
/// Every operation opens its own connection, runs in one transaction and
/// closes the connection, so an object may be used from any thread and
/// concurrent callers are serialised by the database file's locking.
/// Values are always bound as statement parameters.
class SpectralLibrary {
 public:
  /// Opens (creating when needed) the database and brings its table up to
  /// date: the plain table is created when missing and the columns name,
  /// category, measurement_type, weight, is_builtin and has_water are added in
  /// place to an older file, keeping its rows. Throws Error on failure.
  SpectralLibrary(std::string db_path, std::shared_ptr<LibraryPassword> password);

  /// Records matching `filters`, ordered by crop type, then water content.
  std::vector<LibraryRecord> query(const LibraryFilter& filters = {}) const;

  /// The same records as query, for browsing: the arrays are not parsed.
  std::vector<LibraryListing> query_listing(const LibraryFilter& filters = {}) const;

  /// Stores `rec` and returns its id: a new random UUID when the id is empty;
  /// an existing id replaces that row. Needs the library unlocked
  /// (PermissionError "请先验证管理员密码"). Points whose wavelength or value
  /// is undefined are dropped; mismatched or unsorted arrays are refused.
  std::string insert(const LibraryRecord& rec);

  /// Stores several records in one transaction (seeding a library). Same
  /// rules as insert; nothing is stored when one record is refused.
  std::vector<std::string> insert_many(const std::vector<LibraryRecord>& recs);

  /// Removes a record. PermissionError when locked; NotFoundError
  /// "谱线记录 'ID' 不存在" when no row has that id.
  void delete_record(const std::string& record_id);

  /// Sets a record's weight (0.1–5.0). Same failures as delete_record.
  void set_weight(const std::string& record_id, double weight);

  /// Streams the records matching `filters` in query order to `visit`, on the
  /// calling thread, without keeping them (move from `rec` to keep it); the
  /// arrays are parsed on helper threads meanwhile.
  /// `arrays_ok` is false when a row's stored arrays could not be read (its wl
  /// and reflectance are then empty). Return false to stop early.
  void scan(const LibraryFilter& filters,
            const std::function<bool(LibraryRecord& rec, bool arrays_ok)>& visit) const;

  const std::string& db_path() const { return db_path_; }
  const std::shared_ptr<LibraryPassword>& password() const { return password_; }

 private:
  struct RowReader {
    const library_detail::Statement* st;
  };
  void run_query(const LibraryFilter& filters, bool with_reflectance,
                 const std::function<bool(RowReader&)>& on_row) const;
  void require_unlocked() const;

  std::string db_path_;
  std::shared_ptr<LibraryPassword> password_;
};

/// The program's `library` folder (beside the executable), home of
/// spectra.db and auth.json.
std::string default_library_dir();

}  // namespace bl
