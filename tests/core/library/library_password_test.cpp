// Administrator password: first use, unlock/lock transitions, changes and a
// damaged auth.json.
#include <gtest/gtest.h>

#include <QFile>
#include <cerrno>
#include <regex>

#include "common/atomic_file.h"
#include "common/durable_file.h"
#include "common/errors.h"
#include "common/json.h"
#include "library/library_errors.h"
#include "library_fixture.h"

namespace bl::test {
namespace {

// Reads the hash back from disk rather than through a LibraryPassword object, so the tests judge
// what was really written. A file without a string under "hash" makes the test fail here.
std::string stored_hash(const std::string& auth_path) {
  return Json::parse(read_file_bytes(auth_path)).at("hash").get<std::string>();
}

// Lets a test compare the text of an exception. E is named at the call and F is deduced. An
// exception of another type passes through and fails the test. If nothing is thrown, a failure is
// recorded and the empty string returned.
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

// SetUp has already stored kAdminPwd in auth.json and locked the object. Tests of first use
// therefore build another LibraryPassword on a path of their own.
class PasswordTest : public LibraryFixture {};

TEST_F(PasswordTest, FirstUseTakesInitialPasswordFromEnvironment) {
  const std::string auth = path("fresh/auth.json");
  QDir().mkpath(QDir(dir_.path()).filePath("fresh"));
  // Must be set before the first check on a path that has no file yet. SetUp and TearDown both
  // unset the variable, so the value does not leak into other tests of the same process.
  setenv(LibraryPassword::kInitialPasswordEnv, "from-installer", 1);
  LibraryPassword p(auth, kTestCost);
  EXPECT_FALSE(p.needs_initial_password());
  // Having a password from the environment does not unlock anything; the successful check two
  // lines below does.
  EXPECT_FALSE(p.is_authenticated());
  EXPECT_TRUE(p.verify_password("from-installer"));
  EXPECT_TRUE(p.is_authenticated());

  const std::string text = read_file_bytes(auth);
  EXPECT_EQ(text.find("from-installer"), std::string::npos) << "only the hash may be stored";
  const std::string hash = stored_hash(auth);
  // A bcrypt hash is 60 characters: 7 for "$2b$04$", 22 of salt and 31 of digest. The cost is two
  // digits with a leading zero.
  EXPECT_EQ(hash.size(), 60u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
}

// No cost is passed, so the constructor's default applies. Cost 12 means 2^12 rounds, 256 times
// the work of cost 4, which is why the other tests pass kTestCost.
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
  // With no password set up, an empty old password must not count as a match. The refusal carries
  // the same text as setup_problem(), so the user learns what is missing.
  EXPECT_EQ(message_of<PermissionError>([&] { p.change_password("", "whatever1"); }), p.setup_problem());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path("none.json")))) << "a failed check creates nothing";

  // Five characters is one below the minimum of six. The refusal must leave the object still
  // waiting for a password, or the next init_password would throw StateError.
  EXPECT_EQ(message_of<InvalidArgument>([&] { p.init_password("12345"); }), "新密码长度不能少于6位");
  p.init_password("first-pwd");
  EXPECT_TRUE(p.is_authenticated()) << "choosing the initial password unlocks";
  EXPECT_TRUE(p.setup_problem().empty());
  EXPECT_FALSE(p.needs_initial_password());
  // init_password works once; afterwards a new password has to go through change_password, which
  // asks for the old one. The last check shows that the refused call changed nothing.
  EXPECT_THROW(p.init_password("another-pwd"), StateError);
  EXPECT_TRUE(p.verify_password("first-pwd"));
}

// The steps run in order on one object, and each starts from the state and password left by the
// one before. Moving or removing a row can therefore change what later rows prove.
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
         // The row before leaves the object unlocked, so this shows that a wrong old password in
         // change_password locks just as a failed verify_password does.
         EXPECT_EQ(message_of<PermissionError>([&] { p.change_password("bad", "new-password"); }),
                   "旧密码错误，密码修改失败");
       },
       false},
      {"change to a 5-character password is refused, old one was right",
       [](auto& p) {
         // The old password is checked before the new one is judged. It was right, so the object
         // stays unlocked although the change is refused.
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
    // Names the step in a failure message, since the assertions inside the lambdas and the one
    // below are shared by the whole table.
    SCOPED_TRACE(s.what);
    s.act(*password);
    EXPECT_EQ(password->is_authenticated(), s.unlocked_after);
  }
}

