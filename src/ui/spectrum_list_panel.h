// The spectrum list: snapshots and live-frozen entries, rows with tick box
// and eye, rename, delete, the live curve's eye, spectrum files, the
// information dialog and the library preview.
#pragma once

#include <QObject>
#include <QPoint>
#include <optional>
#include <vector>

#include "library/spectral_library.h"
#include "list_entry.h"

namespace bl {

class SpectrumRowWidget;
class WindowContext;

class SpectrumListPanel : public QObject {
  Q_OBJECT

 public:
  explicit SpectrumListPanel(WindowContext& ctx);

  const std::vector<ListEntry>& spectra() const { return spectra_; }
  std::vector<ListEntry>& spectra() { return spectra_; }
  bool live_visible() const;
  const std::optional<LibraryRecord>& library_preview() const;
  SpectrumRowWidget* row_widget(int row) const;
  int current_row() const;  // the list's current row when it names an entry, else -1

  // ---- entries ----
  void _take_snapshot();
  // Ctrl+Z: the list as it was before the newest list operation.
  void _undo();
  std::vector<ListEntry> _build_live_frozen_snapshots() const;
  void _drop_live_frozen();
  void _freeze_live_into_list();
  void _refresh_spectrum_list();
  void _on_spectrum_selected(int row);
  void _rename_spectrum();
  void _select_all();
  void _invert_selection();
  void _delete_selected();
  std::vector<int> _get_checked_positions() const;
  void _on_eye_toggled(int index, bool visible);
  void _toggle_live_eye();
  // Empties the list, live frozen entries included, and shows the live curves again.
  void clear_for_restart();

  // ---- library ----
  void _open_library();
  // Overlays a library record (nm against its intensities) until the next
  // preview; none removes the overlay.
  void _show_library_preview(std::optional<LibraryRecord> record);

  // ---- files (spectrum_list_files.cpp) ----
  void _open_csv();
  void _save_csv();
  void _save_selected_csv();
  void _normalize_metadata_for_save(std::vector<SpectrumData*>& entries);

  // ---- information ----
  QString device_info_text(int row) const;
  void _show_device_info_dialog();
  void _show_spectrum_context_menu(const QPoint& pos);

 private:
  std::vector<ListEntry> entries_from_live(bool live_frozen, int snapshot_no) const;
  void style_live_eye();
  void mark_off_axis();
  void save_entries(const std::vector<int>& positions, const QString& title);

  WindowContext& ctx_;
  // The entries live in the window state, which every drawing reads.
  std::vector<ListEntry>& spectra_;
  // The frozen copy a start took away, until a frame replaces it.
  std::vector<ListEntry> dropped_frozen_;
};

}  // namespace bl
