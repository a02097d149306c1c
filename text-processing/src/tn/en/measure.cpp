/*
 * Reads quantities with units as English words. parse tries a decimal joined to a word, then two
 * dimensions with an area or volume unit, then a number with a unit at its end, and last a rate
 * written with a slash. The order matters because the first reading found is returned. Each helper
 * answers nullopt for a shape it does not know, which passes the text on to the next.
 */
#include "tn/en/measure.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::measure {
namespace {

// Both forms are stored in full because plurals can be irregular (foot, feet) or change an inner
// word (mile per hour, miles per hour).
struct UnitInfo {
  std::string_view singular;
  std::string_view plural;
};

// Keys are case-sensitive. The table is built on the first call and then shared, so views of its
// keys and words stay valid for the whole run.
const std::map<std::string_view, UnitInfo>& unit_table() {
  static const std::map<std::string_view, UnitInfo> table = {
      {"mm", {"millimeter", "millimeters"}},
      {"cm", {"centimeter", "centimeters"}},
      {"m", {"meter", "meters"}},
      {"km", {"kilometer", "kilometers"}},
      {"in", {"inch", "inches"}},
      {"ft", {"foot", "feet"}},
      {"yd", {"yard", "yards"}},
      {"mi", {"mile", "miles"}},
      {"mg", {"milligram", "milligrams"}},
      {"g", {"gram", "grams"}},
      {"kg", {"kilogram", "kilograms"}},
      {"lb", {"pound", "pounds"}},
      {"lbs", {"pound", "pounds"}},
      {"oz", {"ounce", "ounces"}},
      {"t", {"ton", "tons"}},
      {"ml", {"milliliter", "milliliters"}},
      {"l", {"liter", "liters"}},
      {"L", {"liter", "liters"}},
      {"gal", {"gallon", "gallons"}},
      {"km/h", {"kilometer per hour", "kilometers per hour"}},
      {"kmh", {"kilometer per hour", "kilometers per hour"}},
      {"kph", {"kilometer per hour", "kilometers per hour"}},
      {"mph", {"mile per hour", "miles per hour"}},
      {"m/s", {"meter per second", "meters per second"}},
      {"mbps", {"megabit per second", "megabits per second"}},
      {"gbps", {"gigabit per second", "gigabits per second"}},
      {"kbps", {"kilobit per second", "kilobits per second"}},
      {"s", {"second", "seconds"}},
      {"sec", {"second", "seconds"}},
      {"min", {"minute", "minutes"}},
      {"h", {"hour", "hours"}},
      {"hr", {"hour", "hours"}},
      {"hrs", {"hour", "hours"}},
      {"\u00B0C", {"degree Celsius", "degrees Celsius"}},
      {"C", {"degree Celsius", "degrees Celsius"}},
      {"\u00B0F", {"degree Fahrenheit", "degrees Fahrenheit"}},
      {"F", {"degree Fahrenheit", "degrees Fahrenheit"}},
      {"\u00B0K", {"kelvin", "kelvin"}},
      {"KB", {"kilobyte", "kilobytes"}},
      {"MB", {"megabyte", "megabytes"}},
      {"GB", {"gigabyte", "gigabytes"}},
      {"TB", {"terabyte", "terabytes"}},
      {"sq ft", {"square foot", "square feet"}},
      {"sq m", {"square meter", "square meters"}},
      {"sq km", {"square kilometer", "square kilometers"}},
      {"mm\u00B3", {"cubic millimeter", "cubic millimeters"}},
      {"cm\u00B3", {"cubic centimeter", "cubic centimeters"}},
      {"m\u00B3", {"cubic meter", "cubic meters"}},
      {"km\u00B3", {"cubic kilometer", "cubic kilometers"}},
      {"Hz", {"hertz", "hertz"}},
      {"kHz", {"kilohertz", "kilohertz"}},
      {"MHz", {"megahertz", "megahertz"}},
      {"GHz", {"gigahertz", "gigahertz"}},
      {"psi", {"p s i", "p s i"}},
      {"atm", {"atmosphere", "atmospheres"}},
      {"%", {"percent", "percent"}},
  };
  return table;
}

// These spellings serve only dimension, and they give the plural alone because its readings never
// use a singular.
std::optional<std::string_view> area_volume(std::string_view suffix) {
  static constexpr std::pair<std::string_view, std::string_view> kSuffixes[] = {
      {"m2", "square meters"},         {"m\u00B2", "square meters"},
      {"km2", "square kilometers"},    {"km\u00B2", "square kilometers"},
      {"cm2", "square centimeters"},   {"cm\u00B2", "square centimeters"},
      {"mm2", "square millimeters"},   {"mm\u00B2", "square millimeters"},
      {"ft2", "square feet"},          {"m3", "cubic meters"},
      {"m\u00B3", "cubic meters"},     {"km3", "cubic kilometers"},
      {"km\u00B3", "cubic kilometers"}};
  for (const auto& [key, words] : kSuffixes)
    if (key == suffix) return words;
  return std::nullopt;
}

// Whole numbers read as quantities; those beyond the reach of the number words are left
// as written.
std::optional<std::string> quantity(std::string_view digits) {
  auto v = parse_u128(digits);
  if (!v || *v > kLargestWordedValue) return std::nullopt;
  return number_to_words_and(*v);
}

// Handles a decimal joined to a word by a dash or followed by x: "1.5-liter" gives "one point five
// liter" and "2.5x" gives "two point five x". The text must not be empty, since its last character
// is read; parse checks that first.
std::optional<std::string> decimal_adjective(std::string_view t) {
  std::string_view number;
  std::string_view word;
  if (size_t dash = t.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == t.size()) return std::nullopt;
    number = t.substr(0, dash);
    word = t.substr(dash + 1);
  } else if (t.back() == 'x' || t.back() == 'X') {
    number = t.substr(0, t.size() - 1);
    word = "x";
  } else {
    return std::nullopt;
  }
  if (!all_letters(word)) return std::nullopt;
  size_t dot = number.find('.');
  // The decimal point is required, with digits after it, so "3-day" is not handled here.
  if (dot == std::string_view::npos || dot + 1 == number.size()) return std::nullopt;
  std::string_view fraction = number.substr(dot + 1);
  if (!all_digits(fraction)) return std::nullopt;
  auto whole = quantity(strip_commas(number.substr(0, dot)));
  if (!whole) return std::nullopt;
  return *whole + " point " + spell_digits(fraction) + " " + std::string(word);
}

