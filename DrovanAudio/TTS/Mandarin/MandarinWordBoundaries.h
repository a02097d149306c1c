#pragma once

#include <string>
#include <vector>

namespace drovan {

// Groups segmenter words into prosodic units (negation 不, the numeral 一, repetitions,
// third-tone words and junctions, the suffix 儿) and tells which words begin a unit.
namespace MandarinWordBoundaries {

struct Word {
  std::vector<std::string> text;  // characters (grapheme clusters)
  std::vector<int> tones;         // dictionary tones; need not match text in length

  bool operator==(const Word&) const = default;
};

// One flag per word: true when word i > 0 begins a prosodic unit.
std::vector<bool> startFlags(const std::vector<Word>& words);

}  // namespace MandarinWordBoundaries

}  // namespace drovan
