/*
 * Guards library changes with a bcrypt hash kept in a JSON file and an unlocked flag kept in
 * memory. Password checks go through load_hash, which reads the file afresh each time, creates it
 * from the environment variable when it does not exist, and reports an unusable hash as an empty
 * string with a reason. verify_password sets the flag to the outcome of each check, and
 * change_password relies on it before writing a new hash. The mutex covers the flag alone; file
 * access and hashing run outside it.
 */
#include "library/library_manager.h"

#include <spdlog/spdlog.h>
#include <QFileInfo>
#include <cstdlib>
#include <memory>
#include <regex>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/platform_crypt.h"
#include "library/library_errors.h"

namespace bl {

namespace {

const char* const kWrongOldPassword = "旧密码错误，密码修改失败";
const char* const kShortPassword = "新密码长度不能少于6位";
const char* const kNotSetUp =
    "尚未设置谱线库管理密码：请在谱线库管理窗口中设置初始密码，"
    "或运行 brightlane-cli library init-password";

// The work factors a stored hash may carry: below 4 bcrypt refuses, and
// each step above doubles the time of a check (31 would take days).
constexpr int kMinCost = 4, kMaxCost = 16;

// Accepts texts such as "$2b$12$" followed by 53 characters, 60 in all. The fixed layout is what
// lets bcrypt_cost read positions 4 and 5 directly.
bool is_bcrypt_hash(const std::string& h) {
  static const std::regex re(R"(^\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53}$)");
  return std::regex_match(h, re);
}

// The cost of a text that is_bcrypt_hash accepted.
int bcrypt_cost(const std::string& h) {
  return (h[4] - '0') * 10 + (h[5] - '0');
}

// Compares without an early exit so the time taken says nothing about
// where the two texts differ.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool bcrypt_matches(std::string_view pwd, const std::string& hash) {
  if (!is_bcrypt_hash(hash)) return false;
  if (bcrypt_cost(hash) < kMinCost || bcrypt_cost(hash) > kMaxCost) return false;
  // A bcrypt text carries its cost and salt at the front, so hashing the candidate with those
  // settings reproduces the whole stored text when the password is right. The cost limits are
  // checked first because this call does the slow work.
  const std::string out = bcrypt_rehash(std::string(pwd), hash);
  return !out.empty() && equal_constant_time(out, hash);
}

// No stored password can be such a text, and bcrypt would compare only its start.
bool can_be_password(std::string_view pwd) {
  return pwd.size() <= LibraryPassword::kMaxPasswordBytes && pwd.find('\0') == std::string_view::npos;
}

std::string env_initial_password() {
  const char* v = std::getenv(LibraryPassword::kInitialPasswordEnv);
  return v ? std::string(v) : std::string();
}

std::string damaged_message(const std::string& path, const std::string& why) {
  return "密码文件 " + path + " 已损坏（" + why +
         "），所有密码验证都将失败；请修复或删除该文件后重新设置密码";
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx and are not counted: "密码12" is 8 bytes but 4
    // characters.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string new_password_problem(std::string_view pwd) {
  if (utf8_length(pwd) < static_cast<std::size_t>(LibraryPassword::kMinPasswordLength)) return kShortPassword;
  if (pwd.find('\0') != std::string_view::npos) return "新密码不能包含空字符（NUL）";
  // Counts bytes, unlike the minimum above: 24 Chinese characters make exactly 72 bytes and pass,
  // 25 make 75 and are refused.
  if (pwd.size() > LibraryPassword::kMaxPasswordBytes) {
    return "新密码不能超过72字节（UTF-8 编码，一个汉字占3字节），否则超出部分不会被校验";
  }
  return {};
}

LibraryPassword::LibraryPassword(std::string auth_path, int bcrypt_cost)
    : auth_path_(std::move(auth_path)), cost_(bcrypt_cost) {}

std::string LibraryPassword::make_hash(std::string_view pwd) const {
  std::string hash = bcrypt_new_hash(std::string(pwd), cost_);
  // Stops a failed hash from ever reaching write_hash and replacing a working one.
  if (hash.empty()) throw Error("无法计算密码哈希");
  return hash;
}

void LibraryPassword::write_hash(const std::string& hash) const {
  Json doc = Json::object();
  doc["hash"] = hash;
  // Atomic replacement: a failed write leaves the previous hash in place.
  // Only the owner may read the hash: it can be attacked offline.
  write_file_atomic(auth_path_, doc.dump(2) + "\n", FileAccess::OwnerOnly);
}

// Although const, this may create the password file. Callers take an empty result as "no usable
// hash", so every failure path, exceptions from reading or writing included, has to end in one.
std::string LibraryPassword::load_hash(std::string* problem) const {
  if (!QFileInfo::exists(QString::fromStdString(auth_path_))) {
    const std::string initial = env_initial_password();
    if (initial.empty()) {
      *problem = kNotSetUp;
      return {};
    }
    // The environment password must meet the same rules as a typed one; otherwise the file could
    // hold a hash that can_be_password never lets anyone match.
    if (const std::string bad = new_password_problem(initial); !bad.empty()) {
      *problem = std::string("环境变量 ") + kInitialPasswordEnv + " 中的初始密码不可用：" + bad;
      return {};
    }
    try {
      const std::string hash = make_hash(initial);
      write_hash(hash);
      return hash;
    } catch (const std::exception& e) {
      *problem = std::string("无法创建密码文件：") + e.what();
      return {};
    }
  }
  std::string bytes;
  try {
    bytes = read_file_bytes(auth_path_);
  } catch (const std::exception& e) {
    *problem = e.what();
    return {};
  }
  // With exceptions off, malformed text yields a discarded value, which the next check turns into
  // a message.
  const Json doc = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    *problem = damaged_message(auth_path_, "不是有效的 JSON 对象");
    return {};
  }
  const auto it = doc.find("hash");
  if (it == doc.end() || !it->is_string()) {
    *problem = damaged_message(auth_path_, "缺少 hash");
    return {};
  }
  std::string hash = it->get<std::string>();
  if (!is_bcrypt_hash(hash)) {
    *problem = damaged_message(auth_path_, "hash 格式无效");
    return {};
  }
  // Must follow the format check, since bcrypt_cost assumes two digits at fixed positions.
  if (const int cost = bcrypt_cost(hash); cost < kMinCost || cost > kMaxCost) {
    *problem = damaged_message(auth_path_, "bcrypt 代价 " + std::to_string(cost) + " 超出 4～16");
    return {};
  }
  return hash;
}

