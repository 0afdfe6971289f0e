// The four library services of one library folder, built together so they
// share one password object (and so one unlocked flag).
#pragma once

#include <memory>
#include <string>

#include "library/identification.h"
#include "library/library_manager.h"
#include "library/spectral_library.h"
#include "library/water_content_estimator.h"

namespace bl {

struct LibraryServices {
  std::shared_ptr<LibraryPassword> password;       ///< module `library_manager`
  std::shared_ptr<SpectralLibrary> library;        ///< module `spectral_library`
  std::shared_ptr<SpectrumIdentifier> identifier;  ///< module `spectrum_identifier`
  std::shared_ptr<WaterContentEstimator> water;    ///< module `water_estimator`

  /// Opens spectra.db and auth.json in `dir` (created when missing).
  /// Throws Error when the database cannot be opened or upgraded.
  static LibraryServices open(const std::string& dir, int bcrypt_cost = LibraryPassword::kBcryptCost);
};

/// The folder default_library_services() opens instead of the one beside the
/// program (the user's setting). Takes effect only before the first opening.
void set_default_library_dir(const std::string& dir);

/// The services of the program's own library folder (default_library_dir()),
/// opened on first use and shared by the whole process. A failed opening is
/// retried on the next call.
const LibraryServices& default_library_services();

}  // namespace bl
