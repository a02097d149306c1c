/*
 * Reads an equation aloud by padding its operators with spaces and translating it token by token,
 * so "2+3=5" becomes "two plus three equals five".
 */
#include "tn/en/math.h"

#include <vector>

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::math {

std::optional<std::string> parse(std::string_view text) {
  std::string t(trim(text));
  // The equals sign is what marks the text as an equation; "2+3" is refused.
  if (!contains(t, "=")) return std::nullopt;
  for (std::string_view op : {"=", "+", "-", "*", "/"})
    t = replace_all(t, op, concat({" ", op, " "}));
  std::vector<std::string> words;
  for (auto token : split_white(t)) {
    if (token == "+")
      words.emplace_back("plus");
    else if (token == "-")
      words.emplace_back("minus");
    else if (token == "*")
      words.emplace_back("times");
    else if (token == "/")
      words.emplace_back("divided by");
    else if (token == "=")
      words.emplace_back("equals");
    else if (all_digits(token)) {
      // A minus sign has become its own token, so numbers here carry no sign.
      auto v = parse_u63(token);
      if (!v) return std::nullopt;
      words.push_back(number_to_words(*v));
    } else if (all_letters(token)) {
      words.emplace_back(token);
    } else {
      // One token mixing kinds, such as "2x" or "1.5", refuses the whole text.
      return std::nullopt;
    }
  }
  return join(words, " ");
}

}  // namespace textproc::tn::en::math
