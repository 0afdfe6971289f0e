/*
 * Keeps a folder of reference spectra: index.json lists the entries, and each entry has one JSON
 * file under spectra. load_index rebuilds the state held in memory, which is the entries, the map
 * from id to position, and the index elements it could not use. A change first takes ChangeLock,
 * which reloads the index under a lock file, then edits the entries and has save_index write the
 * whole index again. Lookups take no lock and see the index as last loaded. Matching reads spectra
 * through load_for_matching, which falls back on load_spectrum.
 */
#include "raman/identification/raman_library.h"

#include "raman/identification/match_arrays.h"
#include "raman/identification/match_profile.h"

#include <spdlog/spdlog.h>

#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <random>

#include "common/app_paths.h"
#include "common/atomic_file.h"
#include "common/durable_file.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/platform_fs.h"
#include "numerics/length_check.h"
#include "raman/raman_text.h"

namespace bl {
namespace {

// Paths are UTF-8 throughout; Qt hands them to the system in its own form.
bool exists(const std::string& path) {
  return QFileInfo::exists(QString::fromStdString(path));
}

using raman_detail::printf_text;
using raman_detail::repr_text;

std::string dump(const Json& j) {
  // Invalid UTF-8 from outside is replaced rather than failing the save.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Why a value of an index element cannot be used, or empty when it can.
std::string check_entry(const Json& e) {
  // load_index relies on these checks: a value of the wrong kind would make its typed reads throw
  // and end the load, where a reported problem skips one element. A null is accepted for tags
  // alone.
  if (!e.is_object()) return "条目不是对象";
  if (!e.contains("id")) return "缺少 id";
  if (!e["id"].is_string()) return "id 不是字符串";
  if (!RamanLibrary::is_valid_id(e["id"].get_ref<const std::string&>())) return "非法的条目 id";
  for (const char* key : {"name", "category", "added_at"}) {
    if (e.contains(key) && !e[key].is_string()) return std::string(key) + " 不是字符串";
  }
  for (const char* key : {"laser_nm", "weight", "y_offset"}) {
    if (e.contains(key) && !e[key].is_number()) return std::string(key) + " 不是数值";
  }
  if (e.contains("tags") && !e["tags"].is_null()) {
    if (!e["tags"].is_array()) return "tags 不是数组";
    for (const auto& t : e["tags"]) {
      if (!t.is_string()) return "tags 含有非字符串";
    }
  }
  return {};
}

std::string element_repr(const Json& e) {
  if (e.is_object() && e.contains("id") && e["id"].is_string()) return repr_text(e["id"].get<std::string>());
  std::string text = e.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > 200) {
    // Cut before a character, never inside one (a continuation byte is 10xxxxxx).
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return text;
}

// Six hex digits give about 16.7 million values, so a clash is possible; allocate_id tests each
// candidate instead of trusting the digest.
std::string md5_prefix(const std::string& text) {
  const QByteArray digest = QCryptographicHash::hash(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Md5);
  return digest.toHex().left(6).toStdString();
}

std::string now_ns_text() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

std::string random_hex8() {
  // Seeded once per thread, so calls from several threads do not share generator state.
  static thread_local std::mt19937 gen{std::random_device{}()};
  const uint32_t v = static_cast<uint32_t>(gen());
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Spectrum files are read for every entry on every match, and they are
// mostly long arrays of numbers: a small strict reader with from_chars is
// several times faster than the general parser. Strings are handed to the
// general parser so escapes and UTF-8 checks stay exact.
class SpectrumJsonReader {
 public:
  // The text is viewed, not copied, and must outlive the reader. load_spectrum passes a temporary,
  // which lives until the full expression, read() included, has ended.
  explicit SpectrumJsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Json read() {
    Json v = value(0);
    skip_ws();
    // Only white space may follow the top value; "{} x" is an error.
    if (p_ != end_) fail("多余的内容");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("JSON 格式错误：") + what);
  }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Skips white space whether or not c follows, but consumes c only on a match, so callers can
  // test for one character after another.
  bool take(char c) {
    skip_ws();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  Json value(int depth) {
    // Arrays and objects recurse through here one level deeper each time; the limit bounds the
    // stack that a deeply nested file can use.
    if (depth > 64) fail("嵌套过深");
    skip_ws();
    if (p_ == end_) fail("意外的结尾");
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true", Json(true));
      case 'f':
        return literal("false", Json(false));
      case 'n':
        return literal("null", Json(nullptr));
      default:
        return number();
    }
  }
  Json literal(std::string_view word, Json v) {
    // The length is compared first so that the view never reaches past the end. Letters after the
    // word, as in "truex", fail later, when the caller finds no comma, bracket or end.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      fail("无效的字面量");
    p_ += word.size();
    return v;
  }
  // Every number becomes a double, integers included. from_chars ignores the locale, so the
  // decimal sign is always a point, and a value too large for a double, such as 1e999, is an
  // error. The caller has checked that a character is left.
  Json number() {
    if (*p_ != '-' && !(*p_ >= '0' && *p_ <= '9')) fail("无效的值");
    double d = 0.0;
    const auto res = std::from_chars(p_, end_, d);
    if (res.ec != std::errc()) fail("无效的数值");
    p_ = res.ptr;
    return Json(d);
  }
  Json string() {
    const char* start = p_++;
    while (p_ != end_ && *p_ != '"') {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // The second end check covers a text that stops right after the backslash.
      if (*p_ == '\\') ++p_;
      if (p_ != end_) ++p_;
    }
    if (p_ == end_) fail("字符串未结束");
    ++p_;
    return Json::parse(std::string_view(start, static_cast<size_t>(p_ - start)));
  }
  Json array(int depth) {
    ++p_;
    Json arr = Json::array();
    // The empty array is settled here, because after a comma a value is required: "[1,]" fails
    // when value() meets the bracket.
    if (take(']')) return arr;
    do {
      arr.push_back(value(depth + 1));
    } while (take(','));
    if (!take(']')) fail("数组未结束");
    return arr;
  }
  Json object(int depth) {
    ++p_;
    Json obj = Json::object();
    if (take('}')) return obj;
    do {
      skip_ws();
      if (p_ == end_ || *p_ != '"') fail("缺少键");
      const std::string key = string().get<std::string>();
      if (!take(':')) fail("缺少冒号");
      // A repeated key overwrites the earlier value.
      obj[key] = value(depth + 1);
    } while (take(','));
    if (!take('}')) fail("对象未结束");
    return obj;
  }

  // The next unread character; end_ is one past the last, and p_ may be read only while the two
  // differ.
  const char* p_;
  const char* end_;
};

// The match profile to six decimals: a cosine score needs no more, and the
// shorter text keeps reading a thousand spectrum files for a match fast.
std::vector<double> stored_profile(std::span<const double> shift_cm, std::span<const double> norm) {
  std::vector<double> p = match_profile(shift_cm, norm);
  // For example 0.12345678 is stored as 0.123457.
  for (double& v : p) v = std::round(v * 1e6) / 1e6;
  return p;
}

std::vector<double> number_array(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) throw std::runtime_error(std::string("缺少键 ") + key);
  if (!it->is_array()) throw std::runtime_error(std::string(key) + " 不是数组");
  std::vector<double> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    // One null or string among the numbers rejects the whole array; load_spectrum turns the
    // exception into a warning and no spectrum.
    if (!v.is_number()) throw std::runtime_error(std::string(key) + " 含有非数值");
    out.push_back(v.get<double>());
  }
  return out;
}

std::string optional_string(const Json& j, const char* key) {
  const auto it = j.find(key);
  // A missing key and a null both read as empty; any other kind throws and so costs the whole
  // spectrum.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string(key) + " 不是字符串");
  return it->get<std::string>();
}

std::string trim(const std::string& s) {
  // std::isspace is undefined for negative values, which the bytes of UTF-8 text can be as plain
  // char; hence the unsigned parameter.
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

RamanLibrary::RamanLibrary(std::string root) : root_(std::move(root)) {
  // mkpath creates the root along with the subfolder and succeeds when both already exist.
  if (!QDir().mkpath(QDir(QString::fromStdString(root_)).filePath("spectra")))
    throw Error("无法创建拉曼库目录 " + root_);
  load_index();
}

std::string RamanLibrary::default_root() {
  return writable_data_dir(QDir::current().absoluteFilePath("data/raman_library"), "raman_library")
      .toStdString();
}

// Lower-case letters only, so two ids cannot differ in case alone and meet in one file on a
// case-insensitive file system. "carbon_d" passes; "Carbon", "a.b" and the empty id do not.
bool RamanLibrary::is_valid_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string RamanLibrary::index_path() const {
  return QDir(QString::fromStdString(root_)).filePath("index.json").toStdString();
}

std::string RamanLibrary::spectrum_path(const std::string& entry_id) const {
  // Only valid ids ever become file names, so nothing lands outside the root.
  if (!is_valid_id(entry_id)) throw InvalidArgument("非法的条目 id：" + entry_id);
  return QDir(QString::fromStdString(root_))
      .filePath(QString::fromStdString("spectra/" + entry_id + ".json"))
      .toStdString();
}

namespace {

// How long a change waits for another program's change to finish.
constexpr int kLockWaitMs = 10000;

// A free name index.json.damaged-<time>[-n] beside the index.
QString damaged_copy_name(const QString& index) {
  const QString stem =
      index + ".damaged-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString name = stem;
  // The time has a resolution of one second; a second copy within the same second gets -2, a third
  // -3.
  for (int k = 2; QFileInfo::exists(name); ++k) name = stem + "-" + QString::number(k);
  return name;
}

}  // namespace

// Everything is cleared first, so each early return leaves an empty library. What differs is
// whether changes are still allowed: a missing index, or a damaged one moved aside, leaves
// index_problem_ empty, while an index that cannot be read or moved sets it and ChangeLock then
// refuses. Any pointer, iterator or position into the entries from before the call is void.
void RamanLibrary::load_index() {
  entries_.clear();
  by_id_.clear();
  kept_elements_.clear();
  kept_ids_.clear();
  index_problem_.clear();
  const std::string path = index_path();
  if (!exists(path)) return;
  std::string bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const std::exception& e) {
    // Unreadable is not damaged: the file may be fine, so never replace it.
    spdlog::warn(printf_text("拉曼库索引读取失败，启动为空库：%s", {e.what()}));
    index_problem_ = std::string("拉曼库索引无法读取，为免覆盖其中的条目，修改已被拒绝：") + e.what();
    return;
  }
  Json doc;
  try {
    doc = Json::parse(bytes);
    if (!doc.is_object()) throw std::runtime_error("索引顶层不是对象");
    if (!doc.contains("entries") || !doc["entries"].is_array()) throw std::runtime_error("缺少 entries 数组");
  } catch (const std::exception& e) {
    spdlog::warn(printf_text("拉曼库索引读取失败，启动为空库：%s", {e.what()}));
    // Keep the damaged index for repair by hand; the next change then starts
    // a new one instead of silently overwriting it.
    const QString index = QString::fromStdString(path);
    const QString aside = damaged_copy_name(index);
    if (QFile::rename(index, aside)) {
      spdlog::warn(printf_text("已将损坏的拉曼库索引另存为 %s", {aside.toStdString()}));
    } else {
      index_problem_ =
          "拉曼库索引 " + path + " 已损坏且无法另存，为免覆盖其中的条目，修改已被拒绝；请修复或移走该文件";
      spdlog::warn(index_problem_);
    }
    return;
  }
  for (const Json& e : doc["entries"]) {
    const std::string problem = check_entry(e);
    if (!problem.empty()) {
      spdlog::warn(printf_text("拉曼库索引跳过损坏条目 %r：%s", {element_repr(e), problem}));
      // Held as text so that save_index can write the element back; otherwise the next change
      // would erase it from the index. Its id is remembered so that allocate_id does not hand it
      // out again.
      kept_elements_.push_back(e.dump(-1, ' ', false, Json::error_handler_t::replace));
      if (e.is_object() && e.contains("id") && e["id"].is_string())
        kept_ids_.insert(e["id"].get<std::string>());
      continue;
    }
    LibraryEntry entry;
    entry.id = e["id"].get<std::string>();
    // The defaults apply to absent keys: an entry without a name shows its id, and one without a
    // weight counts as 1.
    entry.name = e.value("name", entry.id);
    entry.category = e.value("category", std::string());
    entry.laser_nm = e.value("laser_nm", 0.0);
    entry.weight = e.value("weight", 1.0);
    entry.y_offset = e.value("y_offset", 0.0);
    if (e.contains("tags") && e["tags"].is_array()) entry.tags = e["tags"].get<std::vector<std::string>>();
    entry.added_at = e.value("added_at", std::string());
    const auto it = by_id_.find(entry.id);
    if (it != by_id_.end()) {
      entries_[it->second] = std::move(entry);  // a repeated id: the later element wins
    } else {
      // The map comes first: it needs the id before the entry is moved from, and the size before
      // the push is the position the entry will get.
      by_id_.emplace(entry.id, entries_.size());
      entries_.push_back(std::move(entry));
    }
  }
}

// Every change runs under this: other programs (a second window, a script
// adding spectra) change the same files, and a change made to a stale copy
// of the index would drop their entries.
class RamanLibrary::ChangeLock {
 public:
  // Takes the lock, reloads the index, and refuses if that index must not be overwritten. Look
  // entries up only after constructing this, because the reload replaces them. If a throw follows
  // the locking, the member lock_ is still destroyed and lets go of the lock.
  explicit ChangeLock(RamanLibrary& lib) : lock_(QString::fromStdString(lib.index_path() + ".lock")) {
    // Cleared beforehand so that a code read after the failure does not stem from an earlier call.
    clear_os_error();
    if (!lock_.tryLock(kLockWaitMs)) {
      const std::string path = lib.index_path() + ".lock";
      if (lock_.error() == QLockFile::LockFailedError) {
        throw Error("拉曼库正被另一个程序修改（锁文件 " + path + "），请稍后再试");
      }
      // The lock file itself could not be made: no permission, a full disk.
      const int code = last_os_error();
      throw Error(write_failure_message(path, code ? os_error_reason(code) : "无法创建锁文件"));
    }
    lib.load_index();
    if (!lib.index_problem_.empty()) throw Error(lib.index_problem_);
  }

