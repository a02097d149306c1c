/*
 * Reads fractions and mixed numbers such as "3/4" and "2 1/2" as words. parse tidies the spaces
 * around the slash and splits off a whole part, and read_fraction then names numerator and
 * denominator.
 */
#include "tn/en/fraction.h"

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::fraction {

std::optional<std::string> read_fraction(std::string_view text, bool mixed) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto n = parse_i64(trim(text.substr(0, slash)), true);
  if (!n) return std::nullopt;
  std::string_view d_text = trim(text.substr(slash + 1));
  // An ordinal ending is dropped only when digits stand before it, so "3/4th" reads like "3/4", as
  // "three quarters".
  if (d_text.size() > 2) {
    std::string tail = ascii_lower(d_text.substr(d_text.size() - 2));
    std::string_view head = d_text.substr(0, d_text.size() - 2);
    if ((tail == "nd" || tail == "rd" || tail == "st" || tail == "th") && all_digits(head))
      d_text = head;
  }
  auto d = parse_i64(d_text, true);
  if (!d) return std::nullopt;
  if (*d == 1) return number_to_words(*n) + " over one";
  // Only a mixed number uses "a half": "2 1/2" gives "two and a half", while "1/2" alone gives
  // "one half".
  if (*n == 1 && *d == 2 && mixed) return std::string("a half");
  std::string word;
  if (*d == 2)
    word = *n == 1 ? "half" : "halves";
  else if (*d == 3)
    word = *n == 1 ? "third" : "thirds";
  else if (*d == 4)
    word = *n == 1 ? "quarter" : "quarters";
  else
    word = ordinal_of_number(*d) + (*n == 1 ? "" : "s");
  return number_to_words(*n) + " " + word;
}

std::optional<std::string> parse(std::string_view text) {
  std::string t(trim(text));
  if (!contains(t, "/")) return std::nullopt;
  // Closing up "3 1 / 2" to "3 1/2" leaves the first space as the border between whole part and
  // fraction.
  t = replace_all(replace_all(t, " /", "/"), "/ ", "/");
  size_t space = t.find(' ');
  if (space != std::string::npos) {
    auto whole = parse_i64(trim(std::string_view(t).substr(0, space)), true);
    if (!whole) return std::nullopt;
    auto fraction = read_fraction(trim(std::string_view(t).substr(space + 1)), true);
    if (!fraction) return std::nullopt;
    return number_to_words(*whole) + " and " + *fraction;
  }
  return read_fraction(t, false);
}

}  // namespace textproc::tn::en::fraction