TEST_F(PasswordTest, RefusedChangeKeepsTheStoredHash) {
  // Compares the whole file byte for byte. Even rehashing the same password would draw a new salt
  // and alter the bytes, so equality shows that neither refusal rewrote the file.
  const std::string before = read_file_bytes(password->auth_path());
  EXPECT_THROW(password->change_password(kAdminPwd, "12345"), InvalidArgument);
  EXPECT_THROW(password->change_password("wrong", "long-enough"), PermissionError);
  EXPECT_EQ(read_file_bytes(password->auth_path()), before);
}

TEST_F(PasswordTest, LengthCountsCharactersNotBytes) {
  // Five Chinese characters are 15 bytes but still too short.
  EXPECT_THROW(password->change_password(kAdminPwd, "密码密码密"), InvalidArgument);
  // Six characters, 18 bytes in UTF-8, just reach the minimum.
  password->change_password(kAdminPwd, "密码密码密码");
  EXPECT_TRUE(password->verify_password("密码密码密码"));
}

TEST_F(PasswordTest, EveryHashHasItsOwnSalt) {
  const std::string h1 = stored_hash(password->auth_path());
  // Changing to the same password is allowed and still hashes anew, so h1 and h2 differ only
  // through their salts.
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
  // Keeps the intact bytes so that the file can be put back after the loop.
  const std::string good = read_file_bytes(password->auth_path());
  const std::string good_hash = stored_hash(password->auth_path());
  // The last two entries keep the full length: substr(0, 4) is "$2b$" and substr(6) begins at the
  // "$" after the cost, so just the digits 04 become 03 or 17. The entry cut to 59 characters
  // lacks one character of the 60.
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
      // A cost bcrypt refuses, and one that makes each check run for many
      // seconds (31 would take days).
      "{\"hash\": \"" + good_hash.substr(0, 4) + "03" + good_hash.substr(6) + "\"}",
      "{\"hash\": \"" + good_hash.substr(0, 4) + "17" + good_hash.substr(6) + "\"}",
  };
  for (const auto& content : damaged) {
    SCOPED_TRACE(content);
    // The file is replaced under a live object, so each check has to look at the file again
    // instead of trusting what it read earlier.
    write_file_atomic(password->auth_path(), content);
    EXPECT_TRUE(password->verify_password(kAdminPwd) == false);
    EXPECT_FALSE(password->is_authenticated());
    EXPECT_NE(password->setup_problem().find("已损坏"), std::string::npos) << password->setup_problem();
    EXPECT_THROW(password->change_password(kAdminPwd, "new-password"), PermissionError);
    EXPECT_FALSE(password->needs_initial_password()) << "a damaged file is not replaced silently";
    EXPECT_THROW(password->init_password("new-password"), StateError);
  }
  // Restoring the bytes is enough: the same object accepts the password again, so no damaged state
  // sticks to it.
  write_file_atomic(password->auth_path(), good);
  EXPECT_TRUE(password->verify_password(kAdminPwd));

  // Removing the file recreates it from the installation's initial password.
  write_file_atomic(password->auth_path(), "garbage");
  QFile::remove(QString::fromStdString(password->auth_path()));
  setenv(LibraryPassword::kInitialPasswordEnv, "reinstalled", 1);
  EXPECT_TRUE(password->verify_password("reinstalled"));
}