 private:
  QLockFile lock_;
};

// Call only while a ChangeLock is held: the whole file is replaced by what is in memory. The
// "file" value is written but not read back by load_index, as spectrum_path derives the path from
// the id.
void RamanLibrary::save_index() const {
  Json entries = Json::array();
  for (const auto& e : entries_) {
    entries.push_back(Json{{"id", e.id},
                           {"name", e.name},
                           {"category", e.category},
                           {"laser_nm", e.laser_nm},
                           {"file", "spectra/" + e.id + ".json"},
                           {"weight", e.weight},
                           {"y_offset", e.y_offset},
                           {"tags", e.tags},
                           {"added_at", e.added_at}});
  }
  // Unusable elements go after the good entries, so their place in the file may change while their
  // content is carried along.
  for (const std::string& kept : kept_elements_) entries.push_back(Json::parse(kept));
  write_file_atomic(index_path(), dump(Json{{"version", "1.0"}, {"entries", std::move(entries)}}));
}

std::vector<LibraryEntry> RamanLibrary::list_entries() const {
  return entries_;
}

std::optional<LibraryEntry> RamanLibrary::get_entry(const std::string& entry_id) const {
  const auto it = by_id_.find(entry_id);
  if (it == by_id_.end()) return std::nullopt;
  return entries_[it->second];
}

// The pointer goes into entries_ and is void after a reload, an insertion or an erasure; get_entry
// returns a copy instead.
LibraryEntry* RamanLibrary::find(const std::string& entry_id) {
  const auto it = by_id_.find(entry_id);
  return it == by_id_.end() ? nullptr : &entries_[it->second];
}

// Gives nothing for an unknown id, a missing or unreadable file, or arrays of different lengths,
// and logs the reason in every case but the first.
std::optional<LibrarySpectrum> RamanLibrary::load_spectrum(const std::string& entry_id) const {
  const auto it = by_id_.find(entry_id);
  if (it == by_id_.end()) return std::nullopt;
  const LibraryEntry& entry = entries_[it->second];
  const std::string path = spectrum_path(entry.id);
  if (!exists(path)) {
    spdlog::warn(printf_text("拉曼库谱线文件缺失：%s", {path}));
    return std::nullopt;
  }
  LibrarySpectrum spec;
  try {
    const Json j = SpectrumJsonReader(read_file_bytes(path)).read();
    if (!j.is_object()) throw std::runtime_error("谱线文件顶层不是对象");
    spec.id = entry.id;
    // The index decides the name, so a rename counts even if the spectrum file still has the old
    // one. A wavelength in the file, however, replaces that of the index.
    spec.name = entry.name;
    spec.laser_nm = entry.laser_nm;
    if (const auto l = j.find("laser_nm"); l != j.end() && !l->is_null()) {
      if (!l->is_number()) throw std::runtime_error("laser_nm 不是数值");
      spec.laser_nm = l->get<double>();
    }
    spec.shift_cm = number_array(j, "shift_cm");
    spec.intensity = number_array(j, "intensity");
    // A value that is not an array is ignored as if absent, but an array holding a non-number
    // throws and rejects the spectrum.
    if (const auto m = j.find("match_intensity"); m != j.end() && m->is_array()) {
      spec.match_intensity = number_array(j, "match_intensity");
    }
    spec.reference = optional_string(j, "reference");
    spec.notes = optional_string(j, "notes");
  } catch (const std::exception& e) {
    spdlog::warn(printf_text("拉曼库谱线读取失败 %s：%s", {path, e.what()}));
    return std::nullopt;
  }
  if (spec.shift_cm.size() != spec.intensity.size()) {
    spdlog::warn(printf_text("拉曼库谱线长度不一致：%s", {path}));
    return std::nullopt;
  }
  return spec;
}

std::optional<LibrarySpectrum> RamanLibrary::load_for_matching(const std::string& entry_id) const {
  const auto it = by_id_.find(entry_id);
  if (it == by_id_.end()) return std::nullopt;
  const LibraryEntry& entry = entries_[it->second];
  try {
    MatchArrays a = read_match_arrays(read_file_bytes(spectrum_path(entry.id)));
    LibrarySpectrum spec;
    // Name and wavelength come from the index because read_match_arrays returns arrays only.
    // reference and notes stay unset, and intensity may be empty when a stored profile was found,
    // so the result suits matching and not display.
    spec.id = entry.id;
    spec.name = entry.name;
    spec.laser_nm = entry.laser_nm;
    spec.shift_cm = std::move(a.shift_cm);
    spec.intensity = std::move(a.intensity);
    spec.match_intensity = std::move(a.match_intensity);
    return spec;
  } catch (const std::exception&) {
    // Missing, damaged or hand-edited: the general reader decides and says why.
    return load_spectrum(entry_id);
  }
}

bool RamanLibrary::id_taken(const std::string& id) const {
  // Three places can hold an id: usable entries, skipped index elements, and a spectrum file left
  // without an entry. Leaving out the last would let add_spectrum overwrite that file. The id must
  // be valid, or spectrum_path throws.
  if (by_id_.count(id) || kept_ids_.count(id)) return true;
  return exists(spectrum_path(id));
}

std::string RamanLibrary::allocate_id(const std::string& name) const {
  // Each run of other bytes becomes one underscore, the ends are trimmed and the rest is lowered:
  // "Graphite (HOPG) 532" gives "graphite_hopg_532". A name wholly in Chinese shrinks to a single
  // underscore, is trimmed to nothing and becomes "entry".
  std::string base;
  bool in_run = false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (ok) {
      base += c;
      in_run = false;
    } else if (!in_run) {
      base += '_';
      in_run = true;
    }
  }
  const size_t b = base.find_first_not_of('_');
  base = b == std::string::npos ? std::string() : base.substr(b, base.find_last_not_of('_') - b + 1);
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (base.empty()) base = "entry";

