// ASDF decoding follows the character classes of JCAMP-DX 4.24/5.01: a sign
// or a digit starts a plain (AFFN/PAC) number, @A-I/a-i a squeezed one, %J-R/
// j-r a difference and S-Z/s a repeat count. An 'E' that follows a plain
// number and precedes a signed digit is read as its exponent, everything
// else as the squeezed digit 5 it stands for.
#include "exchange/jcamp_asdf.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace bl::jcamp {
namespace {

// What a token does to the ordinates: Abs sets a value, Dif adds to the one before, Dup repeats
// the last step and Missing yields NaN.
enum class Kind { Abs, Dif, Dup, Missing };

struct Token {
  Kind kind;
  double value = 0.0;  // Abs, Dif: the number; Dup: the count
};

bool is_sep(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r' || c == '\n';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The class and leading digit of a compressed character, or false.
bool compressed_class(char c, Kind& kind, int& digit) {
  if (c == '@') {
    kind = Kind::Abs;
    digit = 0;
    return true;
  }
  // Upper case carries a positive leading digit, lower case a negative one; the digits that follow
  // extend it. "B5" is 25 and "b5" is -25.
  if (c >= 'A' && c <= 'I') {
    kind = Kind::Abs;
    digit = c - 'A' + 1;
    return true;
  }
  if (c >= 'a' && c <= 'i') {
    kind = Kind::Abs;
    digit = -(c - 'a' + 1);
    return true;
  }
  if (c == '%') {
    kind = Kind::Dif;
    digit = 0;
    return true;
  }
  if (c >= 'J' && c <= 'R') {
    kind = Kind::Dif;
    digit = c - 'J' + 1;
    return true;
  }
  if (c >= 'j' && c <= 'r') {
    kind = Kind::Dif;
    digit = -(c - 'j' + 1);
    return true;
  }
  if (c >= 'S' && c <= 'Z') {
    kind = Kind::Dup;
    digit = c - 'S' + 1;
    return true;
  }
  // 'S' to 'Z' cover the leading digits 1 to 8, so the ninth needs the lower-case letter.
  if (c == 's') {
    kind = Kind::Dup;
    digit = 9;
    return true;
  }
  return false;
}

// Succeeds only if the whole text is one number, so "1.2.3" is refused. from_chars does not accept
// a leading '+', hence its removal.
bool parse_number(std::string_view text, double& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Splits a line into tokens; returns the problem, or empty.
std::string tokenize(std::string_view s, std::vector<Token>& out) {
  std::size_t i = 0;
  std::string num;
  while (i < s.size()) {
    const char c = s[i];
    if (is_sep(c)) {
      ++i;
      continue;
    }
    if (c == '?') {
      out.push_back({Kind::Missing, 0.0});
      ++i;
      continue;
    }
    Kind kind = Kind::Abs;
    int digit = 0;
    num.clear();
    if (is_digit(c) || c == '.' || c == '+' || c == '-') {
      num.push_back(c);
      ++i;
      while (i < s.size()) {
        const char d = s[i];
        if (is_digit(d) || d == '.') {
          num.push_back(d);
          // The sign is required: "12E+3" is one number, 12000, while "12E3" ends the number at 12
          // and goes on with the squeezed value 53.
          ++i;
        } else if ((d == 'E' || d == 'e') && i + 2 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-') &&
                   is_digit(s[i + 2])) {
          num.push_back('e');
          num.push_back(s[i + 1]);
          i += 2;
        } else {
          break;
        }
      }
    } else if (compressed_class(c, kind, digit)) {
      // Rebuilds ordinary decimal text from the class letter, so parse_number serves both
      // notations: 'c' followed by 45 becomes "-345".
      if (digit < 0) num.push_back('-');
      num.push_back(static_cast<char>('0' + std::abs(digit)));
      // A decimal point may continue a value or a difference but not a count: "J2.5" is a
      // difference of 12.5.
      ++i;
      while (i < s.size() && (is_digit(s[i]) || (s[i] == '.' && kind != Kind::Dup))) num.push_back(s[i++]);
    } else {
      return std::string("无法识别的字符“") + c + "”";
    }
    double v = 0.0;
    if (!parse_number(num, v) || !std::isfinite(v)) return "无法读取的数值“" + num + "”";
    out.push_back({kind, v});
  }
  return {};
}

}  // namespace

// Tokenizes the line, takes the first number as the abscissa and replays the remaining tokens into
// ordinates. On a problem `error` is set and `line` stays empty. For example "400A0KT" gives x =
// 400 and the ordinates 10, 12 and 14.
LineResult decode_line(std::string_view text, std::optional<double> previous_y, std::size_t max_points) {
  std::vector<Token> tokens;
  LineResult r;
  r.error = tokenize(text, tokens);
  if (!r.error.empty()) return r;
  if (tokens.empty()) {
    r.error = "数据行为空";
    return r;
  }
  if (tokens.front().kind != Kind::Abs) {
    r.error = "数据行应以横坐标开头";
    return r;
  }
  DecodedLine line;
  line.x = tokens.front().value;
  // `last` and `last_dif` remember what a repeat count has to repeat; `have_last` tells whether
  // there is anything to repeat.
  Kind last = Kind::Abs;
  double last_dif = 0.0;
  bool have_last = false;
  for (std::size_t k = 1; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    // Counts are exempt because they are checked below by the number of points they add, which is
    // none for a count of 1.
    if (line.y.size() >= max_points && t.kind != Kind::Dup) {
      r.error = "数据点数超出数据表的点数";
      return r;
    }
    switch (t.kind) {
      case Kind::Abs:
        line.y.push_back(t.value);
        last = Kind::Abs;
        have_last = true;
        break;
      case Kind::Missing:
        line.y.push_back(std::numeric_limits<double>::quiet_NaN());
        last = Kind::Missing;
        have_last = true;
        break;
      case Kind::Dif: {
        // The first ordinate of a line builds on the previous line, later ones on their neighbour.
        // A missing value (NaN) cannot serve as a base.
        const std::optional<double> base = line.y.empty() ? previous_y : std::optional<double>(line.y.back());
        if (!base || std::isnan(*base)) {
          r.error = "差分值之前没有可参照的纵坐标";
          return r;
        }
        line.y.push_back(*base + t.value);
        last = Kind::Dif;
        last_dif = t.value;
        have_last = true;
        break;
      }
      case Kind::Dup: {
        // Refuses a count that comes before any ordinate of this line or directly after another
        // count.
        if (!have_last) {
          r.error = "重复计数之前没有数值";
          return r;
        }
        const double n = t.value;
        if (n < 1 || n != std::floor(n)) {
          r.error = "重复计数无效";
          return r;
        }
        // The count includes the value already stored, so n - 1 points are added. Comparing as
        // doubles before the loop rejects a huge count before it is cast or any memory is used.
        if (n - 1 > static_cast<double>(max_points - std::min(max_points, line.y.size()))) {
          r.error =
              "重复计数 " + std::to_string(static_cast<long long>(std::min(n, 1e15))) + " 超出数据表的点数";
          return r;
        }
        // After a difference the repeat applies the difference again, so 12 reached by +2 and a
        // count of 3 gives 14 and 16. After a plain value the value itself is copied.
        for (long j = 1; j < static_cast<long>(n); ++j) {
          if (last == Kind::Dif)
            line.y.push_back(line.y.back() + last_dif);
          else
            line.y.push_back(line.y.back());
        }
        have_last = false;  // a count cannot repeat itself
        break;
      }
    }
  }
  // A count leaves `last` alone, so a repeated difference at the end of the line still calls for a
  // check value on the next one.
  line.ends_in_dif = last == Kind::Dif;
  r.line = std::move(line);
  return r;
}

// Values are appended as they are read, so `out` keeps those before a bad token when an error is
// returned.
std::string decode_affn_values(std::string_view text, std::vector<double>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_sep(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !is_sep(text[j])) ++j;
    const std::string_view tok = text.substr(i, j - i);
    // from_chars also accepts words such as "nan" and "inf"; the finite test refuses them, leaving
    // "?" as the one way to mark a gap.
    double v = 0.0;
    if (tok == "?")
      v = std::numeric_limits<double>::quiet_NaN();
    else if (!parse_number(tok, v) || !std::isfinite(v))
      return "无法读取的数值“" + std::string(tok) + "”";
    out.push_back(v);
    i = j;
  }
  return {};
}

namespace {

// Writes the sign and first digit as one letter and the remaining digits unchanged. With the
// squeezed letters 123 becomes "A23", -45 becomes "d5" and 0 becomes "@".
void append_compressed(std::string& out, std::int64_t v, char zero, char pos_first, char neg_first) {
  char digits[24] = {};
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit the signed type.
  const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, mag);
  (void)ec;
  const int lead = digits[0] - '0';
  if (lead == 0)
    out.push_back(zero);
  else
    out.push_back(static_cast<char>((v < 0 ? neg_first : pos_first) + lead - 1));
  out.append(digits + 1, end);
}

// 2 becomes "T", 9 becomes "s" and 12 becomes "S2".
std::string dup_text(std::size_t count) {
  std::string s = std::to_string(count);
  const int lead = s[0] - '0';
  s[0] = lead == 9 ? 's' : static_cast<char>('S' + lead - 1);
  return s;
}

}  // namespace

