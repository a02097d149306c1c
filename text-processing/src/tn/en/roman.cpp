#include "tn/en/roman.h"

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::roman {
namespace {
int digit_value(char c) {
  switch (c) {
    case 'I':
    case 'i':
      return 1;
    case 'V':
    case 'v':
      return 5;
    case 'X':
    case 'x':
      return 10;
    case 'L':
    case 'l':
      return 50;
    case 'C':
    case 'c':
      return 100;
    case 'D':
    case 'd':
      return 500;
    case 'M':
    case 'm':
      return 1000;
    default:
      return 0;
  }
}
}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  size_t space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view word = t.substr(0, space);
  std::string_view numeral = trim(t.substr(space + 1));
  if (numeral.empty()) return std::nullopt;
  int64_t value = 0;
  int largest = 0;
  for (size_t i = numeral.size(); i-- > 0;) {
    int d = digit_value(numeral[i]);
    if (d == 0) return std::nullopt;
    if (d < largest) {
      value -= d;
    } else {
      value += d;
      largest = d;
    }
  }
  std::string lw = to_lower(word);
  for (std::string_view heading : {"part", "class", "chapter", "article", "section", "paragraph"})
    if (lw == heading) return std::string(word) + " " + number_to_words(value);
  if (numeral.size() >= 2 && word.size() >= 2 && is_ascii_upper(word[0])) {
    for (size_t i = 1; i < word.size(); ++i)
      if (!is_ascii_lower(word[i])) return std::nullopt;
    return std::string(word) + " " + ordinal_of_number(value);
  }
  return std::nullopt;
}

}  // namespace textproc::tn::en::roman
