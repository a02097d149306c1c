#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// Rewrites numbers written with digits (dates, clock times, money, percentages, fractions,
// decimals, integers) into Chinese number words. Stateless; text without digits comes back
// unchanged.
namespace MandarinNumberNormalizer {

std::string normalize(std::string_view text);

// A run of the normalized text that one rule wrote in place of digits (with the signs and
// separators it read along): a number, date, time, amount or percentage. Byte offsets.
struct NumberSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct Normalized {
  std::string text;                 // what normalize(text) returns
  std::vector<NumberSpan> numbers;  // in order; they never overlap
};

// normalize, also telling which runs of the result were written from digits, so that a reader
// can tell a character the text holds (2一直: 一 after the number) from one the number reads
// (21: 二十一).
Normalized normalizeMarkingNumbers(std::string_view text);

}  // namespace MandarinNumberNormalizer

}  // namespace drovan