  if (!id_taken(base)) return base;
  std::string candidate = base + "_" + md5_prefix(name + "-" + now_ns_text());
  // Random digits join the time here, since the clock may not have advanced between two rounds.
  // The id found stays free only as long as the caller holds the lock.
  while (id_taken(candidate)) {
    candidate = base + "_" + md5_prefix(name + "-" + now_ns_text() + "-" + random_hex8());
  }
  return candidate;
}

LibraryEntry RamanLibrary::add_spectrum(const std::string& name, double laser_nm,
                                        std::span<const double> shift_cm, std::span<const double> intensity,
                                        const std::string& category,
                                        const std::optional<std::vector<std::string>>& tags,
                                        const std::string& reference, const std::string& notes) {
  // All input checks run before the lock, so a rejected spectrum neither waits for another program
  // nor touches a file.
  check_same_length(shift_cm.size(), intensity.size(), "shift_cm 与 intensity 长度必须一致");
  if (shift_cm.size() < 2) throw InvalidArgument("谱线长度过短（< 2 点）");
  // JSON has no NaN or infinity: such a spectrum could be written but never read back.
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(shift_cm.begin(), shift_cm.end(), finite) ||
      !std::all_of(intensity.begin(), intensity.end(), finite)) {
    throw InvalidArgument("谱线含有非有限值（NaN 或无穷大），无法入库");
  }
  const auto [mn, mx] = std::minmax_element(intensity.begin(), intensity.end());
  const double lo = *mn, range = *mx - *mn;
  if (range < 1e-12) throw InvalidArgument("谱线强度恒定（max==min），无法归一化入库");
  if (!std::isfinite(laser_nm)) throw InvalidArgument("激光波长不是有限数值，无法入库");
  std::vector<double> norm(intensity.size());
  // Stored intensities run from 0 to 1: in a spectrum from 200 to 1200 a value of 450 becomes
  // 0.25. The original scale is not kept.
  for (size_t i = 0; i < norm.size(); ++i) norm[i] = std::clamp((intensity[i] - lo) / range, 0.0, 1.0);

  ChangeLock lock(*this);
  LibraryEntry entry;
  // Must follow the lock, whose reload brings in ids that other programs have added since.
  entry.id = allocate_id(name);
  entry.name = name;
  entry.category = category;
  entry.laser_nm = laser_nm;
  entry.tags = tags.value_or(std::vector<std::string>{});
  entry.added_at = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString();

  const Json spectrum{
      {"id", entry.id},         {"name", entry.name},
      {"laser_nm", laser_nm},   {"shift_cm", std::vector<double>(shift_cm.begin(), shift_cm.end())},
      {"intensity", norm},      {"match_intensity", stored_profile(shift_cm, norm)},
      {"reference", reference}, {"notes", notes}};
  // Written before the index: if saving the index fails, a stray file remains, which id_taken
  // steers around. The other order could leave an entry without its spectrum.
  write_file_atomic(spectrum_path(entry.id), dump(spectrum));

  by_id_.emplace(entry.id, entries_.size());
  entries_.push_back(entry);
  save_index();
  return entry;
}