// Greedily packs differences into each line, merging equal ones into a repeat count. The ordinates
// 10, 12, 14, 14 give the x text followed by "A0KT%", then a line with the last x and "A4". An
// empty `y` writes nothing, and a single point gets no check line.
void encode_difdup(const std::vector<std::int64_t>& y, const std::function<std::string(std::size_t)>& x_text,
                   std::string& out) {
  constexpr std::size_t kMaxLine = 80;
  const std::size_t n = y.size();
  std::size_t start = 0;
  std::string line;
  std::string unit;
  bool ended_in_dif = false;
  while (start < n) {
    line = x_text(start);
    // The letter that starts the ordinate also ends the x text, so no separator is needed.
    append_compressed(line, y[start], '@', 'A', 'a');
    std::size_t idx = start;
    while (idx + 1 < n) {
      const std::int64_t d = y[idx + 1] - y[idx];
      // `run` counts how many successive steps share the difference `d`, the first included, which
      // matches how the reader interprets a count.
      std::size_t run = 1;
      while (idx + 1 + run < n && y[idx + 1 + run] - y[idx + run] == d) ++run;
      unit.clear();
      append_compressed(unit, d, '%', 'J', 'j');
      if (run > 1) unit += dup_text(run);
      // A difference and its count stay together: if they do not fit, `idx` is not advanced and
      // both are worked out again for the next line.
      if (line.size() + unit.size() > kMaxLine) break;
      line += unit;
      idx += run;
    }
    out += line;
    out += "\r\n";
    ended_in_dif = idx > start;
    if (idx + 1 >= n) break;
    // The next line starts at the ordinate just written, not after it; this repetition is the
    // check value the reader compares.
    start = idx;
  }
  if (ended_in_dif) {
    // The final check value, so a reader can verify the last line too.
    out += x_text(n - 1);
    append_compressed(out, y[n - 1], '@', 'A', 'a');
    out += "\r\n";
  }
}

}  // namespace bl::jcamp
