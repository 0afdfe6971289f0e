// The stored arrays must read back exactly: every number is compared bit for
// bit with the C library's correctly rounded strtod.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "library/json_array.h"

namespace bl::library_detail {
namespace {

std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// Parses "[a, b, …]" built from the given number texts and checks each value
// against strtod; returns how many disagreed.
int mismatches(const std::vector<std::string>& numbers) {
  std::string text = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) text += (i ? ", " : "") + numbers[i];
  text += "]";
  std::vector<double> out;
  EXPECT_TRUE(parse_json_array(text, &out));
  EXPECT_EQ(out.size(), numbers.size());
  int bad = 0;
  for (std::size_t i = 0; i < numbers.size() && i < out.size(); ++i) {
    const double want = std::strtod(numbers[i].c_str(), nullptr);
    if (bits(out[i]) != bits(want)) {
      if (++bad <= 5) ADD_FAILURE() << numbers[i] << " read as " << out[i] << ", expected " << want;
    }
  }
  return bad;
}

TEST(JsonArray, WrittenDoublesReadBackBitForBit) {
  std::mt19937_64 rng(7);
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                0.2,
                                0.3,
                                1e-5,
                                123456789.0,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min(),
                                9007199254740993.0};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 200000; ++i) {
    const double v = unit(rng) * std::pow(10.0, exponent(rng));
    values.push_back(i % 2 ? v : -v);
  }
  // Measured spectra: wavelengths on a fractional grid, reflectances in 0–1.
  for (int i = 0; i < 20000; ++i) values.push_back(900.37 + i * 0.7013);
  for (int i = 0; i < 20000; ++i) values.push_back(0.2 + 0.5 * unit(rng));
  // Random bit patterns cover every magnitude.
  for (int i = 0; i < 50000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) values.push_back(v);
  }
  const std::string text = format_json_array(values);
  std::vector<double> back;
  ASSERT_TRUE(parse_json_array(text, &back));
  ASSERT_EQ(back.size(), values.size());
  int bad = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (bits(back[i]) != bits(values[i]) && ++bad <= 5) {
      ADD_FAILURE() << "value " << i << ": " << values[i] << " read back as " << back[i];
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(JsonArray, LongDecimalsRoundLikeStrtod) {
  // 16 to 19 significant digits with exponents near zero: the range the
  // extended-precision path handles, where double rounding could creep in.
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> ndigits(16, 19), point(0, 19), exp10(-30, 30);
  std::vector<std::string> numbers;
  for (int i = 0; i < 300000; ++i) {
    std::string digits;
    const int n = ndigits(rng);
    digits += static_cast<char>('1' + rng() % 9);
    for (int k = 1; k < n; ++k) digits += static_cast<char>('0' + rng() % 10);
    const int at = std::min(point(rng), n - 1) + 1;
    std::string s = digits.substr(0, at) + "." + digits.substr(at);
    if (i % 3 == 0) s += "e" + std::to_string(exp10(rng));
    if (i % 5 == 0) s = "-" + s;
    numbers.push_back(s);
  }
  // Exact half-way points between neighbouring doubles written with at most
  // 19 digits (odd 54-bit integers, halved or quartered), and their
  // neighbours one unit in the last digit away.
  for (int i = 0; i < 30000; ++i) {
    const std::uint64_t odd = ((std::uint64_t{1} << 53) + rng() % (std::uint64_t{1} << 53)) | 1u;
    const int k = static_cast<int>(rng() % 3);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*Lf", k, static_cast<long double>(odd) / (1 << k));
    numbers.push_back(buf);
    std::string up = buf, down = buf;
    up.back() = up.back() == '9' ? '8' : static_cast<char>(up.back() + 1);
    down.back() = down.back() == '0' ? '1' : static_cast<char>(down.back() - 1);
    numbers.push_back(up);
    numbers.push_back(down);
  }
  EXPECT_EQ(mismatches(numbers), 0);
}

TEST(JsonArray, AcceptsWhatOtherWritersProduceAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<double> values;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"[]", true, {}},
      {" [ ] ", true, {}},
      {"[1,2.5,\n-3e2]", true, {1.0, 2.5, -300.0}},
      {"[1.0, 2.0]", true, {1.0, 2.0}},
      {"[0.000000000000000000001234]", true, {1.234e-21}},
      {"[12345678901234567890123]", true, {1.2345678901234568e22}},
      {"[1e400, -1e400, 1e-400]", true, {inf, -inf, 0.0}},
      {"[Infinity, -Infinity]", true, {inf, -inf}},
      {"[1.0, 2.0", false, {}},
      {"1.0, 2.0]", false, {}},
      {"[1.0,, 2.0]", false, {}},
      {"[1.0 2.0]", false, {}},
      {"[1.0, \"2\"]", false, {}},
      {"[1.0, 2.0] x", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<double> out = {42.0};
    EXPECT_EQ(parse_json_array(c.text, &out), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), c.values.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(bits(out[i]), bits(c.values[i])) << i;
  }
  std::vector<double> out;
  ASSERT_TRUE(parse_json_array("[NaN, 1.0]", &out));
  EXPECT_TRUE(std::isnan(out[0]));
}

TEST(JsonArray, RepeatedTextsReadTheSameAsFreshOnes) {
  RepeatedArrayReader reader;
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) {
    // Same length, different numbers: only an exact match may be reused.
    texts.push_back("[" + std::to_string(100 + i) + ".25, 2.5, 3.5]");
  }
  std::vector<double> out, fresh;
  for (int round = 0; round < 3; ++round) {
    for (const auto& t : texts) {
      ASSERT_TRUE(reader.parse(t, &out));
      ASSERT_TRUE(parse_json_array(t, &fresh));
      EXPECT_EQ(out, fresh) << t;
    }
    // A text that fails is never remembered as good.
    EXPECT_FALSE(reader.parse("[1.0, oops]", &out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(JsonArray, SummaryGivesLengthAndEnds) {
  std::size_t n = 0;
  double first = 0, last = 0;
  ASSERT_TRUE(summarise_json_array(" [400.5, 401.0, 402.25] ", &n, &first, &last));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(first, 400.5);
  EXPECT_EQ(last, 402.25);
  EXPECT_FALSE(summarise_json_array("[400.5, 401.0", &n, &first, &last));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(std::isnan(first));
}

}  // namespace
}  // namespace bl::library_detail
