// The process-wide registry of named snapshots of multi-channel frames, as a
// class and as six plain operations on one shared instance.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bl {

/// One channel of one frame as a snapshot keeps it: the driver link's frame
/// record with the device's serial number added. (bl::SpecChannel is the
/// pipeline's record, which lives above this module.)
struct SnapshotChannel {
  int channel_id = 0;
  std::vector<double> wavelengths;  ///< nm
  std::vector<double> intensities;
  double integration_ms = 0.0;
  double timestamp = 0.0;  ///< seconds
  std::string serial_number;
};

/// A frozen frame. Records are shared: a rename or visibility change made
/// through the registry is seen by every holder of the record, so the two
/// fields that change are read through locked accessors (another thread may
/// rename while this one reads).
class SnapshotRecord {
 public:
  SnapshotRecord(int snapshot_id, std::string name,
                 std::vector<std::shared_ptr<const SnapshotChannel>> channels, double created_at);

  int snapshot_id() const { return snapshot_id_; }
  /// The channel records passed in, shared rather than copied.
  const std::vector<std::shared_ptr<const SnapshotChannel>>& channels() const { return channels_; }
  double created_at() const { return created_at_; }  ///< seconds since the epoch
  std::string name() const;
  bool visible() const;  ///< true at creation

 private:
  friend class SnapshotManager;
  const int snapshot_id_;
  const std::vector<std::shared_ptr<const SnapshotChannel>> channels_;
  const double created_at_;
  mutable std::mutex mutex_;
  std::string name_;
  bool visible_ = true;
};

using SnapshotPtr = std::shared_ptr<const SnapshotRecord>;

/// (valid, reason). A valid name is 1 to 30 characters of a-z, A-Z, 0-9,
/// CJK unified ideographs (U+4E00-U+9FFF), underscore or hyphen. Never throws;
/// a name that is not valid UTF-8 is refused with the character message.
std::pair<bool, std::string> validate_name(const std::string& name);

/// Thread-safe: every operation holds one mutex for its access to the list
/// only. Failed calls throw bl::InvalidArgument and change nothing.
class SnapshotManager {
 public:
  /// Stores the frame under a default name (local time "%Y%m%d_%H%M%S");
  /// returns its id, 1, 2, 3, ... in creation order, never reused.
  int snapshot(std::vector<std::shared_ptr<const SnapshotChannel>> channels);
  void rename_snapshot(int snapshot_id, const std::string& new_name);
  void set_visible(int snapshot_id, bool visible);
  /// All records, oldest first. The list is the caller's; the records are
  /// shared with the registry.
  std::vector<SnapshotPtr> get_all() const;
  /// Ids that are not stored are ignored.
  void delete_snapshots(const std::vector<int>& ids);
  int count() const;

 private:
  // Caller holds mutex_. Throws when the id is not stored.
  SnapshotRecord& find_locked(int snapshot_id);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SnapshotRecord>> records_;
  int next_id_ = 1;
};

/// The registry shared by the whole process, created on first use.
SnapshotManager& shared_snapshot_manager();
std::shared_ptr<SnapshotManager> shared_snapshot_manager_ptr();

// Plain forms of the operations above, on the shared registry.
int snapshot(std::vector<std::shared_ptr<const SnapshotChannel>> channels);
void rename_snapshot(int snapshot_id, const std::string& new_name);
void set_visible(int snapshot_id, bool visible);
std::vector<SnapshotPtr> get_all();
void delete_snapshots(const std::vector<int>& ids);
int snapshot_count();

}  // namespace bl
