#include "common/platform_crypt.h"

#include <QtGlobal>
// libxcrypt: the system's library on Linux, built from the same sources
// on Windows.
#include <crypt.h>

#include <cstring>
#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace bl {

void wipe_secret(void* p, std::size_t size) {
#ifdef Q_OS_WIN
  SecureZeroMemory(p, size);
#else
  explicit_bzero(p, size);
#endif
}

namespace {

// crypt_data is about 32 KiB: kept off the stack and wiped afterwards, since
// it held the password.
struct CryptBuffer {
  CryptBuffer() : data(std::make_unique<crypt_data>()) {}
  ~CryptBuffer() { wipe_secret(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

std::string hash_with(const std::string& phrase, const char* setting) {
  CryptBuffer buf;
  const char* out = crypt_rn(phrase.c_str(), setting, buf.data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

std::string bcrypt_new_hash(const std::string& phrase, int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random-bytes argument makes libxcrypt draw the salt from the OS.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) ==
      nullptr)
    return {};
  return hash_with(phrase, setting);
}

std::string bcrypt_rehash(const std::string& phrase, const std::string& stored) {
  return hash_with(phrase, stored.c_str());
}

}  // namespace bl
