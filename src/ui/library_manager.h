// LibraryManagerDialog: browse the spectral library and, with the
// administrator password, import the main window's current spectrum, delete
// records, change weights and change the password.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>
#include <vector>

#include "library/spectral_library.h"
#include "spectrum_ops/spectrum_io.h"

namespace Ui {
class LibraryManagerDialog;
}

namespace bl {
class LibraryPassword;
}

class LibraryManagerDialog : public QDialog {
  Q_OBJECT

 public:
  // `current` is the spectrum Import stores (none: Import explains that one
  // must be selected first). Without `library` the program's own library
  // folder is used; opening it may throw bl::Error.
  explicit LibraryManagerDialog(QWidget* parent = nullptr,
                                std::optional<bl::SpectrumData> current = std::nullopt,
                                std::shared_ptr<bl::SpectralLibrary> library = nullptr);
  ~LibraryManagerDialog() override;

  void set_current_spectrum(std::optional<bl::SpectrumData> current);
  const std::optional<bl::SpectrumData>& current_spectrum() const { return current_; }

  // After the dialog has closed: the record chosen with Preview, with its
  // wavelengths (wl) and intensities (reflectance); none otherwise.
  std::optional<bl::LibraryRecord> selected_preview() const;

 private:
  void _load_library();
  void _on_add();
  void _on_delete();
  void _on_set_weight();
  void _on_change_pwd();
  void _on_preview();
  // The current spectrum against the library (best matches listed, the
  // best selected), and its water content; both shown in text_analysis.
  void _on_identify();
  void _on_estimate_water();
  bool _ask_password();
  bool _choose_initial_password();
  const bl::LibraryListing* _selected() const;

  std::unique_ptr<Ui::LibraryManagerDialog> ui;
  std::shared_ptr<bl::SpectralLibrary> library_;
  std::shared_ptr<bl::LibraryPassword> password_;
  std::optional<bl::SpectrumData> current_;
  std::vector<bl::LibraryListing> records_;
  std::optional<bl::LibraryRecord> preview_;
};
