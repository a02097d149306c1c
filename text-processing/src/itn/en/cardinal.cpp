/*
 * Reads English number words as signed 128-bit integers and supplies the token and digit helpers
 * that other spoken-form parsers share. Text is lower-cased and split, then read either digit by
 * digit or by summing values from the number tables. An empty optional means no reading and passes
 * straight up through the callers. Reading is kept apart from writing, so parse_with can run with
 * either the ordinary or the aviation reader.
 */
#include "itn/en/cardinal.h"

#include "common/tables.h"

namespace textproc::itn::en {

// The match is exact against lower-case words, so callers must fold case first.
std::optional<char> digit_word_value(std::string_view w) {
  if (w == "o" || w == "oh" || w == "zero") return '0';
  static constexpr std::string_view names[] = {"one", "two",   "three", "four", "five",
                                               "six", "seven", "eight", "nine"};
  for (int i = 0; i < 9; ++i)
    if (w == names[i]) return static_cast<char>('1' + i);
  return std::nullopt;
}

std::vector<std::string_view> whitespace_tokens(std::string_view text) { return split_white(text); }

// Dropping "a" and "and" lets "a hundred and five" read as 105; a text of just these words leaves
// no tokens. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> number_tokens(std::string_view text) {
  auto tokens = split_white(text);
  std::erase_if(tokens, [](std::string_view t) { return t == "a" || t == "and"; });
  return tokens;
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_ascii_digit(c)) out += c;
  return out;
}

