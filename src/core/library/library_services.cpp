/*
 * Builds the objects that work on one library folder and keeps a single process-wide set of them.
 * The folder choice and the shared set are guarded by the same mutex, so a folder set before the
 * first use is the one opened.
 */
#include "library/library_services.h"

#include <QDir>
#include <mutex>
#include <optional>

namespace bl {

LibraryServices LibraryServices::open(const std::string& dir, int bcrypt_cost) {
  const QDir d(QString::fromStdString(dir));
  LibraryServices s;
  s.password = std::make_shared<LibraryPassword>(d.filePath("auth.json").toStdString(), bcrypt_cost);
  s.library = std::make_shared<SpectralLibrary>(d.filePath("spectra.db").toStdString(), s.password);
  s.identifier = std::make_shared<SpectrumIdentifier>(s.library);
  s.water = std::make_shared<WaterContentEstimator>();
  return s;
}

namespace {

std::mutex& services_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The folder the user chose in the settings; empty: beside the program.
std::string& chosen_dir() {
  static std::string dir;
  return dir;
}

}  // namespace

void set_default_library_dir(const std::string& dir) {
  std::lock_guard lock(services_mutex());
  chosen_dir() = dir;
}

const LibraryServices& default_library_services() {
  static std::optional<LibraryServices> services;
  std::lock_guard lock(services_mutex());
  // The lock is held while opening, so concurrent first callers wait and get the same set. If open
  // throws, the optional stays empty.
  if (!services)
    services = LibraryServices::open(chosen_dir().empty() ? default_library_dir() : chosen_dir());
  return *services;
}

}  // namespace bl