void LibraryPassword::set_flag(bool value) {
  std::lock_guard lock(mutex_);
  unlocked_ = value;
}

bool LibraryPassword::verify_password(std::string_view pwd) {
  bool ok = false;
  try {
    std::string problem;
    const std::string hash = load_hash(&problem);
    // The order matters: a text that cannot be a password, or a missing hash, ends the test before
    // any bcrypt work.
    ok = can_be_password(pwd) && !hash.empty() && bcrypt_matches(pwd, hash);
  } catch (const std::exception& e) {
    // A password that cannot be checked unlocks nothing; the cause is logged.
    spdlog::warn("密码校验失败：{}", e.what());
    ok = false;
  }
  // Placed after the try block so that a check that failed with an exception also locks the
  // library.
  set_flag(ok);
  return ok;
}

void LibraryPassword::change_password(std::string_view old_pwd, std::string_view new_pwd) {
  std::string problem;
  // Loaded first only to tell a missing or damaged hash from a wrong old password. If this call
  // creates the file from the environment, old_pwd is then compared with that initial password.
  if (load_hash(&problem).empty()) {
    set_flag(false);
    throw PermissionError(problem);
  }
  if (!verify_password(old_pwd)) throw PermissionError(kWrongOldPassword);
  // Comes after the old password is verified, so a refused new password leaves the library
  // unlocked and the stored hash unchanged.
  if (const std::string bad = new_password_problem(new_pwd); !bad.empty()) throw InvalidArgument(bad);
  write_hash(make_hash(new_pwd));
}

bool LibraryPassword::is_authenticated() const {
  std::lock_guard lock(mutex_);
  return unlocked_;
}

void LibraryPassword::lock() {
  set_flag(false);
}

std::string LibraryPassword::setup_problem() const {
  std::string problem;
  // An exception may carry an empty text; the fallback keeps an empty return reserved for a usable
  // hash.
  if (load_hash(&problem).empty() && problem.empty()) problem = kNotSetUp;
  return problem;
}

bool LibraryPassword::needs_initial_password() const {
  // Only looks and creates nothing, unlike setup_problem. An environment password that breaks the
  // rules still counts as supplied here, and setup_problem reports what is wrong with it.
  return !QFileInfo::exists(QString::fromStdString(auth_path_)) && env_initial_password().empty();
}

void LibraryPassword::init_password(std::string_view pwd) {
  // Tests existence, not validity: a damaged file also blocks setup until it is repaired or
  // removed.
  if (QFileInfo::exists(QString::fromStdString(auth_path_))) {
    throw StateError("谱线库管理密码已设置，请使用修改密码功能");
  }
  if (const std::string bad = new_password_problem(pwd); !bad.empty()) throw InvalidArgument(bad);
  write_hash(make_hash(pwd));
  // Reached only once the hash is on disk; if hashing or writing throws, the flag keeps its
  // earlier value.
  set_flag(true);
}

}  // namespace bl
