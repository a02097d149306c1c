/*
 * Turns an amount with a leading currency sign, such as "$5.50" or "$2 million", into English
 * words. parse first looks for a rate ending after a slash and calls itself on the part before it,
 * then lets the sign pick a row of kCurrencies, then looks for a scale word or letter at the end.
 * A scaled amount is put together in parse itself, while one without a scale goes to plain_amount,
 * which splits it into main and minor units. Text that fits no form gives nullopt, not a partial
 * reading.
 */
#include "tn/en/money.h"

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::money {
namespace {

struct Currency {
  std::string_view symbol;
  std::string_view main_one;
  std::string_view main_many;
  std::string_view minor_one;
  std::string_view minor_many;
};

// The first sign that starts the text wins, so a new sign that itself begins with a listed one
// must stand before it.
constexpr Currency kCurrencies[] = {
    {"US$", "us dollar", "us dollars", "cent", "cents"},
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u20AC", "euro", "euros", "cent", "cents"},
    {"\u00A3", "pound", "pounds", "penny", "pence"},
    {"\u00A5", "yen", "yen", "sen", "sen"},
    {"\u20A9", "won", "won", "jeon", "jeon"},
};

// Splits off the last three digits to place the "and": 1005 becomes 1000 and 5 joined by " and ",
// while 1234 becomes 1000 and 234, with the 234 left to number_to_words_and.
std::string money_words(int64_t n) {
  // Values below 1 must leave here, because the casts to the unsigned u128 would turn a negative
  // into a huge number.
  if (n < 1) return number_to_words(n);
  if (n <= 999) return number_to_words_and(static_cast<u128>(n));
  int64_t r = n % 1000;
  std::string t = number_to_words(n - r);
  // Without this exit 2000 would fall into the next case and gain a spoken zero after "and".
  if (r == 0) return t;
  if (r < 100) return t + " and " + number_to_words(r);
  return t + " " + number_to_words_and(static_cast<u128>(r));
}

// Checks the character set only: "1.2.3" passes, so callers still have to count dots and parse the
// digits.
bool digits_commas_dots(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_digit(c) && c != ',' && c != '.') return false;
  return true;
}

std::string phrase(int64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return "one " + std::string(one);
  return money_words(n) + " " + std::string(many);
}

// Expects the amount without its sign. Up to two significant decimals become minor units; three or
// more are spelled digit by digit after "point".
std::optional<std::string> plain_amount(std::string_view a, const Currency& c) {
  if (!digits_commas_dots(a)) return std::nullopt;
  size_t dot = a.find('.');
  if (dot == std::string_view::npos) {
    auto n = parse_u63(strip_commas(a));
    if (!n) return std::nullopt;
    return money_words(*n) + " " + std::string(*n == 1 ? c.main_one : c.main_many);
  }
  std::string whole = strip_commas(a.substr(0, dot));
  std::string_view fraction = a.substr(dot + 1);
  // A second "." is no amount.
  if (contains(fraction, ".")) return std::nullopt;
  // An empty whole part, as in ".50", counts as zero, so it reads the same as "0.50".
  std::optional<int64_t> i = whole.empty() ? std::optional<int64_t>(0) : parse_u63(whole);
  if (!i) return std::nullopt;
  // Trailing zeros are dropped only to choose the form: "1.500" leaves "5" and is read with 50
  // minor units, but "1.2345" leaves four digits and takes the "point" reading, which spells the
  // full fraction.
  std::string_view significant = trim_end_matches(fraction, "0");
  if (significant.size() >= 3) {
    std::string digits = spell_digits(fraction);
    if (whole.empty()) return "point " + digits + " " + std::string(c.main_many);
    return money_words(*i) + " point " + digits + " " + std::string(c.main_many);
  }
  int64_t h = 0;
  // A single digit means tenths, so ".5" gives h = 50, while ".05" keeps both digits and gives h =
  // 5.
  if (significant.size() == 1) h = (significant[0] - '0') * 10;
  if (significant.size() == 2) h = (significant[0] - '0') * 10 + (significant[1] - '0');
  if (*i == 0 && h == 0) return "zero " + std::string(c.main_many);
  // A zero main unit is left unspoken: "$0.50" is fifty cents.
  if (*i == 0) return phrase(h, c.minor_one, c.minor_many);
  if (h == 0) return phrase(*i, c.main_one, c.main_many);
  return phrase(*i, c.main_one, c.main_many) + " " + phrase(h, c.minor_one, c.minor_many);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  // The recursion is one level deep, since the part before the first slash holds no other slash.
  // An unlisted unit falls through and is refused later, as a slash is not an amount character.
  if (size_t slash = t.find('/'); slash != std::string_view::npos) {
    static constexpr std::pair<std::string_view, std::string_view> kRates[] = {
        {"d", "day"},   {"mo", "month"},   {"yr", "year"},   {"wk", "week"},
        {"hr", "hour"}, {"sec", "second"}, {"min", "minute"}};
    std::string_view unit = trim(t.substr(slash + 1));
    for (const auto& [key, word] : kRates) {
      if (unit != key) continue;
      if (auto amount = parse(trim(t.substr(0, slash))))
        return *amount + " per " + std::string(word);
    }
  }
  const Currency* currency = nullptr;
  for (const auto& c : kCurrencies) {
    if (t.starts_with(c.symbol)) {
      currency = &c;
      break;
    }
  }
  if (!currency) return std::nullopt;
  std::string_view amount = trim(t.substr(currency->symbol.size()));
  if (amount.empty()) return std::nullopt;

  // Returns a view into the caller's text, and refuses an empty part, so a scale word with no
  // number before it is not taken.
  auto number_part = [](std::string_view p) -> std::optional<std::string_view> {
    p = trim_end(p);
    if (!digits_commas_dots(p)) return std::nullopt;
    return p;
  };
  std::optional<std::string_view> scale_word;
  std::string_view number;
  // These words match in lower case only; the single letters below match in either case.
  for (std::string_view word : {"trillion", "billion", "million", "thousand"}) {
    if (amount.ends_with(word)) {
      if (auto p = number_part(amount.substr(0, amount.size() - word.size()))) {
        scale_word = word;
        number = *p;
        break;
      }
    }
  }
  if (!scale_word) {
    static constexpr std::pair<char, std::string_view> kLetters[] = {
        {'b', "billion"}, {'k', "thousand"}, {'m', "million"}, {'t', "trillion"}};
    char last = amount.back();
    if (is_ascii_upper(last)) last = static_cast<char>(last - 'A' + 'a');
    for (const auto& [letter, word] : kLetters) {
      if (last != letter) continue;
      if (auto p = number_part(amount.substr(0, amount.size() - 1))) {
        scale_word = word;
        number = *p;
      }
      break;
    }
  }
  if (scale_word) {
    std::string_view main_many = currency->main_many;
    // "2.5 million" splits into "2" and "5"; the decimals are spelled as digits, and the scale
    // word follows them. The plural currency name is used whatever the number.
    if (contains(number, ".")) {
      auto pieces = split_all(number, ".");
      if (pieces.size() == 2) {
        auto whole = parse_u63(pieces[0]);
        if (!whole) return std::nullopt;
        return number_to_words(*whole) + " point " + spell_digits(pieces[1]) + " " +
               std::string(*scale_word) + " " + std::string(main_many);
      }
      return plain_amount(number, *currency);
    }
    auto n = parse_u63(strip_commas(number));
    if (!n) return std::nullopt;
    return number_to_words(*n) + " " + std::string(*scale_word) + " " + std::string(main_many);
  }
  return plain_amount(amount, *currency);
}

}  // namespace textproc::tn::en::money
