/*
 * Rewrites a spoken quantity as a number followed by a unit symbol. Rates are tried first, then a
 * plain value with its unit, and both take their numbers from the same reading of cardinals or
 * decimals. Whatever stands before the unit has to read as a number in full, or there is no
 * result. Two unit lists serve different needs: one finds the unit that closes a text, and both
 * are searched when a unit stands alone after "per", "square" or "cubic".
 */
#include "itn/en/measure.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "itn/en/cardinal.h"
#include "itn/en/decimal.h"

namespace textproc::itn::en::measure {
namespace {

using Unit = std::pair<std::string_view, std::string_view>;

// The order matters, since value_and_unit takes the first entry that ends the text: " kilo watt
// hours" must precede " watt hours" and " hours", or the leftover "five kilo watt" would not read
// as a number. The leading space makes a match start at a word, so " meters" does not match inside
// "kilometers".
const std::vector<Unit>& unit_table() {
  static const std::vector<Unit> table = {
      {" kilo watt hours", "kWh"},
      {" giga watt hours", "gWh"},
      {" mega watt hours", "MWh"},
      {" watt hours", "Wh"},
      {" kilograms force", "kgf"},
      {" astronomical units", "au"},
      {" miles per hour", "mph"},
      {" kilometers per hour", "km/h"},
      {" square kilometers", "km\u00B2"},
      {" square kilometer", "km\u00B2"},
      {" square meters", "m\u00B2"},
      {" square meter", "m\u00B2"},
      {" square feet", "sq ft"},
      {" square foot", "sq ft"},
      {" square miles", "sq mi"},
      {" square mile", "sq mi"},
      {" cubic meters", "m\u00B3"},
      {" cubic meter", "m\u00B3"},
      {" cubic deci meters", "dm\u00B3"},
      {" cubic decimeters", "dm\u00B3"},
      {" peta bytes", "pb"},
      {" petabytes", "pb"},
      {" giga bytes", "gb"},
      {" gigabytes", "gb"},
      {" mega bytes", "mb"},
      {" megabytes", "mb"},
      {" kilo bytes", "kb"},
      {" kilobytes", "kb"},
      {" kilobits", "kb"},
      {" bytes", "b"},
      {" megawatts", "mW"},
      {" megawatt", "mW"},
      {" kilowatts", "kW"},
      {" kilowatt", "kW"},
      {" gigawatts", "gW"},
      {" watts", "W"},
      {" watt", "W"},
      {" horsepower", "hp"},
      {" gigabits per second", "gbps"},
      {" gigabit per second", "gbps"},
      {" megabits per second", "mbps"},
      {" megabit per second", "mbps"},
      {" degrees celsius", "\u00B0C"},
      {" degree celsius", "\u00B0C"},
      {" degrees fahrenheit", "\u00B0F"},
      {" degree fahrenheit", "\u00B0F"},
      {" kelvin", "K"},
      {" megahertz", "mhz"},
      {" kilohertz", "khz"},
      {" hertz", "hz"},
      {" milli volt", "mv"},
      {" millivolts", "mv"},
      {" volts", "v"},
      {" volt", "v"},
      {" mega siemens", "ms"},
      {" micrometers", "\u03BCm"},
      {" micrometer", "\u03BCm"},
      {" nanometers", "nm"},
      {" nanometer", "nm"},
      {" millimeters", "mm"},
      {" millimeter", "mm"},
      {" centimeters", "cm"},
      {" centimeter", "cm"},
      {" kilometers", "km"},
      {" kilometer", "km"},
      {" meters", "m"},
      {" meter", "m"},
      {" feet", "ft"},
      {" foot", "ft"},
      {" miles", "mi"},
      {" mile", "mi"},
      {" ounces", "oz"},
      {" ounce", "oz"},
      {" kilograms", "kg"},
      {" kilogram", "kg"},
      {" grams", "g"},
      {" gram", "g"},
      {" kilo liters", "kl"},
      {" milliliters", "ml"},
      {" milliliter", "ml"},
      {" liters", "l"},
      {" liter", "l"},
      {" c c", "cc"},
      {" hectares", "ha"},
      {" hectare", "ha"},
      {" hours", "h"},
      {" hour", "h"},
      {" lumens", "lm"},
      {" lumen", "lm"},
      {" percent", "%"},
  };
  return table;
}

// Searched by unit_symbol after unit_table, for a unit that stands alone. A closing unit is not
// looked up here, so "five meters per second" finds its "s" in this list while "five minutes" gets
// no reading.
const std::vector<Unit>& fallback_words() {
  static const std::vector<Unit> table = {
      {"foot", "ft"},
      {"feet", "ft"},
      {"mile", "mi"},
      {"miles", "mi"},
      {"hour", "h"},
      {"hours", "h"},
      {"gram", "g"},
      {"grams", "g"},
      {"meter", "m"},
      {"meters", "m"},
      {"liter", "l"},
      {"litre", "l"},
      {"liters", "l"},
      {"litres", "l"},
      {"second", "s"},
      {"seconds", "s"},
      {"minute", "min"},
      {"minutes", "min"},
      {"hectare", "ha"},
      {"hectares", "ha"},
      {"kilogram", "kg"},
      {"kilograms", "kg"},
      {"kilometer", "km"},
      {"kilometers", "km"},
      {"decimeter", "dm"},
      {"decimeters", "dm"},
      {"deci meter", "dm"},
      {"deci meters", "dm"},
      {"nanometer", "nm"},
      {"nanometers", "nm"},
      {"centimeter", "cm"},
      {"centimeters", "cm"},
      {"millimeter", "mm"},
      {"millimeters", "mm"},
      {"micrometer", "\u03BCm"},
      {"micrometers", "\u03BCm"},
      {"milliliter", "ml"},
      {"milliliters", "ml"},
  };
  return table;
}

// A decimal may keep a scale word, as in "2.5 million", while a whole number is written out in
// digits and must fit a signed 64-bit integer.
std::optional<std::string> number_text(std::string_view t) {
  t = trim(t);
  if (contains(t, " point ") || (t.size() > 5 && t.starts_with("point "))) return decimal::parse(t);
  return i64_text(cardinal::words_to_number(t));
}

std::optional<std::string_view> unit_symbol(std::string_view u) {
  u = trim(u);
  for (const auto& [spoken, symbol] : unit_table()) {
    std::string_view key = trim(spoken);
    // Dropping the final "s" of the key lets a singular match where the table has just the plural,
    // as "kilobit" does with " kilobits".
    if (key == u || trim_end_matches(key, "s") == u) return symbol;
  }
  for (const auto& [word, symbol] : fallback_words())
    if (word == u) return symbol;
  return std::nullopt;
}

// Expects trimmed lower-case text. Number and symbol are returned apart so that a rate can add its
// own part after the symbol.
std::optional<std::pair<std::string, std::string>> value_and_unit(std::string_view t) {
  bool minus = false;
  // The sign comes off first because the whole-number reading does not handle it, and it goes back
  // in front of the finished number.
  if (t.size() > 5 && t.starts_with("minus ")) {
    t.remove_prefix(6);
    minus = true;
  }
  std::string unit;
  std::string_view number;
  if (t.size() >= 15 && t.ends_with(" miles per hour")) {
    unit = "mph";
    number = t.substr(0, t.size() - 15);
  } else if (size_t sq = t.rfind(" square "); sq != std::string_view::npos) {
    // The symbol is built from the base unit, so areas missing from the table work too: "two
    // square centimeters" gives "cm" with a superscript two. Once " square " is found, an unknown
    // unit ends the attempt.
    auto sym = unit_symbol(t.substr(sq + 8));
    if (!sym) return std::nullopt;
    unit = *sym == "ft" ? "sq ft" : *sym == "mi" ? "sq mi" : std::string(*sym) + "\u00B2";
    number = t.substr(0, sq);
  } else if (size_t cu = t.rfind(" cubic "); cu != std::string_view::npos) {
    auto sym = unit_symbol(t.substr(cu + 7));
    if (!sym) return std::nullopt;
    unit = std::string(*sym) + "\u00B3";
    number = t.substr(0, cu);
  } else {
    bool found = false;
    for (const auto& [spoken, symbol] : unit_table()) {
      if (t.ends_with(spoken)) {
        unit = std::string(symbol);
        number = t.substr(0, t.size() - spoken.size());
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  auto value = number_text(trim(number));
  if (!value) return std::nullopt;
  return std::make_pair((minus ? "-" : "") + *value, unit);
}

// The two fixed phrases must be tested before the general forms. "sixty miles per hour" would
// otherwise leave the last branch as "60 mi/h", and the kilogram-force phrase would be cut at "
// per square " with "kilograms force" still in its number.
std::optional<std::string> rate_or_special(std::string_view s) {
  if (s.size() >= 15) {
    if (s.ends_with(" miles per hour")) {
      if (auto v = number_text(s.substr(0, s.size() - 15))) return *v + " mph";
      return std::nullopt;
    }
    constexpr std::string_view kgf = " kilograms force per square centimeter";
    if (s.size() >= 38 && s.ends_with(kgf)) {
      if (auto v = number_text(s.substr(0, s.size() - kgf.size()))) return *v + " kgf/cm\u00B2";
      return std::nullopt;
    }
  }
  // The left side is a bare number here, not a quantity with a unit: "twelve per square kilometer"
  // gives "12 /km" and a superscript two.
  if (size_t at = s.find(" per square "); at != std::string_view::npos) {
    auto v = number_text(s.substr(0, at));
    auto sym = unit_symbol(s.substr(at + 12));
    if (v && sym) return *v + " /" + std::string(*sym) + "\u00B2";
    return std::nullopt;
  }
  if (size_t at = s.find(" per cubic "); at != std::string_view::npos) {
    auto v = number_text(s.substr(0, at));
    auto sym = unit_symbol(s.substr(at + 11));
    if (v && sym) return *v + " /" + std::string(*sym) + "\u00B3";
    return std::nullopt;
  }
  // The left side carries its own unit here: "five meters per second" splits into "five meters"
  // and "second" and gives "5 m/s".
  if (size_t at = s.find(" per "); at != std::string_view::npos) {
    auto vu = value_and_unit(s.substr(0, at));
    auto sym = unit_symbol(s.substr(at + 5));
    if (vu && sym) return vu->first + " " + vu->second + "/" + std::string(*sym);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string lower = to_lower(text);
  std::string_view s = trim(lower);
  if (auto r = rate_or_special(s)) return r;
  // An empty result from the rates is not final. "ten gigabits per second" fails there because
  // "gigabits" alone is in neither list, then matches its full table entry here and gives "10
  // gbps".
  if (auto vu = value_and_unit(s)) return vu->first + " " + vu->second;
  return std::nullopt;
}

}  // namespace textproc::itn::en::measure
