#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

// English number words of the written-to-spoken direction: lower case, single spaces, no
// hyphens, no commas.
namespace textproc::tn::en {

// Largest value that number_to_words_and reads as a quantity (below one sextillion).
inline constexpr u128 kLargestWordedValue = static_cast<u128>(1000000000000000000ULL) * 1000 - 1;

std::string words_below_thousand(uint32_t n);
std::string number_to_words(int64_t n);
// Reading with "and" inside the last group ("one hundred and five"). Values above
// kLargestWordedValue have no scale word; they are read digit by digit instead.
std::string number_to_words_and(u128 n);
std::vector<std::string> digit_words(std::string_view text);
std::string spell_digits(std::string_view text);
std::string strip_commas(std::string_view text);

// The ordinal words of a cardinal reading ("twenty one" -> "twenty first").
std::string ordinal_words(std::string_view words);
std::string ordinal_of_number(int64_t n);

}  // namespace textproc::tn::en