bool RamanLibrary::delete_entry(const std::string& entry_id) {
  ChangeLock lock(*this);
  const auto it = by_id_.find(entry_id);
  if (it == by_id_.end()) return false;
  const std::string path = spectrum_path(entry_id);
  // A file that cannot be removed is only logged and the entry still goes; the leftover file keeps
  // its id from being given out again.
  if (QFile file(QString::fromStdString(path)); file.exists() && !file.remove()) {
    spdlog::warn(printf_text("删除谱线文件失败 %s：%s", {path, file.errorString().toStdString()}));
  }
  // Copied now because clearing by_id_ invalidates the iterator.
  const size_t pos = it->second;
  entries_.erase(entries_.begin() + static_cast<long>(pos));
  // Every entry behind the erased one moves up a place, so the stored positions are rebuilt: after
  // deleting position 1 of three, the entry at 2 is found at 1.
  by_id_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) by_id_.emplace(entries_[i].id, i);
  save_index();
  return true;
}

bool RamanLibrary::set_weight(const std::string& entry_id, double weight) {
  ChangeLock lock(*this);
  LibraryEntry* e = find(entry_id);
  if (!e) return false;
  // NaN needs its own case, since std::clamp would return it unchanged. A weight of 7 becomes 5
  // and −1 becomes 0.
  e->weight = std::isnan(weight) ? 0.0 : std::clamp(weight, 0.0, 5.0);
  save_index();
  return true;
}

