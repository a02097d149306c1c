#pragma once

// Phoneme symbol sets and small text helpers shared by the English phonemizer's source files.
#include <string>
#include <string_view>

#include "foundation/Unicode.h"

namespace drovan::luxtts_g2p {

inline constexpr std::u32string_view kVowels = U"aeiouæɑɐɔəɛɜɪʊʌʉɒɚᵻ";

inline bool isVowel(char32_t c) { return kVowels.find(c) != std::u32string_view::npos; }

inline bool isUpper(char32_t c) {
  return foundation::generalCategory(c) == foundation::GeneralCategory::uppercaseLetter;
}

// Every typographic apostrophe "’" written as "'".
std::string foldingApostrophes(std::string_view word);

}  // namespace drovan::luxtts_g2p
