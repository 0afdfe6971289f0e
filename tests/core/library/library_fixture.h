// A library in a fresh temporary folder. Hashing uses bcrypt cost 4 so the
// suite stays fast; the program itself always hashes with cost 12.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string>

#include "library/library_manager.h"
#include "library/spectral_library.h"

namespace bl::test {

constexpr int kTestCost = 4;
inline const std::string kAdminPwd = "secret-123";

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    unsetenv(LibraryPassword::kInitialPasswordEnv);
    password = std::make_shared<LibraryPassword>(path("auth.json"), kTestCost);
    password->init_password(kAdminPwd);
    password->lock();
    library = std::make_shared<SpectralLibrary>(path("spectra.db"), password);
  }
  void TearDown() override { unsetenv(LibraryPassword::kInitialPasswordEnv); }

  std::string path(const char* name) const { return QDir(dir_.path()).filePath(name).toStdString(); }

  void unlock() { ASSERT_TRUE(password->verify_password(kAdminPwd)); }

  // A record on a regular grid: wl = start, start + step, …; values from f(i).
  template <class F>
  static LibraryRecord make_record(std::string id, std::string crop, double water, double start, double step,
                                   int n, F f) {
    LibraryRecord r;
    r.record_id = std::move(id);
    r.crop_type = std::move(crop);
    r.water_pct = water;
    for (int i = 0; i < n; ++i) {
      r.wl.push_back(start + step * i);
      r.reflectance.push_back(f(i));
    }
    return r;
  }
  static LibraryRecord flat_record(std::string id, std::string crop, double water) {
    return make_record(std::move(id), std::move(crop), water, 400.0, 10.0, 11, [](int) { return 0.5; });
  }

  QTemporaryDir dir_;
  std::shared_ptr<LibraryPassword> password;
  std::shared_ptr<SpectralLibrary> library;
};

}  // namespace bl::test
