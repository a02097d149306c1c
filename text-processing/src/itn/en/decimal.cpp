/*
 * Writes spoken decimals as digits around a point and keeps a closing scale word as a word, so
 * "two point five million" becomes "2.5 million". A scaled text is tried first; if its number
 * can't be read, the whole text goes through the unscaled reading. Whole parts are limited to
 * signed 64 bits, and larger ones give no reading.
 */
#include "itn/en/decimal.h"

#include "common/text.h"
#include "itn/en/cardinal.h"

namespace textproc::itn::en::decimal {

std::optional<std::string> digit_words_to_string(std::string_view text) {
  std::string out;
  for (auto token : whitespace_tokens(text)) {
    auto d = digit_word_value(token);
    // One other word rejects the whole text, "a" and "and" included, since whitespace_tokens keeps
    // them.
    if (!d) return std::nullopt;
    out += *d;
  }
  return out;
}

std::optional<std::string> decimal_words(std::string_view p) {
  bool negative = false;
  if (p.size() > 5 && p.starts_with("minus ")) {
    p.remove_prefix(6);
    negative = true;
  } else if (p.size() >= 9 && p.starts_with("negative ")) {
    p.remove_prefix(9);
    negative = true;
  }
  std::string whole;
  std::string_view fraction;
  if (p.size() > 5 && p.starts_with("point ")) {
    // With no whole part the result starts at the point: "point five" gives ".5".
    fraction = p.substr(6);
  } else {
    size_t at = p.find(" point ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view first = p.substr(0, at);
    fraction = p.substr(at + 7);
    if (!first.empty()) {
      auto w = i64_text(cardinal::words_to_number(first));
      if (!w) return std::nullopt;
      whole = *w;
    }
  }
  std::string digits;
  // Each fraction word adds its own digits, so zeros hold their place: "oh five" gives "05" and
  // "fourteen" gives "14".
  for (auto token : whitespace_tokens(fraction)) {
    if (auto d = digit_word_value(token)) {
      digits += *d;
      continue;
    }
    auto v = i64_text(cardinal::words_to_number(token));
    if (!v) return std::nullopt;
    digits += *v;
  }
  // A point with no words after it is not a decimal.
  if (digits.empty()) return std::nullopt;
  return std::string(negative ? "-" : "") + whole + "." + digits;
}

std::optional<std::string> parse(std::string_view text) {
  std::string_view span = trim(text);
  std::string lower = to_lower(span);
  if (lower.size() >= 7) {
    size_t c = 0;
    if (lower.size() >= 8 && lower.ends_with("trillion")) {
      c = 8;
    } else if (lower.ends_with("billion") || lower.ends_with("million")) {
      c = 7;
    } else if (lower.size() >= 8 && lower.ends_with("thousand")) {
      c = 8;
    }
    // Suffix texts come from the typed span; lower-casing keeps these ASCII words' lengths.
    if (c > 0 && span.size() >= c) {
      std::string_view number = trim(std::string_view(lower).substr(0, lower.size() - c));
      std::string_view suffix = span.substr(span.size() - c);
      std::optional<std::string> reading;
      if (contains(number, " point ")) {
        reading = decimal_words(number);
      } else {
        reading = i64_text(cardinal::words_to_number(number));
      }
      if (reading) return *reading + " " + std::string(suffix);
    }
  }
  return decimal_words(lower);
}

}  // namespace textproc::itn::en::decimal
