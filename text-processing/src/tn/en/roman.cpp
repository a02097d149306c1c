#include "tn/en/roman.h"

#include <array>

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::roman {
namespace {

// Names after which a roman numeral counts rulers or popes ("Henry VIII", Henry the eighth). The
// English grammar reads the same names (its regnal_names table); keep the two lists together.
constexpr std::array<std::string_view, 56> kRulerNames = {
    "Henry",     "Louis",     "Charles",   "George",    "Elizabeth",   "Edward",    "William",
    "James",     "Richard",   "John",      "Mary",      "Anne",        "Victoria",  "Pius",
    "Benedict",  "Gregory",   "Leo",       "Innocent",  "Clement",     "Paul",      "Boniface",
    "Urban",     "Peter",     "Catherine", "Frederick", "Napoleon",    "Philip",    "Alfonso",
    "Ferdinand", "Alexander", "Nicholas",  "Ivan",      "Gustav",      "Christian", "Frederik",
    "Haakon",    "Olaf",      "Harald",    "Rama",      "Constantine", "Otto",      "Sixtus",
    "Felipe",    "Carlos",    "Juan",      "Francis",   "Joseph",      "Stephen",   "David",
    "Robert",    "Malcolm",   "Edmund",    "Harold",    "Alfred",      "Willem",    "Ludwig"};

// Largest numbers read after a ruler's name and after any other word; above them a capital
// pair such as "DC" or "CD" is far more often an abbreviation than a number.
constexpr int kLargestRuler = 50;
constexpr int kLargestOther = 39;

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

// The value of a numeral whose digits are all roman; later digits smaller than the largest seen
// from the right are subtracted, so non-canonical forms ("IIII") still get a value.
std::optional<int64_t> numeral_value(std::string_view numeral) {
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
  return value;
}

// The canonical capital numeral of 1..3999.
std::string canonical_numeral(int64_t n) {
  static constexpr std::pair<int, std::string_view> kParts[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
  std::string out;
  for (const auto& [value, letters] : kParts)
    for (; n >= value; n -= value) out += letters;
  return out;
}

bool is_capitalized_word(std::string_view word) {
  if (word.size() < 2 || !is_ascii_upper(word[0])) return false;
  for (size_t i = 1; i < word.size(); ++i)
    if (!is_ascii_lower(word[i])) return false;
  return true;
}

bool is_ruler_name(std::string_view word) {
  for (std::string_view name : kRulerNames)
    if (word == name) return true;
  return false;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  size_t space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view word = t.substr(0, space);
  std::string_view numeral = trim(t.substr(space + 1));
  if (numeral.empty()) return std::nullopt;
  std::optional<int64_t> value = numeral_value(numeral);
  if (!value) return std::nullopt;
  std::string lw = to_lower(word);
  for (std::string_view heading : {"part", "class", "chapter", "article", "section", "paragraph"})
    if (lw == heading) return std::string(word) + " " + number_to_words(*value);
  // Past the headings a numeral is written in capitals and canonically: "Henry Viii" or
  // "Louis IIII" are not numbers.
  if (!is_capitalized_word(word) || numeral != canonical_numeral(*value)) return std::nullopt;
  if (is_ruler_name(word)) {
    // A lone "I" after a name is the pronoun far more often ("John I think"), and Malcolm X
    // is no king.
    if (*value > kLargestRuler || numeral == "I" || (word == "Malcolm" && numeral == "X"))
      return std::nullopt;
    return std::string(word) + " the " + ordinal_of_number(*value);
  }
  // Any other capitalized word numbers a war, a sequel or a game: "World War II" two.
  if (numeral.size() < 2 || *value > kLargestOther) return std::nullopt;
  return std::string(word) + " " + number_to_words(*value);
}

}  // namespace textproc::tn::en::roman
