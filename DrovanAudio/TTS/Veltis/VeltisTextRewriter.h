#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The word pass of the Veltis normalizer. It receives the scalar pass's output (single spaces
// between words, none at the ends) and reads numbers, ranges, amounts, digit groups, addresses
// and abbreviations as words; numbers below 1,000 and the years 1900–2099 stay as digits,
// larger ones become digit groups with scale words ("2 thousand 500"). Words are runs of
// Unicode scalars; every rule either gives a text or no result, and then the next rule is
// tried. Pure; any thread.
namespace drovan::VeltisTextRewriter {

enum class Currency { dollar, euro, pound, yen, cent };
std::optional<Currency> currencyForSign(char32_t sign);
std::u32string_view singular(Currency currency);
std::u32string_view plural(Currency currency);

std::string rewrite(std::u32string_view scalars);
// Words the digit-group rule has read on this thread: the check that a long run of groups is
// not read again from every word inside it.
std::uint64_t digitGroupWordsReadForTesting();
// The single-word rule chain; always gives a text.
std::u32string rewriteWord(std::u32string_view word);

// --- Operations the rules share --------------------------------------------------------
struct SplitWord {
  std::u32string core;
  std::u32string trailing;  // the longest suffix of ! ? . : , ; …
};
SplitWord splitTrailingPunctuation(std::u32string_view word);
bool isTrailingPunctuation(char32_t scalar);

struct NumberText {
  std::u32string text;
  std::u32string suffix;
};
// "2,500" gives "2 thousand 500", "-3.5" "minus 3 point 5", "5," ("5", ","); nothing for a
// leading zero, other scalars after the number, or 10^12 and above.
std::optional<NumberText> numberWords(std::u32string_view scalars);
// Each digit by name, "-" dropped, anything else as itself, joined by spaces.
std::u32string spellDigits(std::u32string_view scalars);

struct CurrencyAmount {
  Currency currency;
  std::u32string amount;
};
// A currency sign first or last.
std::optional<CurrencyAmount> parseCurrency(std::u32string_view word);

// --- Single-word rules -----------------------------------------------------------------
std::optional<std::u32string> numberRule(std::u32string_view word);
std::optional<std::u32string> currencyRule(std::u32string_view word);
std::optional<std::u32string> digitGroupsWithSeparators(std::u32string_view word);
std::optional<std::u32string> emailAddress(std::u32string_view word);
std::optional<std::u32string> webAddress(std::u32string_view word);
std::optional<std::u32string> abbreviation(std::u32string_view word);
std::optional<std::u32string> elongatedWord(std::u32string_view word);
// "he/she" gives the parts "he" and "she"; nothing for units ("lbs/week") or short parts.
std::optional<std::vector<std::u32string>> slashList(std::u32string_view word);
std::u32string fallbackRule(std::u32string_view word);

// Membership of the top-level-domain table (upper-case ASCII, "XN--" forms included).
bool isTopLevelDomain(std::string_view upperCaseName);

}  // namespace drovan::VeltisTextRewriter
