/*
 * Reads digits with an ordinal ending, such as "21st". parse works out the ending the number calls
 * for and uses the ordinal reading only if the written ending agrees.
 */
#include "tn/en/ordinal.h"

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::ordinal {

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() < 2) return std::nullopt;
  std::string_view suffix = t.substr(t.size() - 2);
  if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return std::nullopt;
  std::string digits = strip_commas(t.substr(0, t.size() - 2));
  auto v = parse_u63(digits);
  if (!v) return std::nullopt;
  int64_t r100 = *v % 100, r10 = *v % 10;
  std::string_view correct = "th";
  // 11, 12 and 13 keep "th" despite their last digit: 112 has r100 = 12, so "112th" is correct.
  if (r100 != 11 && r100 != 12 && r100 != 13) {
    if (r10 == 1) correct = "st";
    if (r10 == 2) correct = "nd";
    if (r10 == 3) correct = "rd";
  }
  if (suffix == correct) return ordinal_of_number(*v);
  // A mismatched ending is kept as its own word: "3th" gives "three th".
  if (*v < 100) return number_to_words(*v) + " " + std::string(suffix);
  return spell_digits(digits) + " " + std::string(suffix);
}

}  // namespace textproc::tn::en::ordinal
