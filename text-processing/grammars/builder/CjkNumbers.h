#pragma once

// Numbers of the languages that count in groups of four digits (万 = 10^4, 億/亿 = 10^8).

#include <functional>
#include <string>

#include "Grammar.h"

namespace textproc::grammars {

struct GroupSpelling {
  std::function<std::string(int)> leading;  // a group of 1..9999 that starts the number
  std::function<std::string(int)> inner;    // a later group of 1..9999 (written with 4 digits)
  std::string tenThousand;                  // 万
  std::string hundredMillion;               // 億 or 亿
  std::string zero;
};

// Digit strings without leading zeros (and "0"), up to twelve digits, to words.
Fst groupedCardinal(const GroupSpelling& s);
// Full-width digits (as Japanese and Chinese text often has them) read as ASCII digits.
Fst fullWidthDigits();

}  // namespace textproc::grammars
