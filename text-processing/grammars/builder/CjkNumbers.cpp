/*
 * Builds transducers that word digit strings in groups of four through the caller's GroupSpelling,
 * and map full-width digits to ASCII.
 */
#include "CjkNumbers.h"

#include "Numbers.h"

namespace textproc::grammars {

Fst groupedCardinal(const GroupSpelling& s) {
  const Fst inner = remove("0000") | paddedNumberMap(4, 1, 9999, s.inner);
  // An all-zero middle group drops tenThousand too: 100000005 gives leading(1), hundredMillion,
  // inner(5).
  const Fst innerWan = remove("0000") | paddedNumberMap(4, 1, 9999, [&](int k) {
                         return s.inner(k) + s.tenThousand;
                       });
  return optimizedTransducer(
      numberMap(1, 9999, s.leading) | cross("0", s.zero) |
      (numberMap(1, 9999, [&](int k) { return s.leading(k) + s.tenThousand; }) + inner) |
      (numberMap(1, 9999, [&](int k) { return s.leading(k) + s.hundredMillion; }) + innerWan +
       inner));
}

Fst fullWidthDigits() {
  Fst f = nothing();
  for (int k = 0; k <= 9; ++k) {
    // U+FF10 to U+FF19 differ only in their last UTF-8 byte, 0x90 to 0x99.
    const std::string wide = {'\xEF', '\xBC', static_cast<char>(0x90 + k)};
    f = f | cross(wide, std::to_string(k));
  }
  return f;
}

}  // namespace textproc::grammars
