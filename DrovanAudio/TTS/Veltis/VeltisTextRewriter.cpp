/*
 * Rewrites the output of the scalar pass so that numbers, amounts, ranges and codes are spelled
 * the way they are spoken. `rewrite` splits on single spaces and, at each position, tries the
 * rules that span several words before it gives one word to `rewriteWord`, which walks its own
 * chain down to `fallbackRule`. In both chains the first rule with a result wins, and nullopt
 * means that the rule does not apply. Punctuation at the end of a word is split off for matching
 * and put back after the replacement. `fallbackRule` sends the parts of a word through
 * `rewriteWord` again.
 */
#include "TTS/Veltis/VeltisTextRewriter.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "TTS/Veltis/VeltisScalarOutput.h"
#include "TTS/Veltis/VeltisScalars.h"
#include "foundation/Unicode.h"

namespace drovan::VeltisTextRewriter {
namespace {

using namespace VeltisScalars;

using Words = std::vector<std::u32string_view>;

// What a rule produced. `rewrite` advances by `wordsConsumed`, so it must be at least 1 or the
// loop would not end.
struct RuleResult {
  std::u32string text;
  std::size_t wordsConsumed;
};

constexpr std::array<std::u32string_view, 10> kDigitNames = {
    U"zero", U"one", U"two", U"three", U"four", U"five", U"six", U"seven", U"eight", U"nine"};

// Matches lower case only, so "$5 Million" is not joined into one amount.
bool isScaleWord(std::u32string_view word) {
  return word == U"thousand" || word == U"million" || word == U"billion" || word == U"trillion";
}

std::u32string joined(const std::vector<std::u32string>& pieces, std::u32string_view separator) {
  std::u32string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// "5" + "million" + dollar gives "5 million dollars".
std::optional<std::u32string> amountText(std::u32string_view amount, std::u32string_view scale,
                                         Currency currency) {
  // A leftover suffix means that punctuation stands between number and scale, as in "$5, million",
  // and the two are not joined. The currency is plural even for one: "$1 million" gives "1 million
  // dollars".
  auto number = numberWords(amount);
  if (!number || !number->suffix.empty()) return std::nullopt;
  std::u32string text = number->text;
  text += U' ';
  text += scale;
  text += U' ';
  text += plural(currency);
  return text;
}

// "$5 million." gives "5 million dollars.".
std::optional<RuleResult> amountWithScaleWord(const Words& words, std::size_t i) {
  // Must run ahead of the one-word rules; otherwise "$5" would become "5 dollars" with "million"
  // left behind it.
  if (i + 1 >= words.size()) return std::nullopt;
  auto parsed = parseCurrency(words[i]);
  if (!parsed) return std::nullopt;
  SplitWord scale = splitTrailingPunctuation(words[i + 1]);
  if (!isAsciiOnly(scale.core) || !isScaleWord(scale.core)) return std::nullopt;
  auto text = amountText(parsed->amount, scale.core, parsed->currency);
  if (!text) return std::nullopt;
  return RuleResult{*text + scale.trailing, 2};
}

// One group of a phone number or code: 1 to 8 digits or upper-case ASCII letters, with at least
// one digit. "B12" passes; "CALL" and "12b" do not.
bool isGroupCore(std::u32string_view core) {
  if (core.empty() || core.size() > 8) return false;
  bool digit = false;
  for (char32_t s : core) {
    if (isDigit(s)) {
      digit = true;
    } else if (!isAsciiUpper(s)) {
      return false;
    }
  }
  return digit;
}

// Counts the words the group rule looks at, per thread and without a reset, so a test can compare
// the total before and after a call.
thread_local std::uint64_t digitGroupWordsRead = 0;

// Phone numbers and codes: "555 123 4567" reads digit by digit, group by group. `runLength`
// receives the number of group words from i even when the rule gives no result: a run that
// fails from i fails from each later word inside it too (a run of years stays a run of years,
// two groups leave one), so the driver skips those starts and the pass stays linear.
std::optional<RuleResult> digitGroupSequence(const Words& words, std::size_t i,
                                             std::size_t& runLength) {
  bool plus = !words[i].empty() && words[i].front() == U'+';
  std::vector<std::u32string> groups;
  std::u32string trailing;
  for (std::size_t j = i; j < words.size(); ++j) {
    ++digitGroupWordsRead;
    SplitWord split = splitTrailingPunctuation(words[j]);
    std::u32string_view core = split.core;
    // The plus is dropped only from the first word. A later word that starts with one fails
    // `isGroupCore` and ends the run, and can then begin a run of its own.
    if (j == i && plus) core.remove_prefix(1);
    if (!isGroupCore(core)) break;
    // Copied, because `core` points into `split`, which ends with this iteration.
    groups.emplace_back(core);
    // Punctuation closes the run: in "555 123, 4567" the last group is not included.
    if (!split.trailing.empty()) {
      trailing = split.trailing;
      break;
    }
  }
  std::size_t n = groups.size();
  runLength = n;
  if (n <= 1) return std::nullopt;
  if (n == 2) {
    // Two groups alone are too weak a sign, as in "20 30", so a leading plus or a group starting
    // with 0 is required. "020 7946" gives "zero two zero, seven nine four six".
    if (!plus && groups[0].front() != U'0' && groups[1].front() != U'0') return std::nullopt;
  } else {
    // A run made up only of four-character groups starting with 19 or 20, as in "1999 2000 2001",
    // is left to the one-word rules.
    bool years = true;
    for (const auto& group : groups) {
      years = years && group.size() == 4 && (startsWith(group, U"19") || startsWith(group, U"20"));
    }
    if (years) return std::nullopt;
  }
  std::vector<std::u32string> spelled;
  for (const auto& group : groups) spelled.push_back(spellDigits(group));
  std::u32string text = plus ? U"plus " : U"";
  text += joined(spelled, U", ");
  text += trailing;
  return RuleResult{std::move(text), n};
}

// "ending in -4242" reads the card digits one by one.
std::optional<RuleResult> cardDigits(const Words& words, std::size_t i,
                                     const std::vector<std::u32string>& output) {
  if (words[i] != U"in" || i + 1 >= words.size() || output.empty()) return std::nullopt;
  // `output` holds words already rewritten, so this looks back at the last result, not at the
  // input. Apart from case the match is exact: "ending," with a comma does not count.
  std::u32string previous = lowercased(output.back());
  if (previous != U"ending" && previous != U"ends" && previous != U"ended") return std::nullopt;
  SplitWord card = splitTrailingPunctuation(words[i + 1]);
  if (card.core.size() < 2 || card.core.front() != U'-') return std::nullopt;
  bool digit = false;
  // Inner hyphens are accepted and later skipped by `spellDigits`. "-4242" gives "in four two four
  // two"; without this rule `numberRule` would make it "minus 4 thousand 242".
  for (char32_t s : std::u32string_view(card.core).substr(1)) {
    if (isDigit(s)) {
      digit = true;
    } else if (s != U'-' && !isAsciiUpper(s)) {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return RuleResult{U"in " + spellDigits(std::u32string_view(card.core).substr(1)) + card.trailing,
                    2};
}

// Takes both words before `abbreviation` can see them one at a time. Only "Lt" without a period
// matches, while punctuation after "Col" is kept.
std::optional<RuleResult> rankPair(const Words& words, std::size_t i) {
  if (i + 1 >= words.size() || words[i] != U"Lt") return std::nullopt;
  SplitWord rank = splitTrailingPunctuation(words[i + 1]);
  if (rank.core != U"Col") return std::nullopt;
  return RuleResult{U"Lieutenant Colonel" + rank.trailing, 2};
}

// Exactly 4 digits starting with 1 or 20.
bool isRangeYear(std::u32string_view s) {
  return s.size() == 4 && allDigits(s) && (s[0] == U'1' || startsWith(s, U"20"));
}

// Only rising ranges count: "10-20" and "1999-2005" pass, "20-10" and "20-20" do not.
bool isRange(std::u32string_view left, std::u32string_view right) {
  auto shortNumber = [](std::u32string_view s) {
    return (s.size() == 2 || s.size() == 3) && allDigits(s) && s[0] != U'0';
  };
  if (shortNumber(left) && shortNumber(right)) {
    // Equal lengths compare as numbers; a shorter number is the smaller one.
    if (left.size() != right.size()) return left.size() < right.size();
    // Between digit strings of equal length, character order is numeric order.
    return left < right;
  }
  // A short second year is compared with the last two digits of the first: 90 < 95 makes "1990-95"
  // a range, while "1999-05" is none.
  if (isRangeYear(left) && right.size() == 2 && allDigits(right)) return left.substr(2) < right;
  return isRangeYear(left) && isRangeYear(right) && left < right;
}

std::u32string decimal(std::uint64_t value) { return fromAscii(std::to_string(value)); }

}  // namespace

// The same five signs as `isCurrencySign` in the scalar pass. A sign known only here would not be
// pulled up to an amount that a space separates from it.
std::optional<Currency> currencyForSign(char32_t sign) {
  switch (sign) {
    case U'$':
      return Currency::dollar;
    case 0x20AC:
      return Currency::euro;
    case 0x00A3:
      return Currency::pound;
    case 0x00A5:
      return Currency::yen;
    case 0x00A2:
      return Currency::cent;
    default:
      return std::nullopt;
  }
}

std::u32string_view singular(Currency currency) {
  switch (currency) {
    case Currency::dollar:
      return U"dollar";
    case Currency::euro:
      return U"euro";
    case Currency::pound:
      return U"pound";
    case Currency::yen:
      return U"yen";
    case Currency::cent:
      return U"cent";
  }
  return U"";
}

std::u32string_view plural(Currency currency) {
  switch (currency) {
    case Currency::dollar:
      return U"dollars";
    case Currency::euro:
      return U"euros";
    case Currency::pound:
      return U"pounds";
    case Currency::yen:
      return U"yen";
    case Currency::cent:
      return U"cents";
  }
  return U"";
}

// The count belongs to the calling thread, so read it on the thread that ran `rewrite`.
std::uint64_t digitGroupWordsReadForTesting() { return digitGroupWordsRead; }

std::string rewrite(std::u32string_view scalars) {
  // The words are views into `scalars`, which must stay alive during the call. Empty input or two
  // spaces in a row produce an empty word, so the rules have to accept one.
  Words words;
  std::size_t start = 0;
  // `i` runs one past the end so that the last word is closed like the others.
  for (std::size_t i = 0; i <= scalars.size(); ++i) {
    if (i == scalars.size() || scalars[i] == U' ') {
      words.push_back(scalars.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<std::u32string> output;
  std::size_t noGroupsBefore = 0;  // starts inside a run that already failed as digit groups
  for (std::size_t i = 0; i < words.size();) {
    std::optional<RuleResult> result = amountWithScaleWord(words, i);
    if (!result && i >= noGroupsBefore) {
      std::size_t runLength = 0;
      result = digitGroupSequence(words, i, runLength);
      // After "20 30" fails at its first word, the start at "30" is skipped as well. Only the
      // group rule is skipped; the rules below still see those words.
      if (!result) noGroupsBefore = i + std::max<std::size_t>(runLength, 1);
    }
    if (!result) result = cardDigits(words, i, output);
    if (!result) result = rankPair(words, i);
    // This step gives a text for whatever word is left, so the loop moves on even when no
    // multi-word rule applies.
    if (!result) result = RuleResult{rewriteWord(words[i]), 1};
    output.push_back(std::move(result->text));
    i += result->wordsConsumed;
  }
  return foundation::utf8String(joined(output, U" "));
}

// The order matters: a range such as "10-20" is settled by `numberRule` before
// `digitGroupsWithSeparators` sees it, and `fallbackRule` gets a word with "@" only when
// `emailAddress` has turned it down.
std::u32string rewriteWord(std::u32string_view word) {
  if (auto text = numberRule(word)) return *text;
  if (auto text = currencyRule(word)) return *text;
  if (auto text = digitGroupsWithSeparators(word)) return *text;
  if (auto text = emailAddress(word)) return *text;
  if (auto text = webAddress(word)) return *text;
  if (auto text = abbreviation(word)) return *text;
  if (auto text = elongatedWord(word)) return *text;
  return fallbackRule(word);
}

// Shared by `splitTrailingPunctuation` and the suffix check in `numberWords`, so both agree on
// what may follow a number.
bool isTrailingPunctuation(char32_t s) {
  switch (s) {
    case U'!':
    case U'?':
    case U'.':
    case U':':
    case U',':
    case U';':
    case 0x2026:
      return true;
    default:
      return false;
  }
}

// "5?!" gives "5" and "?!". A word of punctuation alone gives an empty core, so callers must check
// before they take its first scalar. Both parts are copies and do not depend on `word`.
SplitWord splitTrailingPunctuation(std::u32string_view word) {
  std::size_t end = word.size();
  while (end > 0 && isTrailingPunctuation(word[end - 1])) --end;
  return {std::u32string(word.substr(0, end)), std::u32string(word.substr(end))};
}

std::optional<NumberText> numberWords(std::u32string_view x) {
  if (x.empty()) return std::nullopt;
  // Refuses "007" and "05", which `numberRule` spells digit by digit, but accepts "0" and "0.5".
  if (x.size() >= 2 && x[0] == U'0' && isDigit(x[1])) return std::nullopt;
  bool negative = x[0] == U'-';
  if (negative) x.remove_prefix(1);
  if (x.empty()) return std::nullopt;

  std::size_t run = 0;
  while (run < x.size() && (isDigit(x[run]) || x[run] == U',')) ++run;
  while (run > 0 && x[run - 1] == U',') --run;  // trailing commas belong to the remainder
  if (run == 0) return std::nullopt;
  std::u32string_view integer = x.substr(0, run);
  std::u32string_view rest = x.substr(run);

  std::u32string_view fraction;
  // A period is a decimal point only with a digit after it: "3.14" splits into 3 and 14, while the
  // period of "5." stays in `rest` and becomes the suffix.
  if (rest.size() >= 2 && rest[0] == U'.' && isDigit(rest[1])) {
    std::size_t end = 1;
    while (end < rest.size() && isDigit(rest[end])) ++end;
    fraction = rest.substr(1, end - 1);
    rest.remove_prefix(end);
  }
  // Anything other than closing punctuation, such as the "km" of "5km", means that the word is not
  // a plain number.
  for (char32_t s : rest) {
    if (!isTrailingPunctuation(s)) return std::nullopt;
  }

  constexpr std::uint64_t kLimit = 1'000'000'000'000;
  std::uint64_t n = 0;
  for (char32_t s : integer) {
    // Comma positions are not checked here; `isPlainOrGroupedInteger` does that for amounts with a
    // two-digit fraction.
    if (s == U',') continue;
    n = n * 10 + (s - U'0');
    if (n >= kLimit) return std::nullopt;  // also keeps the arithmetic within 64 bits
  }

  std::u32string text;
  // Values below 1000 and from 1900 to 2099 stay as digits, so 1984 remains "1984" while 1850
  // gives "1 thousand 850".
  if (n < 1000 || (n >= 1900 && n <= 2099)) {
    text = decimal(n);
  } else {
    static constexpr std::pair<std::uint64_t, std::u32string_view> kScales[] = {
        {1'000'000'000, U"billion"}, {1'000'000, U"million"}, {1'000, U"thousand"}};
    std::vector<std::u32string> parts;
    for (const auto& [scale, name] : kScales) {
      // Takes the three digits at this scale and skips a group of zeros: 1,000,005 has the groups
      // 1, 0 and 5 and gives "1 million 5".
      std::uint64_t group = (n / scale) % 1000;
      if (group != 0) parts.push_back(decimal(group) + U" " + std::u32string(name));
    }
    if (n % 1000 != 0) parts.push_back(decimal(n % 1000));
    text = joined(parts, U" ");
  }
  if (!fraction.empty()) {
    text += U" point ";
    // The fraction is copied digit for digit, so zeros survive: "2.50" gives "2 point 50".
    text += fraction;
  }
  if (negative) text = U"minus " + text;
  return NumberText{std::move(text), std::u32string(rest)};
}

// Digits become names, hyphens vanish and other scalars stand alone: "A1-2" gives "A one two".
std::u32string spellDigits(std::u32string_view x) {
  std::vector<std::u32string> pieces;
  for (char32_t s : x) {
    if (s == U'-') continue;
    if (isDigit(s)) {
      pieces.emplace_back(kDigitNames[s - U'0']);
    } else {
      pieces.emplace_back(1, s);
    }
  }
  return joined(pieces, U" ");
}

// Splits off the sign without checking the amount, which may be empty or no number at all;
// `numberWords` decides that later. A sign in front wins over one at the end. In "20€." the
// closing sign is hidden by the period, so `currencyRule` strips punctuation first.
std::optional<CurrencyAmount> parseCurrency(std::u32string_view word) {
  if (word.empty()) return std::nullopt;
  if (auto currency = currencyForSign(word.front())) {
    return CurrencyAmount{*currency, std::u32string(word.substr(1))};
  }
  if (auto currency = currencyForSign(word.back())) {
    return CurrencyAmount{*currency, std::u32string(word.substr(0, word.size() - 1))};
  }
  return std::nullopt;
}

std::optional<std::u32string> numberRule(std::u32string_view word) {
  SplitWord split = splitTrailingPunctuation(word);
  const std::u32string& core = split.core;
  // "007." gives "zero zero seven."; a lone "0" goes on to `numberWords`.
  if (core.size() >= 2 && core[0] == U'0' && allDigits(core)) {
    return spellDigits(core) + split.trailing;
  }
  if (auto dash = core.find(U'-'); dash != std::u32string::npos) {
    // Cuts at the first hyphen only. In "10-20-30" the right side is "20-30", which is not all
    // digits, so no range is found.
    std::u32string_view left = std::u32string_view(core).substr(0, dash);
    std::u32string_view right = std::u32string_view(core).substr(dash + 1);
    if (isRange(left, right)) {
      return std::u32string(left) + U" to " + std::u32string(right) + split.trailing;
    }
  }
  // Takes the whole word instead of `core`, since `numberWords` returns closing punctuation as the
  // suffix.
  if (auto number = numberWords(word)) return number->text + number->suffix;
  // "1,500-page" gives "1 thousand 500-page".
  if (auto dash = word.find(U'-');
      dash != std::u32string_view::npos && dash + 1 < word.size() && isAlphabetic(word[dash + 1])) {
    auto number = numberWords(word.substr(0, dash));
    if (number && number->suffix.empty()) return number->text + std::u32string(word.substr(dash));
  }
  return std::nullopt;
}

namespace {

// "1,234" groups: the first of 1 to 3 digits, every further one of exactly 3.
bool isPlainOrGroupedInteger(std::u32string_view s) {
  if (allDigits(s)) return true;
  std::size_t start = 0;
  bool first = true;
  // Walks from comma to comma; the group with no comma after it is the last. "1," fails because
  // its second group is empty, "12,34" because that group has 2 digits.
  while (true) {
    std::size_t comma = s.find(U',', start);
    std::u32string_view group = s.substr(
        start, comma == std::u32string_view::npos ? std::u32string_view::npos : comma - start);
    if (!allDigits(group)) return false;
    if (first ? (group.empty() || group.size() > 3) : group.size() != 3) return false;
    if (comma == std::u32string_view::npos) return true;
    first = false;
    start = comma + 1;
  }
}

// "$1.01" gives "1 dollar and 1 cent", "$0.50" "50 cents", "$5.00" "5 dollars".
std::optional<std::u32string> decimalAmount(const CurrencyAmount& parsed) {
  std::size_t point = parsed.amount.rfind(U'.');
  if (point == std::u32string::npos) return std::nullopt;
  std::u32string_view integer = std::u32string_view(parsed.amount).substr(0, point);
  std::u32string_view fraction = std::u32string_view(parsed.amount).substr(point + 1);
  // "$1.5" is refused here and goes back to `currencyRule`, which reads it as "1 point 5 dollars".
  if (fraction.size() != 2 || !allDigits(fraction)) return std::nullopt;
  if (!isPlainOrGroupedInteger(integer)) return std::nullopt;
  auto number = numberWords(integer);
  if (!number) return std::nullopt;
  std::u32string first = number->text + U" ";
  first += number->text == U"1" ? singular(parsed.currency) : plural(parsed.currency);
  // Must come before the zero check below, so that "$0.00" gives "0 dollars" and not "0 cents".
  if (fraction == U"00") return first;
  // "05" loses its zero: "$1,234.05" gives "1 thousand 234 dollars and 5 cents".
  std::u32string cents(fraction[0] == U'0' ? fraction.substr(1) : fraction);
  std::u32string centsWord = cents == U"1" ? U" cent" : U" cents";
  if (number->text == U"0") return cents + centsWord;
  return first + U" and " + cents + centsWord;
}

}  // namespace

std::optional<std::u32string> currencyRule(std::u32string_view word) {
  SplitWord split = splitTrailingPunctuation(word);
  const std::u32string& core = split.core;
  if (core.size() >= 2 && core[0] == U'-' && currencyForSign(core[1])) {
    // "-$5" reads as "$-5".
    std::u32string moved{core[1], U'-'};
    moved += core.substr(2);
    moved += split.trailing;
    // `moved` starts with the sign, so the call does not recurse a second time. "$-5" then gives
    // "minus 5 dollars".
    return currencyRule(moved);
  }
  auto parsed = parseCurrency(core);
  if (!parsed) return std::nullopt;
  const std::u32string& amount = parsed->amount;

  static constexpr std::pair<std::u32string_view, std::u32string_view> kMagnitudes[] = {
      {U"thousand", U"thousand"}, {U"million", U"million"}, {U"billion", U"billion"},
      {U"trillion", U"trillion"}, {U"bn", U"billion"},      {U"BN", U"billion"},
      {U"mn", U"million"},        {U"tn", U"trillion"},     {U"k", U"thousand"},
      {U"K", U"thousand"},        {U"m", U"million"},       {U"M", U"million"},
      {U"b", U"billion"},         {U"B", U"billion"}};
  // A suffix counts only directly after a digit. "$5bn" leaves "5" and gives "5 billion dollars";
  // "5k€" gives "5 thousand euros".
  for (const auto& [suffix, scale] : kMagnitudes) {
    if (!endsWith(amount, suffix)) continue;
    std::u32string_view before =
        std::u32string_view(amount).substr(0, amount.size() - suffix.size());
    if (before.empty() || !isDigit(before.back())) continue;
    auto text = amountText(before, scale, parsed->currency);
    // The suffix fits but the number does not, as in "$05k", so no other reading of the amount is
    // tried.
    if (!text) return std::nullopt;
    return *text + split.trailing;
  }

  // An amount given in cents is not split into two units: "1.50¢" reads "1 point 50 cents".
  if (parsed->currency != Currency::cent) {
    if (auto text = decimalAmount(*parsed)) return *text + split.trailing;
  }
  auto number = numberWords(amount);
  if (!number) return std::nullopt;
  std::u32string text = number->text + U" ";
  // The singular needs the amount to be exactly "1"; "$1.5" takes the plural.
  text += amount == U"1" ? singular(parsed->currency) : plural(parsed->currency);
  return text + split.trailing;
}

std::u32string fallbackRule(std::u32string_view word) {
  // Each part goes back through the full chain, so a number or an amount inside a list is
  // rewritten too.
  if (auto parts = slashList(word)) {
    std::vector<std::u32string> read;
    for (const auto& part : *parts) read.push_back(rewriteWord(part));
    return joined(read, U" ");
  }
  if (word.find(U'+') == std::u32string_view::npos &&
      word.find(U'@') == std::u32string_view::npos) {
    return std::u32string(word);
  }
  // "A+" gives "A plus", "+5" "plus 5".
  VeltisScalarOutput out;
  // Both signs become words here, so the pieces handed to `rewriteWord` below contain neither, and
  // the recursion cannot come back to this branch.
  for (char32_t s : word) {
    if (s == U'+') {
      out.appendWords("plus");
    } else if (s == U'@') {
      out.appendWords("at");
    } else {
      out.append(s);
    }
  }
  out.removeTrailingWhitespace();
  std::u32string spaced = out.take();
  std::vector<std::u32string> read;
  std::size_t start = 0;
  // Splitting again gives each piece its own pass through the rules, so the number after a plus
  // sign is still read by `numberRule`.
  for (std::size_t i = 0; i <= spaced.size(); ++i) {
    if (i == spaced.size() || spaced[i] == U' ') {
      read.push_back(rewriteWord(std::u32string_view(spaced).substr(start, i - start)));
      start = i + 1;
    }
  }
  return joined(read, U" ");
}

}  // namespace drovan::VeltisTextRewriter
