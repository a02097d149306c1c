/*
 * Turns digits, amounts, fractions and similar notation in English text into spoken words by
 * running regular-expression passes one after another over a single string. Each pass hands its
 * output to the next, so the order matters: special notations are rewritten while their digits and
 * signs are still present, and the plain-number pass at the end turns the leftover digits into
 * words. Cardinal words are the base from which years, ordinals and fractions are built. Digit
 * runs too long for 64 bits fall back to a digit-by-digit reading. The only shared state is the
 * set of compiled patterns.
 */
#include "TTS/LuxTTS/LuxTtsEnglishNormalizer.h"

#include <array>
#include <charconv>
#include <climits>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/RegularExpression.h"
#include "foundation/StringReplacing.h"

namespace drovan {
namespace {

constexpr std::array<const char*, 20> kOnes = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// The first two entries are placeholders: values up to 19 come from kOnes, so the tens digit used
// as an index here is 2 to 9.
constexpr std::array<const char*, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                               "fifty", "sixty", "seventy", "eighty", "ninety"};
struct Scale {
  std::int64_t value;
  const char* word;
};
// Largest first, because numberToWords walks the table once and carries the remainder down; with
// thousand in front, 1,000,000 would read "one thousand thousand".
constexpr std::array<Scale, 4> kScales = {{{1'000'000'000'000, "trillion"},
                                           {1'000'000'000, "billion"},
                                           {1'000'000, "million"},
                                           {1'000, "thousand"}}};
struct Irregular {
  std::string_view cardinal;
  std::string_view ordinal;
};
// Cardinals whose ordinal does not follow the suffix rules in ordinalWords; "eight" is listed
// because adding "th" would double the t.
constexpr std::array<Irregular, 7> kIrregularOrdinals = {{{"one", "first"},
                                                          {"two", "second"},
                                                          {"three", "third"},
                                                          {"five", "fifth"},
                                                          {"eight", "eighth"},
                                                          {"nine", "ninth"},
                                                          {"twelve", "twelfth"}}};

bool allDigits(std::string_view text) {
  // Without this test an empty string would pass the loop and count as a number.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The usual decimal parse: empty text, anything but ASCII digits, or a value past 64 bits
// fails.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // std::from_chars would accept a leading minus sign, so the digit test has to come first.
  if (!allDigits(text)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, the failure that remains is overflow: 9223372036854775808, one past the
  // largest value, gives nullopt. Leading zeros are fine, so "007" is 7.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A digit run that is well formed but too long for 64 bits.
bool isOverlongDigits(std::string_view text) { return allDigits(text) && !parseInteger(text); }

// The cardinal words of a digit run: its value's words, or digit by digit when too long.
std::string cardinalOfDigits(std::string_view digits) {
  if (const auto value = parseInteger(digits))
    return LuxTtsEnglishNormalizer::numberToWords(*value);
  return LuxTtsEnglishNormalizer::digitWords(digits);
}

// A fraction read from the words of its parts: halves and quarters by name, any other
// denominator as an ordinal that is not made plural.
std::string fractionReading(const std::string& numeratorWords, bool numeratorIsOne,
                            std::int64_t denominator, const std::string& denominatorWords) {
  if (denominator == 2) return numeratorIsOne ? " one half " : " " + numeratorWords + " halves ";
  if (denominator == 4)
    return numeratorIsOne ? " one quarter " : " " + numeratorWords + " quarters ";
  // Only the last word of the denominator becomes an ordinal, so 3/21 reads "three twenty-first".
  return " " + numeratorWords + " " + LuxTtsEnglishNormalizer::ordinalWords(denominatorWords) + " ";
}

using Rewrite = std::function<std::string(const foundation::RegularExpression::Match&)>;

// Every match of `pattern` in `text` replaced by its rewrite; the text between matches stays.
// Text without a match is handed back as it is.
std::string replaceAll(const foundation::RegularExpression& pattern, std::string text,
                       const Rewrite& rewrite) {
  // Offsets refer to the unmodified text, which is why the result goes into a separate string. The
  // loop relies on matches coming in ascending order without overlap, and a rewrite is not
  // searched again within the same pass.
  const auto found = pattern.matches(text);
  if (found.empty()) return text;
  std::string out;
  out.reserve(text.size() + found.size() * 16);
  std::size_t cursor = 0;
  for (const auto& match : found) {
    out.append(text, cursor, match.range.offset - cursor);
    out += rewrite(match);
    cursor = match.range.offset + match.range.length;
  }
  // Copies the tail after the last match; when that match ends the text, the cursor equals its
  // size and nothing is added.
  out.append(text, cursor, std::string::npos);
  return out;
}

// A copy of `text` with every `of` replaced by `with`.
std::string replacing(std::string text, std::string_view of, std::string_view with) {
  foundation::replaceOccurrences(text, of, with);
  return text;
}

struct Patterns {
  foundation::RegularExpression separators{R"(([0-9][0-9\,]+[0-9]))"};
  foundation::RegularExpression pounds{R"(£([0-9\,]*[0-9]+))"};
  foundation::RegularExpression dollars{R"(\$([0-9\.\,]*[0-9]+))"};
  foundation::RegularExpression fractions{R"(([0-9]+)/([0-9]+))"};
  foundation::RegularExpression decimals{R"(([0-9]+\.[0-9]+))"};
  foundation::RegularExpression percents{R"(([0-9\.\,]*[0-9]+%))"};
  foundation::RegularExpression decades{R"('?\b([0-9]*0)s\b)"};
  foundation::RegularExpression ordinals{R"([0-9]+(st|nd|rd|th))"};
  foundation::RegularExpression numbers{R"([0-9]+)"};
};

const Patterns& patterns() {
  // A function-local static is compiled on the first call, and the language makes that
  // initialization safe when several threads arrive together.
  static const Patterns compiled;
  return compiled;
}

}  // namespace

std::string LuxTtsEnglishNormalizer::digitWords(std::string_view digits) {
  std::string out;
  for (char c : digits) {
    // Other characters are skipped before the separator is added, so they leave no doubled space.
    if (c < '0' || c > '9') continue;
    if (!out.empty()) out += ' ';
    out += kOnes[static_cast<std::size_t>(c - '0')];
  }
  return out;
}

// Recursive: each range reduces the number to smaller ones until kOnes or kTens answers. Zero is
// caught by the first table, so the scale loop starts from at least 1000 and the parts list is
// never empty.
std::string LuxTtsEnglishNormalizer::numberToWords(std::int64_t n) {
  if (n < 0) {
    // The smallest value has no positive counterpart; it is read digit by digit.
    if (n == INT64_MIN) return "minus " + digitWords("9223372036854775808");
    return "minus " + numberToWords(-n);
  }
  if (n <= 19) return kOnes[static_cast<std::size_t>(n)];
  if (n <= 99) {
    std::string words = kTens[static_cast<std::size_t>(n / 10)];
    if (n % 10 != 0) {
      words += '-';
      words += kOnes[static_cast<std::size_t>(n % 10)];
    }
    return words;
  }
  if (n <= 999) {
    std::string words = kOnes[static_cast<std::size_t>(n / 100)];
    words += " hundred";
    if (n % 100 != 0) {
      words += ' ';
      words += numberToWords(n % 100);
    }
    return words;
  }
  std::vector<std::string> parts;
  for (const auto& scale : kScales) {
    if (n >= scale.value) {
      // The count in front of a scale is itself read as a number. For thousand to billion it stays
      // below 1000, but trillions can reach 9,223,372 and so go through the scales again. 1234
      // gives the parts "one thousand" and "two hundred thirty-four".
      parts.push_back(numberToWords(n / scale.value) + " " + scale.word);
      n %= scale.value;
    }
  }
  if (n > 0) parts.push_back(numberToWords(n));
  std::string words;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) words += ", ";
    words += parts[i];
  }
  return words;
}

std::string LuxTtsEnglishNormalizer::expandNumber(std::int64_t n) {
  // 1000 itself stays outside the year range and reads "one thousand" through the cardinal path.
  if (n >= 1001 && n <= 2999) {
    // 2000 to 2009 must be settled before the century rules, which would read them as "twenty
    // hundred" and "twenty oh five".
    if (n == 2000) return " two thousand ";
    if (n >= 2001 && n <= 2009) return " two thousand " + numberToWords(n % 100) + " ";
    if (n % 100 == 0) return " " + numberToWords(n / 100) + " hundred ";
    const std::int64_t rest = n % 100;
    // The number is split into two halves: 1905 becomes 19 and 5, "nineteen oh five", while 1990
    // needs no filler and becomes "nineteen ninety".
    return " " + numberToWords(n / 100) + " " + (rest <= 9 ? "oh " : "") + numberToWords(rest) +
           " ";
  }
  return " " + numberToWords(n) + " ";
}

std::string LuxTtsEnglishNormalizer::ordinalWords(std::string_view words) {
  // Only the word after the last space or hyphen changes; for "one hundred twenty-one" that is
  // "one".
  const auto cut = words.find_last_of(" -");
  const std::string_view prefix = cut == std::string_view::npos ? "" : words.substr(0, cut);
  const std::string_view last = cut == std::string_view::npos ? words : words.substr(cut + 1);
  std::string ordinal;
  for (const auto& irregular : kIrregularOrdinals) {
    if (irregular.cardinal == last) ordinal = irregular.ordinal;
  }
  if (ordinal.empty()) {
    if (!last.empty() && last.back() == 'y') {
      // "twenty" loses its y and becomes "twentieth".
      ordinal = std::string(last.substr(0, last.size() - 1)) + "ieth";
    } else {
      ordinal = std::string(last) + "th";
    }
  }
  if (prefix.empty()) return ordinal;
  // Puts back the separator that was found, so "twenty-one" keeps its hyphen and "one hundred" its
  // space. A non-empty prefix implies that cut is a valid index.
  return std::string(prefix) + words[cut] + ordinal;
}

std::string LuxTtsEnglishNormalizer::expandOrdinal(std::string_view match) {
  std::size_t digits = 0;
  while (digits < match.size() && match[digits] >= '0' && match[digits] <= '9') ++digits;
  // Text that does not start with a digit is returned unchanged.
  if (digits == 0) return std::string(match);
  // Uses the cardinal reading, not the year reading: "1990th" gives "one thousand, nine hundred
  // ninetieth".
  return ordinalWords(cardinalOfDigits(match.substr(0, digits)));
}

std::string LuxTtsEnglishNormalizer::fractionWords(std::int64_t numerator,
                                                   std::int64_t denominator) {
  return fractionReading(numberToWords(numerator), numerator == 1, denominator,
                         numberToWords(denominator));
}

std::string LuxTtsEnglishNormalizer::expandDollars(std::string_view amount) {
  // Splitting at the dots always yields at least one piece, possibly empty: ".50" gives "" and
  // "50", which reads as cents alone.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dot = amount.find('.', start);
    pieces.push_back(
        amount.substr(start, dot == std::string_view::npos ? amount.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // An amount such as "1.2.3" has no dollars-and-cents reading, so its digits are kept for the
  // later passes.
  if (pieces.size() > 2) return " " + std::string(amount) + " dollars ";

  // A piece too long for 64 bits stays as its digits (read digit by digit later) and counts
  // as more than one; anything else unreadable counts as zero.
  struct Amount {
    std::string digits;
    bool zero = true;
    bool one = false;
  };
  const auto read = [](std::string_view piece) {
    Amount result;
    if (const auto value = parseInteger(piece)) {
      // Printing the parsed value drops leading zeros, so "05" becomes "5" and the amount 3.05
      // reads 3 dollars, 5 cents.
      result.digits = std::to_string(*value);
      result.zero = *value == 0;
      result.one = *value == 1;
    } else if (isOverlongDigits(piece)) {
      result.digits = std::string(piece);
      result.zero = false;
    }
    return result;
  };
  const Amount dollars = read(pieces[0]);
  const Amount cents = pieces.size() == 2 ? read(pieces[1]) : Amount{};
  const char* dollarUnit = dollars.one ? "dollar" : "dollars";
  const char* centUnit = cents.one ? "cent" : "cents";
  if (!dollars.zero && !cents.zero)
    return " " + dollars.digits + " " + dollarUnit + ", " + cents.digits + " " + centUnit + " ";
  if (!dollars.zero) return " " + dollars.digits + " " + dollarUnit + " ";
  if (!cents.zero) return " " + cents.digits + " " + centUnit + " ";
  // Reached when both parts are zero, as for "0.00".
  return " zero dollars ";
}

std::string LuxTtsEnglishNormalizer::normalize(std::string_view input) {
  const Patterns& p = patterns();
  std::string text(input);
  using Match = foundation::RegularExpression::Match;

  // Must come before the amounts: expandDollars cannot parse a piece with a comma and would read
  // "$1,234" as zero dollars. Plain runs of three or more digits match too and come back
  // unchanged.
  text = replaceAll(p.separators, std::move(text),
                    [](const Match& m) { return replacing(m.text, ",", ""); });
  text = replaceAll(p.pounds, std::move(text),
                    [](const Match& m) { return m.groupTexts[0] + " pounds"; });
  // Must run before the decimal pass, which would otherwise turn the dot between dollars and cents
  // into "point".
  text = replaceAll(p.dollars, std::move(text),
                    [](const Match& m) { return expandDollars(m.groupTexts[0]); });
  text = replaceAll(p.fractions, std::move(text), [](const Match& m) {
    // A side too long for 64 bits is read digit by digit.
    const std::string& top = m.groupTexts[0];
    const std::string& bottom = m.groupTexts[1];
    // An overlong numerator parses to nullopt, which never equals 1. An overlong denominator is
    // passed as 1 merely to avoid the special cases for 2 and 4; its words still come from its own
    // digits.
    return fractionReading(cardinalOfDigits(top), parseInteger(top) == 1,
                           parseInteger(bottom).value_or(1), cardinalOfDigits(bottom));
  });
  // Both sides stay digits for the last pass, so "3.14" becomes "3 point 14" and then "three point
  // fourteen".
  text = replaceAll(p.decimals, std::move(text),
                    [](const Match& m) { return replacing(m.text, ".", " point "); });
  // After the decimal pass "2.5%" is "2 point 5%", and only the "5%" matches here.
  text = replaceAll(p.percents, std::move(text),
                    [](const Match& m) { return replacing(m.text, "%", " percent"); });
  // Decades and centuries as plurals (1990s, '80s, 1900s): the number read as a year, its
  // last word made plural, not the number followed by the letter s.
  text = replaceAll(p.decades, std::move(text), [](const Match& m) {
    const auto value = parseInteger(m.groupTexts[0]);
    if (!value) return m.text;
    // The trailing padding has to go before the last word can be made plural: 1990 ends in
    // "ninety" and becomes "nineties", 1900 becomes "nineteen hundreds".
    std::string words = expandNumber(*value);
    while (!words.empty() && words.back() == ' ') words.pop_back();
    if (words.ends_with('y')) {
      words.replace(words.size() - 1, 1, "ies");
    } else {
      words += 's';
    }
    return words + " ";
  });
  // Has to precede the plain-number pass, which would consume the digits and leave the suffix as a
  // stray word.
  text = replaceAll(p.ordinals, std::move(text),
                    [](const Match& m) { return " " + expandOrdinal(m.text) + " "; });
  // Last, since it replaces every remaining ASCII digit run, including those the amount, decimal
  // and percent passes left in place.
  text = replaceAll(p.numbers, std::move(text), [](const Match& m) {
    if (const auto value = parseInteger(m.text)) return expandNumber(*value);
    return " " + digitWords(m.text) + " ";
  });
  return text;
}

}  // namespace drovan
