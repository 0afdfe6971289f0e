// Number texts against Python's repr() and C-locale printf (see
// gen_number_text_fixtures.py), and their independence of the process locale.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include "numerics/number_text.h"

namespace {

const nlohmann::json& fixtures() {
  static const nlohmann::json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/number_text_fixtures.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

double from_bits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

void expect_fixture_texts() {
  ASSERT_GT(fixtures().size(), 200u);
  for (const auto& c : fixtures()) {
    const double v = from_bits(c["bits"]);
    SCOPED_TRACE(c["repr"].get<std::string>());
    EXPECT_EQ(bl::format_repr(v), c["repr"].get<std::string>());
    if (!c.contains("f0")) continue;
    EXPECT_EQ(bl::format_fixed(v, 0), c["f0"].get<std::string>());
    EXPECT_EQ(bl::format_fixed(v, 2), c["f2"].get<std::string>());
    EXPECT_EQ(bl::format_fixed(v, 4), c["f4"].get<std::string>());
    EXPECT_EQ(bl::format_exp(v, 4), c["e4"].get<std::string>());
  }
}

TEST(NumberText, MatchesPythonReprAndCPrintf) { expect_fixture_texts(); }

TEST(NumberText, IgnoresTheProcessLocale) {
  // Qt programs adopt the user's locale at start-up; a decimal comma there must
  // not reach messages or files.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_ALL, name)) {
      switched = true;
      break;
    }
  }
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
  expect_fixture_texts();
  std::setlocale(LC_ALL, before.c_str());
}

TEST(NumberText, WidestValuesStillFit) {
  EXPECT_EQ(bl::format_fixed(-1.7976931348623157e308, 4).size(), 309u + 1 + 5);
  EXPECT_EQ(bl::format_fixed(INFINITY, 2), "inf");
  EXPECT_EQ(bl::format_fixed(-INFINITY, 0), "-inf");
  EXPECT_EQ(bl::format_exp(NAN, 4), "nan");
}

}  // namespace
