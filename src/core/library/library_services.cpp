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

const LibraryServices& default_library_services() {
  static std::mutex mutex;
  static std::optional<LibraryServices> services;
  std::lock_guard lock(mutex);
  if (!services) services = LibraryServices::open(default_library_dir());
  return *services;
}

}  // namespace bl
