#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drovan {

// Rewrites numbers and number-like notations in English text into words, so that the
// lexicon phonemizer only meets words. normalize() runs eight regular-expression passes in a
// fixed order: thousands separators, pounds, dollars, fractions, decimal points, percentages,
// ordinals, then plain numbers. Rewrites pad their words with spaces; the phonemizer removes
// the doubled spaces this leaves.
//
// Only ASCII digits are read. A digit run too long for a signed 64-bit integer is never read
// as another number: it is spoken digit by digit ("one two three …"), whether it stands
// alone, as an amount, in a fraction or before an ordinal suffix.
//
// Stateless and never failing; the compiled expressions are process-wide and only read, so
// any number of threads may call at once.
struct LuxTtsEnglishNormalizer {
  static std::string normalize(std::string_view text);

  // Cardinal words: 1234 → "one thousand, two hundred thirty-four". Negative numbers read
  // with a leading "minus ".
  static std::string numberToWords(std::int64_t n);
  // The space-padded reading of a plain number; 1001…2999 read as years ("nineteen oh five").
  static std::string expandNumber(std::int64_t n);
  // Cardinal words to ordinal words: "twenty-one" → "twenty-first".
  static std::string ordinalWords(std::string_view words);
  // A number with an ordinal suffix ("21st"); the suffix letters play no part in the reading.
  static std::string expandOrdinal(std::string_view match);
  static std::string fractionWords(std::int64_t numerator, std::int64_t denominator);
  // The amount after "$" ("1.50" → " 1 dollar, 50 cents "); numbers stay digits.
  static std::string expandDollars(std::string_view amount);

  // Each ASCII digit's word, joined by single spaces: "305" → "three zero five".
  static std::string digitWords(std::string_view digits);
};

}  // namespace drovan
