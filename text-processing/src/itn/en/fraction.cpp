/*
 * Writes a spoken fraction as numerator, slash and denominator, so "three quarters" becomes "3/4".
 * The last word is looked up as the denominator, and the words before it are read as a cardinal.
 * The plural ending helps tell fractions from ordinals. The result is not reduced: "two quarters"
 * stays "2/4".
 */
#include "itn/en/fraction.h"

#include <unordered_map>

#include "common/text.h"
#include "itn/en/cardinal.h"

namespace textproc::itn::en::fraction {
namespace {

// Words marked plural_only count as denominators in the plural alone: "two hundredths" is 2/100,
// but "one hundredth" gives no reading.
struct Denominator {
  int64_t value;
  bool plural_only;
};

const std::unordered_map<std::string_view, Denominator>& denominators() {
  static const std::unordered_map<std::string_view, Denominator> t = {
      {"half", {2, false}},
      {"quarter", {4, false}},
      {"third", {3, false}},
      {"fourth", {4, false}},
      {"fifth", {5, false}},
      {"sixth", {6, false}},
      {"seventh", {7, false}},
      {"eighth", {8, false}},
      {"ninth", {9, false}},
      {"tenth", {10, false}},
      {"eleventh", {11, false}},
      {"twelfth", {12, false}},
      {"thirteenth", {13, false}},
      {"fourteenth", {14, false}},
      {"fifteenth", {15, false}},
      {"sixteenth", {16, false}},
      {"seventeenth", {17, false}},
      {"eighteenth", {18, false}},
      {"nineteenth", {19, false}},
      {"twentieth", {20, false}},
      {"thirtieth", {30, false}},
      {"fortieth", {40, false}},
      {"fiftieth", {50, false}},
      {"sixtieth", {60, false}},
      {"seventieth", {70, false}},
      {"eightieth", {80, false}},
      {"ninetieth", {90, false}},
      {"hundredth", {100, true}},
      {"thousandth", {1000, true}},
      {"millionth", {1000000, true}},
      {"billionth", {1000000000, true}}};
  return t;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string lower = to_lower(text);
  auto words = split_white(lower);
  if (words.size() < 2) return std::nullopt;
  std::string word(words.back());
  bool plural;
  if (word == "half" || word == "quarter") {
    plural = false;
  } else if (word == "halves") {
    // Dropping the "s" would leave "halve", which is not in the table, so this plural needs its
    // own case.
    word = "half", plural = true;
  } else if (word == "quarters") {
    word = "quarter", plural = true;
  } else {
    plural = word.ends_with("s");
    if (plural) word.pop_back();
  }
  auto it = denominators().find(word);
  if (it == denominators().end()) return std::nullopt;
  if (it->second.plural_only && !plural) return std::nullopt;
  words.pop_back();
  auto n = cardinal::words_to_number(join_views(words, " "));
  // "a half" fails here as well as zero, since words_to_number drops the "a" and has no tokens
  // left.
  if (!n || *n < 1) return std::nullopt;
  // Keeps ordinals out: "twenty third" has a numerator of 20 and no plural, so it is not 20/3.
  if (*n > 1 && !plural) return std::nullopt;
  return to_decimal(*n) + "/" + std::to_string(it->second.value);
}

}  // namespace textproc::itn::en::fraction
