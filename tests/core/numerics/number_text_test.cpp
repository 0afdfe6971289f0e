// Number texts against Python's repr() and C-locale printf (see
// gen_number_text_fixtures.py), and their independence of the process locale.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "numerics/number_text.h"

namespace {

const nlohmann::json& fixtures() {
  static const nlohmann::json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/number_text_fixtures.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

double from_bits(const std::string& hex) {
  return std::bit_cast<double>(std::stoull(hex, nullptr, 16));
}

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

TEST(NumberText, MatchesPythonReprAndCPrintf) {
  expect_fixture_texts();
}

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

namespace {

// The JSON text of a double reads back as the same bits, and equals the JSON
// library's own text wherever that is already the shortest (Grisu2 is
// shortest in nearly every case; where it is not, ours is shorter).
TEST(JsonNumber, RoundTripsAndMatchesTheJsonLibrary) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                1500.0,
                                0.1,
                                0.00012,
                                1e-05,
                                1.5e+20,
                                1e15,
                                1e16,
                                123456789012345.0,
                                1234567890123456.0,
                                65535.0,
                                0.0001,
                                1e-4,
                                9.999e-5,
                                5e-324,
                                1.7976931348623157e308,
                                2.2250738585072014e-308,
                                1234.5678,
                                1e100,
                                1e-100};
  // Whole numbers on both sides of the switch to exponents.
  for (const double v : {999999999999999.0, -999999999999999.0, 1e15 - 0.125, 1e15 + 1.0, -1e15,
                         9007199254740992.0, -65535.0, 4294967296.0})
    values.push_back(v);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const double v = std::bit_cast<double>(x);
    if (std::isfinite(v)) values.push_back(v);
    values.push_back(static_cast<double>(x % 1000000) / 8.0);  // counts and typical wavelengths
    values.push_back(static_cast<double>(x % 100000000) * 1e-6);
    values.push_back(1.7977e9 + static_cast<double>(x % 1000000000) * 1e-6);  // time stamps in seconds
    values.push_back(static_cast<double>(x % 65536));                         // raw detector counts
    values.push_back(-static_cast<double>(x % 2000000000000000ull));
  }
  size_t nearer = 0;
  for (const double v : values) {
    std::string ours;
    bl::append_json_number(ours, v);
    const std::string theirs = nlohmann::json(v).dump();
    const double back = std::strtod(ours.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << ours;
    ASSERT_LE(ours.size(), theirs.size()) << theirs;
    if (ours.size() < theirs.size() || ours == theirs) continue;
    // Same length, other last digit: ours is the one nearest the value.
    const long double exact = v;
    ASSERT_LE(std::fabs(std::strtold(ours.c_str(), nullptr) - exact),
              std::fabs(std::strtold(theirs.c_str(), nullptr) - exact))
        << ours << " " << theirs;
    ++nearer;
  }
  // Rare: only where both need all 17 digits.
  EXPECT_LT(nearer, values.size() / 1000);
  for (const double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string ours;
    bl::append_json_number(ours, v);
    EXPECT_EQ(ours, "null");
  }
}

// A whole spectrum written at once reads as the same numbers one by one,
// after whatever the string already held.
TEST(JsonNumber, ArraysHoldTheNumbersTexts) {
  const std::vector<std::vector<double>> cases = {
      {},
      {1.0},
      {0.0, -0.0, NAN, 1e-05, -1.7976931348623157e308, 65535.0, 0.1, 123.456},
      std::vector<double>(1000, -2.2250738585072014e-308),  // the longest texts
      std::vector<double>(1000, -0.00012345678901234567)};
  for (const auto& values : cases) {
    std::string expected = "x=[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) expected += ',';
      bl::append_json_number(expected, values[i]);
    }
    expected += ']';
    std::string got = "x=";
    bl::append_json_array(got, values);
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
