/*
 * Supplies the fixed English word lists used to read spoken punctuation, abbreviations and number
 * words. Each accessor returns a const reference to its own function-local static, so calls share
 * one instance and hand out no copies. The string_view keys and values point at string literals,
 * which live as long as the program.
 */
#include "common/tables.h"

namespace textproc::tables {

// A vector rather than a map, because the order of the rows carries meaning: "forward slash"
// stands before "slash", so a scan from the top meets the longer phrase first. Several phrases may
// share a symbol, as "period" and "dot" do.
const std::vector<std::pair<std::string_view, std::string_view>>& spoken_punctuation() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"exclamation point", "!"},
      {"exclamation mark", "!"},
      {"question mark", "?"},
      {"open parenthesis", "("},
      {"close parenthesis", ")"},
      {"left parenthesis", "("},
      {"right parenthesis", ")"},
      {"open bracket", "["},
      {"close bracket", "]"},
      {"left bracket", "["},
      {"right bracket", "]"},
      {"open brace", "{"},
      {"close brace", "}"},
      {"left brace", "{"},
      {"right brace", "}"},
      {"double quote", "\""},
      {"single quote", "'"},
      {"forward slash", "/"},
      {"back slash", "\\"},
      {"period", "."},
      {"dot", "."},
      {"comma", ","},
      {"colon", ":"},
      {"semicolon", ";"},
      {"hyphen", "-"},
      {"dash", "-"},
      {"ellipsis", "..."},
      {"ampersand", "&"},
      {"asterisk", "*"},
      {"at sign", "@"},
      {"hash", "#"},
      {"percent", "%"},
      {"plus", "+"},
      {"equals", "="},
      {"tilde", "~"},
      {"underscore", "_"},
      {"pipe", "|"},
      {"slash", "/"},
  };
  return table;
}

// The full stop is part of the key. "Dr." and "Dr" need a row each, while "in." and "No." are
// listed only with the stop, so the ordinary words "in" and "No" are not found.
const std::unordered_map<std::string_view, std::string_view>& abbreviation_whitelist() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"Dr.", "doctor"},
      {"Dr", "doctor"},
      {"Mrs.", "misses"},
      {"Mrs", "misses"},
      {"Mr.", "mister"},
      {"Mr", "mister"},
      {"Ms.", "miss"},
      {"Ms", "miss"},
      {"St.", "saint"},
      {"St", "saint"},
      {"Prof.", "professor"},
      {"Jr.", "junior"},
      {"Sr.", "senior"},
      {"Gen.", "general"},
      {"Gov.", "governor"},
      {"Sgt.", "sergeant"},
      {"Capt.", "captain"},
      {"Lt.", "lieutenant"},
      {"Rev.", "reverend"},
      {"e.g.", "for example"},
      {"i.e.", "that is"},
      {"etc.", "et cetera"},
      {"vs.", "versus"},
      {"vs", "versus"},
      {"ft.", "feet"},
      {"in.", "inches"},
      {"oz.", "ounces"},
      {"lb.", "pounds"},
      {"lbs.", "pounds"},
      {"Ave.", "avenue"},
      {"Blvd.", "boulevard"},
      {"Dept.", "department"},
      {"Inc.", "incorporated"},
      {"Corp.", "corporation"},
      {"Ltd.", "limited"},
      {"Co.", "company"},
      {"No.", "number"},
      {"approx.", "approximately"},
      {"tv", "TV"},
      {"ssn", "SSN"},
      {"401(k)", "four oh one k"},
  };
  return table;
}

// "zero" maps to 0, so a caller has to tell a missing word by the failed lookup, not by the value.
const std::unordered_map<std::string_view, u128>& number_units() {
  static const std::unordered_map<std::string_view, u128> table = {
      {"zero", 0},     {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},
      {"five", 5},     {"six", 6},      {"seven", 7},      {"eight", 8},     {"nine", 9},
      {"ten", 10},     {"eleven", 11},  {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
      {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
  };
  return table;
}

const std::unordered_map<std::string_view, u128>& number_tens() {
  static const std::unordered_map<std::string_view, u128> table = {
      {"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
      {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
  };
  return table;
}

const std::unordered_map<std::string_view, u128>& number_scales() {
  static const std::unordered_map<std::string_view, u128> table = [] {
    // Typed u128 so that the products below are computed in 128 bits; the largest, 1000 to the
    // seventh power (10^21), does not fit in 64.
    const u128 e3 = 1000;
    std::unordered_map<std::string_view, u128> t = {
        {"hundred", 100},
        {"thousand", e3},
        {"million", e3 * e3},
        {"billion", e3 * e3 * e3},
        {"trillion", e3 * e3 * e3 * e3},
        {"quadrillion", e3 * e3 * e3 * e3 * e3},
        {"quintillion", e3 * e3 * e3 * e3 * e3 * e3},
        {"sextillion", e3 * e3 * e3 * e3 * e3 * e3 * e3},
        {"lakh", 100000},
        {"crore", 10000000},
    };
    return t;
  }();
  return table;
}

}  // namespace textproc::tables
