/*
 * Rewrites a piece of text as the English words for a requested reading, such as a number, date,
 * time or fraction. interpret() trims the input, picks a reader by kind, and the reader extracts
 * integers and builds words from them. Numbers reach words through cardinalWords(), which uses a
 * per-thread ICU formatter; ordinals and years are derived from its output or from fixed tables.
 * Readers that cannot make sense of a text mostly hand it back, so the caller still has something
 * to speak.
 */
#include "TTS/Text/SayAsInterpreter.h"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <vector>

#include "TTS/Text/TextCharacters.h"
#include "foundation/RegularExpression.h"
#include "foundation/Unicode.h"

namespace drovan::SayAsInterpreter {
namespace {

using TextCharacters::parseInteger;

constexpr std::array<const char*, 12> monthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Holds 1 to 19 at index n - 1. Larger ordinals are made by changing the ending of the cardinal
// words.
constexpr std::array<const char*, 19> ordinalTable = {
    "first",     "second",    "third",       "fourth",     "fifth",     "sixth",      "seventh",
    "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth", "fourteenth",
    "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
constexpr std::array<const char*, 10> digitWords = {"zero", "one", "two",   "three", "four",
                                                    "five", "six", "seven", "eight", "nine"};

// The spell-out formatter, one per thread: an ICU formatter is not safe for concurrent use,
// and one shared formatter behind a process-wide lock would make every caller wait its turn.
class SpellOut {
 public:
  static SpellOut& shared() {
    thread_local SpellOut instance;
    return instance;
  }
  // Returns an empty string when the formatter could not be built. cardinal() then falls back to
  // its input and ordinalWords() to digits with "th".
  std::string words(long long value) {
    if (!formatter_) return {};
    icu::UnicodeString text;
    formatter_->format(static_cast<int64_t>(value), text);
    std::string out;
    text.toUTF8String(out);
    return out;
  }

 private:
  SpellOut() {
    UErrorCode status = U_ZERO_ERROR;
    // The locale is fixed, so the words are English whatever the system language is.
    formatter_ = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT,
                                                              icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) formatter_.reset();
  }
  std::unique_ptr<icu::RuleBasedNumberFormat> formatter_;
};

bool endsWith(const std::string& text, std::string_view ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Swaps the ending if it is there and otherwise appends "th". The fallback does real work: 115
// arrives in ordinalWords() with the ending "five", but its words end in "fifteen", which
// correctly becomes "fifteenth".
std::string replaceEnding(std::string text, std::string_view ending, std::string_view with) {
  if (!endsWith(text, ending)) return text + "th";
  text.replace(text.size() - ending.size(), ending.size(), with);
  return text;
}

// Only the last word of the cardinal changes: 21 is "twenty-one" and becomes "twenty-first", and
// 111 becomes "one hundred eleventh".
std::string ordinalWords(long long n) {
  if (n >= 1 && n <= 19) return ordinalTable[static_cast<std::size_t>(n - 1)];
  std::string words = cardinalWords(n);
  if (words.empty()) return std::to_string(n) + "th";
  // The teens must be settled before the last digit is looked at. 112 has last digit 2, but its
  // words end in "twelve", not "two", and would come out as "twelveth".
  const long long lastTwo = n % 100;
  if (lastTwo == 11) return replaceEnding(words, "eleven", "eleventh");
  if (lastTwo == 12) return replaceEnding(words, "twelve", "twelfth");
  if (lastTwo == 13) return replaceEnding(words, "thirteen", "thirteenth");
  switch (n % 10) {
    case 0:
      // Tens change their ending, "twenty" to "twentieth", while "one hundred" and "ten" simply
      // take "th".
      if (endsWith(words, "y")) return words.substr(0, words.size() - 1) + "ieth";
      return words + "th";
    case 1:
      return replaceEnding(words, "one", "first");
    case 2:
      return replaceEnding(words, "two", "second");
    case 3:
      return replaceEnding(words, "three", "third");
    case 5:
      return replaceEnding(words, "five", "fifth");
    case 8:
      return replaceEnding(words, "eight", "eighth");
    case 9:
      return replaceEnding(words, "nine", "ninth");
    default:
      return words + "th";
  }
}

// Reads a four-digit year as two pairs: 1984 is "nineteen eighty-four", 1905 "nineteen oh five"
// and 1900 "nineteen hundred". Other lengths are read as plain cardinals.
std::string yearWords(long long year) {
  if (year < 1000 || year > 9999) return cardinalWords(year);
  const long long high = year / 100;
  const long long low = year % 100;
  if (low == 0) {
    // The pair rule would say "twenty hundred" here.
    if (year == 2000) return "two thousand";
    return cardinalWords(high) + " hundred";
  }
  // 2005 is "two thousand five"; from 2010 on the pair rule applies again and gives "twenty ten".
  if (year >= 2001 && year <= 2009) return "two thousand " + cardinalWords(low);
  if (low >= 10) return cardinalWords(high) + " " + cardinalWords(low);
  return cardinalWords(high) + " oh " + cardinalWords(low);
}

// The characters of `text` whose first scalar is a number (with "-" too when asked).
std::string numberCharacters(std::string_view text, bool keepMinus) {
  std::string kept;
  for (const auto& character : foundation::graphemeClusters(text)) {
    // Grouping marks, blanks and units fall away, so "1,234 km" becomes "1234".
    if (TextCharacters::isNumber(character) || (keepMinus && character == "-")) kept += character;
  }
  return kept;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string characters(const std::string& text) { return join(foundation::graphemeClusters(text)); }

// Speaks single digits and drops everything else, so "4-2" gives "four two". The range check also
// guards the table index. Text without digits gives an empty string, not the text itself.
std::string digits(const std::string& text) {
  std::vector<std::string> words;
  for (const auto& character : foundation::graphemeClusters(text)) {
    long long value = 0;
    if (parseInteger(character, value) && value >= 0 && value <= 9) {
      words.emplace_back(digitWords[static_cast<std::size_t>(value)]);
    }
  }
  return join(words);
}

// [sign] digits [thousands groups] . digits: the integer part as a number, then "point" and
// each decimal digit. Any other text with a decimal point is not a number here.
const foundation::RegularExpression& decimalPattern() {
  static const foundation::RegularExpression pattern(
      "^([+-]?)([0-9]{1,3}(?:,[0-9]{3})+|[0-9]+)\\.([0-9]+)$");
  return pattern;
}

// Tries the strict decimal form first, then an integer picked out of the text. "-1,234.50" is read
// as "minus one thousand two hundred thirty-four point five zero", keeping the trailing zero.
std::string cardinal(const std::string& text) {
  if (auto match = decimalPattern().firstMatch(text)) {
    std::string integerDigits;
    for (char c : match->groupTexts[1]) {
      if (c != ',') integerDigits += c;
    }
    long long integerPart = 0;
    if (!parseInteger(integerDigits, integerPart)) return text;
    // The sign comes from its own group because a zero integer part cannot carry it: "-0.5" is
    // "minus zero point five".
    std::string words = match->groupTexts[0] == "-" ? "minus " : "";
    words += cardinalWords(integerPart) + " point";
    for (char c : match->groupTexts[2]) {
      words += ' ';
      words += digitWords[static_cast<std::size_t>(c - '0')];
    }
    return words;
  }
  // Text with a point that did not match, such as "1.2.3", must stop here; filtering its
  // characters would turn it into 123.
  if (text.find('.') != std::string::npos) return text;
  long long value = 0;
  if (!parseInteger(numberCharacters(text, true), value)) return text;
  const std::string words = cardinalWords(value);
  return words.empty() ? text : words;
}

std::string ordinal(const std::string& text) {
  // A sign or a range is not something to count with.
  if (text.find('-') != std::string::npos) return text;
  long long value = 0;
  // Filtering lets an ordinal that is already written with a suffix through: "21st" yields 21 and
  // then "twenty-first".
  if (!parseInteger(numberCharacters(text, false), value)) return text;
  return ordinalWords(value);
}

// On failure the content comes back with its outer blanks, which is why interpret() passes both
// the trimmed and the original form.
std::string year(const std::string& text, std::string_view untrimmed) {
  long long value = 0;
  if (!parseInteger(numberCharacters(text, false), value)) return std::string(untrimmed);
  return yearWords(value);
}

// Each letter of the order takes the number at the same position. "12/25/2024" as "mdy" gives
// "December twenty-fifth twenty twenty-four". Numbers beyond the length of the order are ignored.
std::string date(const std::string& text, const std::optional<std::string>& format) {
  static const foundation::RegularExpression number("\\d+");
  std::vector<long long> parts;
  for (const auto& match : number.matches(text)) {
    long long value = 0;
    if (parseInteger(match.text, value)) parts.push_back(value);
  }
  if (parts.empty()) return text;
  std::string order = format ? foundation::lowercased(*format) : "mdy";
  static const std::array<const char*, 8> known = {"mdy", "dmy", "ymd", "md", "dm", "y", "m", "d"};
  bool recognised = false;
  for (const char* k : known) recognised = recognised || order == k;
  // An unknown format is treated like a missing one. This also ensures that the switch below sees
  // only 'm', 'd' and 'y'.
  if (!recognised) order = "mdy";
  // The order's length is the count of numbers it needs, so this check keeps parts[i] in range.
  // "12/25" without a format has two of three and is returned as is.
  if (parts.size() < order.size()) return text;

  std::vector<std::string> words;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const long long value = parts[i];
    switch (order[i]) {
      case 'm':
        // Refuses the whole date instead of indexing outside the month table, as for "25/12/2024"
        // read as "mdy".
        if (value < 1 || value > 12) return text;
        words.emplace_back(monthNames[static_cast<std::size_t>(value - 1)]);
        break;
      case 'd':
        // A day is counted from one; a negative day cannot come from "\d+".
        words.push_back(ordinalWords(value));
        break;
      default:
        words.push_back(yearWords(value));
        break;
    }
  }
  return words.empty() ? text : join(words);
}

std::string unitWords(long long count, const char* unit) {
  return cardinalWords(count) + " " + unit + (count == 1 ? "" : "s");
}

// Quote marks select a duration and are tested before the colon form: 5'30" is "five minutes
// thirty seconds". With a colon it is a clock time.
std::string time(const std::string& text) {
  if (text.find('\'') != std::string::npos || text.find('"') != std::string::npos) {
    static const foundation::RegularExpression minutesPattern("(\\d+)'");
    static const foundation::RegularExpression secondsPattern("(\\d+)\\\"");
    long long minutes = 0;
    long long seconds = 0;
    if (auto m = minutesPattern.firstMatch(text); !m || !parseInteger(m->groupTexts[0], minutes)) {
      minutes = 0;
    }
    if (auto s = secondsPattern.firstMatch(text); !s || !parseInteger(s->groupTexts[0], seconds)) {
      seconds = 0;
    }
    std::vector<std::string> parts;
    // Zero parts are left out, so 0'30" is just "thirty seconds"; if both are zero the text is
    // returned.
    if (minutes >= 1) parts.push_back(unitWords(minutes, "minute"));
    if (seconds >= 1) parts.push_back(unitWords(seconds, "second"));
    return parts.empty() ? text : join(parts);
  }
  if (text.find(':') == std::string::npos) return text;
  std::vector<long long> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = TextCharacters::trimSpacesAndTabs(text.substr(start, end - start));
    long long value = 0;
    if (end > start && parseInteger(piece, value)) values.push_back(value);
    start = end + 1;
  }
  if (values.size() < 2) return text;
  // Only the first two values are spoken, so "1:02:03" is "one oh two". "2:00" gives "two o'clock"
  // and "14:30" gives "fourteen thirty".
  const long long hours = values[0];
  const long long minutes = values[1];
  if (minutes == 0) return cardinalWords(hours) + " o'clock";
  if (minutes >= 1 && minutes <= 9) return cardinalWords(hours) + " oh " + cardinalWords(minutes);
  return cardinalWords(hours) + " " + cardinalWords(minutes);
}

// Yields no empty pieces, so repeated, leading or trailing separators do not add to the count its
// callers check.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Quarters and halves have their own words; other denominators use the ordinal, with a plural "s"
// unless the numerator is 1: 2/3 is "two thirds", 1/8 "one eighth". A denominator below 1 is
// refused.
std::optional<std::string> simpleFraction(const std::string& text) {
  auto pieces = split(text, '/');
  if (pieces.size() != 2) return std::nullopt;
  long long numerator = 0;
  long long denominator = 0;
  if (!parseInteger(TextCharacters::trimSpacesAndTabs(pieces[0]), numerator) ||
      !parseInteger(TextCharacters::trimSpacesAndTabs(pieces[1]), denominator) || denominator < 1) {
    return std::nullopt;
  }
  if (denominator == 4) {
    return numerator == 1 ? "one quarter" : cardinalWords(numerator) + " quarters";
  }
  if (denominator == 2) {
    return numerator == 1 ? "one half" : cardinalWords(numerator) + " halves";
  }
  return cardinalWords(numerator) + " " + ordinalWords(denominator) + (numerator == 1 ? "" : "s");
}

// Turning "+" into a blank lets "1+1/2" and "1 1/2" take the same path, both giving "one and one
// half".
std::string fraction(const std::string& text) {
  std::string spaced = text;
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  auto pieces = split(spaced, ' ');
  long long whole = 0;
  if (pieces.size() == 2 && parseInteger(pieces[0], whole)) {
    if (auto part = simpleFraction(pieces[1])) return cardinalWords(whole) + " and " + *part;
  }
  // Uses the original text, not the pieces, so "3 / 4", which splits into three at blanks, is
  // still read as "three quarters".
  if (auto part = simpleFraction(text)) return *part;
  return text;
}

}  // namespace

std::string cardinalWords(long long value) { return SpellOut::shared().words(value); }

std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format) {
  // The kind is compared trimmed and in lower case, so " Cardinal " works too.
  const std::string kind = foundation::lowercased(TextCharacters::trimSpacesAndTabs(interpretAs));
  const std::string text = TextCharacters::trimSpacesAndTabs(content);
  if (kind == "characters" || kind == "spell-out") return characters(text);
  if (kind == "cardinal" || kind == "number") return cardinal(text);
  if (kind == "ordinal") return ordinal(text);
  if (kind == "year") return year(text, content);
  if (kind == "digits") return digits(text);
  if (kind == "date") return date(text, format);
  if (kind == "time") return time(text);
  // Filtering first removes punctuation, so "555-0100" is read digit by digit without a pause word
  // for the hyphen.
  if (kind == "telephone") return digits(numberCharacters(text, false));
  if (kind == "fraction") return fraction(text);
  // An unknown kind gives back the content untouched, outer blanks included.
  return std::string(content);
}

}  // namespace drovan::SayAsInterpreter
