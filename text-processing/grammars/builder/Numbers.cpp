/*
 * Builds transducers from digit strings to words, and from Roman numerals to digits, by listing
 * the cases. The spelling functions run while a map is being built, and the map keeps just the
 * strings they return. cardinalFromDigits joins such maps, the leading group unpadded and the
 * later ones padded to three digits, so the length of a digit string decides its scale.
 */
#include "Numbers.h"

#include <cstdio>

namespace textproc::grammars {
namespace {

// The value may have at most `width` digits, as the count of zeros must not go negative: padded(7,
// 3) is "007".
std::string padded(int value, int width) {
  std::string s = std::to_string(value);
  return std::string(width - static_cast<int>(s.size()), '0') + s;
}

// The block of three digits that follows a larger part: "000" reads as nothing.
Fst block3(const std::function<std::string(int)>& withSeparator) {
  return remove("000") | paddedNumberMap(3, 1, 999, withSeparator);
}

}  // namespace

Fst numberMap(int from, int to, const std::function<std::string(int)>& words) {
  std::vector<MapEntry> entries;
  for (int n = from; n <= to; ++n) entries.push_back({std::to_string(n), words(n), 0.0f});
  return optimizedTransducer(stringMap(entries));
}

Fst paddedNumberMap(int width, int from, int to, const std::function<std::string(int)>& words) {
  std::vector<MapEntry> entries;
  for (int n = from; n <= to; ++n) entries.push_back({padded(n, width), words(n), 0.0f});
  return optimizedTransducer(stringMap(entries));
}

Fst cardinalFromDigits(const ScaleSpelling& s) {
  const Fst lower = block3(s.afterScale);
  const Fst upTo999 = numberMap(1, 999, s.alone) | cross("0", s.zero);
  // "21005" splits into "21" and "005": thousands(21), then afterScale(5).
  const Fst thousandsPart = numberMap(1, 999, s.thousands) + lower;
  // Six digits after a million or billion part.
  const Fst block6 =
      (remove("000") + block3([&](int k) { return s.gap + s.alone(k); })) |
      (paddedNumberMap(3, 1, 999, [&](int k) { return s.gap + s.thousands(k); }) + lower);
  // For "2000015", millions(2) is followed by block6, which drops "000" and writes the gap and
  // alone(15). Six zeros add nothing.
  const Fst millionsPart = numberMap(1, 999, s.millions) + block6;
  Fst all = upTo999 | thousandsPart | millionsPart;
  if (s.billions) {
    const Fst block9 =
        (remove("000") + block6) |
        (paddedNumberMap(3, 1, 999, [&](int k) { return s.gap + s.millions(k); }) + block6);
    all = all | (numberMap(1, 999, s.billions) + block9);
  }
  return optimizedTransducer(all);
}

Fst digitByDigit(const std::map<int, std::string>& digitWords, const std::string& separator) {
  Fst one = nothing();
  for (const auto& [d, w] : digitWords) one = one | cross(std::to_string(d), w);
  return one + star(insert(separator) + one);
}

Fst digit() { return byteRange('0', '9'); }
Fst digits() { return plus(digit()); }

Fst writtenInteger(const Fst& domain, const std::vector<std::string>& separators) {
  Fst sep = nothing();
  for (const auto& s : separators) sep = sep | remove(s);
  const Fst d = digit();
  // Each group picks its separator independently. Composing with `domain` after the deletion keeps
  // its limits: "0,123" becomes "0123", which fails if `domain` bars leading zeros.
  const Fst grouped = repeat(d, 1, 3) + plus(sep + d + d + d);
  return finished(domain | compose(grouped, domain));
}

Fst romanToDigits(int from, int to) {
  static const std::pair<int, const char*> kParts[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
  std::vector<MapEntry> entries;
  for (int n = from; n <= to; ++n) {
    std::string roman;
    int rest = n;
    for (const auto& [value, letters] : kParts) {
      // Takes the largest part that still fits; with the subtractive pairs listed, 14 gives X,
      // then IV.
      for (; rest >= value; rest -= value) roman += letters;
    }
    entries.push_back({roman, std::to_string(n), 0.0f});
  }
  return optimizedTransducer(stringMap(entries));
}

std::map<long, std::string> numberWords(const Tables& tables, const std::string& relative) {
  std::map<long, std::string> words;
  // A repeated value keeps its last row.
  for (const auto& row : tables.read(relative)) words[std::stol(row[0])] = row[1];
  return words;
}

}  // namespace textproc::grammars
