/*
 * Reads a decimal number, or a whole number followed by a scale, as English words. The text is
 * first split into a number and an optional trailing scale, which may be a word or a single
 * capital letter. The number then goes through the shared number words, and the scale is appended
 * as written.
 */
#include "tn/en/decimal.h"

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::decimal {

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  std::string_view suffix;
  std::string_view number = t;
  // The first matching word wins, and it counts only when something is left in front of it, so a
  // bare "million" leaves suffix empty.
  auto try_word = [&](std::string_view w) {
    if (!suffix.empty() || !t.ends_with(w)) return;
    std::string_view n = trim_end(t.substr(0, t.size() - w.size()));
    if (n.empty()) return;
    suffix = w;
    number = n;
  };
  if (t.size() >= 7) {
    try_word("billion");
    try_word("million");
  }
  if (t.size() > 7) try_word("trillion");
  if (t.size() >= 11) {
    try_word("quadrillion");
    try_word("quintillion");
  }
  if (t.size() > 7) try_word("thousand");
  if (suffix.empty() && t.size() >= 3 && t[t.size() - 2] == ' ') {
    char last = t.back();
    if (last == 'B' || last == 'G' || last == 'K' || last == 'M' || last == 'T') {
      std::string_view n = trim_end(t.substr(0, t.size() - 1));
      if (!n.empty()) {
        suffix = t.substr(t.size() - 1);
        number = n;
      }
    }
  }
  std::string reading;
  if (size_t dot = number.find('.'); dot != std::string_view::npos) {
    std::string_view integer = number.substr(0, dot);
    std::string_view fraction = number.substr(dot + 1);
    // The sign is taken off and spoken separately because an integer part parsed as -0 would lose
    // it: "-0.5" reads "minus zero point five".
    bool negative = integer.starts_with("-");
    if (negative) integer.remove_prefix(1);
    if (!all_digits(fraction)) return std::nullopt;
    std::string sign = negative ? "minus " : "";
    if (integer.empty()) {
      reading = sign + "point " + spell_digits(fraction);
    } else {
      auto v = parse_u63(integer);
      if (!v) return std::nullopt;
      reading = sign + number_to_words(*v) + " point " + spell_digits(fraction);
    }
  } else {
    // Without a decimal point a scale is required: "5 M" gives "five M", while "5" alone is
    // refused.
    if (suffix.empty()) return std::nullopt;
    auto v = parse_i64(number, false);
    if (!v) return std::nullopt;
    reading = number_to_words(*v);
  }
  if (suffix.empty()) return reading;
  return reading + " " + std::string(suffix);
}

}  // namespace textproc::tn::en::decimal
