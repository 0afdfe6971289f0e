// The administrator password of the spectral library: a bcrypt hash in
// auth.json and the unlocked flag that guards every change to the library.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace bl {

/// Administrator password of the spectral library.
///
/// The password is stored only as a bcrypt hash (`$2b$`, cost 12, fresh salt)
/// under the key "hash" of `auth.json`. A successful `verify_password` unlocks
/// the library for the rest of the run; a failed one locks it again.
///
/// There is no built-in password. When `auth.json` does not exist it is
/// created from the environment variable `BRIGHTLANE_LIBRARY_PASSWORD`; without
/// it the administrator chooses the initial password with `init_password`
/// (library manager dialog, `brightlane-cli library init-password`). Until a
/// hash exists, and while `auth.json` is damaged, every check fails and
/// `setup_problem()` says why.
class LibraryPassword {
 public:
  static constexpr int kBcryptCost = 12;
  static constexpr const char* kInitialPasswordEnv = "BRIGHTLANE_LIBRARY_PASSWORD";
  static constexpr int kMinPasswordLength = 6;
  /// bcrypt reads at most 72 bytes and stops at a NUL byte: a longer
  /// password, or one with a NUL, would be checked only in part.
  static constexpr std::size_t kMaxPasswordBytes = 72;

  /// `auth_path` is the full path of auth.json. `bcrypt_cost` exists only so
  /// the test suite can hash with a low cost and stay fast; the application
  /// always uses kBcryptCost.
  explicit LibraryPassword(std::string auth_path, int bcrypt_cost = kBcryptCost);

  /// Checks the UTF-8 bytes of `pwd` against the stored hash and sets the
  /// unlocked flag to the outcome. Never throws: any problem is a mismatch.
  /// A text that no password can be (over 72 bytes, a NUL byte) never
  /// matches, although bcrypt alone would accept its first part.
  bool verify_password(std::string_view pwd);

  /// Replaces the password. Throws PermissionError "旧密码错误，密码修改失败"
  /// (library locked), InvalidArgument "新密码长度不能少于6位", or
  /// InvalidArgument for over 72 bytes or a NUL byte (library stays unlocked), PermissionError with
  /// setup_problem() when no usable hash exists, or Error when auth.json cannot be written (the old file is
  /// kept).
  void change_password(std::string_view old_pwd, std::string_view new_pwd);

  bool is_authenticated() const;
  void lock();

  /// Empty when a usable hash exists (creating auth.json from the environment
  /// first if needed); otherwise the message that explains why every check fails.
  std::string setup_problem() const;

  /// True when no auth.json exists and the environment supplies no initial
  /// password, so the administrator has to choose one.
  bool needs_initial_password() const;

  /// First-use setup: hashes `pwd` into a new auth.json and unlocks the
  /// library. Throws StateError when auth.json already exists and
  /// InvalidArgument for a password that is too short, over 72 bytes or holds
  /// a NUL byte. auth.json is readable by its owner only.
  void init_password(std::string_view pwd);

  const std::string& auth_path() const { return auth_path_; }

 private:
  // Stored hash, or empty with *problem set.
  std::string load_hash(std::string* problem) const;
  std::string make_hash(std::string_view pwd) const;
  void write_hash(const std::string& hash) const;
  void set_flag(bool value);

  std::string auth_path_;
  int cost_;
  mutable std::mutex mutex_;  // guards unlocked_
  bool unlocked_ = false;
};

/// Number of characters (code points) of a UTF-8 text, as the length rule counts them.
std::size_t utf8_length(std::string_view text);

/// Why `pwd` cannot become the password (too short, over 72 bytes, a NUL
/// byte), or empty when it can.
std::string new_password_problem(std::string_view pwd);

}  // namespace bl
