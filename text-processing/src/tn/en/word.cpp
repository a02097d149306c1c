/*
 * Spells out a single token that mixes letters, digits and symbols. parse cuts it into runs, keeps
 * letters as they are, spells digits one by one, names symbols through symbol_words, and joins the
 * parts with spaces. It gives nullopt when the mixture does not call for a reading.
 */
#include "tn/en/word.h"

#include <vector>

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::word {
namespace {

// Takes a decoded code point, not a byte, so signs outside ASCII can be compared in one case each.
std::optional<std::string_view> symbol_words(char32_t c) {
  switch (c) {
    case U'#':
      return "hash";
    case U'$':
      return "dollar";
    case U'%':
      return "percent";
    case U'&':
      return "and";
    case U'*':
      return "asterisk";
    case U'+':
      return "plus";
    case U'/':
      return "slash";
    case U'=':
      return "equal sign";
    case U'@':
      return "at";
    case U'^':
      return "circumflex";
    case U'_':
      return "underscore";
    case U'|':
      return "vertical bar";
    case U'~':
      return "tilde";
    case 0x00A3:
      return "pound";
    case 0x00A5:
      return "yen";
    case 0x00A7:
      return "section";
    case 0x00A9:
      return "copyright";
    case 0x00AE:
      return "registered trademark";
    case 0x00B0:
      return "degree";
    case 0x00BA:
      return "degree";
    case 0x20A9:
      return "won";
    case 0x20AC:
      return "euro";
    case 0x2122:
      return "trademark";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  // "and/or" is held back because its slash would otherwise be spoken as "slash".
  if (t.empty() || contains_white_space(t) || ascii_lower(t) == "and/or") return std::nullopt;
  std::vector<std::string> parts;
  bool symbol = false, digits = false, lower = false;
  size_t pos = 0;
  while (pos < t.size()) {
    char c = t[pos];
    if (is_ascii_letter(c)) {
      size_t start = pos;
      while (pos < t.size() && is_ascii_letter(t[pos])) {
        lower = lower || is_ascii_lower(t[pos]);
        ++pos;
      }
      parts.emplace_back(t.substr(start, pos - start));
    } else if (is_ascii_digit(c)) {
      size_t start = pos;
      while (pos < t.size() && is_ascii_digit(t[pos])) ++pos;
      parts.push_back(spell_digits(t.substr(start, pos - start)));
      digits = true;
    } else {
      // decode_utf8 has to move pos past the character, as nothing else in this branch does and
      // the loop would not end.
      auto words = symbol_words(decode_utf8(t, pos));
      // One unknown symbol refuses the whole token, so no character is dropped silently.
      if (!words) return std::nullopt;
      parts.emplace_back(*words);
      symbol = true;
    }
  }
  // Without a symbol, both a digit and a lower-case letter are needed: "abc123" is read, while
  // "ABC123" and "123" are refused.
  if (!symbol && !(digits && lower)) return std::nullopt;
  std::string out = join(parts, " ");
  if (out == t) return std::nullopt;
  return out;
}

}  // namespace textproc::tn::en::word
