/*
 * Reads telephone numbers as groups of spelled digits with a comma between groups. parse gives
 * hyphenated text to lettered first, for numbers that contain words in capitals, and then falls
 * back to the digit form, which digit_groups cuts into groups.
 */
#include "tn/en/telephone.h"

#include <vector>

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::telephone {
namespace {

bool is_group_separator(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }

// Neighbouring separators make no empty groups: "(555) 123-4567" gives 555, 123 and 4567.
std::vector<std::string> digit_groups(std::string_view t) {
  std::vector<std::string> groups;
  std::string current;
  for (char c : t) {
    if (is_ascii_digit(c)) {
      current += c;
    } else if (is_group_separator(c)) {
      if (!current.empty()) groups.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) groups.push_back(current);
  return groups;
}

// Needs three or more pieces, each all digits or all letters, with both kinds present.
// "1-800-FLOWERS" gives "one, eight hundred, FLOWERS": numbers are read whole here, not digit by
// digit.
std::optional<std::string> lettered(std::string_view t) {
  auto pieces = split_all(t, "-");
  if (pieces.size() < 3) return std::nullopt;
  // A lower-case letter rules the form out, which keeps ordinary hyphenated phrases away from it.
  for (char c : t)
    if (is_ascii_lower(c)) return std::nullopt;
  bool any_number = false, any_letter = false;
  for (auto p : pieces) {
    if (all_digits(p))
      any_number = true;
    else if (all_letters(p))
      any_letter = true;
    else
      return std::nullopt;
  }
  if (!any_number || !any_letter) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool number = all_digits(pieces[i]);
    if (number) {
      auto v = parse_u63(pieces[i]);
      if (!v) return std::nullopt;
      out += number_to_words(*v);
    } else {
      out += pieces[i];
    }
    // The comma follows a number only; a word is followed by a plain space.
    if (i + 1 < pieces.size()) out += number ? ", " : " ";
  }
  return out;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (contains(t, "-")) {
    if (auto r = lettered(t)) return r;
  }
  size_t digits = 0;
  bool separator = false;
  for (char c : t) {
    if (is_ascii_digit(c)) {
      ++digits;
      continue;
    }
    if (!is_group_separator(c) && c != '+') return std::nullopt;
    separator = separator || is_group_separator(c);
  }
  // A "+" does not count as a separator, so an unbroken run of digits is refused even with a plus
  // in front.
  if (digits < 7 || !separator) return std::nullopt;
  std::vector<std::string> readings;
  if (t.starts_with("+")) {
    auto groups = digit_groups(trim_start(t.substr(1)));
    // Only the first group carries the spoken "plus".
    for (size_t i = 0; i < groups.size(); ++i)
      readings.push_back((i == 0 ? "plus " : "") + spell_digits(groups[i]));
  } else {
    for (const auto& g : digit_groups(t)) readings.push_back(spell_digits(g));
  }
  if (readings.empty()) return std::nullopt;
  return join(readings, ", ");
}

}  // namespace textproc::tn::en::telephone