std::optional<std::string> i64_text(std::optional<i128> v) {
  if (!v) return std::nullopt;
  auto n = narrow_i64(*v);
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

namespace cardinal {
namespace {

std::optional<i128> mul(i128 a, i128 b) {
  i128 r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<i128> add(i128 a, i128 b) {
  i128 r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<i128> as_i128(u128 v) {
  // The scales are unsigned, so a value above 2^127 - 1 is refused here instead of turning
  // negative in the cast.
  if (v > static_cast<u128>(~static_cast<u128>(0) >> 1)) return std::nullopt;
  return static_cast<i128>(v);
}

// The tokens must already have passed all_digit_words, because the optional is dereferenced
// unchecked. Leading zeros vanish in the integer: "oh five" gives 5.
std::optional<i128> digit_string(const std::vector<std::string_view>& tokens) {
  std::string digits;
  for (auto t : tokens) digits += *digit_word_value(t);
  return parse_i128_digits(digits);
}

bool all_digit_words(const std::vector<std::string_view>& tokens) {
  for (auto t : tokens)
    if (!digit_word_value(t)) return false;
  return true;
}

// Collects values in a group until a scale word multiplies the group into the total: "two thousand
// five" gives 2 * 1000, then 5, so 2005. An unknown word or an overflow ends with no reading.
std::optional<i128> general_reading(const std::vector<std::string_view>& t) {
  const auto& units = tables::number_units();
  const auto& tens = tables::number_tens();
  const auto& scales = tables::number_scales();
  const size_t n = t.size();
  if (n >= 2 && t[1] == "hundred") {
    auto u = units.find(t[0]);
    auto te = tens.find(t[0]);
    if (n == 2) {
      if (u != units.end() && u->second >= 11 && u->second <= 19)
        return static_cast<i128>(u->second) * 100;
      if (te != tens.end()) return static_cast<i128>(te->second) * 100;
    }
    // The words after "hundred" go back through words_to_number, so "nineteen hundred oh five"
    // reads "oh five" as the digits 05 and gives 1905. If they can't be read, the loop below gets
    // the whole text.
    std::string rest = join_views(std::vector<std::string_view>(t.begin() + 2, t.end()), " ");
    if (u != units.end() && u->second >= 11 && u->second <= 99) {
      if (auto x = words_to_number(rest)) return add(static_cast<i128>(u->second) * 100, *x);
    } else if (te != tens.end()) {
      if (auto x = words_to_number(rest)) return add(static_cast<i128>(te->second) * 100, *x);
    }
  }
  i128 total = 0;
  i128 group = 0;
  bool saw = false;
  for (auto token : t) {
    if (auto u = units.find(token); u != units.end()) {
      auto g = add(group, static_cast<i128>(u->second));
      if (!g) return std::nullopt;
      group = *g;
      saw = true;
    } else if (auto te = tens.find(token); te != tens.end()) {
      auto g = add(group, static_cast<i128>(te->second));
      if (!g) return std::nullopt;
      group = *g;
      saw = true;
    } else if (token == "hundred") {
      // A bare "hundred" has an empty group, which counts as one and gives 100.
      auto g = mul(group > 1 ? group : 1, 100);
      if (!g) return std::nullopt;
      group = *g;
      saw = true;
    } else if (auto s = scales.find(token); s != scales.end()) {
      if (s->second > 999) {
        auto scale = as_i128(s->second);
        if (!scale) return std::nullopt;
        auto part = mul(*scale, group > 1 ? group : 1);
        if (!part) return std::nullopt;
        auto sum = add(total, *part);
        if (!sum) return std::nullopt;
        total = *sum;
        group = 0;
      }
      saw = true;
    } else {
      return std::nullopt;
    }
  }
  if (!saw) return std::nullopt;
  return add(total, group);
}

}  // namespace

std::optional<i128> words_to_number(std::string_view text) {
  std::string lower = to_lower(text);
  auto tokens = number_tokens(lower);
  if (tokens.empty()) return std::nullopt;
  if (tokens.size() == 1) return general_reading(tokens);
  // Several digit words spell out a number: "one two three" is 123, where summing would give 6.
  if (all_digit_words(tokens)) return digit_string(tokens);
  return general_reading(tokens);
}

// Joins values as text where the ordinary reading would add them: "one twenty three" makes the
// groups 1 and 23, so 123 rather than 24.
std::optional<i128> words_to_number_aviation(std::string_view text) {
  std::string lower = to_lower(text);
  auto tokens = number_tokens(lower);
  if (tokens.empty()) return std::nullopt;
  if (tokens.size() >= 2 && all_digit_words(tokens)) return digit_string(tokens);
  const auto& units = tables::number_units();
  const auto& tens = tables::number_tens();
  const auto& scales = tables::number_scales();
  // A scale word multiplies, which joined groups can't express, so its presence hands the whole
  // text to the ordinary reading.
  for (auto t : tokens)
    if (scales.count(t)) return general_reading(tokens);
  std::vector<u128> groups;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (auto te = tens.find(tokens[i]); te != tens.end()) {
      u128 value = te->second;
      if (i + 1 < tokens.size()) {
        auto u = units.find(tokens[i + 1]);
        // Just 1 to 9 can complete a tens word; "twenty eleven" stays two groups, 20 and 11, and
        // reads 2011.
        if (u != units.end() && u->second >= 1 && u->second <= 9) {
          value += u->second;
          ++i;
        }
      }
      groups.push_back(value);
    } else if (auto u = units.find(tokens[i]); u != units.end()) {
      groups.push_back(u->second);
    } else {
      return general_reading(tokens);
    }
  }
  if (groups.size() == 1) return general_reading(tokens);
  std::string digits;
  for (auto g : groups) digits += to_decimal_u(g);
  return parse_i128_digits(digits);
}

std::optional<std::string> parse_with(std::string_view text, Reader reader) {
  std::string_view span = trim(text);
  std::string lower = to_lower(span);
  // Some words are kept exactly as typed and still count as a reading: "zero" in any case, and
  // "twelve" when it starts with a capital.
  if (lower == "zero") return std::string(span);
  if (!span.empty() && lower == "twelve" && !contains(span, " ")) {
    size_t pos = 0;
    if (is_upper_scalar(decode_utf8(span, pos))) return std::string(span);
  }
  std::string_view number = lower;
  bool negative = false;
  // The sign comes off before the reader runs and goes back as text, since the readers do not
  // strip it themselves.
  if (number.size() >= 6 && number.starts_with("minus ")) {
    number.remove_prefix(6);
    negative = true;
  } else if (number.size() >= 9 && number.starts_with("negative ")) {
    number.remove_prefix(9);
    negative = true;
  }
  auto v = reader(number);
  if (!v) return std::nullopt;
  return concat({negative ? "-" : "", to_decimal(*v)});
}

std::optional<std::string> parse(std::string_view text) {
  return parse_with(text, words_to_number);
}

}  // namespace cardinal
}  // namespace textproc::itn::en
