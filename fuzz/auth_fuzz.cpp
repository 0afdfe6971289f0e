// auth.json from arbitrary bytes: the password check never throws and never
// unlocks with a wrong password; a hash whose bcrypt cost lies outside 4–16
// counts as a damaged file (a cost of 31 would make one check run for days).
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_support.h"
#include "library/library_manager.h"

using bl::fuzz::check;

namespace {

// The cost of a well-formed bcrypt hash, or -1.
int bcrypt_cost(const bl::Json& doc) {
  if (!doc.is_object() || !doc.contains("hash") || !doc["hash"].is_string()) return -1;
  static const std::regex re(R"(^\$2[abxy]\$(\d\d)\$[./A-Za-z0-9]{53}$)");
  std::smatch m;
  const std::string& hash = doc["hash"].get_ref<const std::string&>();
  return std::regex_match(hash, m, re) ? std::stoi(m[1].str()) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bl::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = bl::fuzz::write_file(bl::fuzz::in_scratch("auth.json"), bytes);
  const bl::Json doc = bl::Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  const int cost = bcrypt_cost(doc);

  bl::LibraryPassword pw(path, 4);
  const std::string problem = pw.setup_problem();
  if (cost < 0) check(!problem.empty(), "a file without a bcrypt hash counts as set up");
  if (cost >= 0 && (cost < 4 || cost > 16))
    check(!problem.empty(), "a bcrypt cost outside 4-16 was accepted");
  check(!pw.needs_initial_password(), "an existing file asks for an initial password");
  if (!problem.empty() || cost > 6) return 0;  // higher costs only slow the search down
  check(!pw.verify_password("not the password"), "a wrong password unlocked the library");
  check(!pw.is_authenticated(), "a failed check left the library unlocked");
  check(!pw.verify_password(std::string("fuzz-password\0x", 15)), "a password with a NUL byte unlocked");
  return 0;
}