// bcrypt compares at most 72 bytes and stops at a NUL byte: such a password
// would be checked only in part, so it is refused when set, and a text that
// no password can be never unlocks.
TEST_F(PasswordTest, PasswordsBcryptWouldCheckOnlyInPartAreRefused) {
  const std::string max72(72, 'a');
  // The NUL case gives its length, 6 + 1 + 3 = 10, because a string built from the bare literal
  // would end at the NUL and become the valid password "pwpwpw".
  const std::pair<std::string, std::string> refused[] = {
      {max72 + "b", "72字节"},
      {"密码密码密码密码密码密码密码密码密码密码密码密码密", "72字节"},  // 25 characters, 75 bytes
      {std::string("pwpwpw\0zzz", 10), "空字符"},
  };
  for (const auto& [pwd_text, why] : refused) {
    const std::string& pwd = pwd_text;  // clang 14 lambdas cannot capture structured bindings
    SCOPED_TRACE(pwd.size());
    // Read again in each pass; an unchanged hash together with the successful check below shows
    // that the refused password left the old one in force.
    const std::string before = stored_hash(password->auth_path());
    const std::string msg = message_of<InvalidArgument>([&] { password->change_password(kAdminPwd, pwd); });
    EXPECT_NE(msg.find(why), std::string::npos) << msg;
    EXPECT_EQ(stored_hash(password->auth_path()), before);
    EXPECT_TRUE(password->verify_password(kAdminPwd));

    // The refusal must not leave a file behind, which also lets each pass use the same path for
    // first use.
    LibraryPassword fresh(path("fresh_auth.json"), kTestCost);
    EXPECT_THROW(fresh.init_password(pwd), InvalidArgument);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path("fresh_auth.json"))));
  }

  // 72 bytes are fine, and the 73rd byte of an attempt is not ignored.
  password->change_password(kAdminPwd, max72);
  EXPECT_TRUE(password->verify_password(max72));
  // The first 72 bytes match the stored password, so bcrypt alone would accept this attempt. The
  // length has to be checked before hashing.
  EXPECT_FALSE(password->verify_password(max72 + "b"));
  EXPECT_FALSE(password->is_authenticated());
  password->verify_password(max72);
  password->change_password(max72, "pwpwpw");
  // Up to its NUL this attempt equals the stored password, so a comparison that stops there would
  // unlock.
  EXPECT_FALSE(password->verify_password(std::string("pwpwpw\0zzz", 10)));
  EXPECT_TRUE(password->verify_password("pwpwpw"));

  // The installation's initial password follows the same rule.
  setenv(LibraryPassword::kInitialPasswordEnv, (max72 + "b").c_str(), 1);
  LibraryPassword from_env(path("env_auth.json"), kTestCost);
  // Tries the 72 bytes that a silent cut of the 73-byte initial password would have left. It has
  // to fail, with the reason given by setup_problem().
  EXPECT_FALSE(from_env.verify_password(max72));
  EXPECT_NE(from_env.setup_problem().find("72字节"), std::string::npos) << from_env.setup_problem();
}

TEST_F(PasswordTest, AuthFileIsReadableByItsOwnerOnly) {
  const auto others =
      QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther;
  const QString auth = QString::fromStdString(password->auth_path());
  // The mask leaves a nonzero value if even one of the four group or other bits is set.
  EXPECT_FALSE(QFile(auth).permissions() & others);
  // A file left world-readable by an older version is tightened by the next change.
  QFile(auth).setPermissions(QFile(auth).permissions() | QFileDevice::ReadOther | QFileDevice::ReadGroup);
  password->change_password(kAdminPwd, "another-pwd");
  EXPECT_FALSE(QFile(auth).permissions() & others);
}

// "密码已修改。" on a full disk left an empty auth.json, after which every
// command failed; the old password must survive a failed write.
TEST_F(PasswordTest, FullDiskKeepsTheOldPassword) {
  // The hook returns an errno value to make a write fail and 0 to let it go on. It matches just
  // the auth file and the Write stage, so no other file is disturbed.
  set_write_fault_hook([&](const std::string& p, WriteStage stage, std::int64_t, std::size_t) {
    return p == password->auth_path() && stage == WriteStage::Write ? ENOSPC : 0;
  });
  const std::string msg = message_of<Error>([&] { password->change_password(kAdminPwd, "new-password"); });
  // Removed before the assertions: the hook refers to this fixture's password object and must not
  // outlive the test.
  set_write_fault_hook({});
  EXPECT_EQ(msg, "无法写入文件 " + password->auth_path() + "：磁盘空间不足");
  EXPECT_TRUE(password->verify_password(kAdminPwd));
  EXPECT_FALSE(password->verify_password("new-password"));
}

}  // namespace
}  // namespace bl::test
