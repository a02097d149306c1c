/*
 * Reads a street address aloud: a house number, an optional compass direction, a street name and a
 * street type, then after a comma the place, state and zip code. One left-to-right pass over the
 * tokens collects the spoken parts, which are joined at the end. Text that breaks this shape gives
 * no value, so the caller can go on to other parsers or shorter spans. House numbers reuse the
 * year reading of the date code.
 */
#include "tn/en/address.h"

#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "tn/en/date.h"
#include "tn/en/mod.h"
#include "tn/en/ordinal.h"

namespace textproc::tn::en::address {
namespace {

using Map = std::unordered_map<std::string_view, std::string_view>;

const Map& directions() {
  static const Map m = {{"N", "North"},      {"S", "South"},      {"E", "East"},
                        {"W", "West"},       {"NE", "Northeast"}, {"NW", "Northwest"},
                        {"SE", "Southeast"}, {"SW", "Southwest"}};
  return m;
}
// Keys are lower case because parse lowers the token before the lookup. Directions and states are
// matched as written, so the words "in" and "or" are not taken for Indiana and Oregon.
const Map& suffixes() {
  static const Map m = {
      {"st", "Street"},   {"ave", "Avenue"},      {"blvd", "Boulevard"}, {"rd", "Road"},
      {"dr", "Drive"},    {"ln", "Lane"},         {"ct", "Court"},       {"pl", "Place"},
      {"ter", "Terrace"}, {"cir", "Circle"},      {"way", "Way"},        {"pkwy", "Parkway"},
      {"hwy", "Highway"}, {"expy", "Expressway"}, {"sq", "Square"},      {"trl", "Trail"}};
  return m;
}
// "NE" is also a direction. Position decides: directions are looked up only right after the house
// number, states only behind the comma that follows the street type.
const Map& states() {
  static const Map m = {{"AL", "Alabama"},        {"AK", "Alaska"},        {"AZ", "Arizona"},
                        {"AR", "Arkansas"},       {"CA", "California"},    {"CO", "Colorado"},
                        {"CT", "Connecticut"},    {"DE", "Delaware"},      {"FL", "Florida"},
                        {"GA", "Georgia"},        {"HI", "Hawaii"},        {"ID", "Idaho"},
                        {"IL", "Illinois"},       {"IN", "Indiana"},       {"IA", "Iowa"},
                        {"KS", "Kansas"},         {"KY", "Kentucky"},      {"LA", "Louisiana"},
                        {"ME", "Maine"},          {"MD", "Maryland"},      {"MA", "Massachusetts"},
                        {"MI", "Michigan"},       {"MN", "Minnesota"},     {"MS", "Mississippi"},
                        {"MO", "Missouri"},       {"MT", "Montana"},       {"NE", "Nebraska"},
                        {"NV", "Nevada"},         {"NH", "New Hampshire"}, {"NJ", "New Jersey"},
                        {"NM", "New Mexico"},     {"NY", "New York"},      {"NC", "North Carolina"},
                        {"ND", "North Dakota"},   {"OH", "Ohio"},          {"OK", "Oklahoma"},
                        {"OR", "Oregon"},         {"PA", "Pennsylvania"},  {"RI", "Rhode Island"},
                        {"SC", "South Carolina"}, {"SD", "South Dakota"},  {"TN", "Tennessee"},
                        {"TX", "Texas"},          {"UT", "Utah"},          {"VT", "Vermont"},
                        {"VA", "Virginia"},       {"WA", "Washington"},    {"WV", "West Virginia"},
                        {"WI", "Wisconsin"},      {"WY", "Wyoming"}};
  return m;
}

}  // namespace

// 305 is first read as the year "three oh five" and then becomes "three zero five". This relies on
// verbalize_year writing "oh" as a separate word.
std::string read_house_number(uint32_t n) {
  std::string year = date::verbalize_year(n);
  auto words = split_white(year);
  for (auto& w : words)
    if (w == "oh") w = "zero";
  return join_views(words, " ");
}

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  // A final mark, as in "12 Main St.", makes the text fail here, so the mark is not taken into the
  // address.
  if (t.empty() || !(is_ascii_digit(t.back()) || is_ascii_letter(t.back()))) return std::nullopt;
  // Commas become tokens of their own, so "1,000 Main St" starts with "1" and "," and is refused
  // in the loop below.
  std::string spaced = replace_all(t, ",", " , ");
  auto tokens = split_white(spaced);
  if (tokens.size() < 2) return std::nullopt;
  auto house = all_digits(tokens[0]) ? parse_u32(tokens[0]) : std::nullopt;
  if (!house) return std::nullopt;
  std::vector<std::string> parts{read_house_number(*house)};
  size_t i = 1;
  if (auto d = directions().find(tokens[1]); d != directions().end()) {
    parts.emplace_back(d->second);
    i = 2;
  }
  const size_t first_street_word = i;
  bool suffix_found = false;
  for (; i < tokens.size(); ++i) {
    if (tokens[i] == ",") return std::nullopt;
    if (auto s = suffixes().find(ascii_lower(tokens[i])); s != suffixes().end()) {
      // A street's name is written with a capital or is a number ("Baker St", "5th Ave"): in
      // "1999 we met Dr Smith" no street is named.
      const std::string_view name = tokens[i - 1];
      // The position test covers a street type with no name before it, where the previous token is
      // the house number or the direction.
      if (i == first_street_word || !(is_ascii_upper(name[0]) || is_ascii_digit(name[0])))
        return std::nullopt;
      parts.emplace_back(s->second);
      suffix_found = true;
      ++i;
      break;
    }
    if (auto o = ordinal::parse(tokens[i]))
      parts.push_back(*o);
    else
      parts.emplace_back(tokens[i]);
  }
  if (!suffix_found) return std::nullopt;
  // After the street type the text must end or go on with a comma; "12 Main St is" is refused.
  if (i < tokens.size()) {
    if (tokens[i] != ",") return std::nullopt;
    for (; i < tokens.size(); ++i) {
      if (auto s = states().find(tokens[i]); s != states().end())
        parts.emplace_back(s->second);
      else if (tokens[i].size() == 5 && all_digits(tokens[i]))
        parts.push_back(spell_digits(tokens[i]));
      else
        parts.emplace_back(tokens[i]);
    }
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    // A comma attaches to the part before it, and the next part brings its own space: "Street",
    // "," and "Austin" give "Street, Austin".
    if (parts[k] == ",") {
      out += ",";
      continue;
    }
    if (k > 0) out += ' ';
    out += parts[k];
  }
  return out;
}

}  // namespace textproc::tn::en::address
