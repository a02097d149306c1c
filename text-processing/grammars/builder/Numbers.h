#pragma once

// Number pieces shared by the languages that group digits by thousands: reading digit
// strings as words through per-language spelling rules, digit-by-digit reading, and the
// written forms of integers (with thousands separators) and decimals.

#include <functional>
#include <map>
#include <string>

#include "Grammar.h"
#include "Tagged.h"

namespace textproc::grammars {

// Spelling rules of one language for numbers up to 10^12 - 1 (or 10^9 - 1 without billions).
// Each function receives a value from 1 to 999.
struct ScaleSpelling {
  std::function<std::string(int)> alone;       // the number on its own ("twenty one")
  std::function<std::string(int)> afterScale;  // after a scale word, with its separator
  std::function<std::string(int)> thousands;   // k thousand ("twenty one thousand")
  std::function<std::string(int)> millions;    // k million
  std::function<std::string(int)> billions;    // k billion; empty: numbers stop at 10^9 - 1
  std::string gap = " ";                       // between a million or billion part and what follows
  std::string zero;
};

// Digit strings without leading zeros (and "0") to words.
Fst cardinalFromDigits(const ScaleSpelling& spelling);
// A map of the listed numbers, written without leading zeros, to words.
Fst numberMap(int from, int to, const std::function<std::string(int)>& words);
// A map of zero-padded numbers of `width` digits (from..to) to words.
Fst paddedNumberMap(int width, int from, int to, const std::function<std::string(int)>& words);
// Digit strings read one digit at a time, the words separated by `separator`.
Fst digitByDigit(const std::map<int, std::string>& digitWords, const std::string& separator = " ");

// Written integers: plain digit strings in `domain` (an acceptor), or the same grouped by
// thousands with any of `separators` (which are deleted).
Fst writtenInteger(const Fst& domain, const std::vector<std::string>& separators);
// Any run of ASCII digits.
Fst digits();
Fst digit();

// Roman numerals from `from` to `to` (upper case) to their value's digits.
Fst romanToDigits(int from, int to);

// Number word tables: "value<TAB>word" rows.
std::map<long, std::string> numberWords(const Tables& tables, const std::string& relative);

}  // namespace textproc::grammars
