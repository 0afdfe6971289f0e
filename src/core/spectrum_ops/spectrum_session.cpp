/*
 * Keeps a list of named snapshots of spectrum channels that several threads can add to, rename,
 * hide, list and delete. A snapshot gets its id and a time-based name from the manager, and later
 * calls find it by that id. The manager's mutex guards the list, while each record's own mutex
 * guards its name and visibility, because readers hold records without the manager's lock. Where
 * both are needed, the manager's is taken first. The free functions at the end work on one manager
 * shared by the whole process.
 */
#include "spectrum_session.h"

#include <QDateTime>
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/errors.h"

namespace bl {

namespace {

// Counted in code points, not bytes: 30 Chinese characters fit although they take 90 bytes in
// UTF-8.
constexpr std::size_t MAX_NAME_CHARS = 30;

// Code points of a UTF-8 text; nullopt when it is not valid UTF-8 (a name
// from a file or a plug-in can be anything).
std::optional<std::vector<char32_t>> decode_utf8(const std::string& text) {
  // The lead byte tells how many bytes follow and supplies the top bits; each following byte adds
  // six more. For E4 B8 AD the value grows from 0x4 to 0x138 to 0x4E2D.
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07;
    } else {
      // Reached by a continuation byte in lead position (0x80 to 0xBF) and by 0xF8 and above.
      return std::nullopt;
    }
    // Must come before the loop, which reads up to p[extra]; a text cut off inside a character is
    // refused here.
    if (end - p <= extra) return std::nullopt;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms and surrogates would let a refused character through
    // under another spelling.
    static constexpr char32_t min_for_extra[] = {0, 0x80, 0x800, 0x10000};
    // The bytes C0 AF, for example, decode to 0x2F, below the 0x80 that a two-byte form must
    // reach.
    if (cp < min_for_extra[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    p += extra + 1;
  }
  return out;
}

// Underscore and hyphen are accepted besides letters, digits and CJK
// ideographs: the default names carry an underscore, and the refusal message
// names both as allowed.
bool allowed_char(char32_t c) {
  // Spaces, dots, accented letters and full-width forms are all refused.
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         (c >= 0x4E00 && c <= 0x9FFF) || c == U'_' || c == U'-';
}

}  // namespace

// The reason is empty exactly when the name is valid. Length is tested before the characters, so a
// name that is both too long and badly spelled gets the length message.
std::pair<bool, std::string> validate_name(const std::string& name) {
  if (name.empty()) return {false, "名称不能为空"};
  const auto chars = decode_utf8(name);
  if (!chars) return {false, "名称只能包含中文、字母、数字、下划线或连字符"};
  if (chars->size() > MAX_NAME_CHARS) {
    return {false, "名称过长（最多30字符，当前" + std::to_string(chars->size()) + "字符）"};
  }
  if (!std::all_of(chars->begin(), chars->end(), allowed_char)) {
    return {false, "名称只能包含中文、字母、数字、下划线或连字符"};
  }
  return {true, {}};
}

SnapshotRecord::SnapshotRecord(int snapshot_id, std::string name,
                               std::vector<std::shared_ptr<const SnapshotChannel>> channels,
                               double created_at)
    : snapshot_id_(snapshot_id),
      channels_(std::move(channels)),
      created_at_(created_at),
      name_(std::move(name)) {}

// Returns a copy made under the lock, as a rename may replace the text at any moment.
std::string SnapshotRecord::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

bool SnapshotRecord::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

int SnapshotManager::snapshot(std::vector<std::shared_ptr<const SnapshotChannel>> channels) {
  // Time and name outside the lock: formatting must not hold up other threads.
  const QDateTime now = QDateTime::currentDateTime();
  const double created_at = static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0;
  // Two snapshots within the same second get the same name; only the id tells them apart.
  std::string name = now.toString("yyyyMMdd_HHmmss").toStdString();
  std::lock_guard lock(mutex_);
  // Taken under the lock so that simultaneous snapshots cannot receive the same id.
  const int id = next_id_++;
  records_.push_back(std::make_shared<SnapshotRecord>(id, std::move(name), std::move(channels), created_at));
  return id;
}

// The caller must hold mutex_ and keep it while using the reference, since a deletion could
// otherwise free the record. An unknown id throws, so callers change nothing in that case.
SnapshotRecord& SnapshotManager::find_locked(int snapshot_id) {
  for (const auto& record : records_) {
    if (record->snapshot_id_ == snapshot_id) return *record;
  }
  throw InvalidArgument("快照 ID " + std::to_string(snapshot_id) + " 不存在");
}

void SnapshotManager::rename_snapshot(int snapshot_id, const std::string& new_name) {
  const auto [valid, reason] = validate_name(new_name);
  if (!valid) throw InvalidArgument("快照重命名失败：" + reason);
  std::lock_guard lock(mutex_);
  SnapshotRecord& record = find_locked(snapshot_id);
  // The list lock alone is not enough: holders of a pointer from get_all read the name under the
  // record's mutex only.
  std::lock_guard record_lock(record.mutex_);
  record.name_ = new_name;
}

void SnapshotManager::set_visible(int snapshot_id, bool visible) {
  std::lock_guard lock(mutex_);
  SnapshotRecord& record = find_locked(snapshot_id);
  std::lock_guard record_lock(record.mutex_);
  record.visible_ = visible;
}

// The list is a copy but the records are shared: later renames show through it, and a record
// deleted meanwhile lives on until its last holder lets go.
std::vector<SnapshotPtr> SnapshotManager::get_all() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

// Ids that are unknown or given twice do no harm, as the records are matched against a set.
void SnapshotManager::delete_snapshots(const std::vector<int>& ids) {
  const std::unordered_set<int> doomed(ids.begin(), ids.end());
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [&](const auto& record) { return doomed.count(record->snapshot_id_) > 0; });
}

int SnapshotManager::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(records_.size());
}

std::shared_ptr<SnapshotManager> shared_snapshot_manager_ptr() {
  // Created on first use (thread-safe static); never destroyed before a
  // caller holding the pointer lets go of it.
  static const std::shared_ptr<SnapshotManager> shared = std::make_shared<SnapshotManager>();
  return shared;
}

SnapshotManager& shared_snapshot_manager() {
  // The reference outlives the temporary pointer because the static inside the called function
  // keeps its own share.
  return *shared_snapshot_manager_ptr();
}

// Ids given and taken by these functions belong to the shared manager and mean nothing to a
// separately created one.
int snapshot(std::vector<std::shared_ptr<const SnapshotChannel>> channels) {
  return shared_snapshot_manager().snapshot(std::move(channels));
}
void rename_snapshot(int snapshot_id, const std::string& new_name) {
  shared_snapshot_manager().rename_snapshot(snapshot_id, new_name);
}
void set_visible(int snapshot_id, bool visible) {
  shared_snapshot_manager().set_visible(snapshot_id, visible);
}
std::vector<SnapshotPtr> get_all() {
  return shared_snapshot_manager().get_all();
}
void delete_snapshots(const std::vector<int>& ids) {
  shared_snapshot_manager().delete_snapshots(ids);
}
int snapshot_count() {
  return shared_snapshot_manager().count();
}

}  // namespace bl
