/*
 * Stores spectra as rows of one SQLite table, with the two arrays kept as JSON text. Reads go
 * through run_query, which turns a filter map into SQL with bound values and passes rows to a
 * callback: scan sends the array text to a parser pool, query collects what scan visits, and
 * query_listing just summarises the wavelengths. Changes check the unlocked flag first, then work
 * in a write transaction that rolls back if anything throws. The constructor creates or upgrades
 * the table, and later connections rely on that having happened.
 */
#include "library/spectral_library.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <charconv>
#include <cmath>
#include <set>

#include "common/app_paths.h"
#include "common/errors.h"
#include "library/json_array.h"
#include "library/library_errors.h"
#include "library/library_manager.h"
#include "library/row_parser_pool.h"
#include "numerics/length_check.h"

namespace bl {

namespace {

using library_detail::format_json_array;
using library_detail::summarise_json_array;

const char* const kLocked = "请先验证管理员密码";
// SQLite keeps retrying a locked database for up to this long, here 10 seconds, before a call
// fails as busy.
constexpr int kBusyTimeoutMs = 10000;

// Call this right after the failing SQLite call: sqlite3_errmsg describes the latest call on the
// connection, so another one in between could replace the message.
[[noreturn]] void throw_db(sqlite3* db, const std::string& what) {
  throw Error("谱线库数据库错误（" + what + "）：" + (db ? sqlite3_errmsg(db) : "无法分配连接"));
}

class Connection {
 public:
  // Without `create` a missing file is an error, so a read or change never leaves a new database
  // without its table behind.
  Connection(const std::string& path, bool create) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails. Its message must be copied
      // before the close, and the close must happen here because the destructor does not run when
      // a constructor throws.
      const std::string msg = db_ ? sqlite3_errmsg(db_) : "无法分配连接";
      sqlite3_close(db_);
      db_ = nullptr;
      throw Error("无法打开谱线库 " + path + "：" + msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // Copied into a string first, since `err` is SQLite's memory and is released on the next
      // line.
      const std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw Error(std::string("谱线库数据库错误：") + msg);
    }
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

namespace library_detail {

// A prepared statement that is finalised with its scope. It lives in a named namespace because the
// header forward-declares it for RowReader. The Connection must outlive it.
class Statement {
 public:
  Statement(Connection& c, const std::string& sql) : db_(c.get()) {
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
      throw_db(db_, "prepare");
    }
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Gives 0 for a name that is not in the SQL. Parameters count from 1, so the bind that follows
  // fails and throws instead of being silently lost.
  int index(const char* name) const { return sqlite3_bind_parameter_index(st_, name); }
  void bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may be gone before the
    // statement runs.
    check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  void bind(int i, double v) { check(sqlite3_bind_double(st_, i, v)); }
  void bind(int i, int v) { check(sqlite3_bind_int(st_, i, v)); }
  void bind(const char* name, const std::string& v) { bind(index(name), v); }
  void bind(const char* name, double v) { bind(index(name), v); }
  void bind(const char* name, int v) { bind(index(name), v); }

  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_db(db_, "step");
  }
  void reset() {
    // Resetting keeps the old bindings, so they are cleared separately; a parameter not bound
    // again is then NULL rather than the previous row's value.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  // The view points into SQLite's memory and ends with the next step, reset or finalise, so copy
  // what must last. The text is fetched before its byte count so that the count belongs to the
  // UTF-8 form. NULL gives an empty view.
  std::string_view text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    const int n = sqlite3_column_bytes(st_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  }
  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  double real(int col) const { return sqlite3_column_double(st_, col); }
  int integer(int col) const { return sqlite3_column_int(st_, col); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw_db(db_, "bind");
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace library_detail

namespace {

using library_detail::Statement;

// Rolls back unless committed, so a failing operation leaves no trace.
class Transaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, so waiting for another writer happens here and
  // not halfway through the changes. Plain BEGIN takes no lock until the first read.
  Transaction(Connection& c, bool write) : c_(c) { c_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  ~Transaction() {
    // Uses the raw call because Connection::exec may throw, which would end the program when it
    // happens in a destructor.
    if (!done_) sqlite3_exec(c_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    // `done_` is set only after COMMIT succeeds; if it throws, the destructor still rolls back.
    c_.exec("COMMIT");
    done_ = true;
  }

 private:
  Connection& c_;
  bool done_ = false;
};

// The table as the plain file format defines it; later columns are added by
// ensure_schema so older files are upgraded the same way new ones are built.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS spectra ("
    "id TEXT PRIMARY KEY, "
    "crop_type TEXT NOT NULL, "
    "wavelengths TEXT NOT NULL, "
    "reflectance TEXT NOT NULL, "
    "water_pct REAL NOT NULL, "
    "notes TEXT DEFAULT '')";

// One column for ALTER TABLE. SQLite accepts a NOT NULL column on an existing table only with a
// non-NULL default, so new entries need one too.
struct AddedColumn {
  const char* name;
  const char* definition;
};
// water_pct is NOT NULL in the plain format, so a record without a water
// content keeps 0 there and has_water = 0.
const AddedColumn kAddedColumns[] = {
    {"name", "TEXT NOT NULL DEFAULT ''"},
    {"category", "TEXT NOT NULL DEFAULT ''"},
    {"measurement_type", "TEXT NOT NULL DEFAULT ''"},
    {"weight", "REAL NOT NULL DEFAULT 1.0"},
    {"is_builtin", "INTEGER NOT NULL DEFAULT 0"},
    {"has_water", "INTEGER NOT NULL DEFAULT 1"},
};

// True when the table, its ordering index and every added column exist.
bool schema_current(Connection& c) {
  bool has_index = false;
  {
    Statement idx(c, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'spectra_order'");
    has_index = idx.step();
  }
  std::set<std::string> have;
  {
    Statement info(c, "PRAGMA table_info(spectra)");
    while (info.step()) have.insert(std::string(info.text(1)));
  }
  if (!has_index || have.empty()) return false;
  for (const auto& col : kAddedColumns) {
    if (!have.count(col.name)) return false;
  }
  return true;
}

// Safe to repeat: a current file returns after the read check, and the migration itself adds only
// what is absent.
void ensure_schema(Connection& c) {
  // Opening the library happens for every read as well: check in a read
  // transaction, which a writer holding the library does not block, and take
  // the write lock only when there is something to migrate.
  {
    Transaction read(c, false);
    const bool current = schema_current(c);
    read.commit();
    if (current) return;
  }
  // Every row holds two arrays of tens of kilobytes; large pages keep each row
  // in a few pages instead of a long overflow chain. Only takes effect on a
  // new, empty file.
  c.exec("PRAGMA page_size = 65536");
  // Another process may have migrated the file between the read check and this lock. That is why
  // the steps below use IF NOT EXISTS and read the columns again instead of reusing the earlier
  // result.
  Transaction tx(c, true);
  c.exec(kCreateTable);
  // Lets queries walk the rows in their order instead of sorting whole rows,
  // arrays included, through a temporary file.
  c.exec("CREATE INDEX IF NOT EXISTS spectra_order ON spectra (crop_type, water_pct)");
  std::set<std::string> have;
  {
    // Read after the CREATE, so a new file reports its six plain columns and then gains each added
    // one through the same loop as an old file.
    Statement info(c, "PRAGMA table_info(spectra)");
    while (info.step()) have.insert(std::string(info.text(1)));
  }
  for (const auto& col : kAddedColumns) {
    if (have.count(col.name)) continue;
    c.exec(("ALTER TABLE spectra ADD COLUMN " + std::string(col.name) + " " + col.definition).c_str());
    // Rows of the plain format have a crop type only; it is their category.
    if (std::string(col.name) == "category") c.exec("UPDATE spectra SET category = crop_type");
  }
  tx.commit();
}

// The column order is a contract: read_fields, scan and query_listing pick columns by number, with
// 2 and 3 being the arrays. The listing variant puts NULL in place 3 so that the later numbers
// stay the same.
const char* const kSelectColumns =
    "SELECT id, crop_type, wavelengths, reflectance, water_pct, notes, name, category, "
    "measurement_type, weight, is_builtin, has_water FROM spectra";
// A listing never needs the values, the larger half of every row.
const char* const kSelectListing =
    "SELECT id, crop_type, wavelengths, NULL, water_pct, notes, name, category, "
    "measurement_type, weight, is_builtin, has_water FROM spectra";

// Every column except the two arrays.
void read_fields(const Statement& st, LibraryRecord& r) {
  r.record_id = st.text(0);
  r.crop_type = st.text(1);
  r.water_pct.reset();
  // Column 11 decides whether the stored number counts: a row with 0 there comes back without a
  // water content, not with 0 %.
  if (st.integer(11) != 0) r.water_pct = st.real(4);
  r.notes = st.text(5);  // a NULL note reads as empty
  r.name = st.text(6);
  r.category = st.text(7);
  r.measurement_type = st.text(8);
  r.weight = st.real(9);
  r.is_builtin = st.integer(10) != 0;
}

// Accepts one number with optional spaces around it and refuses anything left over: " +12.5 "
// gives 12.5, while "12%" throws. The plus sign is skipped by hand because from_chars does not
// take it.
double parse_filter_number(const std::string& key, const std::string& text) {
  double v = 0.0;
  const char* b = text.data();
  const char* e = b + text.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  if (b < e && *b == '+') ++b;
  const auto res = std::from_chars(b, e, v);
  // from_chars also reads "inf" and "nan", hence the extra finite check.
  if (res.ec != std::errc() || res.ptr != e || !std::isfinite(v)) {
    throw InvalidArgument("筛选条件 " + key + " 不是有效数值：" + text);
  }
  return v;
}

// SQL text with named placeholders, and beside it the values to bind to them, split by type.
struct Query {
  std::string sql;
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, double>> numbers;
};

Query build_query(const LibraryFilter& filters, bool with_reflectance) {
  Query q;
  q.sql = with_reflectance ? kSelectColumns : kSelectListing;
  std::vector<std::string> where;
  // Adds an equality condition when the key is present, even if its value is empty. Column and
  // parameter names come from the literals below; the user's text is only ever bound.
  auto text_eq = [&](const char* key, const char* column, const char* param) {
    if (auto it = filters.find(key); it != filters.end()) {
      where.push_back(std::string(column) + " = " + param);
      q.texts.emplace_back(param, it->second);
    }
  };
  text_eq("record_id", "id", ":rid");
  text_eq("crop_type", "crop_type", ":crop");
  text_eq("category", "category", ":cat");
  text_eq("measurement_type", "measurement_type", ":mt");
  // Rows without a water content hold 0, so the has_water test keeps them out; otherwise a maximum
  // of 10 would return them as 0 %.
  if (auto it = filters.find("water_pct_min"); it != filters.end()) {
    where.push_back("has_water = 1 AND water_pct >= :wmin");
    q.numbers.emplace_back(":wmin", parse_filter_number(it->first, it->second));
  }
  if (auto it = filters.find("water_pct_max"); it != filters.end()) {
    where.push_back("has_water = 1 AND water_pct <= :wmax");
    q.numbers.emplace_back(":wmax", parse_filter_number(it->first, it->second));
  }
  if (auto it = filters.find("keyword"); it != filters.end()) {
    // instr instead of LIKE: % and _ in a keyword are plain characters.
    std::string any;
    // The six terms share one parameter, bound once. They are joined with OR and then put in
    // parentheses, because AND binds tighter and would otherwise attach the other filters to a
    // single term.
    for (const char* col : {"id", "name", "crop_type", "category", "measurement_type", "notes"}) {
      if (!any.empty()) any += " OR ";
      any += "instr(lower(coalesce(" + std::string(col) + ", '')), lower(:kw)) > 0";
    }
    where.push_back("(" + any + ")");
    q.texts.emplace_back(":kw", it->second);
  }
  // With a crop_type and a category filter this gives " WHERE crop_type = :crop AND category =
  // :cat".
  for (std::size_t i = 0; i < where.size(); ++i) q.sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  // rowid only breaks ties so the order is stable between calls.
  q.sql += " ORDER BY crop_type ASC, water_pct ASC, rowid ASC";
  return q;
}

// A checked record in the form it is stored. `rec` points at the caller's record, which must stay
// alive until the row is written.
struct Prepared {
  std::string id;
  std::string crop_type;
  std::string wavelengths;
  std::string reflectance;
  double water = 0.0;
  bool has_water = false;
  const LibraryRecord* rec = nullptr;
};

// Does all checking and formatting without touching the database, and throws on the first rule
// broken.
Prepared prepare_record(const LibraryRecord& rec) {
  check_same_length(rec.wl.size(), rec.reflectance.size());
  // Undefined samples carry nothing to compare and cannot be written as JSON numbers.
  std::vector<double> wl, values;
  wl.reserve(rec.wl.size());
  values.reserve(rec.wl.size());
  for (std::size_t i = 0; i < rec.wl.size(); ++i) {
    if (std::isfinite(rec.wl[i]) && std::isfinite(rec.reflectance[i])) {
      // Compares with the last point kept, not the previous input point: wavelengths 400, NaN, 401
      // are stored as 400, 401, while 400, NaN, 400 is refused. Equal neighbours are refused too.
      if (!wl.empty() && rec.wl[i] <= wl.back()) throw InvalidArgument("波长必须严格递增");
      wl.push_back(rec.wl[i]);
      values.push_back(rec.reflectance[i]);
    }
  }
  if (wl.empty()) throw InvalidArgument("谱线没有有效数据点");
  if (rec.water_pct && !std::isfinite(*rec.water_pct)) throw InvalidArgument("含水率不是有效数值");
  if (!std::isfinite(rec.weight) || rec.weight < 0.1 || rec.weight > 5.0) {
    throw InvalidArgument("加权分必须在 0.1–5.0 之间");
  }
  Prepared p;
  p.rec = &rec;
  p.id = rec.record_id.empty() ? QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()
                               : rec.record_id;
  // The crop type column is the category of the plain format: keep both filled.
  p.crop_type = rec.crop_type.empty() ? rec.category : rec.crop_type;
  p.wavelengths = format_json_array(wl);
  p.reflectance = format_json_array(values);
  p.has_water = rec.water_pct.has_value();
  p.water = rec.water_pct.value_or(0.0);
  return p;
}

}  // namespace

std::string default_library_dir() {
  // applicationDirPath needs an application object; without one the current directory is the base.
  const QString base =
      QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  return writable_data_dir(QDir(base).filePath("library"), "library").toStdString();
}

SpectralLibrary::SpectralLibrary(std::string db_path, std::shared_ptr<LibraryPassword> password)
    : db_path_(std::move(db_path)), password_(std::move(password)) {
  // SQLite creates a missing file but not a missing folder, so the folder has to exist before the
  // connection opens.
  const QString dir = QFileInfo(QString::fromStdString(db_path_)).absolutePath();
  if (!QDir().mkpath(dir)) throw Error("无法创建谱线库目录：" + dir.toStdString());
  Connection c(db_path_, true);
  ensure_schema(c);
}

void SpectralLibrary::require_unlocked() const {
  // A library built without a password object counts as locked: it can be read but not changed.
  if (!password_ || !password_->is_authenticated()) throw PermissionError(kLocked);
}

void SpectralLibrary::run_query(const LibraryFilter& filters, bool with_reflectance,
                                const std::function<bool(RowReader&)>& on_row) const {
  // Built before the connection opens, so an invalid number in a filter throws without touching
  // the file.
  const Query q = build_query(filters, with_reflectance);
  Connection c(db_path_, false);
  Transaction tx(c, false);
  Statement st(c, q.sql);
  for (const auto& [param, value] : q.texts) st.bind(param.c_str(), value);
  for (const auto& [param, value] : q.numbers) st.bind(param.c_str(), value);
  // The same reader serves each row; what it returns is valid only during the callback, as the
  // next step moves it on.
  RowReader row{&st};
  while (st.step()) {
    if (!on_row(row)) break;
  }
  tx.commit();
}

void SpectralLibrary::scan(const LibraryFilter& filters,
                           const std::function<bool(LibraryRecord&, bool)>& visit) const {
  // Declared outside the query because rows may still be waiting in it when the last one has been
  // read. They hold their own text, so finish can visit them after the connection is closed. If
  // `visit` throws, the pool's destructor joins the helpers.
  library_detail::RowParserPool pool(visit);
  bool more = true;
  run_query(filters, true, [&](RowReader& row) {
    const Statement& st = *row.st;
    LibraryRecord r;
    read_fields(st, r);
    more = pool.add(std::move(r), st.text(2), st.text(3));
    return more;
  });
  // Skipped after a stop, so `visit` is not called again once it has returned false.
  if (more) pool.finish();
}

std::vector<LibraryListing> SpectralLibrary::query_listing(const LibraryFilter& filters) const {
  std::vector<LibraryListing> out;
  run_query(filters, false, [&](RowReader& row) {
    LibraryListing item;
    read_fields(*row.st, item.record);
    summarise_json_array(row.st->text(2), &item.points, &item.wl_first, &item.wl_last);
    out.push_back(std::move(item));
    return true;
  });
  return out;
}

std::vector<LibraryRecord> SpectralLibrary::query(const LibraryFilter& filters) const {
  std::vector<LibraryRecord> out;
  // The readable flag is ignored: a row whose arrays cannot be parsed is still returned, with both
  // arrays empty.
  scan(filters, [&](LibraryRecord& r, bool) {
    out.push_back(std::move(r));
    return true;
  });
  return out;
}

std::string SpectralLibrary::insert(const LibraryRecord& rec) {
  return insert_many({rec}).front();
}

std::vector<std::string> SpectralLibrary::insert_many(const std::vector<LibraryRecord>& recs) {
  require_unlocked();
  std::vector<Prepared> rows;
  rows.reserve(recs.size());
  // All records are prepared before the write lock is taken, so one bad record throws before any
  // row is written and formatting does not hold up other writers.
  for (const auto& r : recs) rows.push_back(prepare_record(r));

  Connection c(db_path_, false);
  Transaction tx(c, true);
  // REPLACE also applies within one call: if two records carry the same id, the later one remains,
  // and the id appears twice in the result.
  Statement st(c,
               "INSERT OR REPLACE INTO spectra (id, crop_type, wavelengths, reflectance, water_pct, notes, "
               "name, category, measurement_type, weight, is_builtin, has_water) VALUES "
               "(:id, :crop, :wl, :refl, :water, :notes, :name, :cat, :mt, :weight, :builtin, :has_water)");
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& p : rows) {
    const LibraryRecord& r = *p.rec;
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
    // before the binds.
    st.reset();
    st.bind(":id", p.id);
    st.bind(":crop", p.crop_type);
    st.bind(":wl", p.wavelengths);
    st.bind(":refl", p.reflectance);
    st.bind(":water", p.water);
    st.bind(":notes", r.notes);
    st.bind(":name", r.name);
    st.bind(":cat", r.category.empty() ? p.crop_type : r.category);
    st.bind(":mt", r.measurement_type);
    st.bind(":weight", r.weight);
    st.bind(":builtin", r.is_builtin ? 1 : 0);
    st.bind(":has_water", p.has_water ? 1 : 0);
    st.step();
    ids.push_back(p.id);
  }
  tx.commit();
  return ids;
}

void SpectralLibrary::delete_record(const std::string& record_id) {
  require_unlocked();
  Connection c(db_path_, false);
  Transaction tx(c, true);
  Statement st(c, "DELETE FROM spectra WHERE id = :id");
  st.bind(":id", record_id);
  st.step();
  // An unknown id is not an SQL error, so the count of changed rows is what reveals it. The throw
  // comes before the commit and ends in a rollback.
  if (sqlite3_changes(c.get()) == 0) throw NotFoundError("谱线记录 '" + record_id + "' 不存在");
  tx.commit();
}

void SpectralLibrary::set_weight(const std::string& record_id, double weight) {
  require_unlocked();
  // NaN passes both range comparisons, so it needs its own test.
  if (!std::isfinite(weight) || weight < 0.1 || weight > 5.0) {
    throw InvalidArgument("加权分必须在 0.1–5.0 之间");
  }
  Connection c(db_path_, false);
  Transaction tx(c, true);
  Statement st(c, "UPDATE spectra SET weight = :w WHERE id = :id");
  st.bind(":w", weight);
  st.bind(":id", record_id);
  st.step();
  // SQLite counts rows matched by the WHERE clause, so setting the weight a record already has
  // still counts as 1 and does not throw.
  if (sqlite3_changes(c.get()) == 0) throw NotFoundError("谱线记录 '" + record_id + "' 不存在");
  tx.commit();
}

}  // namespace bl
