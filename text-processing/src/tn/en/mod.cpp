/*
 * Builds the English words for cardinals, ordinals and digit strings. Both cardinal functions cut
 * a value into groups of three digits from the largest scale down and leave each group to the
 * small tables. Ordinals are made from the finished cardinal words by changing the last one. Zero
 * groups are left out, so zero itself has to be answered before the grouping starts.
 */
#include "tn/en/mod.h"

#include <array>
#include <unordered_map>

namespace textproc::tn::en {
namespace {

constexpr std::array<std::string_view, 20> kOnes = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// The first two entries are never read, because remainders below twenty come from kOnes.
constexpr std::array<std::string_view, 10> kTens = {
    "", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
  uint64_t value;
  std::string_view word;
};
// The order must stay descending with a factor of 1000 between neighbours. Each step leaves a
// remainder below its scale, which keeps the next quotient below 1000.
constexpr std::array<Scale, 6> kScales = {{{1000000000000000000ULL, "quintillion"},
                                           {1000000000000000ULL, "quadrillion"},
                                           {1000000000000ULL, "trillion"},
                                           {1000000000ULL, "billion"},
                                           {1000000ULL, "million"},
                                           {1000ULL, "thousand"}}};

}  // namespace

// Zero gives an empty string, so callers skip empty groups or handle zero themselves. 342 gives
// "three hundred forty two".
std::string words_below_thousand(uint32_t n) {
  n %= 1000;  // callers pass groups; never index past the tables
  std::vector<std::string_view> words;
  if (n >= 100) {
    words.push_back(kOnes[n / 100]);
    words.push_back("hundred");
  }
  uint32_t r = n % 100;
  if (r >= 1 && r <= 19) {
    words.push_back(kOnes[r]);
  } else if (r >= 20) {
    words.push_back(kTens[r / 10]);
    if (r % 10 != 0) words.push_back(kOnes[r % 10]);
  }
  return join_views(words, " ");
}

std::string number_to_words(int64_t n) {
  if (n == 0) return "zero";
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t m =
      n < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::vector<std::string> parts;
  for (const auto& scale : kScales) {
    if (m >= scale.value) {
      parts.push_back(words_below_thousand(static_cast<uint32_t>(m / scale.value)) + " " +
                      std::string(scale.word));
      m %= scale.value;
    }
  }
  if (m != 0) parts.push_back(words_below_thousand(static_cast<uint32_t>(m)));
  std::string joined = join(parts, " ");
  return n < 0 ? "minus " + joined : joined;
}

std::string number_to_words_and(u128 n) {
  if (n == 0) return "zero";
  // Up to this bound the quintillion count is at most 999. Beyond it, words_below_thousand would
  // reduce the count modulo 1000 and lose digits.
  if (n > kLargestWordedValue) return spell_digits(to_decimal_u(n));
  std::vector<std::string> parts;
  for (const auto& scale : kScales) {
    u128 value = scale.value;
    if (n >= value) {
      u128 q = n / value;
      parts.push_back(words_below_thousand(static_cast<uint32_t>(q)) + " " +
                      std::string(scale.word));
      n -= q * value;
    }
  }
  if (n != 0) {
    // Less than 1000 is left here. Only this last group gets "and": 105105 reads "one hundred five
    // thousand one hundred and five", while 1005 reads "one thousand five".
    auto g = static_cast<uint32_t>(n);
    if (g >= 100 && g % 100 != 0) {
      parts.push_back(std::string(kOnes[g / 100]) + " hundred and " +
                      words_below_thousand(g % 100));
    } else if (g >= 100) {
      parts.push_back(std::string(kOnes[g / 100]) + " hundred");
    } else {
      parts.push_back(words_below_thousand(g));
    }
  }
  return join(parts, " ");
}

// Characters other than digits are skipped without notice, so callers that must refuse them check
// beforehand.
std::vector<std::string> digit_words(std::string_view text) {
  std::vector<std::string> out;
  for (char c : text)
    if (is_ascii_digit(c)) out.emplace_back(kOnes[static_cast<size_t>(c - '0')]);
  return out;
}

std::string spell_digits(std::string_view text) { return join(digit_words(text), " "); }

// Commas are removed wherever they stand; their grouping is not checked.
std::string strip_commas(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ',') out += c;
  return out;
}

std::string ordinal_words(std::string_view words) {
  static const std::unordered_map<std::string_view, std::string_view> endings = {
      {"one", "first"},
      {"two", "second"},
      {"three", "third"},
      {"four", "fourth"},
      {"five", "fifth"},
      {"six", "sixth"},
      {"seven", "seventh"},
      {"eight", "eighth"},
      {"nine", "ninth"},
      {"ten", "tenth"},
      {"eleven", "eleventh"},
      {"twelve", "twelfth"},
      {"thirteen", "thirteenth"},
      {"fourteen", "fourteenth"},
      {"fifteen", "fifteenth"},
      {"sixteen", "sixteenth"},
      {"seventeen", "seventeenth"},
      {"eighteen", "eighteenth"},
      {"nineteen", "nineteenth"},
      {"twenty", "twentieth"},
      {"thirty", "thirtieth"},
      {"forty", "fortieth"},
      {"fifty", "fiftieth"},
      {"sixty", "sixtieth"},
      {"seventy", "seventieth"},
      {"eighty", "eightieth"},
      {"ninety", "ninetieth"},
      {"hundred", "hundredth"},
      {"thousand", "thousandth"},
      {"million", "millionth"},
      {"billion", "billionth"},
      {"trillion", "trillionth"}};
  auto list = split_white(words);
  // Empty or blank input is returned unchanged, since there is no last word to look up.
  if (list.empty()) return std::string(words);
  auto it = endings.find(list.back());
  // A last word outside the table just gains "th", which covers "zero" and the scales above
  // trillion, as in "quadrillionth".
  if (it == endings.end()) return std::string(words) + "th";
  // The replacement is a view of a literal in the static table, so it stays valid for the join.
  list.back() = it->second;
  return join_views(list, " ");
}

std::string ordinal_of_number(int64_t n) { return ordinal_words(number_to_words(n)); }

}  // namespace textproc::tn::en
