// Administrator password: first use, unlock/lock transitions, changes and a
// damaged auth.json.
#include <gtest/gtest.h>

#include <QFile>
#include <regex>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json.h"
#include "library/library_errors.h"
#include "library_fixture.h"

namespace bl::test {
namespace {

std::string stored_hash(const std::string& auth_path) {
  return Json::parse(read_file_bytes(auth_path)).at("hash").get<std::string>();
}

template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected exception was not thrown";
  return {};
}

class PasswordTest : public LibraryFixture {};

TEST_F(PasswordTest, FirstUseTakesInitialPasswordFromEnvironment) {
  const std::string auth = path("fresh/auth.json");
  QDir().mkpath(QDir(dir_.path()).filePath("fresh"));
  setenv(LibraryPassword::kInitialPasswordEnv, "from-installer", 1);
  LibraryPassword p(auth, kTestCost);
  EXPECT_FALSE(p.needs_initial_password());
  EXPECT_FALSE(p.is_authenticated());
  EXPECT_TRUE(p.verify_password("from-installer"));
  EXPECT_TRUE(p.is_authenticated());

  const std::string text = read_file_bytes(auth);
  EXPECT_EQ(text.find("from-installer"), std::string::npos) << "only the hash may be stored";
  const std::string hash = stored_hash(auth);
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
}

TEST_F(PasswordTest, ProgramHashesWithCost12) {
  LibraryPassword p(path("prod_auth.json"));
  p.init_password("production-pwd");
  EXPECT_EQ(stored_hash(path("prod_auth.json")).rfind("$2b$12$", 0), 0u);
  EXPECT_TRUE(p.verify_password("production-pwd"));
}

TEST_F(PasswordTest, WithoutInitialPasswordEveryCheckFailsUntilSetUp) {
  LibraryPassword p(path("none.json"), kTestCost);
  EXPECT_TRUE(p.needs_initial_password());
  EXPECT_FALSE(p.verify_password(""));
  EXPECT_FALSE(p.verify_password(kAdminPwd));
  EXPECT_NE(p.setup_problem().find("尚未设置谱线库管理密码"), std::string::npos);
  EXPECT_EQ(message_of<PermissionError>([&] { p.change_password("", "whatever1"); }), p.setup_problem());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path("none.json")))) << "a failed check creates nothing";

  EXPECT_EQ(message_of<InvalidArgument>([&] { p.init_password("12345"); }), "新密码长度不能少于6位");
  p.init_password("first-pwd");
  EXPECT_TRUE(p.is_authenticated()) << "choosing the initial password unlocks";
  EXPECT_TRUE(p.setup_problem().empty());
  EXPECT_FALSE(p.needs_initial_password());
  EXPECT_THROW(p.init_password("another-pwd"), StateError);
  EXPECT_TRUE(p.verify_password("first-pwd"));
}

