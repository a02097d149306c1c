/*
 * Turns a spoken amount of money into its written form by trying a fixed series of phrase shapes
 * on a trimmed, lower-cased copy: foreign scaled amounts, scaled dollars, decimals, dollars with
 * cents, whole dollars and bare cents. The first shape whose numbers read gives the result, and
 * one whose numbers fail falls through to the later shapes. The order matters, since a scaled
 * phrase such as "two point five million dollars" also has the ending and the " point " that the
 * plain decimal form looks for. A separate check recognises amounts whose cents do not fit in two
 * digits.
 */
#include "itn/en/money.h"

#include "common/text.h"
#include "itn/en/cardinal.h"
#include "itn/en/decimal.h"

namespace textproc::itn::en::money {
namespace {

constexpr std::string_view kScales[] = {"trillion", "billion", "million"};

// Reads the count of whole dollars, trying two spoken shortcuts before the plain cardinal.
// "nineteen hundred" becomes 19 * 100 = 1900. If that product overflows, the result is empty and
// the later readings are not tried.
std::optional<i128> dollar_amount(std::string_view t) {
  auto tokens = whitespace_tokens(t);
  if (tokens.size() >= 2 && tokens.back() == "hundred") {
    auto v = cardinal::words_to_number(
        join_views(std::vector<std::string_view>(tokens.begin(), tokens.end() - 1), " "));
    i128 r;
    if (v && !__builtin_mul_overflow(*v, static_cast<i128>(100), &r)) return r;
    if (v) return std::nullopt;
  }
  static constexpr std::string_view kOneToNine[] = {"one", "two",   "three", "four", "five",
                                                    "six", "seven", "eight", "nine"};
  // A leading digit word counts hundreds when the rest reads as 10 to 99: "five fifty" gives 5 *
  // 100 + 50 = 550. The lower bound keeps "five six" from being joined into 506.
  if (tokens.size() >= 2) {
    bool lead = false;
    for (auto w : kOneToNine) lead = lead || tokens[0] == w;
    if (lead) {
      auto b = cardinal::words_to_number(tokens[0]);
      auto c = cardinal::words_to_number(
          join_views(std::vector<std::string_view>(tokens.begin() + 1, tokens.end()), " "));
      if (b && c && *c >= 10 && *c <= 99) return *b * 100 + *c;
    }
  }
  return cardinal::words_to_number(t);
}

// Pads a single digit so that five cents is written "05" and not as the tens digit.
std::string two_digits(const std::string& v) { return v.size() < 2 ? "0" + v : v; }

// Cents of 100 or more are no cents: such a phrase is left as spoken.
std::optional<std::string> cents_text(std::optional<i128> c) {
  if (!c || *c < 0 || *c > 99) return std::nullopt;
  return two_digits(to_decimal(*c));
}

// Both halves must read, and the cents must lie in 0 to 99, or there is no result: "five" and
// "twenty" give "$5.20".
std::optional<std::string> dollars_and_cents(std::string_view dollars, std::string_view cents) {
  auto d = i64_text(cardinal::words_to_number(dollars));
  auto c = cents_text(cardinal::words_to_number(cents));
  if (!d || !c) return std::nullopt;
  return "$" + *d + "." + *c;
}

}  // namespace

// L is a view into the local copy and serves for matching, while s keeps the typed letters for
// output that preserves case.
std::optional<std::string> parse(std::string_view text) {
  std::string_view s = trim(text);
  std::string lower = to_lower(s);
  std::string_view L = lower;
  const size_t n = L.size();
  // Rejected before any form runs, because the whole-dollar form further down would otherwise
  // accept the plural with a count of one.
  if (L == "one dollars") return std::nullopt;

  // Foreign scaled amounts.
  struct Foreign {
    std::string_view word;
    std::string_view sign;
  };
  for (Foreign cur : {Foreign{"won", "\u20A9"}, Foreign{"yen", "\u00A5"}, Foreign{"yuan", ""}}) {
    // Set once a currency and scale ending has matched. Even if the number then fails to read, no
    // other currency is tried and control moves on to the dollar forms.
    bool taken = false;
    for (auto scale : kScales) {
      std::string suffix = concat({" ", scale, " ", cur.word});
      if (!L.ends_with(suffix)) continue;
      taken = true;
      std::string_view number = trim_end_matches(L, suffix);
      // Won and yen put the sign in front, as in "five million yen" to "¥5 million", and take no
      // decimals here. Yuan has no sign, so the word is written at the end: "two point five
      // billion yuan" gives "2.5 billion yuan".
      if (cur.word != "yuan") {
        if (auto v = i64_text(cardinal::words_to_number(number)))
          return std::string(cur.sign) + *v + " " + std::string(scale);
      } else {
        auto parts = split_all(number, " point ");
        if (contains(number, " point ") && parts.size() == 2) {
          auto v = i64_text(cardinal::words_to_number(parts[0]));
          auto digits = decimal::digit_words_to_string(parts[1]);
          if (!v || !digits) break;
          return *v + "." + *digits + " " + std::string(scale) + " yuan";
        }
        if (auto v = i64_text(cardinal::words_to_number(number)))
          return *v + " " + std::string(scale) + " yuan";
      }
      break;
    }
    if (taken) break;
  }

  // Dollar scaled amounts.
  for (auto scale : kScales) {
    std::string suffix = concat({" ", scale, " dollars"});
    if (!L.ends_with(suffix)) continue;
    std::string_view number = L.substr(0, n - suffix.size());
    // The scale word as typed: it ends 8 bytes (" dollars") before the end.
    std::string_view typed_scale;
    // The size test keeps the unsigned subtraction from wrapping. For "Five Million Dollars" the
    // start is 20 - 16 + 1 = 5, where the 1 skips the leading space of the suffix, so "Million"
    // keeps its capital.
    if (s.size() >= suffix.size())
      typed_scale = s.substr(s.size() - suffix.size() + 1, scale.size());
    if (contains(number, " point ")) {
      auto parts = split_all(number, " point ");
      if (parts.size() == 2) {
        auto v = i64_text(cardinal::words_to_number(parts[0]));
        auto digits = decimal::digit_words_to_string(parts[1]);
        if (v && digits) return "$" + *v + "." + *digits + " " + std::string(typed_scale);
      }
    } else if (auto v = i64_text(cardinal::words_to_number(number))) {
      return "$" + *v + " " + std::string(typed_scale);
    }
    // The phrase can end in just one of the scales, so the remaining ones are not tried after a
    // failed reading.
    break;
  }

  // Decimal dollars.
  if (n >= 8 && L.ends_with(" dollars") && contains(L, " point ")) {
    std::string_view rest = trim_end_matches(L, " dollars");
    size_t at = rest.find(" point ");
    if (at != std::string_view::npos) {
      std::string_view whole = rest.substr(0, at);
      // The 7 is the length of " point ". The fraction is read word by word as digits, so "five
      // point two five dollars" gives "$5.25".
      auto digits = decimal::digit_words_to_string(rest.substr(at + 7));
      std::optional<std::string> w = std::string();
      if (!whole.empty()) w = i64_text(cardinal::words_to_number(whole));
      if (w && digits) return "$" + *w + "." + *digits;
    }
  }

  // Point dollars.
  if (L.starts_with("point ") && L.ends_with(" dollars") && n >= 14) {
    if (auto digits = decimal::digit_words_to_string(L.substr(6, n - 6 - 8))) return "$." + *digits;
  }

  // Dollars and cents.
  bool connector_applied = false;
  // The longest connector comes first: " dollars and " also occurs inside it and would leave
  // "united states" in the dollar count.
  for (std::string_view connector :
       {" united states dollars and ", " dollar and ", " dollars and "}) {
    size_t at = L.find(connector);
    if (at == std::string_view::npos) continue;
    size_t after = at + connector.size();
    size_t following = n - after;
    // The minimum lengths make sure that the space before "cents" is not the one that ends the
    // connector. In "five dollars and cents" just 5 bytes follow, so the connector does not apply.
    bool applies =
        (L.ends_with(" cents") && following >= 6) || (L.ends_with(" cent") && following >= 5);
    if (!applies) continue;
    // Set before the numbers are read, so that a failed reading here is not tried again by the
    // form without "and".
    connector_applied = true;
    std::string_view cents = trim_end_matches(trim_end_matches(L.substr(after), " cents"), " cent");
    if (auto r = dollars_and_cents(L.substr(0, at), cents)) return r;
    break;
  }

  // Dollars then cents.
  if (!connector_applied) {
    size_t at = L.find(" dollars ");
    if (at != std::string_view::npos) {
      std::string_view after = L.substr(at + 9);
      std::string_view dollars = L.substr(0, at);
      if (after.size() > 5 && L.ends_with(" cents")) {
        if (auto r = dollars_and_cents(dollars, trim_end_matches(after, " cents"))) return r;
      } else {
        // With no closing "cents", a number after "dollars" still counts as cents if it is 1 to
        // 99: "five dollars twenty" gives "$5.20".
        auto c = cardinal::words_to_number(after);
        auto d = i64_text(cardinal::words_to_number(dollars));
        if (c && *c >= 1 && *c <= 99 && d) return "$" + *d + "." + two_digits(to_decimal(*c));
      }
    }
  }

  // Whole dollars.
  if (L == "one dollar") return "$1";
  if (n > 7 && L.ends_with(" dollar")) {
    if (auto v = i64_text(dollar_amount(trim_end_matches(L, " dollar")))) return "$" + *v;
  } else if (n > 7 && L.ends_with(" dollars")) {
    if (auto v = i64_text(dollar_amount(trim_end_matches(L, " dollars")))) return "$" + *v;
  }

  // Cents.
  if (L == "one cent") return "$0.01";
  // Without a dollar part the amount is written under one dollar, so "fifty cents" gives "$0.50".
  if (L.ends_with(" cents")) {
    if (auto c = cents_text(cardinal::words_to_number(trim_end_matches(L, " cents"))))
      return "$0." + *c;
  }
  return std::nullopt;
}

bool is_unwritable_amount(std::string_view text) {
  std::string lower = to_lower(trim(text));
  std::string_view L = lower;
  std::string_view cents;
  if (L.ends_with(" cents")) {
    cents = trim_end_matches(L, " cents");
  } else if (L.ends_with(" cent")) {
    cents = trim_end_matches(L, " cent");
  } else {
    return false;
  }
  // Connectors with "and" precede their shorter forms, so that "and" does not end up in the cents.
  // The first one found decides the answer.
  for (std::string_view connector :
       {" united states dollars and ", " dollars and ", " dollar and ", " dollars ", " dollar "}) {
    const size_t at = cents.find(connector);
    if (at == std::string_view::npos) continue;
    const auto dollars = cardinal::words_to_number(cents.substr(0, at));
    const auto amount = cardinal::words_to_number(cents.substr(at + connector.size()));
    // Both parts must read as numbers, with dollars not negative. For "five dollars and one
    // hundred twenty cents" they are 5 and 120, and 120 is above 99, so the answer is true.
    return dollars && *dollars >= 0 && amount && (*amount < 0 || *amount > 99);
  }
  return false;
}

}  // namespace textproc::itn::en::money
