/*
 * Turns digits into Chinese words by running a fixed list of regular expression rules over the
 * text, each rule working on the result of the one before. The order is part of the behaviour:
 * dates, times, money, percentages and fractions come first, and the plain decimal and integer
 * rules take whatever digits remain. Rule outputs are built from three ways of reading: digit by
 * digit, as a whole number, or as a decimal. The rule table is compiled once, on first use, and
 * shared by later calls.
 */
#include "TTS/Mandarin/MandarinNumberNormalizer.h"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "TTS/Shared/KokoroAneError.h"
#include "foundation/RegularExpression.h"
#include "foundation/Unicode.h"

namespace drovan::MandarinNumberNormalizer {

namespace {

constexpr std::array<std::string_view, 10> kDigits = {"零", "一", "二", "三", "四",
                                                      "五", "六", "七", "八", "九"};
constexpr std::array<std::string_view, 4> kGroupUnits = {"", "万", "亿", "兆"};

// Reads digit by digit, as years and fractions need: "2024" becomes 二零二四. ICU supplies the digit
// value, so decimal digits of other scripts are read too; other characters are copied.
std::string readDigits(std::string_view digits) {
  std::string out;
  for (char32_t scalar : foundation::unicodeScalars(digits)) {
    const int value = u_charDigitValue(static_cast<UChar32>(scalar));
    if (value >= 0 && value <= 9) {
      out += kDigits[static_cast<std::size_t>(value)];
    } else {
      out += foundation::utf8String(std::u32string(1, scalar));
    }
  }
  return out;
}

// Gives nothing for empty text, for any character other than 0 to 9, signs included, and for
// values that overflow 64 bits; callers choose their own fallback.
std::optional<std::int64_t> parseAscii(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Reads one group of four digits, 1 to 9999, without its unit. A gap is voiced by a single 零: 1005
// gives 一千零五 and 1050 gives 一千零五十.
std::string readGroup(int g, bool leading) {
  const int thousands = g / 1000;
  const int hundreds = g / 100 % 10;
  const int tens = g / 10 % 10;
  const int ones = g % 10;
  std::string out;
  if (g >= 1000) out += std::string(kDigits[thousands]) + "千";
  if (hundreds > 0) {
    out += std::string(kDigits[hundreds]) + "百";
  } else if (g >= 1000 && tens > 0) {
    out += "零";
  }
  if (tens > 0) {
    // The shorter 十 is used only when the number starts with it: 15 is 十五, but 100015 is 十万零一十五.
    if (tens == 1 && g < 100 && leading) {
      out += "十";
    } else {
      out += std::string(kDigits[tens]) + "十";
    }
  }
  if (ones > 0) {
    if (tens == 0 && g >= 100) out += "零";
    out += kDigits[ones];
  }
  return out;
}

std::string readInteger(std::int64_t n) {
  if (n == 0) return "零";
  // Four groups of four digits are all that kGroupUnits can name; from 10^16 on a fifth group
  // would index past it, so such numbers are read digit by digit.
  if (n >= 10'000'000'000'000'000LL) return readDigits(std::to_string(n));
  std::vector<int> groups;  // least significant first
  for (std::int64_t rest = n; rest > 0; rest /= 10000) groups.push_back(int(rest % 10000));
  std::string out;
  bool written = false;
  for (std::size_t i = groups.size(); i-- > 0;) {
    const int g = groups[i];
    // An empty group is dropped together with its unit: 100000005 splits into 1, 0 and 5 and reads
    // 一亿零五.
    if (g == 0) continue;
    if (written && g < 1000) out += "零";
    out += readGroup(g, !written);
    out += kGroupUnits[i];
    written = true;
  }
  return out;
}

std::string readIntegerText(std::string_view digits) {
  auto value = parseAscii(digits);
  return value ? readInteger(*value) : std::string(digits);
}

std::string readDecimal(std::string_view text) {
  const std::size_t dot = text.find('.');
  // Without a dot, find returns npos and substr takes the whole text as the integer part.
  const std::string_view integerPart = text.substr(0, dot);
  auto value = parseAscii(integerPart);
  std::string out = value ? readInteger(*value) : readDigits(integerPart);
  if (dot == std::string_view::npos) return out;
  std::string_view fraction = text.substr(dot + 1);
  while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
  // Trailing zeros are already stripped down to one digit, so "3.00" reads 三 and "3.50" reads 三点五,
  // while "3.05" keeps its inner zero as 三点零五.
  if (fraction.empty() || fraction == "0") return out;
  return out + "点" + readDigits(fraction);
}

using Output = std::function<std::string(const foundation::RegularExpression::Match&)>;

struct Rule {
  foundation::RegularExpression pattern;
  Output output;
};

foundation::RegularExpression compiled(std::string_view pattern) {
  try {
    return foundation::RegularExpression(pattern);
  } catch (const foundation::RegularExpressionError&) {
    throw KokoroAneError::inputProcessingFailed("MandarinNumberNormalizer: invalid regex " +
                                                std::string(pattern));
  }
}

const std::vector<Rule>& rules() {
  using M = foundation::RegularExpression::Match;
  // Initialization of a local static is thread-safe, so concurrent first calls build the table
  // once.
  static const std::vector<Rule> table = [] {
    // Groups are numbered from 1 as in the pattern, while groupTexts holds the first group at
    // index 0.
    auto g = [](const M& m, std::size_t i) -> const std::string& { return m.groupTexts[i - 1]; };
    std::vector<Rule> list;
    auto add = [&list](std::string_view pattern, Output output) {
      list.push_back({compiled(pattern), std::move(output)});
    };
    auto fullDate = [g](const M& m) {
      return readDigits(g(m, 1)) + "年" + readIntegerText(g(m, 2)) + "月" +
             readIntegerText(g(m, 3)) + "日";
    };
    // Has to precede the shorter year rules: they would consume the year and leave 号 standing,
    // where this one writes 日 for both endings.
    add(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", fullDate);
    add(R"((\d{4})年(\d{1,2})月)",
        [g](const M& m) { return readDigits(g(m, 1)) + "年" + readIntegerText(g(m, 2)) + "月"; });
    // Must run before the fraction rule, which would otherwise take "2024/5" out of "2024/5/3".
    add(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", fullDate);
    add(R"((\d{4})年)", [g](const M& m) { return readDigits(g(m, 1)) + "年"; });
    // Seconds come first, since the shorter clock rule would match "12:30" in "12:30:45" and
    // strand the rest.
    add(R"((\d{1,2}):(\d{2}):(\d{2}))", [g](const M& m) {
      return readIntegerText(g(m, 1)) + "点" + readIntegerText(g(m, 2)) + "分" +
             readIntegerText(g(m, 3)) + "秒";
    });
    add(R"((\d{1,2}):(\d{2}))", [g](const M& m) {
      return readIntegerText(g(m, 1)) + "点" + readIntegerText(g(m, 2)) + "分";
    });
    // The sign precedes the amount but its word follows: "¥12.50" becomes 十二点五元. The currency
    // rules need the digits still in place, so they come before the plain number rules.
    add(R"([¥￥](\d+(?:\.\d+)?))", [g](const M& m) { return readDecimal(g(m, 1)) + "元"; });
    add(R"(\$(\d+(?:\.\d+)?))", [g](const M& m) { return readDecimal(g(m, 1)) + "美元"; });
    add(R"(€(\d+(?:\.\d+)?))", [g](const M& m) { return readDecimal(g(m, 1)) + "欧元"; });
    add(R"(£(\d+(?:\.\d+)?))", [g](const M& m) { return readDecimal(g(m, 1)) + "英镑"; });
    add(R"((\d+(?:\.\d+)?)%)", [g](const M& m) { return "百分之" + readDecimal(g(m, 1)); });
    // Chinese names the denominator first, hence the swapped groups: "3/4" becomes 四分之三.
    add(R"((\d+)/(\d+))",
        [g](const M& m) { return readIntegerText(g(m, 2)) + "分之" + readIntegerText(g(m, 1)); });
    // Comes before the integer rule, which would turn "3.14" into 三.十四.
    add(R"(\d+\.\d+)", [](const M& m) { return readDecimal(m.text); });
    add(R"(\d+)", [](const M& m) { return readIntegerText(m.text); });
    return list;
  }();
  return table;
}

std::string applyRule(const Rule& rule, const std::string& text) {
  const auto matches = rule.pattern.matches(text);
  if (matches.empty()) return text;
  std::string out;
  std::size_t kept = 0;
  // Copies the text between matches unchanged and relies on the matches being in order and not
  // overlapping. Offsets refer to the input text, so the result is built apart from it.
  for (const auto& match : matches) {
    out.append(text, kept, match.range.offset - kept);
    out += rule.output(match);
    kept = match.range.offset + match.range.length;
  }
  out.append(text, kept, std::string::npos);
  return out;
}

}  // namespace

std::string normalize(std::string_view text) {
  // Matches are searched in the lossy decoding, so byte offsets refer to that text.
  std::string current = foundation::decodeUtf8Lossy(text);
  for (const Rule& rule : rules()) current = applyRule(rule, current);
  return current;
}

}  // namespace drovan::MandarinNumberNormalizer
