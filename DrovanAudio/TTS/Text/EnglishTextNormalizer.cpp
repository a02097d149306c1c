/*
 * Rewrites numbers in English text as words, and holds the word tests that the phonemizer uses for
 * abbreviations. normalizeEnglishText() first replaces Roman numerals used as markers, then asks
 * the NeMo library, and turns to the rules here when the library gives nothing or changes nothing.
 * The rules run one after another over the whole text, each finding its matches by a shared
 * pattern and reading them through SayAsInterpreter. A reading that still holds digits is refused,
 * and its match stays as written.
 */
#include "TTS/Text/EnglishTextNormalizer.h"

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "TTS/Text/SayAsInterpreter.h"
#include "TTS/Text/TextCharacters.h"
#include "foundation/RegularExpression.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using foundation::RegularExpression;
using Rule = std::function<std::optional<std::string>(const std::vector<std::string>& groups)>;

// Compiled once, at the first call of shared(), and then only read. The number patterns refuse a
// letter, digit, point, comma or colon just before them, so a match cannot begin in the middle of
// a longer number.
struct Patterns {
  RegularExpression parenthesizedNumeral, listMarkerNumeral, numeralValidity;
  RegularExpression clockTime, decade, decimal, ordinal, leadingZeros, year, integer;

  static const Patterns& shared() {
    static const Patterns patterns;
    return patterns;
  }

 private:
  static RegularExpression lineAnchored(const char* pattern) {
    RegularExpression::Options options;
    // Lets ^ match at the start of each line, so that markers on later lines of a list are found
    // too.
    options.anchorsMatchLines = true;
    return RegularExpression(pattern, options);
  }
  // The last lookahead of several patterns keeps grouped numbers whole: in "1,000" the integer
  // pattern rejects "1" because ",0" follows and "000" because a comma precedes it. Rules read the
  // groups by position, so a new capture group shifts their indexes.
  Patterns()
      : parenthesizedNumeral(R"((?<!\p{L})\(([ivx]{1,7}|[IVX]{1,7})\)(?![\p{L}0-9]))"),
        listMarkerNumeral(lineAnchored(
            R"((^[ \t]*|[;:,.]\s)([ivx]{1,7}|[IVX]{1,7})(\)(?![\p{L}0-9])|\.(?=\s)))")),
        numeralValidity(R"(^(X{0,3})(IX|IV|V?I{0,3})$)"),
        clockTime(
            R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))"),
        decade(R"((?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))"),
        decimal(R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"),
        ordinal(R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))"),
        leadingZeros(R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"),
        year(R"((?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9]))"),
        integer(R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))") {}
};

// Every match found first, then rewritten from the last to the first so that the offsets of
// the earlier ones stay valid; a rule that gives nothing leaves its match as it is.
std::string replaceMatches(const std::string& text, const RegularExpression& pattern,
                           const Rule& rule) {
  auto matches = pattern.matches(text);
  std::string result = text;
  for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
    // groupTexts holds the capture groups alone: index 0 is the first group of the pattern, not
    // the whole match.
    if (auto replacement = rule(match->groupTexts)) {
      result.replace(match->range.offset, match->range.length, *replacement);
    }
  }
  return result;
}

bool containsNumber(const std::string& text) {
  for (const auto& character : foundation::graphemeClusters(text)) {
    if (TextCharacters::isNumber(character)) return true;
  }
  return false;
}

// The say-as reading with hyphens made spaces; nothing when digits survived.
std::optional<std::string> spoken(const std::string& content, const char* interpretAs) {
  std::string words = SayAsInterpreter::interpret(content, interpretAs);
  for (char& c : words) {
    if (c == '-') c = ' ';
  }
  if (containsNumber(words)) return std::nullopt;
  return words;
}

// Reads numerals up to 39 and gives 0 for a malformed one such as "IIX". "xiv" is matched as
// "XIV": one X gives 10 and the units "IV" give 4, so the value is 14.
int numeralValue(const std::string& numeral) {
  const auto match = Patterns::shared().numeralValidity.firstMatch(foundation::uppercased(numeral));
  if (!match) return 0;
  static const std::array<const char*, 10> units = {"",  "I",  "II",  "III",  "IV",
                                                    "V", "VI", "VII", "VIII", "IX"};
  int value = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (match->groupTexts[1] == units[i]) value = static_cast<int>(i);
  }
  return value + 10 * static_cast<int>(match->groupTexts[0].size());
}

// Counts the valid numerals of both kinds before changing any, because a numeral with companions,
// as in "(i) … (ii)", is taken for a list marker, while a lone one must pass a stricter test.
std::string romanNumeralPass(const std::string& text) {
  const auto& patterns = Patterns::shared();
  int counting = 0;
  for (const auto& match : patterns.parenthesizedNumeral.matches(text)) {
    counting += numeralValue(match.groupTexts[0]) > 0;
  }
  for (const auto& match : patterns.listMarkerNumeral.matches(text)) {
    counting += numeralValue(match.groupTexts[1]) > 0;
  }
  if (counting == 0) return text;

  auto words = [&](const std::string& numeral) -> std::optional<std::string> {
    if (counting == 1) {
      // A lone v, x or IV is more likely a letter or a name than a list marker.
      const bool lowerCase = numeral == foundation::lowercased(numeral);
      const bool onlyX = numeral.find_first_not_of('x') == std::string::npos;
      // Alone, "i", "ii" and "iv" pass, while "v", "xx" and "IV" are left as they are.
      if (!lowerCase || !(numeral == "i" || (numeral.size() >= 2 && !onlyX))) return std::nullopt;
    }
    const int value = numeralValue(numeral);
    // The search patterns accept any mix of i, v and x, so a malformed numeral can get this far
    // and is left alone.
    if (value <= 0) return std::nullopt;
    return spoken(std::to_string(value), "cardinal");
  };
  std::string result = replaceMatches(text, patterns.parenthesizedNumeral, [&](const auto& groups) {
    auto spokenNumeral = words(groups[0]);
    if (!spokenNumeral) return std::optional<std::string>();
    return std::optional<std::string>("(" + *spokenNumeral + ")");
  });
  // Works on the text from the first replacement, with the count taken before it. Groups 0 and 2
  // put back the line start or punctuation and the closing mark, which are part of the match.
  return replaceMatches(result, patterns.listMarkerNumeral, [&](const auto& groups) {
    auto spokenNumeral = words(groups[1]);
    if (!spokenNumeral) return std::optional<std::string>();
    return std::optional<std::string>(groups[0] + *spokenNumeral + groups[2]);
  });
}