TEST_F(PasswordTest, UnlockedFlagFollowsEveryCheck) {
  struct Step {
    const char* what;
    std::function<void(LibraryPassword&)> act;
    bool unlocked_after;
  };
  const std::vector<Step> steps = {
      {"right password", [](auto& p) { EXPECT_TRUE(p.verify_password(kAdminPwd)); }, true},
      {"right again", [](auto& p) { EXPECT_TRUE(p.verify_password(kAdminPwd)); }, true},
      {"wrong password locks", [](auto& p) { EXPECT_FALSE(p.verify_password("nope")); }, false},
      {"right unlocks", [](auto& p) { EXPECT_TRUE(p.verify_password(kAdminPwd)); }, true},
      {"lock", [](auto& p) { p.lock(); }, false},
      {"empty password", [](auto& p) { EXPECT_FALSE(p.verify_password("")); }, false},
      {"prefix of the password", [](auto& p) { EXPECT_FALSE(p.verify_password("secret-12")); }, false},
      {"right unlocks", [](auto& p) { EXPECT_TRUE(p.verify_password(kAdminPwd)); }, true},
      {"change with wrong old password locks",
       [](auto& p) {
         EXPECT_EQ(message_of<PermissionError>([&] { p.change_password("bad", "new-password"); }),
                   "旧密码错误，密码修改失败");
       },
       false},
      {"change to a 5-character password is refused, old one was right",
       [](auto& p) {
         EXPECT_EQ(message_of<InvalidArgument>([&] { p.change_password(kAdminPwd, "12345"); }),
                   "新密码长度不能少于6位");
       },
       true},
      {"old password still valid", [](auto& p) { EXPECT_TRUE(p.verify_password(kAdminPwd)); }, true},
      {"change", [](auto& p) { p.change_password(kAdminPwd, "new-password"); }, true},
      {"old password no longer unlocks", [](auto& p) { EXPECT_FALSE(p.verify_password(kAdminPwd)); }, false},
      {"new password unlocks", [](auto& p) { EXPECT_TRUE(p.verify_password("new-password")); }, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(*password);
    EXPECT_EQ(password->is_authenticated(), s.unlocked_after);
  }
}

TEST_F(PasswordTest, RefusedChangeKeepsTheStoredHash) {
  const std::string before = read_file_bytes(password->auth_path());
  EXPECT_THROW(password->change_password(kAdminPwd, "12345"), InvalidArgument);
  EXPECT_THROW(password->change_password("wrong", "long-enough"), PermissionError);
  EXPECT_EQ(read_file_bytes(password->auth_path()), before);
}

TEST_F(PasswordTest, LengthCountsCharactersNotBytes) {
  // Five Chinese characters are 15 bytes but still too short.
  EXPECT_THROW(password->change_password(kAdminPwd, "密码密码密"), InvalidArgument);
  password->change_password(kAdminPwd, "密码密码密码");
  EXPECT_TRUE(password->verify_password("密码密码密码"));
}

TEST_F(PasswordTest, EveryHashHasItsOwnSalt) {
  const std::string h1 = stored_hash(password->auth_path());
  password->change_password(kAdminPwd, kAdminPwd);
  const std::string h2 = stored_hash(password->auth_path());
  LibraryPassword other(path("other.json"), kTestCost);
  other.init_password(kAdminPwd);
  const std::string h3 = stored_hash(path("other.json"));
  EXPECT_NE(h1, h2);
  EXPECT_NE(h1, h3);
  EXPECT_NE(h2, h3);
  EXPECT_TRUE(password->verify_password(kAdminPwd));
}

TEST_F(PasswordTest, DamagedFileFailsEveryCheckUntilRepaired) {
  const std::string good = read_file_bytes(password->auth_path());
  const std::string good_hash = stored_hash(password->auth_path());
  const std::vector<std::string> damaged = {
      "",
      "not json",
      "[]",
      "{}",
      R"({"hash": 5})",
      R"({"hash": "$2b$04$tooshort"})",
      R"({"hash": "plain-text-password"})",
      "{\"hash\": \"" + good_hash.substr(0, 59) + "\"}",
      good.substr(0, good.size() / 2),
  };
  for (const auto& content : damaged) {
    SCOPED_TRACE(content);
    write_file_atomic(password->auth_path(), content);
    EXPECT_TRUE(password->verify_password(kAdminPwd) == false);
    EXPECT_FALSE(password->is_authenticated());
    EXPECT_NE(password->setup_problem().find("已损坏"), std::string::npos) << password->setup_problem();
    EXPECT_THROW(password->change_password(kAdminPwd, "new-password"), PermissionError);
    EXPECT_FALSE(password->needs_initial_password()) << "a damaged file is not replaced silently";
    EXPECT_THROW(password->init_password("new-password"), StateError);
  }
  write_file_atomic(password->auth_path(), good);
  EXPECT_TRUE(password->verify_password(kAdminPwd));

  // Removing the file recreates it from the installation's initial password.
  write_file_atomic(password->auth_path(), "garbage");
  QFile::remove(QString::fromStdString(password->auth_path()));
  setenv(LibraryPassword::kInitialPasswordEnv, "reinstalled", 1);
  EXPECT_TRUE(password->verify_password("reinstalled"));
}

}  // namespace
}  // namespace bl::test