bool RamanLibrary::set_y_offset(const std::string& entry_id, double y_offset) {
  // A NaN would be written as null and drop the whole entry on the next load.
  if (!std::isfinite(y_offset)) throw InvalidArgument("y_offset 必须是有限数值");
  ChangeLock lock(*this);
  LibraryEntry* e = find(entry_id);
  if (!e) return false;
  e->y_offset = y_offset;
  save_index();
  return true;
}

bool RamanLibrary::rename(const std::string& entry_id, const std::string& new_name) {
  const std::string name = trim(new_name);
  // A blank name returns false, the same answer as an unknown id, before any lock is taken.
  if (name.empty()) return false;
  ChangeLock lock(*this);
  LibraryEntry* e = find(entry_id);
  if (!e) return false;
  e->name = name;
  // The id, and with it the file name, stays as it was even though it was formed from the old
  // name.
  const std::string path = spectrum_path(entry_id);
  if (exists(path)) {
    try {
      // The whole document is read and written back so that every other key survives. A failure
      // here is only logged, and the index below still gets the new name, which is the one
      // load_spectrum uses.
      Json j = Json::parse(read_file_bytes(path));
      if (!j.is_object()) throw std::runtime_error("谱线文件顶层不是对象");
      j["name"] = name;
      write_file_atomic(path, dump(j));
    } catch (const std::exception& ex) {
      spdlog::warn(printf_text("同步谱线文件 name 失败 %s：%s", {path, ex.what()}));
    }
  }
  save_index();
  return true;
}

}  // namespace bl