// Reads "3x4 m2" as "three by four square meters". Everything after the first space must be a
// listed area or volume unit, so a space around the x makes it fail.
std::optional<std::string> dimension(std::string_view t) {
  size_t space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto words = area_volume(t.substr(space + 1));
  if (!words) return std::nullopt;
  std::string_view dims = t.substr(0, space);
  size_t x = dims.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  auto a = quantity(dims.substr(0, x));
  auto b = quantity(dims.substr(x + 1));
  if (!a || !b) return std::nullopt;
  return *a + " by " + *b + " " + std::string(*words);
}

std::optional<std::string> plain_number(std::string_view n, const UnitInfo& unit) {
  bool negative = false;
  if (n.starts_with("-")) {
    negative = true;
    n = trim(n.substr(1));
  }
  // Commas go before the character check, which would otherwise refuse "1,000".
  std::string digits = strip_commas(n);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!is_ascii_digit(c) && c != '.') return std::nullopt;
  std::string sign = negative ? "minus " : "";
  if (contains(digits, ".")) {
    auto parts = split_all(digits, ".");
    if (parts.size() != 2) return std::nullopt;
    // An empty whole part is read as zero, so ".5 kg" gives "zero point five kilograms".
    std::optional<int64_t> whole =
        parts[0].empty() ? std::optional<int64_t>(0) : parse_u63(parts[0]);
    if (!whole) return std::nullopt;
    // A decimal takes the plural whatever its value, so "1.0 km" gives "one point zero
    // kilometers". Its whole part is worded without "and", unlike the integers below: "105.5 km"
    // starts "one hundred five", "105 km" starts "one hundred and five".
    return sign + number_to_words(*whole) + " point " + spell_digits(parts[1]) + " " +
           std::string(unit.plural);
  }
  auto v = parse_u128(digits);
  if (!v || *v > kLargestWordedValue) return std::nullopt;
  // The value is compared without its sign, so "-1 km" also takes the singular: "minus one
  // kilometer".
  return sign + number_to_words_and(*v) + " " + std::string(*v == 1 ? unit.singular : unit.plural);
}

