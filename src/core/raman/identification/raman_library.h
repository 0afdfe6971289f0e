// Reference Raman spectra of known substances kept as JSON files under one
// root directory: index.json with the metadata of every entry and
// spectra/<id>.json with each spectrum. Every write replaces its file
// atomically. An object is used from one thread; several programs may share
// one library: every change re-reads the index under a lock file and writes
// it back whole, so none overwrites another's entries.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace bl {

struct LibraryEntry {
  std::string id;
  std::string name;
  std::string category;
  double laser_nm = 0.0;
  double weight = 1.0;
  double y_offset = 0.0;
  std::vector<std::string> tags;
  std::string added_at;  // local date, YYYY-MM-DD
};

struct LibrarySpectrum {
  std::string id;
  std::string name;
  double laser_nm = 0.0;
  std::vector<double> shift_cm;
  std::vector<double> intensity;  // min-max normalised to 0–1 when added
  /// The spectrum as matching compares it (see match_profile), written when
  /// the entry is added; empty for entries of older libraries.
  std::vector<double> match_intensity;
  std::string reference;
  std::string notes;
};

class RamanLibrary {
 public:
  /// Opens (and creates when missing) the library under root. A damaged index
  /// gives an empty library and a warning on the log; this never throws for
  /// it. The damaged file is kept aside as index.json.damaged-<time> so the
  /// next change cannot overwrite it; when it cannot be set aside (or not
  /// read at all) every change is refused with index_problem() instead.
  explicit RamanLibrary(std::string root = default_root());

  /// data/raman_library under the current working directory.
  static std::string default_root();
  /// Lower-case ASCII letters, digits and underscores only, not empty.
  static bool is_valid_id(std::string_view id);

  const std::string& root() const { return root_; }
  std::string index_path() const;
  std::string spectrum_path(const std::string& entry_id) const;

  /// Why changes are refused, or empty when they are not.
  const std::string& index_problem() const { return index_problem_; }

  std::vector<LibraryEntry> list_entries() const;
  std::optional<LibraryEntry> get_entry(const std::string& entry_id) const;
  /// Reads the entry's spectrum file; nothing (with a warning) when it is
  /// missing or damaged, nothing silently for an unknown id.
  std::optional<LibrarySpectrum> load_spectrum(const std::string& entry_id) const;
  /// What matching compares, read faster than load_spectrum: the shift axis
  /// and the match profile (the intensity only when the file has no profile;
  /// laser_nm, reference and notes as in the index, not read). Nothing when
  /// load_spectrum gives nothing, with its warning.
  std::optional<LibrarySpectrum> load_for_matching(const std::string& entry_id) const;

  /// Normalises the intensity to 0–1, allocates an id from the name and writes
  /// the spectrum file, then the index. Throws bl::InvalidArgument for bad
  /// arrays and bl::Error when a file cannot be written.
  LibraryEntry add_spectrum(const std::string& name, double laser_nm, std::span<const double> shift_cm,
                            std::span<const double> intensity, const std::string& category = "",
                            const std::optional<std::vector<std::string>>& tags = std::nullopt,
                            const std::string& reference = "", const std::string& notes = "");
  /// Removes the entry and its spectrum file ("delete" in the Raman window).
  bool delete_entry(const std::string& entry_id);
  /// Weight clamped to 0–5.
  bool set_weight(const std::string& entry_id, double weight);
  bool set_y_offset(const std::string& entry_id, double y_offset);
  /// Trimmed, non-empty name in the index and the spectrum file; the id stays.
  bool rename(const std::string& entry_id, const std::string& new_name);

 private:
  void load_index();
  void save_index() const;
  // Takes the library's lock file, re-reads the index as it is on disk now
  // and refuses when it cannot be changed safely. Throws bl::Error.
  class ChangeLock;
  std::string allocate_id(const std::string& name) const;
  bool id_taken(const std::string& id) const;
  LibraryEntry* find(const std::string& entry_id);

  std::string root_;
  std::vector<LibraryEntry> entries_;              // library order
  std::unordered_map<std::string, size_t> by_id_;  // id → position in entries_
  // Index elements that could not be read: written back unchanged, so a
  // rewrite never drops what a person may still repair by hand.
  std::vector<std::string> kept_elements_;
  std::set<std::string> kept_ids_;
  std::string index_problem_;
};

}  // namespace bl