std::optional<std::string> clockTime(const std::vector<std::string>& groups) {
  auto time = spoken(groups[0] + ":" + groups[1], "time");
  if (!time) return std::nullopt;
  // The pattern captures just the first letter of am or pm; the two letters are written apart so
  // that they are read by name.
  return *time + (foundation::lowercased(groups[2]) == "p" ? " p m" : " a m");
}

std::optional<std::string> decade(const std::vector<std::string>& groups) {
  const std::string& digits = groups[0];
  long long value = 0;
  // Leaves "1985s", which does not end in 0, and "00s", whose value is 0.
  if (digits.back() != '0' || !TextCharacters::parseInteger(digits, value) || value == 0) {
    return std::nullopt;
  }
  auto words = spoken(digits, digits.size() == 4 ? "year" : "cardinal");
  if (!words || words->empty()) return std::nullopt;
  // Forms the plural of the last word: "ninety" becomes "nineties". An apostrophe before the
  // digits belongs to the match and disappears with it.
  if (words->back() == 'y') return words->substr(0, words->size() - 1) + "ies";
  return *words + "s";
}

// The fraction is read digit by digit, so "3.14" does not end in "fourteen". If either half has no
// reading, the whole number stays.
std::optional<std::string> decimal(const std::vector<std::string>& groups) {
  auto whole = spoken(groups[0], "cardinal");
  auto fraction = spoken(groups[1], "digits");
  if (!whole || !fraction) return std::nullopt;
  return *whole + " point " + *fraction;
}

std::optional<std::string> ordinal(const std::vector<std::string>& groups) {
  long long n = 0;
  if (!TextCharacters::parseInteger(groups[0], n)) return std::nullopt;
  // 11, 12 and 13 take "th" in any hundred: 112 % 100 is 12, so "112th" is accepted. 21 gives 21 %
  // 10 = 1 and needs "st"; a wrong suffix, as in "21th", leaves the text alone.
  const long long lastTwo = n % 100;
  std::string expected = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    switch (n % 10) {
      case 1:
        expected = "st";
        break;
      case 2:
        expected = "nd";
        break;
      case 3:
        expected = "rd";
        break;
      default:
        break;
    }
  }
  if (foundation::lowercased(groups[1]) != expected) return std::nullopt;
  return spoken(groups[0], "ordinal");
}

std::optional<std::string> year(const std::vector<std::string>& groups) {
  long long value = 0;
  // Four digits outside 1000 to 2099 are left to the integer rule, so "2500" is read as a plain
  // number.
  if (!TextCharacters::parseInteger(groups[0], value) || value < 1000 || value > 2099) {
    return std::nullopt;
  }
  return spoken(groups[0], "year");
}

// Narrow rules run before general ones: "1999" must meet the year rule and "007" the leading-zero
// rule before the integer rule, which would match both. Replacements hold no digits, so a later
// rule does not match them again.
std::string fallbackRules(std::string text) {
  const auto& patterns = Patterns::shared();
  text = replaceMatches(text, patterns.clockTime, clockTime);
  text = replaceMatches(text, patterns.decade, decade);
  text = replaceMatches(text, patterns.decimal, decimal);
  text = replaceMatches(text, patterns.ordinal, ordinal);
  text = replaceMatches(text, patterns.leadingZeros,
                        [](const auto& groups) { return spoken(groups[0], "digits"); });
  text = replaceMatches(text, patterns.year, year);
  return replaceMatches(text, patterns.integer,
                        [](const auto& groups) { return spoken(groups[0], "cardinal"); });
}

}  // namespace

std::string normalizeEnglishText(std::string_view text) {
  return normalizeEnglishText(text, NemoTextNormalizer::Library::fst());
}

std::string normalizeEnglishText(std::string_view input,
                                 const NemoTextNormalizer::Library& library) {
  // Roman numerals are replaced ahead of both paths, so the library and the rules see the same
  // text.
  const std::string text = romanNumeralPass(foundation::decodeUtf8Lossy(input));
  auto normalized =
      NemoTextNormalizer::libraryNormalize(text, NemoTextNormalizer::Language::english, library);
  // An unchanged result counts as no result, so the rules still get their turn; once the library
  // has changed something, they do not run.
  if (normalized && *normalized != text) return *normalized;
  return fallbackRules(text);
}

// Accepts two to five ASCII capitals: "NASA" passes, while "A", "U.S." and "Ab" do not. The size
// test also turns away accented capitals, which take more than one byte.
bool isAllCapsAcronym(std::string_view word) {
  const auto characters = foundation::graphemeClusters(word);
  if (characters.size() < 2 || characters.size() > 5) return false;
  for (const auto& character : characters) {
    if (character.size() != 1 || character[0] < 'A' || character[0] > 'Z') return false;
  }
  return true;
}

const std::unordered_set<std::string>& letterNameOverrideWords() {
  static const std::unordered_set<std::string> words = {"AI", "US"};
  return words;
}

}  // namespace drovan