// Collects the table keys that could end the text, then tries them from longest to shortest until
// the rest reads as a number.
std::optional<std::string> unit_suffix(std::string_view t) {
  std::vector<std::string_view> candidates;
  for (const auto& [key, info] : unit_table()) {
    if (!t.ends_with(key)) continue;
    // With nothing before the key there is no character to inspect. The loop below drops this
    // candidate because its number is empty.
    if (t.size() == key.size()) {
      candidates.push_back(key);
      continue;
    }
    char before = t[t.size() - key.size() - 1];
    // A single-letter unit needs a space before it, so "5 m" is accepted and "5m" is not. Longer
    // keys and "%" may follow a digit directly, as in "5km" or "50%".
    bool one_letter = key.size() == 1 && is_ascii_letter(key[0]);
    if (before == ' ' || (!one_letter && is_ascii_digit(before))) candidates.push_back(key);
  }
  // "5 sq ft" ends in both "ft" and "sq ft". The longer key goes first and leaves "5", where "ft"
  // would leave "5 sq", which is no number.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (auto key : candidates) {
    const UnitInfo& unit = unit_table().at(key);
    std::string_view n = trim(t.substr(0, t.size() - key.size()));
    if (n.empty()) continue;
    // Four digits ending in zero before "s", as in "1980 s", are not read as seconds.
    if (key == "s" && n.size() == 4 && all_digits(n) && (n[3] == '0')) continue;
    if (contains_white_space(n)) {
      auto words = split_white(n);
      std::string w = to_lower(words.back());
      if (w == "thousand" || w == "million" || w == "billion" || w == "trillion") {
        // The last word is a view into n, so the distance between their data pointers gives the
        // length of what precedes it. For "5 million km" that leaves "5", and the result is "five
        // million kilometers".
        std::string_view before =
            trim_end(n.substr(0, static_cast<size_t>(words.back().data() - n.data())));
        if (auto q = quantity(strip_commas(before)))
          return *q + " " + w + " " + std::string(unit.plural);
      }
    }
    if (auto r = plain_number(n, unit)) return r;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (auto r = decimal_adjective(t)) return r;
  if (auto r = dimension(t)) return r;
  if (auto r = unit_suffix(t)) return r;
  // What remains is a rate such as "5 kg/m", read as "five kilograms per meter". Units with their
  // own slash, such as "km/h", are table keys and are normally caught by unit_suffix above.
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view left = trim(t.substr(0, slash));
  std::string_view right = trim(t.substr(slash + 1));
  auto unit = unit_table().find(right);
  if (unit == unit_table().end()) return std::nullopt;
  // The left side holds no slash, so this call cannot recurse again. If it finds no unit there,
  // the bare number is tried, and "60/h" gives "sixty per hour".
  std::optional<std::string> spoken = left.empty() ? std::nullopt : parse(left);
  if (!spoken) spoken = quantity(strip_commas(left));
  if (!spoken) return std::nullopt;
  return *spoken + " per " + std::string(unit->second.singular);
}

}  // namespace textproc::tn::en::measure
